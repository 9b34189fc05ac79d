// A lower feature reaching up into a higher one, and a service's procedures.
#include "internal/server/a/a.h"
#include "internal/server/b/b.h"
#include "internal/server/fooservice.h"
