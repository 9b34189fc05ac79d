// A core file that is not the wiring, including a feature.
#include "internal/server/a/a.h"
