/*
 * Listens for printers' announcements on two UDP sockets, one on a plain port and one joined to a
 * multicast group, and hands each one that parses to the caller's function. One socket is enough
 * to go on with; only when both fail does the call give up at once. A search goes out to the group
 * first, then one thread per open socket waits in poll for a datagram or for the shared wake
 * descriptor. Cancelling the context makes that descriptor readable, which ends both threads, and
 * the call returns once they are joined.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/bambu/printer.h"
#include "internal/base/files.h"

namespace tarvo::bambu {

namespace {

using base::Fd;

// Reads errno, so nothing that may change it should come between the failed call and this one.
std::string sysErr(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

base::Result<Fd> udpSocket(int port) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return base::fail(sysErr("socket"));
  int one = 1;
  // Both options must be set before bind. They let several listeners, in this process or others,
  // hold the same port.
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return base::fail(sysErr("reuse address"));
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return base::fail(sysErr("reuse port"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(sysErr(fmt::format("listen udp :{}", port)));
  return s;
}

base::Result<Fd> groupSocket(const ListenOptions& o) {
  auto s = TARVO_TRY(udpSocket(o.groupPort));
  ip_mreq m{};
  if (inet_pton(AF_INET, o.group.c_str(), &m.imr_multiaddr) != 1) return base::failf("bad group {}", o.group);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  // The interface is given by its IPv4 address, not by a name such as "eth0". When empty,
  // INADDR_ANY leaves the choice to the kernel.
  if (!o.groupInterface.empty() && inet_pton(AF_INET, o.groupInterface.c_str(), &m.imr_interface) != 1)
    return base::failf("bad interface {}", o.groupInterface);
  if (::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    return base::fail(sysErr(fmt::format("join {}", o.group)));
  // Membership only governs what is received; this option sends the search out through the same
  // interface.
  if (!o.groupInterface.empty()) {
    ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface);
  }
  return s;
}

}  // namespace

// Blocks until the context is done or the readers have stopped. fn is called from the reader
// threads, possibly from two at once, so it must do its own locking. A cancellation comes back as
// an error holding the context's cause.
base::Status listen(const base::Context& ctx, const std::function<void(const Announcement&)>& fn,
                    const ListenOptions& opts) {
  auto plain = udpSocket(opts.port);
  auto group = groupSocket(opts);
  if (!plain && !group) {
    return base::failf("bambu: listen for printers: {}; {}", plain.error().text(), group.error().text());
  }
  if (group) {
    // Sent from the group socket, so answers addressed to the search's source port arrive at a
    // socket that is being read.
    std::string search = searchRequest(opts);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(opts.groupPort));
    inet_pton(AF_INET, opts.group.c_str(), &to.sin_addr);
    // A lost search is sent again.
    (void)::sendto(group->get(), search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The cancellation wakes the readers through an event descriptor.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return base::fail(sysErr("bambu: listen for printers: eventfd"));
  int wakeFd = wake.get();
  base::DoneHook hook = ctx.onDone([wakeFd] {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);  // a wake already pending is enough
  });
  // Covers a context that was done before the hook was in place. A second write only raises the
  // event's counter.
  if (ctx.done()) {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);  // a wake already pending is enough
  }

  const base::Clock& clock = opts.clock ? *opts.clock : base::systemClock();
  auto reader = [&fn, &clock, wakeFd](int fd) {
    std::vector<char> buf(4096);
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The event is never read back, so it stays readable and one write stops both readers. It is
      // checked before the datagram, so steady traffic cannot delay the stop.
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      // The sender's address goes along for announcements that do not give a usable one
      // themselves.
      std::optional<std::string> sender;
      if (from.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) sender = text;
      }
      if (auto ann = parseAnnouncement(std::string_view(buf.data(), static_cast<size_t>(got)), sender, clock.now())) {
        fn(*ann);
      }
    }
  };
  {
    // Leaving this scope joins the threads, so the sockets, wake, fn and the clock outlive their
    // use.
    std::vector<std::jthread> readers;
    if (plain) readers.emplace_back(reader, plain->get());
    if (group) readers.emplace_back(reader, group->get());
  }
  // The hook's callback writes to a bare descriptor number, so it has to go before wake is closed.
  hook.reset();
  if (ctx.done()) return base::fail(ctx.cause());
  return base::ok();
}

}  // namespace tarvo::bambu
