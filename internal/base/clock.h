// Clock: the one source of time for code that a demo or a test must drive: wall
// time (Unix milliseconds), monotonic time and one-shot timers. Sleeps and timed
// waits go through a Context, which carries its clock (Context::withClock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "internal/base/mutex.h"

namespace tarvo::base {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
class TimerSet;
}

// An armed one-shot timer. Destroying or resetting it cancels the timer; when its
// callback is running on another thread, that waits for the callback to finish.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept : set_(o.set_), id_(o.id_) { o.set_ = nullptr; }
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { reset(); }

  // Cancels; waits for a callback already running on another thread.
  void reset();
  // Cancels while the caller holds lock: a running callback may need that lock,
  // so it is released while waiting for the callback, then taken again.
  void releaseUnder(std::unique_lock<std::mutex>& lock);

 private:
  friend class detail::TimerSet;
  Timer(detail::TimerSet* s, uint64_t id) : set_(s), id_(id) {}
  detail::TimerSet* set_ = nullptr;
  uint64_t id_ = 0;
};

namespace detail {

// Timers ordered by due time, then by arming order. Callbacks run one at a time.
class TimerSet {
 public:
  Timer add(SteadyTime at, std::function<void()> fn);
  void cancel(uint64_t id, std::unique_lock<std::mutex>* outer);
  // Runs the earliest timer due at or before upTo and returns true; false when
  // there is none. onDue sees the timer's due time just before it runs.
  bool fireNext(SteadyTime upTo, const std::function<void(SteadyTime)>& onDue);
  std::optional<SteadyTime> next() const;
  size_t size() const;
  // Waits in real time until at least n timers are armed; false after limit.
  bool waitForSize(size_t n, std::chrono::nanoseconds limit) const;
  // Runs timers as the steady clock reaches them, until st is stopped.
  void serve(const std::stop_token& st);

 private:
  mutable Mutex mu_;
  mutable std::condition_variable changed_;  // an earlier timer armed, a callback finished
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> entries_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, SteadyTime> ids_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  uint64_t runningId_ GUARDED_BY(mu_) = 0;
  std::thread::id runningThread_ GUARDED_BY(mu_);
  mutable int sizeWaiters_ GUARDED_BY(mu_) = 0;  // threads in waitForSize
};

}  // namespace detail

class Clock {
 public:
  virtual ~Clock();
  // Wall time: milliseconds since the Unix epoch. It may jump; never measure with it.
  virtual int64_t nowMs() const = 0;
  // Monotonic time, for periods, deadlines and limits.
  virtual SteadyTime steadyNow() const = 0;
  // Runs fn once when steadyNow() reaches when. fn runs on the clock's own thread
  // (or, on a FakeClock, on the thread that advances it); it must be quick and
  // must not block. The clock must outlive the timer.
  [[nodiscard]] virtual Timer at(SteadyTime when, std::function<void()> fn) const = 0;

  [[nodiscard]] Timer after(std::chrono::nanoseconds d, std::function<void()> fn) const {
    return at(steadyAfter(d), std::move(fn));
  }
  // steadyNow() + d, saturating at SteadyTime::max().
  SteadyTime steadyAfter(std::chrono::nanoseconds d) const;
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs()));
  }
};

// The machine's clocks. Timers of every SystemClock share one process-wide thread.
class SystemClock : public Clock {
 public:
  int64_t nowMs() const override;
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  Timer at(SteadyTime when, std::function<void()> fn) const override;
};

// A clock that moves only when a test moves it. Reading it and arming timers are
// safe from any thread; one thread at a time advances it.
class FakeClock : public Clock {
 public:
  // Starts at wall time wallMs; its monotonic time starts at SteadyTime{}.
  explicit FakeClock(int64_t wallMs = 0) : wall0_(wallMs) {}
  ~FakeClock() override;

  int64_t nowMs() const override;
  SteadyTime steadyNow() const override { return SteadyTime(std::chrono::nanoseconds(steadyNs_.load())); }
  Timer at(SteadyTime when, std::function<void()> fn) const override;

  // Moves both times forward by d. Each timer due on the way runs on this thread,
  // in due order, with the clock showing its due time; timers armed by those
  // callbacks that fall within d run too. A timer armed for a time already past
  // runs at the next advance (advance(0) runs it at once).
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time alone, as when the machine's clock is set: no timer runs.
  void setWall(int64_t ms);

  // How many timers are armed (every timed wait and deadline holds one).
  size_t timers() const { return set_.size(); }
  // When the earliest armed timer is due.
  std::optional<SteadyTime> nextTimer() const { return set_.next(); }
  // Waits in real time until at least n timers are armed: a test calls it to know
  // that the code it drives has begun waiting. False after realLimit.
  bool waitForTimers(size_t n, std::chrono::milliseconds realLimit = std::chrono::seconds(10)) const {
    return set_.waitForSize(n, realLimit);
  }

 private:
  std::atomic<int64_t> steadyNs_{0};
  std::atomic<int64_t> wall0_;  // wall time at steady zero, in ms
  Mutex advancing_;  // one advance at a time
  mutable detail::TimerSet set_;
};

// The process's system clock.
Clock& systemClock();

}  // namespace tarvo::base
