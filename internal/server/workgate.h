// The order of the server's work against a host update: every print start,
// slicing pass and hand-out of work holds the gate for reading, and an update's
// installation holds it for writing for its whole length.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "internal/base/rwlock.h"

namespace tarvo::hostupdate {
class Manager;
}

namespace tarvo::server {

class WorkGate {
 public:
  explicit WorkGate(std::shared_ptr<hostupdate::Manager> manager) : manager_(std::move(manager)) {}

  // Held by new work for its length. It holds nothing (check with owns_lock) while
  // a host update installs, or has installed and the program is about to be
  // replaced: new work then waits for a later pass. Never waits.
  std::shared_lock<base::RWLock> holdForWork();
  // Held by a host update's installation: it waits for the work in progress and
  // keeps new work out.
  std::unique_lock<base::RWLock> holdForUpdate() { return std::unique_lock<base::RWLock>(lifecycle_); }
  // The host-update manager, or nullptr in run modes that do not update themselves.
  hostupdate::Manager* hostUpdate() const { return manager_.get(); }

 private:
  std::shared_ptr<hostupdate::Manager> manager_;
  base::RWLock lifecycle_;
};

}  // namespace tarvo::server
