// Planted faults for scripts/threadcheck, which must refuse this file: if clang
// accepts it, the analysis is not running and the check would pass anything. Not
// part of the build.
#include "internal/base/mutex.h"

namespace tarvo::base {

struct Counter {
  Mutex mu;
  int count GUARDED_BY(mu) = 0;

  void bumpLocked() REQUIRES(mu) { ++count; }

  // A guarded field read without its lock.
  int read() const { return count; }
  // A function that needs the lock called without it.
  void bump() { bumpLocked(); }
  // Right: neither may be reported.
  int readLocked() {
    MutexLock g(mu);
    bumpLocked();
    return count;
  }
};

struct Ordered {
  Mutex first;
  Mutex second ACQUIRED_AFTER(first);

  // Two locks taken against their declared order.
  void backwards() {
    MutexLock b(second);
    MutexLock a(first);
  }
  // Right: not reported.
  void forwards() {
    MutexLock a(first);
    MutexLock b(second);
  }
};

}  // namespace tarvo::base
