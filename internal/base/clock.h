// Clock: the time source code takes when a demo or a test must drive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarvo::base {

class Clock {
 public:
  virtual ~Clock();
  // Milliseconds since the Unix epoch.
  virtual int64_t nowMs() const = 0;
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs()));
  }
};

class SystemClock : public Clock {
 public:
  int64_t nowMs() const override;
};

// A clock that moves only when told; safe to read and set from any thread.
class SettableClock : public Clock {
 public:
  explicit SettableClock(int64_t ms = 0) : ms_(ms) {}
  int64_t nowMs() const override { return ms_.load(); }
  void set(int64_t ms) { ms_.store(ms); }
  void advance(std::chrono::milliseconds d) { ms_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ms_;
};

// The process's system clock.
Clock& systemClock();

}  // namespace tarvo::base
