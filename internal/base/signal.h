// Stop signals as a context: the program's graceful stop on Ctrl-C or SIGTERM.
//
// The program calls takeStopSignals() first thing, before any thread starts: every thread
// then inherits the block, and the one signal thread takes SIGINT and SIGTERM with
// sigwait. A thread started earlier with the signals unblocked would get the default
// action (the process ends at once), and a signal that came before the block, while
// its parent had it ignored, would be lost.
#pragma once

#include "internal/base/context.h"

namespace tarvo::base {

// Blocks SIGINT and SIGTERM in the calling thread (and so in threads it starts later).
void blockStopSignals();

// At the program's entry: blocks SIGINT and SIGTERM, then sets their action back to the
// default. A parent may have them ignored (a shell starts `cmd &` from a script with
// SIGINT ignored), and an ignored signal is dropped when it comes, so the signal thread
// would never see it; blocked, one that comes before that thread starts waits for it.
void takeStopSignals();

// For a program that ends on Ctrl-C by the default action, with no signal thread: the
// mask and actions takeStopSignals found. A signal that came meanwhile is then delivered
// (or dropped, if it was ignored), as it would have been.
void releaseStopSignals();

// A child of parent that ends with ErrCanceled on the first SIGINT or SIGTERM. After
// that first signal, a second one ends the process by its default action, so a stuck
// stop can still be interrupted.
Context signalContext(const Context& parent);

}  // namespace tarvo::base
