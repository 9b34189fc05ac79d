#include "internal/http/pace.h"

namespace tarvo::http {

void WritePace::begin() {
  takenBefore_ = taken_;
  waited_ = {};
  runLooks_ = 0;
  step_ = 0;
}

void WritePace::wrote(uint64_t n, Clock::time_point now) {
  written_ += n;
  if (waiting_ || n == 0) return;
  // A wait on the client begins: the stall counts from here.
  waiting_ = true;
  lastLook_ = now;
  lastTook_ = now;
}

WritePace::Verdict WritePace::look(Clock::time_point now, uint64_t held) {
  uint64_t taken = written_ - std::min(written_, held);
  if (taken > taken_) {
    run_ = runLooks_ > 0 ? run_ + (taken - taken_) : taken - taken_;
    runLooks_++;
    step_ = runLooks_ <= 2 ? run_ : 0;
    taken_ = taken;
    lastTook_ = now;
  } else {
    runLooks_ = 0;
  }
  if (waiting_ && now > lastLook_) waited_ += now - lastLook_;
  lastLook_ = now;
  waiting_ = taken_ < written_;
  if (!waiting_) return Verdict::Keep;
  if (now - lastTook_ >= stallMost()) return Verdict::Reset;
  if (rate_ != 0 && waited_ > grace_) {
    double owed = std::chrono::duration<double>(waited_ - grace_).count() * static_cast<double>(rate_);
    if (static_cast<double>(taken_ - takenBefore_) < owed) return Verdict::Reset;
  }
  return Verdict::Taking;
}

// The grace, and the time the client's last step takes at the minimum, at most three
// graces: a reader at the minimum has emptied that much of its buffer by then, and its
// system lets the next step in at the latest when it has emptied it all (over
// loopback at 8 KiB/s, 760 KB in 95 s).
WritePace::Clock::duration WritePace::stallMost() const {
  if (rate_ == 0) return grace_;
  auto step = std::chrono::duration<double>(static_cast<double>(step_) / static_cast<double>(rate_));
  return grace_ + std::min(3 * grace_, std::chrono::duration_cast<Clock::duration>(step));
}

std::optional<WritePace::Clock::time_point> WritePace::lastTook() const {
  if (!waiting_) return std::nullopt;
  return lastTook_;
}

WritePace::Clock::duration WritePace::due(Clock::time_point now) const {
  if (!waiting_) return Clock::duration::max();
  Clock::duration left = lastTook_ + stallMost() - now;
  if (rate_ != 0) {
    auto banked = std::chrono::duration<double>(static_cast<double>(taken_ - takenBefore_) / static_cast<double>(rate_));
    auto more = grace_ + std::chrono::duration_cast<Clock::duration>(banked) - waited_ - (now - lastLook_);
    left = std::min(left, more);
  }
  return std::max(left, Clock::duration::zero());
}

}  // namespace tarvo::http
