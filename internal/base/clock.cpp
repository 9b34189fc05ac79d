#include "internal/base/clock.h"

namespace tarvo::base {

Clock::~Clock() = default;

int64_t SystemClock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock& systemClock() {
  static SystemClock c;
  return c;
}

}  // namespace tarvo::base
