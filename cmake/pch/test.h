// The product's precompiled headers and the test frameworks (cmake/pch.cmake).
#pragma once

#include "cmake/pch/product.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
