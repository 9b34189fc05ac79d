/*
 * Exercises discovery over real UDP sockets on loopback and through its pure functions. The
 * Answering fixture runs Answer on its own thread and asks it until it replies, so that its tests
 * start with a listening server; Find is run against that server and against a fake one that sends
 * chosen answers. AnswerLimit gets its times as arguments, so its test covers a minute without
 * sleeping. At teardown the context must end before the thread is joined, and the shared result
 * may be read only after the join.
 */
#include "internal/discover/discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/files.h"

namespace tarvo::discover {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 at a port the system chose.
struct Udp {
  base::Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  // The port stays 0 in the zeroed address, so bind lets the system choose one and getsockname
  // reads back which.
  Udp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void send(int to, std::string_view bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(to));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, waiting at most wait; empty when none came.
  std::string next(std::chrono::milliseconds wait) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buf[2048];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // MSG_PEEK leaves the datagram queued and MSG_DONTWAIT makes recv fail at once on an empty
  // queue, so the check neither consumes nor waits.
  bool pending() const {
    char b;
    return ::recv(fd.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }
};

int freeUdpPort() {
  Udp u;
  return u.port;
}

class Answering : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freeUdpPort();
    auto [c, cancel] = base::Context::withCancel(base::Context::background());
    stop = cancel;
    task = std::jthread([this, c = c] {
      result = Answer(c, port, [] { return AboutInfo{"shop-mac", "0123456789ab", "1.0-abc", 7850}; });
    });
    // Answering once it asks: a question sent before the socket is bound is lost.
    Udp probe;
    for (int i = 0; i < 200; ++i) {
      probe.send(port, kQuestion);
      if (!probe.next(50ms).empty()) break;
    }
  }
  void TearDown() override {
    stop();
    task.join();
    EXPECT_TRUE(result) << result.error().text();
  }
  int port = 0;
  base::CancelFunc stop;
  std::jthread task;
  base::Status result;
};

TEST_F(Answering, OnlyTheExactQuestionIsAnswered) {
  Udp bad, good;
  for (std::string_view q : {"tarvo?\n", "tarvo", "hello there", "tarvo?tarvo?"}) bad.send(port, q);
  good.send(port, kQuestion);
  std::string answer = good.next(5s);
  EXPECT_EQ(answer, R"({"id":"0123456789ab","name":"shop-mac","port":7850,"version":"1.0-abc"})");
  // Datagrams are taken in order: the other questions were read before the good one.
  EXPECT_FALSE(bad.pending());
}

TEST_F(Answering, FindListsAServerOnThisComputerOnceAtItsLoopbackAddress) {
  auto found = Find(base::Context::background(), port, 600ms);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Name, "shop-mac");
  EXPECT_EQ((*found)[0].ID, "0123456789ab");
  EXPECT_EQ((*found)[0].Version, "1.0-abc");
  EXPECT_EQ((*found)[0].Address, "http://127.0.0.1:7850");
}

