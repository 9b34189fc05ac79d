// Coalescer: runs one step at a time on a shared thread however many wakes come.
// A wake while a step is queued is folded into it; a wake while one runs asks for
// exactly one more after it. Work that holds no thread of its own (a stream
// waiting on events, timers and room to send) runs this way.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/base/mutex.h"

namespace tarvo::base {

class Coalescer {
 public:
  // Runs a function soon on a shared thread (or at once, on the caller's).
  using Post = std::function<void(std::function<void()>)>;

  // step reads all its owner's state each time, so one step answers any number of
  // wakes. It starts held: wakes before release() run nothing, so the owner can
  // finish setting up what step reads without a step running beside it.
  Coalescer(Post post, std::function<void()> step) : post_(std::move(post)), step_(std::move(step)) {}
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Ends the hold with one step. keep holds step's owner until the posted run is done.
  void release(std::shared_ptr<void> keep) {
    {
      MutexLock g(mu_);
      if (ended_ || state_ != State::Held) return;
      state_ = State::Queued;
    }
    post(std::move(keep));
  }

  // Asks for a step. keep as for release.
  void kick(std::shared_ptr<void> keep) {
    {
      MutexLock g(mu_);
      if (ended_) return;
      switch (state_) {
        case State::Idle:
          state_ = State::Queued;
          break;
        case State::Running:
          state_ = State::Again;
          return;
        case State::Held:  // release() runs one
        case State::Queued:
        case State::Again:
          return;
      }
    }
    post(std::move(keep));
  }

  // No step starts after this. True only for the first call: its caller ends the work.
  bool end() {
    MutexLock g(mu_);
    if (ended_) return false;
    ended_ = true;
    return true;
  }

  bool ended() const {
    MutexLock g(mu_);
    return ended_;
  }

 private:
  enum class State { Held, Idle, Queued, Running, Again };

  void post(std::shared_ptr<void> keep) {
    post_([this, keep = std::move(keep)] { run(); });
  }

  void run() {
    for (;;) {
      {
        MutexLock g(mu_);
        if (ended_) {
          state_ = State::Idle;
          return;
        }
        state_ = State::Running;
      }
      step_();
      MutexLock g(mu_);
      if (state_ == State::Again && !ended_) continue;
      state_ = State::Idle;
      return;
    }
  }

  Post post_;
  std::function<void()> step_;
  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::Held;
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::base
