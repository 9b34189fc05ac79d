// The server lock as the thread-safety analysis names it (docs/server.md, "Locks").
// Server::mu() is the lock; to the analysis it is serverLock, one name that every
// feature's header can use without the Server's definition: a feature's state
// under the server lock is GUARDED_BY(serverLock), and an operation that expects
// it held is REQUIRES(serverLock). The analysis thus checks that a server's lock
// is held, not which server's: code never holds two servers' locks, nor reaches
// one server's state under another's.
#pragma once

#include "internal/base/mutex.h"

namespace tarvo::server {

struct CAPABILITY("mutex") ServerLock {};
inline constexpr ServerLock serverLock{};

// The server lock itself. The Server holds one; a feature that keeps state under
// it, or reads the live printers under it, is given it.
class ServerMutex {
 public:
  base::Mutex& mu() const RETURN_CAPABILITY(serverLock) { return mu_; }
  // Tells the analysis that the lock is held where it cannot see so itself (a
  // callback that runs under it). Not checked at run time.
  void assertLocked() const ASSERT_CAPABILITY(serverLock) {}

 private:
  mutable base::Mutex mu_;
};

}  // namespace tarvo::server
