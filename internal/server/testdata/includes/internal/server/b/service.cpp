// The same service's procedures in a second folder.
#include "internal/server/b/b.h"
#include "internal/server/fooservice.h"