TEST(Find, AnswersWithoutIdOrPortAreSkippedAndEqualNamesGoByAddress) {
  Udp fake;
  std::jthread answerer([&fake] {
    // Each question gets every answer below.
    for (int asked = 0; asked < 2;) {
      // Find asks again at half its wait, here after 300 ms, hence two rounds. The 3 s limit lets
      // the thread end if fewer questions come.
      pollfd p{fake.fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) return;
      char buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fake.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) != 6) continue;
      ++asked;
      for (std::string a : {R"({"name":"b","id":"","port":80})", R"({"name":"b","id":"i0","port":0})",
                            R"({"name":"b","id":"i1","port":9001})", R"({"name":"b","id":"i2","port":8000})",
                            R"({"name":"a","id":"i3","port":9999})", R"(not json)", R"({"name":"c","id":"i4"})"}) {
        ::sendto(fake.fd.get(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
  auto found = Find(base::Context::background(), fake.port, 600ms);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> got;
  for (const auto& t : *found) got.push_back(t.Name + " " + t.ID + " " + t.Address);
  // Only i1, i2 and i3 have both an id and a port, and each is listed once though it answered
  // twice. Of the two named b, the address ending in 8000 sorts before 9001 although it was sent
  // later.
  EXPECT_EQ(got, (std::vector<std::string>{"a i3 http://127.0.0.1:9999", "b i2 http://127.0.0.1:8000",
                                           "b i1 http://127.0.0.1:9001"}));
}

TEST(AnswerLimit, PerAskerAndForAll) {
  using Time = AnswerLimit::Time;
  const Time t0 = std::chrono::steady_clock::now();
  auto at = [&](double seconds) { return t0 + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds)); };
  AnswerLimit limit;
  // One asker: its burst, then its rate.
  int answered = 0;
  for (int i = 0; i < 100; ++i) answered += limit.allow(1, t0);
  EXPECT_EQ(answered, AnswerLimit::kBurst);
  // Two a second gives back 0.8 of an answer in 0.4 s, which is too little, and a whole one by 0.5
  // s, which the next question spends.
  EXPECT_FALSE(limit.allow(1, at(0.4)));
  EXPECT_TRUE(limit.allow(1, at(0.5)));
  EXPECT_FALSE(limit.allow(1, at(0.5)));
  // Its flood took nothing of another's.
  EXPECT_TRUE(limit.allow(2, at(0.5)));
  // Many askers (forged, say) meet the limit for all.
  answered = 0;
  // Each of these thousand addresses has its own burst untouched, so the shared bucket decides: it
  // holds at most 64, and no time passes during the loop to refill it.
  for (uint32_t ip = 100; ip < 1100; ++ip) answered += limit.allow(ip, at(1));
  EXPECT_LE(answered, AnswerLimit::kAllBurst);
  EXPECT_GE(answered, AnswerLimit::kAllBurst - 12);  // what the first askers spent, back in part
  // More askers than it keeps: the ones long quiet are forgotten, and new ones are heard again.
  for (uint32_t ip = 0; ip < AnswerLimit::kMaxAskers + 10; ++ip) (void)limit.allow(5000 + ip, at(2));
  // By 60 s the shared bucket has had 58 s at 32 a second to fill, so it cannot be what refuses
  // this new asker.
  EXPECT_TRUE(limit.allow(1'000'000, at(60)));
}

TEST(Answers, OnlyUsableOnesDecode) {
  struct Case {
    std::string datagram, address;  // address empty: not decoded
  } cases[] = {
      {R"({"name":"a","id":"x","version":"1","port":7850})", "http://10.0.0.7:7850"},
      {R"({"id":"x","port":65535})", "http://10.0.0.7:65535"},
      {R"({"id":"x","port":65536})", ""},
      {R"({"id":"x","port":18446744073709551615})", ""},
      {R"({"id":"x","port":-1})", ""},
      {R"({"id":"x","port":"80"})", ""},
      {R"({"id":7,"port":80})", ""},
      {R"({"id":"x","port":80.5})", ""},
      {R"([1,2])", ""},
      {std::string(200, '['), ""},
  };
  // Port 65535 passes and 65536 does not. The twenty-digit port is the largest unsigned 64-bit
  // number, which cut down to 16 bits would read as 65535 and pass. Name and version may be
  // missing.
  for (const auto& c : cases) {
    auto t = decodeAnswer(c.datagram, "10.0.0.7");
    EXPECT_EQ(t ? t->Address : "", c.address) << c.datagram;
  }
}

TEST(Addresses, OnlyReachableNetworks) {
  EXPECT_TRUE(Addresses(0).empty());
  for (const auto& a : Addresses(7850)) {
    EXPECT_TRUE(a.starts_with("http://")) << a;
    EXPECT_TRUE(a.ends_with(":7850")) << a;
    EXPECT_FALSE(a.starts_with("http://127.")) << a;
    EXPECT_FALSE(a.starts_with("http://169.254.")) << a;
  }
}

}  // namespace
}  // namespace tarvo::discover
