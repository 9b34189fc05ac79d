// Hearing printers' announcements: on loopback, and across a veth pair
// between two network namespaces for the multicast group.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/bambu/printer.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo::bambu {
namespace {

using namespace std::chrono_literals;
namespace sim = printersim;

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed again so that listen can bind the port itself.
int freeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Collects what a listener hears. The listener's threads append while the test reads, hence the
// mutex; and since a mutex cannot be copied, the object is handed to listen through std::ref.
struct Heard {
  std::mutex mu;
  std::vector<Announcement> list;
  void operator()(const Announcement& a) {
    std::lock_guard<std::mutex> lock(mu);
    list.push_back(a);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return list.size();
  }
};

using testkit::eventually;

TEST(Listen, HearsAnnouncementsOnLoopback) {
  ListenOptions opts;
  // Ports picked at run time keep other listeners and real printers on this computer out of the
  // test.
  opts.port = freeUdpPort();
  opts.groupPort = freeUdpPort();
  // The clock stands still, so the time stamped on each announcement can be compared exactly at
  // the end.
  base::FakeClock clock(1'765'000'000'000);
  opts.clock = &clock;
  Heard heard;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  // Written by the listener's thread and read only after its join, so it needs no lock.
  base::Status result;
  std::thread t([&, c = ctx] { result = listen(c, std::ref(heard), opts); });
  // Until the listener is up, datagrams may fall on the floor: send again.
  ASSERT_TRUE(eventually([&] {
    sim::sendDatagram("127.0.0.1", opts.port, sim::notifyText("01P00A000000001", "192.168.7.7", "C12", "Shelf P1S"));
    // A search is not an announcement and must be dropped. Were it reported, the loop at the end
    // would meet a serial it does not know.
    sim::sendDatagram("127.0.0.1", opts.port, "M-SEARCH * HTTP/1.1\r\nST: urn:bambulab-com:device:3dprinter:1\r\n\r\n");
    return heard.size() > 0;
  }));
  // A second listener on the same port works beside the first.
  Heard second;
  auto [ctx2, cancel2] = base::Context::withCancel(base::Context::background());
  base::Status result2;
  std::thread t2([&, c = ctx2] { result2 = listen(c, std::ref(second), opts); });
  // With a port shared through SO_REUSEPORT, a datagram to a single address reaches just one of
  // the sockets. Sending goes on until one lands at the second listener; the first may get some of
  // these too.
  ASSERT_TRUE(eventually([&] {
    sim::sendDatagram("127.0.0.1", opts.port, sim::notifyText("0309DA000000002", "a1.local", "N2S", "A1"));
    return second.size() > 0;
  }));
  // A printer's announcement reaches every listener on the port, not one of them: each
  // agent on this computer hears every printer. Sent once, as a lost one would be.
  auto heardBy = [](Heard& h, const std::string& serial) {
    std::lock_guard<std::mutex> lock(h.mu);
    return std::any_of(h.list.begin(), h.list.end(), [&](const Announcement& a) { return a.serial == serial; });
  };
  ASSERT_TRUE(sim::sendDatagram(sim::kAnnounceTo, opts.port,
                                sim::notifyText("01P00A000000003", "127.0.0.3", "C12", "Third"), "127.0.0.3"));
  EXPECT_TRUE(eventually([&] { return heardBy(heard, "01P00A000000003") && heardBy(second, "01P00A000000003"); }))
      << "first heard it: " << heardBy(heard, "01P00A000000003")
      << ", second heard it: " << heardBy(second, "01P00A000000003");
  cancel2();
  t2.join();
  // Being cancelled is the expected end, and listen reports it as an error, not as success.
  ASSERT_FALSE(result2.has_value());
  EXPECT_TRUE(base::is(result2.error(), base::ErrCanceled)) << result2.error().text();
  cancel();
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::is(result.error(), base::ErrCanceled));
  std::lock_guard<std::mutex> lock(heard.mu);
  // Resending makes the number and order of entries unpredictable, so each entry is checked by its
  // serial instead.
  for (const Announcement& a : heard.list) {
    EXPECT_EQ(a.at, clock.now());
    if (a.serial == "01P00A000000003") {
      EXPECT_EQ(a.host, "127.0.0.3");
    } else if (a.serial == "01P00A000000001") {
      // The code "C12" in the announcement has been turned into the model name "P1S", as "N2S" is
      // into "A1" below.
      EXPECT_EQ(a.model, "P1S");
      // The address comes from the announcement's text, although the datagram itself came over
      // loopback.
      EXPECT_EQ(a.host, "192.168.7.7");
      EXPECT_EQ(a.name, "Shelf P1S");
      EXPECT_TRUE(a.lanOnly);
    } else {
      EXPECT_EQ(a.serial, "0309DA000000002");
      EXPECT_EQ(a.host, "127.0.0.1");  // the Location is no address: the sender's is taken
      EXPECT_EQ(a.model, "A1");
    }
  }
}

// Runs fn in a thread that has entered the named network namespace.
template <class F>
std::thread inNamespace(const std::string& name, F fn) {
  // setns moves only the calling thread, so the rest of the test stays in its own network. If the
  // namespace cannot be entered, fn is not run and the caller notices only by what fails to
  // happen.
  return std::thread([name, fn]() mutable {
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    // The thread stays in the namespace after the descriptor is closed, and threads it starts
    // inherit it, so listen's readers run there as well.
    fn();
  });
}

