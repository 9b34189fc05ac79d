/*
 * Lets programs find a tarvo server on the local IPv4 network over UDP. Answer serves one side: it
 * waits for datagrams equal to kQuestion, passes them through AnswerLimit and replies with a small
 * JSON description. Find is the other side: it sends the question to broadcast and loopback
 * addresses and gathers the replies through decodeAnswer until its time is up. Both open their own
 * socket and keep their state in local variables, so calls share nothing. Addresses stands apart
 * and lists the URLs of this computer's own interfaces.
 */
#include "internal/discover/discover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tarvo::discover {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

base::Error sockError(std::string_view op, int e) {
  return base::errorf("discover: {}: {}", op, base::errnoText(e));
}

// The zeroed buffer makes the result an empty string should the conversion fail.
std::string ipText(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool loopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

// A UDP socket bound at port of every IPv4 address.
base::Result<base::Fd> udp(int port, bool broadcast) {
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::fail(sockError("socket", errno));
  int on = 1;
  // Without SO_BROADCAST the system refuses to send to a broadcast address.
  if (broadcast && ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return base::fail(sockError("broadcast", errno));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, which is what Find uses.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return base::fail(base::errorf("discover: listen udp :{}: {}", port, base::errnoText(errno)));
  }
  return fd;
}

}  // namespace

// Refills the bucket for the time passed, up to burst, then spends one token. A refusal spends
// nothing and keeps the fraction: at one token a second, 0.5 becomes 0.75 after a quarter second
// and is refused, then 1.0 after another and is allowed. A time that is not later than the last
// one adds nothing.
bool AnswerLimit::take(Bucket& b, double burst, double rate, Time now) {
  if (now > b.at) {
    b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
    b.at = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool AnswerLimit::allow(uint32_t ip, Time now) {
  auto it = askers_.find(ip);
  if (it == askers_.end()) {
    if (askers_.size() >= kMaxAskers) {
      // Askers whose bucket has filled up again are as good as new: forget them.
      auto full = std::chrono::duration<double>(kBurst / kPerSecond);
      std::erase_if(askers_, [&](const auto& a) { return now - a.second.at >= full; });
      // When no bucket could be forgotten, the newcomer is refused and the known askers keep
      // theirs, so the table never grows past kMaxAskers.
      if (askers_.size() >= kMaxAskers) return false;
    }
    it = askers_.emplace(ip, Bucket{kBurst, now}).first;
  }
  // The asker's own limit first: a flood from one address spends nothing of the others'.
  if (!take(it->second, kBurst, kPerSecond, now)) return false;
  return take(all_, kAllBurst, kAllPerSecond, now);
}

// Blocks until the context ends, which counts as success; a failure to set up or to poll is an
// error. It calls about afresh for every reply, so a changed name or port shows in the next one.
base::Status Answer(const base::Context& ctx, int port, const About& about) {
  auto fd = TARVO_TRY(udp(port, false));
  // A pipe the cancellation writes to wakes the wait on the socket.
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(sockError("pipe", errno));
  base::Fd wakeR(p[0]), wakeW(p[1]);
  auto hook = ctx.onDone([w = wakeW.get()] { (void)!::write(w, "x", 1); });  // a wake already pending is enough
  char buf[512];
  AnswerLimit limit;
  while (!ctx.done()) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wakeR.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(sockError("poll", errno));
    }
    // The pipe is never read, since a wake through it means the context has ended and the loop is
    // over.
    if (ctx.done()) break;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLNVAL)) return base::fail(sockError("read", EBADF));
      continue;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;  // a failed read of one datagram: go on reading
    // The whole datagram must equal the question. This comes before the limit, so other traffic
    // costs an asker no tokens.
    if (std::string_view(buf, static_cast<size_t>(n)) != kQuestion) continue;
    if (!limit.allow(ntohl(from.sin_addr.s_addr), Clock::now())) continue;
    AboutInfo a = about();
    // decodeAnswer reads these same keys, and drops a reply whose id is empty or whose port is
    // outside 1 to 65535.
    json j = {{"name", a.name}, {"id", a.id}, {"version", a.version}, {"port", a.port}};
    std::string out = j.dump();
    // An asker that missed it asks again.
    (void)::sendto(fd.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  // The hook holds only the descriptor's number, so it is dropped while the pipe is still open; a
  // later write could land in a descriptor that reused the number.
  hook.reset();
  return {};
}

