// Context: cancellation, an optional deadline and the caller's values, handed down
// a call. Cheap to copy (a shared pointer); every blocking wait takes one.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace tarvo::base {

// The errors a context ends with; compare with is().
extern const Error ErrCanceled;          // "context canceled" (code Canceled)
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded" (code DeadlineExceeded)

class Context;
struct ContextState;

namespace detail {

// A thread waiting in Context::waitUntil, as a FakeExecutor sees it: the caller's
// mutex, and whether the wait would end if the thread woke now (read under mu).
struct Waiting {
  std::mutex* mu;
  bool (*ready)(void* arg);
  void* arg;
};

// Told when a thread of a FakeExecutor's begins and ends a wait; both are called
// with the waiter's mutex held.
class WaitSpy {
 public:
  virtual void begin(Waiting* w) = 0;
  virtual void end(Waiting* w) = 0;

 protected:
  ~WaitSpy() = default;
};

// The spy of the calling thread; null on every thread a FakeExecutor did not start.
WaitSpy*& waitSpy();

// Shows a wait to the thread's spy, if it has one, for as long as it lives.
class WaitScope {
 public:
  template <class Ready>
  WaitScope(std::mutex* mu, Ready& ready)
      : spy_(waitSpy()), w_{mu, [](void* a) { return static_cast<bool>((*static_cast<Ready*>(a))()); }, &ready} {
    if (spy_) spy_->begin(&w_);
  }
  ~WaitScope() {
    if (spy_) spy_->end(&w_);
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  WaitSpy* spy_;
  Waiting w_;
};

}  // namespace detail

// Cancels its context (and every child of it). Copyable; calling twice is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a given cause instead of ErrCanceled.
  void cancel(Error cause) const;

 private:
  friend class Context;
  friend struct ContextState;
  explicit CancelFunc(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<ContextState> s_;
};

// A registration of a callback run once when a context ends; deregisters when destroyed.
class DoneHook {
 public:
  DoneHook() = default;
  DoneHook(DoneHook&&) noexcept;
  DoneHook& operator=(DoneHook&&) noexcept;
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;
  ~DoneHook();
  // Deregisters; waits for a callback already running to finish.
  void reset();
  // Deregisters while the caller holds lock: a callback already running may need
  // that lock, so it is released while waiting for the callback, then taken again.
  void releaseUnder(std::unique_lock<std::mutex>& lock);

 private:
  friend class Context;
  friend struct ContextState;
  std::shared_ptr<ContextState> s_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The never-ending root context.
  static Context background();

  // Children. A child ends when its parent ends.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, std::chrono::milliseconds d);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyTime deadline);
  // Keeps the values and the clock, drops cancellation and deadline.
  static Context detached(const Context& parent);
  // A child whose timeouts, deadlines, sleeps and timed waits follow clock; it ends
  // with its parent. A deadline the parent already has stays on the parent's clock.
  static Context withClock(const Context& parent, const Clock& clock);
  // A child that carries one more value under key.
  static Context withValue(const Context& parent, std::string key, std::any value);

  // The value under key from this context or its ancestors; nullptr when absent.
  template <class T>
  const T* value(std::string_view key) const {
    const std::any* a = findValue(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // The clock this context's times are on (the system clock unless set).
  const Clock& clock() const;

  bool done() const;
  // ErrCanceled, ErrDeadlineExceeded or a given cause once done; ok() before.
  Status err() const;
  // The error once done; meaningful only when done() is true.
  Error cause() const;
  std::optional<SteadyTime> deadline() const;
  // Time left before the deadline (nullopt when there is none; zero when past).
  std::optional<std::chrono::milliseconds> remaining() const;

  // Runs fn once, on the cancelling thread, when the context ends. When it has
  // already ended fn is never run: callers check done() after registering.
  // fn must be quick; it must not take locks that whoever cancels may hold.
  [[nodiscard]] DoneHook onDone(std::function<void()> fn) const;

  // Sleeps for d on the context's clock; returns the context's error if it ended first.
  Status sleep(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  void wait() const;

  // Waits on cv (with lock held by the caller) until pred() holds or the context
  // ends; true when pred() holds. The caller's notify must happen under lock.
  // pred runs with the lock held: one that reads guarded state is marked
  // REQUIRES(the caller's mutex).
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
    return waitUntil(lock, cv, SteadyTime::max(), std::move(pred));
  }
  template <class Pred>
  bool waitFor(UniqueLock& lock, std::condition_variable& cv, Pred pred) const {
    return waitUntil(lock.native(), cv, SteadyTime::max(), std::move(pred));
  }

  // Same as waitFor, also giving up when the context's clock reaches until (then
  // pred() decides).
  template <class Pred>
  bool waitUntil(UniqueLock& lock, std::condition_variable& cv, SteadyTime until, Pred pred) const {
    return waitUntil(lock.native(), cv, until, std::move(pred));
  }
  // Not checked: pred needs the caller's lock, which this cannot name; the caller
  // holds it on entry, and every call of pred is under it.
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime until,
                 Pred pred) const NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) return true;
    if (done()) return false;
    std::mutex* m = lock.mutex();
    // The hook wakes the wait when the context ends, deadline included; the timer
    // when until comes.
    DoneHook hook = onDone([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    const Clock& c = clock();
    bool late = false;
    Timer timer;
    if (until != SteadyTime::max()) {
      timer = c.at(until, [m, &cv, &late] {
        std::lock_guard<std::mutex> g(*m);
        late = true;
        cv.notify_all();
      });
    }
    // Armed first, then the time is read: a clock moved in between is seen either way.
    auto over = [&]() NO_THREAD_SAFETY_ANALYSIS {
      return pred() || done() || late || (until != SteadyTime::max() && c.steadyNow() >= until);
    };
    {
      detail::WaitScope shown(m, over);
      while (!over()) cv.wait(lock);
    }
    timer.releaseUnder(lock);
    hook.releaseUnder(lock);
    return pred();
  }

 private:
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  const std::any* findValue(std::string_view key) const;
  std::shared_ptr<ContextState> s_;
};

}  // namespace tarvo::base
