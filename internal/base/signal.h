// Stop signals as a context: the program's graceful stop on Ctrl-C or SIGTERM.
//
// main must call blockStopSignals() first thing, before any thread starts: every
// thread then inherits the block, and the one signal thread takes SIGINT and SIGTERM
// with sigwait. A thread started earlier with the signals unblocked would get the
// default action (the process ends at once).
#pragma once

#include "internal/base/context.h"

namespace tarvo::base {

// Blocks SIGINT and SIGTERM in the calling thread (and so in threads it starts later).
void blockStopSignals();

// A child of parent that ends with ErrCanceled on the first SIGINT or SIGTERM. After
// that first signal, a second one ends the process by its default action, so a stuck
// stop can still be interrupted.
Context signalContext(const Context& parent);

}  // namespace tarvo::base