// Listens for the whole wait, however early answers arrive, and returns an empty list when there
// are none. A cancellation is noticed between polls, not during one, and returns what was found so
// far.
base::Result<std::vector<Tarvo>> Find(const base::Context& ctx, int port, std::chrono::milliseconds wait) {
  auto fd = TARVO_TRY(udp(0, true));
  std::vector<in_addr> targets;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
      if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      auto addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      auto mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      targets.push_back(in_addr{addr | ~mask});
    }
    ::freeifaddrs(ifs);
  }
  targets.push_back(in_addr{htonl(INADDR_BROADCAST)});
  // The loop above skips loopback interfaces, so a server on this computer is asked directly here.
  targets.push_back(in_addr{htonl(INADDR_LOOPBACK)});
  auto ask = [&] {
    for (const auto& t : targets) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr = t;
      // A network that cannot be reached is no reason not to ask the others.
      (void)::sendto(fd.get(), kQuestion.data(), kQuestion.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  };
  const auto start = Clock::now();
  auto end = start + wait;
  if (auto left = ctx.remaining(); left && start + *left < end) end = start + *left;
  // UDP may lose a question or its answer, so it is asked again halfway: with a wait of 2000 ms,
  // after 1000 ms.
  auto again = start + wait / 2;
  bool askedAgain = false;
  ask();

  std::map<std::string, Tarvo> byId;
  std::vector<std::string> order;
  char buf[1024];
  while (!ctx.done()) {
    auto now = Clock::now();
    if (now >= end) break;
    if (!askedAgain && now >= again) {
      ask();
      askedAgain = true;
    }
    auto until = askedAgain ? end : std::min(end, again);
    // The cast rounds down, so one is added: with 0.4 ms left, poll would otherwise get 0 and the
    // loop would spin.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    pollfd pf{fd.get(), POLLIN, 0};
    int r = ::poll(&pf, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(sockError("poll", errno));
    }
    if (r == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A refused question (ICMP unreachable) shows up as a read failure of this socket.
      if (errno == ECONNREFUSED) continue;
      return base::fail(sockError("read", errno));
    }
    auto answer = decodeAnswer(std::string_view(buf, static_cast<size_t>(n)), ipText(from.sin_addr));
    if (!answer) continue;
    Tarvo t = std::move(*answer);
    // A server may answer both rounds and over several networks. Keyed by id it is listed once, at
    // the first address heard unless a loopback one follows.
    auto it = byId.find(t.ID);
    if (it == byId.end()) {
      byId.emplace(t.ID, t);
    } else if (it->second.Address != t.Address && loopback(from.sin_addr)) {
      // A server on this very computer is listed at its loopback address.
      it->second = t;
    }
  }
  std::vector<Tarvo> out;
  for (auto& [id, t] : byId) out.push_back(std::move(t));
  std::sort(out.begin(), out.end(), [](const Tarvo& a, const Tarvo& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Address < b.Address;
  });
  return out;
}

std::vector<std::string> Addresses(int port) {
  std::vector<std::string> out;
  if (port <= 0) return out;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return out;
  // Matched as prefixes of the interface name: "br-" skips "br-1a2b" but not "br0".
  static constexpr std::string_view kVirtual[] = {"docker", "br-", "veth", "virbr", "vmnet", "llw", "awdl", "bridge"};
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    std::string_view name = i->ifa_name ? i->ifa_name : "";
    auto isVirtual = [&](std::string_view v) { return name.starts_with(v); };
    if (std::any_of(std::begin(kVirtual), std::end(kVirtual), isVirtual)) continue;
    in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    // Link-local addresses, which a computer gives itself when it is assigned none; 0xA9FE is 169
    // and 254.
    if ((ntohl(a.s_addr) >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
    out.push_back(fmt::format("http://{}:{}", ipText(a), port));
  }
  ::freeifaddrs(ifs);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvo::discover
