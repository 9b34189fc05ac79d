// The wiring makes every feature.
#include "internal/server/a/a.h"
#include "internal/server/b/b.h"
