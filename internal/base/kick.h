// Kick: a one-slot wake-up. Kicks never block the sender and coalesce: many kicks
// before a wait wake it once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/context.h"

namespace tarvo::base {

class Kick {
 public:
  void kick() noexcept {
    std::lock_guard<std::mutex> g(mu_);
    pending_ = true;
    cv_.notify_one();
  }

  // True when a kick was taken; false when ctx ended first.
  bool wait(const Context& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    if (!ctx.waitFor(l, cv_, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  // True when a kick was taken within d on ctx's clock; false on time-out or when ctx ended.
  bool waitFor(const Context& ctx, std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    if (!ctx.waitUntil(l, cv_, ctx.clock().steadyAfter(d), [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  // Takes a pending kick without waiting.
  bool take() {
    std::lock_guard<std::mutex> g(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace tarvo::base
