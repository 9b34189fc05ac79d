// Feature b: uses a's public header, and reaches into a's private one.
#pragma once
#include "internal/server/a/a.h"
#include "internal/server/a/inner.h"
