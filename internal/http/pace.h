// How long a transfer may wait for its peer, and what the peer has not taken yet of
// an answer (inside internal/http only).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarvo::http {

// Keeps a transfer moving: a wait for the peer may last as long as the credit,
// which starts at grace, is spent by waiting and earned back by bytes at minRate
// (bytes a second), never beyond grace. A peer that sends nothing is cut off after
// grace; one that trickles below minRate soon after; time spent not waiting on the
// peer (a handler busy with other work) costs nothing.
//
// An answer's pace banks: bytes earn time beyond the grace, so that a client that
// has taken more than the minimum may pause the longer (a reader limiting its rate
// reads in bursts and sleeps them off, and its system's buffer, full of what it has
// not read yet, lets nothing more in meanwhile). Its keeper starts it afresh once the
// client has taken all it was sent, so that an answer of N bytes is held at most
// grace and N at minRate.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  Pace(std::chrono::milliseconds grace, uint64_t minRate, bool banks = false)
      : grace_(grace), credit_(grace), rate_(minRate), banks_(banks) {}

  // The latest a wait begun at start may end.
  Clock::time_point deadline(Clock::time_point start) const {
    return start + std::chrono::duration_cast<Clock::duration>(credit_);
  }
  // A wait from start to now brought n bytes; false once the credit is spent.
  bool moved(Clock::time_point start, Clock::time_point now, uint64_t n) { return waited(now - start, n); }
  // Waits of d in all brought n bytes, at whatever time within them: a look at the
  // end of the credit counts what the peer did until then. False once it is spent.
  bool waited(Clock::duration d, uint64_t n) {
    auto credit = credit_ - std::chrono::duration_cast<std::chrono::nanoseconds>(d) + span(n);
    credit_ = std::min<std::chrono::nanoseconds>(credit, banks_ ? kMost : grace_);
    return credit_ > std::chrono::nanoseconds::zero();
  }
  // What is left of the credit.
  std::chrono::nanoseconds credit() const { return credit_; }
  // Full credit again (a new request on the same connection).
  void reset() { credit_ = grace_; }

 private:
  // A credit never grows beyond a day, banked or not.
  static constexpr std::chrono::nanoseconds kMost = std::chrono::hours(24);

  // The time n bytes take at the minimum rate (with no minimum, the most).
  std::chrono::nanoseconds span(uint64_t n) const {
    if (n == 0) return std::chrono::nanoseconds::zero();
    double secs = std::chrono::duration<double>(kMost).count();
    if (rate_ != 0) secs = std::min(static_cast<double>(n) / static_cast<double>(rate_), secs);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  }

  std::chrono::nanoseconds grace_;
  std::chrono::nanoseconds credit_;
  uint64_t rate_;
  bool banks_;
};

// A wait on a client to take what was written to it is looked at this often at
// least: what it has taken keeps the write pace, and tells a connection whose client
// is taking its answer from one that waits on a client doing nothing.
inline constexpr std::chrono::seconds kLookEvery{1};

// Answer bytes a client may leave untaken without the write pace: when its next
// request has come, or while one is awaited.
inline constexpr size_t kUntakenMax = 4 * 1024;

// Bytes the client has not let in: in the system's buffers, not yet sent for want
// of room in its window. Bytes sent but not yet acknowledged are not counted: they
// are on their way whether the client reads or not, and the client's own buffer,
// which a client that never reads fills, is bounded by its window. Once an answer
// is all in the system's buffers, what the client takes of them keeps the write
// pace. Bytes of a connection its client reset will never be sent: none are
// untaken.
inline size_t untakenBytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &n) != 0 || n <= 0) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE) return 0;
  return static_cast<size_t>(n);
}

// Bytes written to the socket that wait there still: not yet acknowledged by the
// client, sent or not.
inline size_t waitingBytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n <= 0) return 0;
  return static_cast<size_t>(n);
}

// What a client takes of the bytes written to its socket, told by the fall of those
// waiting there: the measure of the write pace. Not the writes the socket completes:
// its buffer grows to megabytes, and the system reports room in it only once about a
// third has gone, which a client reading steadily through Ethernet-sized packets,
// however far above the minimum rate, takes longer than the grace to free.
class Taking {
 public:
  void wrote(size_t n) { written_ += n; }
  // Bytes the client has taken since the last look.
  uint64_t look(int fd) {
    waiting_ = waitingBytes(fd);
    uint64_t taken = written_ - std::min<uint64_t>(written_, waiting_);
    uint64_t n = taken > seen_ ? taken - seen_ : 0;
    seen_ = std::max(seen_, taken);
    return n;
  }
  // What waited in the socket at the last look.
  uint64_t waiting() const { return waiting_; }

 private:
  uint64_t written_ = 0;
  uint64_t seen_ = 0;
  uint64_t waiting_ = 0;
};

}  // namespace tarvo::http
