// How long a transfer may wait for its peer, and what the peer has not taken yet of
// an answer (inside internal/http only).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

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
// peer (a handler busy with other work) costs nothing. For request bodies and an
// HTTP/2 stream's window; what a client takes off its socket keeps WritePace.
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
    auto credit = credit_ - std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) + span(n);
    credit_ = std::min<std::chrono::nanoseconds>(credit, grace_);
    return credit_ > std::chrono::nanoseconds::zero();
  }
  // Full credit again (a new request on the same connection).
  void reset() { credit_ = grace_; }

 private:
  // The time n bytes take at the minimum rate (with no minimum, the grace).
  std::chrono::nanoseconds span(uint64_t n) const {
    if (n == 0) return std::chrono::nanoseconds::zero();
    if (rate_ == 0) return grace_;
    double secs = std::min(static_cast<double>(n) / static_cast<double>(rate_),
                           std::chrono::duration<double>(grace_).count());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  }

  std::chrono::nanoseconds grace_;
  std::chrono::nanoseconds credit_;
  uint64_t rate_;
};

// The write pace of a connection, HTTP/1.1's and HTTP/2's alike: whether its client
// takes what is written to its socket. What it takes is the fall of the bytes the
// socket holds (SIOCOUTQ, waitingBytes), not the writes the socket completes: the
// system grows a socket's buffer to megabytes and reports room in it only once about
// a third has gone, which a client reading steadily through Ethernet-sized packets,
// however far above the minimum, takes longer than the grace to free.
//
// While bytes wait for the client:
// - one that takes nothing for the grace is let go, whatever it took before: a
//   stall is a stall. Only a step lengthens the wait, by its time at minRate and at
//   most three graces; a step is what the client took at once (in at most two looks
//   in a row, after one that found it take nothing). A system lets a large buffer's window in by
//   such steps, over loopback most of a megabyte at once and then nothing until its
//   reader has emptied a good part of it; a client reading all along takes no step;
// - past the grace, the minimum rate holds on the average since the answer began
//   (begin), over that answer alone: what the client took since then is at least
//   minRate for each second it was waited on beyond the grace. A look counts all
//   the client took since the last one, however it came (a reader in bursts).
// Time nothing waits for the client (a handler busy with other work) costs nothing.
//
// The bound: a client is held at most the grace past the last look that saw it take,
// and after a step at most three graces longer (two minutes in all at 30 s): one that
// took 30 MB reading all along and stalls, the grace. An answer of N bytes waits on
// its client at most the grace and N at minRate in all.
class WritePace {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict {
    Keep,    // nothing waits for the client
    Taking,  // bytes wait, and the client keeps the pace
    Reset,   // let it go
  };

  WritePace(Clock::duration grace, uint64_t minRate) : grace_(grace), rate_(minRate) {}

  // An answer begins: the average counts from here, nothing earlier in it.
  void begin();
  // n more bytes were handed to the socket at now.
  void wrote(uint64_t n, Clock::time_point now);
  // A look at now, the socket holding held of what was written.
  Verdict look(Clock::time_point now, uint64_t held);
  // When the client last took bytes while some waited for it (or when they began
  // to wait); none while nothing waits.
  std::optional<Clock::time_point> lastTook() const;
  // The longest the next look may wait from now for a reset not to come late.
  Clock::duration due(Clock::time_point now) const;
  // Bytes the socket held at the last look.
  uint64_t held() const { return written_ - taken_; }

 private:
  Clock::duration stallMost() const;
  Clock::duration grace_;
  uint64_t rate_;
  uint64_t written_ = 0;
  uint64_t taken_ = 0;        // by the last look
  uint64_t takenBefore_ = 0;  // when the answer began
  uint64_t step_ = 0;         // the client's last step (none while it reads all along)
  uint64_t run_ = 0;          // what it took in the looks in a row that found it take
  int runLooks_ = 0;          // how many they are
  bool waiting_ = false;      // bytes waited for the client since the last look
  Clock::time_point lastLook_;
  Clock::time_point lastTook_;
  Clock::duration waited_{};  // on the client, since the answer began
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
inline bool clientReset(int fd);
inline size_t untakenBytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &n) != 0 || n <= 0) return 0;
  if (clientReset(fd)) return 0;
  return static_cast<size_t>(n);
}

// The client has reset the connection: a client that closed and then got a write
// answers it so, which is how one that shut its sending side is told from one that
// has gone.
inline bool clientReset(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Bytes written to the socket that wait there still: not yet acknowledged by the
// client, sent or not.
inline size_t waitingBytes(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n <= 0) return 0;
  return static_cast<size_t>(n);
}

}  // namespace tarvo::http
