// A raw TCP connection to a server on this computer, and HTTP/2 frames made and
// read by hand: for tests that play clients no library would be, ones that drip
// bytes, stop reading or break the protocol.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::testkit {

class Sock {
 public:
  // rcvbuf: a small receive buffer, for a client that reads slowly (set before
  // connecting, so that the window it offers is small too).
  explicit Sock(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~Sock() { close(); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends all of s; false once the peer is gone.
  bool send(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends what the socket takes now, without waiting: the bytes taken (0 also
  // when the peer is gone).
  size_t sendSome(std::string_view s) const {
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // What comes within wait (with no wait, what is there already), up to max bytes.
  std::string readFor(std::chrono::milliseconds wait, size_t max = SIZE_MAX) const {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < max) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
      char b[16384];
      ssize_t n = ::recv(fd_, b, std::min(sizeof b, max - out.size()), 0);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
  // Everything until the peer closes; "<still open>" at the end when it did not within wait.
  std::string readToClose(std::chrono::milliseconds wait) const {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[16384];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return out;
      out.append(b, static_cast<size_t>(n));
    }
    return out + "<still open>";
  }
  // Whether the peer closes the connection (or resets it) within wait, without
  // reading what it sent: a closed peer shows as a hang-up or an error.
  bool hungUp(std::chrono::milliseconds wait) const {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      pollfd p{fd_, POLLRDHUP, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
      if (left.count() <= 0) return false;
    }
  }

 private:
  int fd_ = -1;
};

namespace h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum Type : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
};
enum Flag : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };
enum Code : uint32_t { kNoError = 0, kProtocolError = 1, kCancel = 8, kEnhanceYourCalm = 11 };

inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// One frame.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload = {}) {
  auto n = static_cast<uint32_t>(payload.size());
  std::string f{char(n >> 16), char(n >> 8), char(n), char(type), char(flags), char((stream >> 24) & 0x7f),
                char(stream >> 16), char(stream >> 8), char(stream)};
  return f + std::string(payload);
}

// A header block of literals, neither indexed nor Huffman-coded (names and values
// under 128 bytes).
inline std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) b += std::string(1, '\0') + char(k.size()) + k + char(v.size()) + v;
  return b;
}

// A SETTINGS frame with the given (id, value) entries.
inline std::string settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
  std::string p;
  for (auto [id, v] : entries) p += std::string{char(id >> 8), char(id)} + be32(v);
  return frame(kSettings, 0, 0, p);
}

// Opens a window (stream 0: the connection's) by n bytes.
inline std::string windowUpdate(uint32_t stream, uint32_t n) { return frame(kWindowUpdate, 0, stream, be32(n)); }

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  // The error code of a RST_STREAM or GOAWAY.
  uint32_t code() const {
    size_t at = type == kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return UINT32_MAX;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(payload[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
};

// Takes the whole frames off the front of bytes.
inline std::vector<Frame> parse(std::string& bytes) {
  std::vector<Frame> out;
  size_t at = 0;
  while (bytes.size() - at >= 9) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    uint32_t len = u(0) << 16 | u(1) << 8 | u(2);
    if (bytes.size() - at < 9 + len) break;
    Frame f;
    f.type = static_cast<uint8_t>(u(3));
    f.flags = static_cast<uint8_t>(u(4));
    f.stream = (u(5) & 0x7f) << 24 | u(6) << 16 | u(7) << 8 | u(8);
    f.payload = bytes.substr(at + 9, len);
    out.push_back(std::move(f));
    at += 9 + len;
  }
  bytes.erase(0, at);
  return out;
}

// What the server has sent on a connection, stream by stream.
struct Answers {
  std::map<uint32_t, std::vector<Frame>> frames;  // of each stream, in order
  std::map<uint32_t, std::string> body;           // the payloads of its DATA frames
  std::set<uint32_t> ended;                       // streams whose END_STREAM came
  std::vector<uint32_t> endOrder;                 // the same, in the order they came
  std::string rest;                               // bytes of a frame still coming

  void add(std::string_view bytes) {
    rest += bytes;
    for (auto& f : parse(rest)) {
      if (f.type == kData) body[f.stream] += f.payload;
      if ((f.type == kData || f.type == kHeaders) && (f.flags & kEndStream) && ended.insert(f.stream).second) {
        endOrder.push_back(f.stream);
      }
      frames[f.stream].push_back(std::move(f));
    }
  }
  // Reads from s until done() holds or wait runs out; whether it holds.
  bool until(const Sock& s, const std::function<bool()>& done, std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait; !done();) {
      if (std::chrono::steady_clock::now() >= end) return false;
      add(s.readFor(std::chrono::milliseconds(50)));
    }
    return true;
  }
};

// The frames the peer sends until it closes or wait runs out.
inline std::vector<Frame> framesUntilClose(const Sock& s, std::chrono::milliseconds wait) {
  std::string bytes = s.readToClose(wait);
  if (bytes.ends_with("<still open>")) bytes.resize(bytes.size() - 12);
  return parse(bytes);
}

}  // namespace h2
}  // namespace tarvo::testkit
