// Kick: a one-slot wake-up. Kicks never block the sender and coalesce: many kicks
// before a wait wake it once.
#pragma once

#include <chrono>
#include <condition_variable>
#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace tarvo::base {

class Kick {
 public:
  void kick() noexcept {
    MutexLock g(mu_);
    pending_ = true;
    cv_.notify_one();
  }

  // True when a kick was taken; false when ctx ended first.
  bool wait(const Context& ctx) {
    UniqueLock l(mu_);
    if (!ctx.waitFor(l, cv_, [&]() REQUIRES(mu_) { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  // True when a kick was taken within d on ctx's clock; false on time-out or when ctx ended.
  bool waitFor(const Context& ctx, std::chrono::nanoseconds d) {
    UniqueLock l(mu_);
    if (!ctx.waitUntil(l, cv_, ctx.clock().steadyAfter(d), [&]() REQUIRES(mu_) { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  // Takes a pending kick without waiting.
  bool take() {
    MutexLock g(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::base
