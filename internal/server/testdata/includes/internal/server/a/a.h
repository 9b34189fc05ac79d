// A feature's public header.
#pragma once
#include "internal/server/a/inner.h"