class Namespaces {
 public:
  Namespaces() {
    ip_ = sim::findProgram("ip");
    if (ip_.empty()) {
      why_ = "the ip command is not installed";
      return;
    }
    // The process id keeps runs at the same time apart, and is short enough for Linux's limit of
    // 15 characters on an interface name.
    std::string tag = std::to_string(::getpid());
    a_ = "tarvo-a-" + tag;
    b_ = "tarvo-b-" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", a_},
        {"netns", "add", b_},
        {"link", "add", "tva" + tag, "type", "veth", "peer", "name", "tvb" + tag},
        {"link", "set", "tva" + tag, "netns", a_},
        {"link", "set", "tvb" + tag, "netns", b_},
        {"-n", a_, "addr", "add", "10.77.0.1/24", "dev", "tva" + tag},
        {"-n", b_, "addr", "add", "10.77.0.2/24", "dev", "tvb" + tag},
        {"-n", a_, "link", "set", "tva" + tag, "up"},
        {"-n", b_, "link", "set", "tvb" + tag, "up"},
        {"-n", a_, "link", "set", "lo", "up"},
        {"-n", b_, "link", "set", "lo", "up"},
        {"-n", a_, "route", "add", "224.0.0.0/4", "dev", "tva" + tag},
        {"-n", b_, "route", "add", "224.0.0.0/4", "dev", "tvb" + tag},
    };
    for (const auto& s : steps) {
      std::vector<std::string> argv{ip_};
      argv.insert(argv.end(), s.begin(), s.end());
      auto r = testkit::runProcess(argv);
      if (r.status != 0) {
        why_ = "ip " + s[0] + " " + s[1] + ": " + r.err;
        return;
      }
      // Set from the first step that works, so the destructor also cleans up after a setup that
      // stopped halfway; ok_ needs all the steps.
      made_ = true;
    }
    ok_ = true;
  }
  ~Namespaces() {
    if (!made_) return;
    // Deleting a namespace takes its end of the veth pair along, and the other end goes with it.
    // Results are ignored, so a namespace that was never made does not matter.
    testkit::runProcess({ip_, "netns", "del", a_});
    testkit::runProcess({ip_, "netns", "del", b_});
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string ip_, a_, b_, why_;
  bool ok_ = false, made_ = false;
};

TEST(Listen, HearsTheMulticastGroupAcrossNamespaces) {
  Namespaces ns;
  if (!ns.ok()) {
    if (sim::mayskip()) GTEST_SKIP() << "no network namespaces here: " << ns.why();
    FAIL() << "network namespaces are needed on CI: " << ns.why();
  }
  ListenOptions opts;
  // No groupInterface is set, so the multicast route in A decides where the group is joined and
  // the search is sent.
  opts.port = 32021;  // inside fresh namespaces every port is free
  opts.groupPort = 31990;

  // In B, a member of the group waits for the listener's search.
  std::atomic<bool> bReady{false};
  std::string search;
  std::mutex searchMu;
  auto [bctx, bcancel] = base::Context::withCancel(base::Context::background());
  std::thread member = inNamespace(ns.b(), [&, c = bctx] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(opts.groupPort));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    inet_pton(AF_INET, "10.77.0.2", &m.imr_interface);
    ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    // 200,000 microseconds: recv gives up after 0.2 s without data, so the loop sees a
    // cancellation soon even when nothing arrives.
    timeval tv{0, 200000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Set only after joining the group. The listener sends its search just once, at its start, so
    // a member that joined later would miss it.
    bReady = true;
    char buf[2048];
    while (!c.done()) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      // The announcer sends to the same group and port, so its messages can turn up here too and
      // are passed over.
      if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("M-SEARCH")) {
        std::lock_guard<std::mutex> lock(searchMu);
        search.assign(buf, static_cast<size_t>(n));
      }
    }
    ::close(s);
  });
  ASSERT_TRUE(eventually([&] { return bReady.load(); }));

  Heard heard;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  base::Status result = base::ok();
  std::thread listener = inNamespace(ns.a(), [&, c = ctx] { result = listen(c, std::ref(heard), opts); });

  // The printer in B announces to the group.
  std::atomic<bool> done{false};
  std::thread announcer = inNamespace(ns.b(), [&] {
    // Repeated because the listener may not have joined the group yet when the first ones go out.
    while (!done) {
      sim::sendDatagram("239.255.255.250", opts.groupPort,
                        sim::notifyText("094A00000000001", "10.77.0.2", "O1D", "H2D in B"), "10.77.0.2");
      std::this_thread::sleep_for(100ms);
    }
  });
  // The outcome is kept and asserted only after the joins below: a failed ASSERT returns at once,
  // and destroying a thread that was not joined ends the process.
  bool got = eventually([&] { return heard.size() > 0; });
  done = true;
  announcer.join();
  cancel();
  listener.join();
  // The member must still be running here, which is why it is cancelled only after this wait.
  bool searched = eventually([&] {
    std::lock_guard<std::mutex> lock(searchMu);
    return !search.empty();
  }, 2s);
  bcancel();
  member.join();

  ASSERT_TRUE(got) << "nothing heard from the group";
  {
    std::lock_guard<std::mutex> lock(heard.mu);
    EXPECT_EQ(heard.list[0].serial, "094A00000000001");
    EXPECT_EQ(heard.list[0].model, "H2D");
    EXPECT_EQ(heard.list[0].host, "10.77.0.2");
  }
  ASSERT_TRUE(searched) << "no search reached the group";
  std::lock_guard<std::mutex> lock(searchMu);
  // The search must arrive byte for byte as searchRequest builds it from the same options.
  EXPECT_EQ(search, searchRequest(opts));
}

}  // namespace
}  // namespace tarvo::bambu
