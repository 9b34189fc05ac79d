// How long a transfer may wait for its peer (inside internal/http only).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tarvo::http {

// Keeps a transfer moving: a wait for the peer may last as long as the credit,
// which starts at grace, is spent by waiting and earned back by bytes at minRate
// (bytes a second), never beyond grace. A peer that sends nothing is cut off after
// grace; one that trickles below minRate soon after; time spent not waiting on the
// peer (a handler busy with other work) costs nothing.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  Pace(std::chrono::milliseconds grace, uint64_t minRate) : grace_(grace), credit_(grace), rate_(minRate) {}

  // The latest a wait begun at start may end.
  Clock::time_point deadline(Clock::time_point start) const {
    return start + std::chrono::duration_cast<Clock::duration>(credit_);
  }
  // A wait from start to now brought n bytes; false once the credit is spent.
  bool moved(Clock::time_point start, Clock::time_point now, uint64_t n) {
    credit_ -= std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
    if (credit_ <= std::chrono::nanoseconds::zero()) return false;
    if (n > 0) {
      if (rate_ == 0) {
        credit_ = grace_;
      } else {
        double secs = static_cast<double>(n) / static_cast<double>(rate_);
        if (secs >= std::chrono::duration<double>(grace_).count()) {
          credit_ = grace_;
        } else {
          auto earned = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
          credit_ = std::min<std::chrono::nanoseconds>(credit_ + earned, grace_);
        }
      }
    }
    return true;
  }
  // Full credit again (a new request on the same connection).
  void reset() { credit_ = grace_; }

 private:
  std::chrono::nanoseconds grace_;
  std::chrono::nanoseconds credit_;
  uint64_t rate_;
};

}  // namespace tarvo::http
