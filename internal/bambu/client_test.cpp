// The MQTT link against the simulator's real mosquitto broker and printer.
#include "internal/bambu/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo::bambu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sim = printersim;

constexpr const char* kSerial = "01P00A391800123";
constexpr const char* kCode = "8c1f2e7a";

// A clock the test moves by hand. The link's two threads each wait on one of its
// timers when idle: the connector (its back-off, while not connected) and the
// confirmer (the next full report).
struct HandClock : base::FakeClock {
  HandClock() : base::FakeClock(1'800'000'000'000) {}
  Time at() const { return Time(std::chrono::milliseconds(nowMs())); }
};

// Collects every log line (to check what was said, and that no secret was).
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger fn() {
    return base::Logger(
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(line);
        },
        base::Level::Debug);
  }
  int count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool any(std::string_view needle) { return count(needle) > 0; }
};

using testkit::eventually;

base::Context within(std::chrono::milliseconds d, base::CancelFunc& cancel) {
  auto [ctx, c] = base::Context::withTimeout(base::Context::background(), d);
  cancel = c;
  return ctx;
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_NEED_BROKER();
    broker = std::make_unique<sim::Broker>(dir.path(), kSerial, kCode);
    ASSERT_TRUE(broker->ok()) << broker->log();
    printer = std::make_unique<sim::Printer>(*broker, kSerial);
    ASSERT_TRUE(printer->ok());
  }
  void TearDown() override {
    if (client) {
      client->stop();
      for (const auto& l : lines.lines) EXPECT_EQ(l.find(client->accessCode), std::string::npos) << l;
    }
  }

  Client& link(const std::string& code = kCode) {
    client = std::make_unique<Client>();
    client->host = "127.0.0.1";
    client->port = broker->tlsPort();
    client->serial = kSerial;
    client->accessCode = code;
    client->model = "P1S";
    client->logger = lines.fn();
    client->clock = &clock;
    client->onChange = [this] { changes++; };
    client->onReconnect = [this] { reconnects++; };
    return *client;
  }

  Client& connected() {
    Client& c = link();
    c.start();
    // Both opening requests answered (the full report, the version): an idle
    // printer sends nothing more unasked.
    EXPECT_TRUE(eventually([&] {
      return c.online() && c.status().gcodeState == "IDLE" && c.status().firmware == "01.08.02.00";
    }));
    // The confirmer has taken its start time and waits: the test may move the clock.
    EXPECT_TRUE(clock.waitForTimers(1));
    return c;
  }

  HandClock clock;  // first: it outlives the link's timers
  testkit::TempDir dir;
  std::unique_ptr<sim::Broker> broker;
  std::unique_ptr<sim::Printer> printer;
  std::unique_ptr<Client> client;
  Lines lines;
  std::atomic<int> changes{0}, reconnects{0};
};

TEST_F(Link, ConnectsAsksForEverythingAndMergesPartialReports) {
  Client& c = connected();
  auto reqs = printer->requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (json{{"pushing", {{"sequence_id", "1001"}, {"command", "pushall"}}}}));
  EXPECT_EQ(reqs[1], (json{{"info", {{"sequence_id", "1002"}, {"command", "get_version"}}}}));
  EXPECT_TRUE(eventually([&] { return c.status().firmware == "01.08.02.00"; }));
  Status full = c.status();
  EXPECT_EQ(full.wifiDBM, -55);
  ASSERT_EQ(full.trays.size(), 5u);
  EXPECT_EQ(full.trays[0].color, "#FF8000");
  EXPECT_EQ(full.trays[0].source, TraySource::Tag);
  EXPECT_EQ(full.trays[1].source, TraySource::Hand);
  EXPECT_FALSE(full.trays[2].present);
  EXPECT_EQ(full.reportedAt, clock.at());
  EXPECT_TRUE(lines.any("level=INFO msg=\"printer connected\" serial=01P00A391800123 host=127.0.0.1"));
  // What the broker saw: MQTT 3.1.1, clean session, keep-alive 30 s, user
  // "bblp", the client id, a QoS 0 subscription and QoS 0 requests not retained.
  std::string log = broker->log();
  EXPECT_NE(log.find(" as tarvo-800123-"), std::string::npos) << log;
  EXPECT_NE(log.find("(p2, c1, k30, u'bblp')"), std::string::npos) << log;  // p2: mosquitto's word for 3.1.1
  EXPECT_NE(log.find("device/01P00A391800123/report (QoS 0)"), std::string::npos) << log;
  EXPECT_NE(log.find("(d0, q0, r0, m0, 'device/01P00A391800123/request'"), std::string::npos) << log;

  // A print runs: progress, a pause, an HMS code and a failure, each partial.
  printer->progress(12, 3, 100, 80);
  ASSERT_TRUE(eventually([&] { return c.status().percent == 12; }));
  EXPECT_EQ(c.status().gcodeState, "RUNNING");
  printer->raiseHMS({{0x07012200, 0x00030002}});
  printer->pause();
  ASSERT_TRUE(eventually([&] { return c.status().gcodeState == "PAUSE"; }));
  Status paused = c.status();
  EXPECT_EQ(paused.percent, 12);
  EXPECT_EQ(paused.layer, 3);
  EXPECT_EQ(paused.totalLayers, 100);
  EXPECT_EQ(paused.remainingMinutes, 80);
  EXPECT_EQ(paused.stage, 16);
  EXPECT_EQ(paused.hms, std::vector<std::string>{"0701_2200_0003_0002"});
  EXPECT_EQ(paused.trays, full.trays);

  // A wrongly typed message is dropped whole, logged at debug and still a sign of life.
  clock.advance(100s);
  printer->pushRaw(R"({"print":{"mc_percent":"50","gcode_state":"FAILED"}})");
  ASSERT_TRUE(eventually([&] { return lines.any("level=DEBUG msg=\"unreadable report\" serial=01P00A391800123 error="); }));
  EXPECT_EQ(c.status().gcodeState, "PAUSE");
  EXPECT_EQ(c.status().percent, 12);
  EXPECT_EQ(c.status().reportedAt, clock.at());
  printer->raiseHMS({});
  printer->fail(0x0300400C);
  ASSERT_TRUE(eventually([&] { return c.status().gcodeState == "FAILED"; }));
  EXPECT_EQ(c.status().printError, 0x0300400C);
  EXPECT_TRUE(c.status().hms.empty());
  EXPECT_GE(changes.load(), 4);
}

TEST_F(Link, OnlineNeedsAMessageWithinTheWindow) {
  Client& c = connected();
  printer->setAnswer(sim::Answer::Never);
  // A printer that answers nothing at all: the refresh gets no report.
  printer.reset();
  clock.advance(179s);
  EXPECT_TRUE(c.online());
  clock.advance(1s);
  EXPECT_FALSE(c.online());
}

TEST_F(Link, IdleSilentPrinterStaysOnline) {
  // The printer pushes nothing while idle; only "pushall" makes it report.
  Client& c = connected();
  size_t before = printer->requestCount();
  // 700 s in steps of 10 s. Given a moment after each step, the link has
  // heard from the printer within the last 130 s, so the next step never
  // finds it past the 180 s window.
  auto now = [&] { return clock.at(); };
  for (int step = 0; step < 70; step++) {
    clock.advance(10s);
    ASSERT_TRUE(c.online()) << "offline after " << (step + 1) * 10 << " s";
    ASSERT_TRUE(eventually([&] { return now() - c.status().reportedAt <= 130s; }, 5s))
        << "no report for " << std::chrono::duration_cast<std::chrono::seconds>(now() - c.status().reportedAt).count()
        << " s after " << (step + 1) * 10 << " s";
  }
  // It asked again for full reports, and not more than once per two minutes.
  size_t asked = printer->requestCount() - before;
  EXPECT_GE(asked, 4u);
  EXPECT_LE(asked, 7u);
}

TEST_F(Link, RefreshEveryFiveMinutesWhileReportsFlow) {
  Client& c = connected();
  size_t before = printer->requestCount();
  for (int step = 0; step < 30; step++) {  // 300 s with a report every 10 s
    clock.advance(10s);
    printer->setPrint({{"mc_percent", step}});
    printer->push({{"print", {{"mc_percent", step}}}});
    ASSERT_TRUE(eventually([&] { return c.status().percent == step; })) << step;
  }
  ASSERT_TRUE(printer->waitRequest("pushall", before, 5s));
  EXPECT_EQ(printer->requestCount() - before, 1u);
}

TEST_F(Link, RefusedAccessCodeThenCorrected) {
  broker->setAccessCode("another1");
  Client& c = link();
  c.start();
  // The change is told after the refusal is set, from the link's own thread.
  ASSERT_TRUE(eventually([&] { return c.refused() && changes.load() > 0; }));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_FALSE(c.online());
  // Still wrong after the first back-off: no second warning.
  auto attempts = [&] { return lines.count("level=DEBUG msg=\"printer connection failed\""); };
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  ASSERT_TRUE(clock.waitForTimers(2));  // both threads wait: the back-off began at 0 s
  clock.advance(15s);
  ASSERT_TRUE(eventually([&] { return attempts() == 2; }));
  ASSERT_TRUE(clock.waitForTimers(2));
  EXPECT_TRUE(c.refused());
  broker->setAccessCode(kCode);
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return !c.refused() && c.online(); }));
  EXPECT_EQ(lines.count("level=WARN msg=\"printer refuses the access code\" serial=01P00A391800123 host=127.0.0.1"), 1);
  EXPECT_GE(changes.load(), 2);
}

TEST_F(Link, BackOffWaitsOnTheClock) {
  broker->setAccessCode("another1");
  Client& c = link();
  c.start();
  ASSERT_TRUE(eventually([&] { return c.refused(); }));
  auto attempts = [&] { return lines.count("level=DEBUG msg=\"printer connection failed\""); };
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  struct Step {
    std::chrono::seconds advance;
    int attempts;
  };
  // 15 s, then 30 s, then 60 s and 60 s again. Once both threads wait on their
  // timers again, no attempt is under way: the count is final until the clock moves.
  ASSERT_TRUE(clock.waitForTimers(2));
  for (const Step& s : {Step{14s, 1}, Step{1s, 2}, Step{29s, 2}, Step{1s, 3}, Step{59s, 3}, Step{1s, 4},
                        Step{59s, 4}, Step{1s, 5}}) {
    clock.advance(s.advance);
    ASSERT_TRUE(eventually([&] { return attempts() >= s.attempts; }));
    ASSERT_TRUE(clock.waitForTimers(2));
    EXPECT_EQ(attempts(), s.attempts) << "after " << s.advance.count() << " s more";
  }
}

TEST_F(Link, DroppedConnectionIsMadeAgain) {
  Client& c = connected();
  ASSERT_TRUE(broker->restart());
  ASSERT_TRUE(eventually([&] { return lines.any("level=WARN msg=\"printer connection lost\" serial=01P00A391800123"); }));
  printer = std::make_unique<sim::Printer>(*broker, kSerial);
  ASSERT_TRUE(printer->ok());
  // The first try may come while the broker restarts: let the back-off pass.
  for (int i = 0; i < 50 && !(reconnects.load() == 1 && c.online()); i++) {
    if (!eventually([&] { return reconnects.load() == 1 && c.online(); }, 300ms)) clock.advance(15s);
  }
  ASSERT_TRUE(reconnects.load() == 1 && c.online());
  EXPECT_EQ(lines.count("msg=\"printer connected\""), 2);
  // The new connection asked for a full report again.
  EXPECT_TRUE(printer->waitRequest("pushall"));
}

TEST_F(Link, AnswersAreMatchedBySectionCommandAndSequence) {
  Client& c = connected();
  base::CancelFunc cancel;
  struct Case {
    sim::Answer answer;
    bool answered;
    bool refused;
  };
  for (const Case& k : {Case{sim::Answer::Normal, true, false}, Case{sim::Answer::EmptySequence, true, false},
                        Case{sim::Answer::Refuse, true, true}, Case{sim::Answer::Fail, true, false},
                        Case{sim::Answer::Never, false, true}}) {
    printer->setAnswer(k.answer);
    // The caller's deadline is on the clock too: a printer that never answers
    // is given up on when the test moves the clock past it, once it has the request.
    size_t before = printer->requestCount();
    auto [ctx, cancelCall] = base::Context::withTimeout(base::Context::withClock(base::Context::background(), clock), 10s);
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return c.control(ctx, "pause"); });
    if (!k.answered) {
      ASSERT_TRUE(printer->waitRequest("pause", before));
      clock.advance(10s - 1ms);
      EXPECT_NE(pending.wait_for(0s), std::future_status::ready);  // its deadline has not come
      clock.advance(1ms);
    }
    auto r = pending.get();
    EXPECT_EQ(r.has_value(), k.answered) << static_cast<int>(k.answer);
    if (!r) {
      EXPECT_TRUE(base::is(r.error(), ErrNoAnswer)) << r.error().text();
      EXPECT_EQ(r.error().text(), "bambu: the printer did not answer");
    }
    EXPECT_EQ(refused(r), k.refused) << static_cast<int>(k.answer);
  }
  // An answer to another command under the same sequence id is not ours.
  printer->setAnswer(sim::Answer::Never);
  std::thread answerer([&] {
    auto req = printer->waitRequest("resume", 0, 5s);
    if (!req) return;
    std::string seq = (*req)["print"]["sequence_id"];
    printer->push({{"print", {{"command", "pause"}, {"sequence_id", seq}, {"result", "success"}}}});
    printer->push({{"system", {{"command", "resume"}, {"sequence_id", seq}, {"result", "success"}}}});
    printer->push({{"print", {{"command", "resume"}, {"sequence_id", "1"}, {"result", "success"}}}});
    printer->push({{"print", {{"command", "resume"}, {"sequence_id", seq}, {"result", "success"}, {"reason", "x"}}}});
  });
  auto r = c.control(within(5s, cancel), "resume");
  answerer.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reason, "x");
}

TEST_F(Link, AnAnswerWithoutSequenceReachesEveryWaiter) {
  Client& c = connected();
  printer->setAnswer(sim::Answer::Never);
  size_t before = printer->requestCount();
  base::Result<Response> a, b;
  base::CancelFunc ca, cb;
  std::thread ta([&] { a = c.control(within(10s, ca), "stop"); });
  std::thread tb([&] { b = c.control(within(10s, cb), "stop"); });
  ASSERT_TRUE(eventually([&] { return printer->requestCount() == before + 2; }));
  // A status push carrying the command word is no answer; the bare answer is.
  printer->push({{"print", {{"command", "push_status"}, {"result", "ok"}}}});
  printer->push({{"print", {{"command", "stop"}, {"sequence_id", ""}, {"result", "success"}}}});
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->result, "success");
  EXPECT_EQ(b->sequenceID, "");
  auto reqs = printer->requests();
  EXPECT_NE(reqs[before]["print"]["sequence_id"], reqs[before + 1]["print"]["sequence_id"]);
}

TEST_F(Link, CommandWhileDownOrAfterStop) {
  Client& c = connected();
  c.stop();
  base::CancelFunc cancel;
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.control(within(5s, cancel), "stop");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bambu: 01P00A391800123 is not connected");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(refused(r));
  EXPECT_FALSE(c.online());
  // Started again, it works again.
  c.start();
  ASSERT_TRUE(eventually([&] { return c.online(); }));
  EXPECT_TRUE(c.control(within(5s, cancel), "resume").has_value());
}

TEST(Refusals, Judged) {
  struct Case {
    base::Result<Response> r;
    bool refused;
  };
  const Case cases[] = {
      {std::unexpected(ErrNoAnswer), true},
      {std::unexpected(base::Error("bambu: X is not connected")), false},
      {Response{"print", "pause", "1", "success", "", ""}, false},
      {Response{"print", "pause", "1", "failed", "nothing", "84033543"}, true},
      {Response{"print", "pause", "1", "failed", "ACCESS DENIED", ""}, true},
      {Response{"print", "pause", "1", "failed", "Signature missing", ""}, true},
      {Response{"print", "pause", "1", "failed", "nozzle too cold", "2"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.r), c.refused) << (c.r ? c.r->reason : c.r.error().text());
}

// A broker whose certificate names another printer.
TEST(LinkTLS, CertificateForAnotherSerialIsRefusedBeforeTheLogIn) {
  if (sim::findProgram("openssl").empty()) {
    if (sim::mayskip()) GTEST_SKIP() << "openssl is not installed";
    FAIL() << "openssl is needed";
  }
  testkit::TempDir dir;
  sim::Cert other = sim::makeCert(dir.path(), "01P00A000000999");
  ASSERT_FALSE(other.cert.empty());
  sim::FakeBroker fake(other, 0);
  Lines lines;
  Client c;
  c.host = "127.0.0.1";
  c.port = fake.port();
  c.serial = kSerial;
  c.accessCode = kCode;
  c.logger = lines.fn();
  c.start();
  ASSERT_TRUE(eventually([&] { return lines.any("certificate is for 01P00A000000999"); }));
  c.stop();
  EXPECT_EQ(fake.received(), 0u);  // no CONNECT, so no access code, ever reached it
  EXPECT_FALSE(c.refused());

  base::CancelFunc cancel;
  auto st = tryPrinter(within(20s, cancel), "127.0.0.1", kSerial, kCode, {.port = fake.port()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no connection to 127.0.0.1: the printer's certificate is for 01P00A000000999");
  EXPECT_EQ(fake.received(), 0u);
}

TEST(LinkTLS, ReturnCodesFourAndFiveBothMeanRefused) {
  if (sim::findProgram("openssl").empty()) {
    if (sim::mayskip()) GTEST_SKIP() << "openssl is not installed";
    FAIL() << "openssl is needed";
  }
  testkit::TempDir dir;
  sim::Cert cert = sim::makeCert(dir.path(), kSerial);
  struct Case {
    int code;
    bool refused;
  };
  for (const Case& k : {Case{4, true}, Case{5, true}, Case{3, false}}) {
    sim::FakeBroker fake(cert, k.code);
    Lines lines;
    Client c;
    c.host = "127.0.0.1";
    c.port = fake.port();
    c.serial = kSerial;
    c.accessCode = kCode;
    c.logger = lines.fn();
    c.start();
    ASSERT_TRUE(eventually([&] { return lines.any("level=DEBUG msg=\"printer connection failed\""); })) << k.code;
    EXPECT_EQ(c.refused(), k.refused) << k.code;
    c.stop();
    base::CancelFunc cancel;
    auto st = tryPrinter(within(20s, cancel), "127.0.0.1", kSerial, kCode, {.port = fake.port()});
    ASSERT_FALSE(st.has_value());
    if (k.refused) {
      EXPECT_EQ(st.error().text(), "the printer refused the access code");
    } else {
      EXPECT_TRUE(st.error().text().starts_with("no connection to 127.0.0.1: ")) << st.error().text();
    }
  }
}

TEST_F(Link, TryChecksAddressSerialAndCode) {
  base::CancelFunc cancel;
  EXPECT_TRUE(tryPrinter(within(20s, cancel), "127.0.0.1", kSerial, kCode, {.port = broker->tlsPort()}).has_value());
  auto wrong = tryPrinter(within(20s, cancel), "127.0.0.1", kSerial, "badcode1", {.port = broker->tlsPort()});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "the printer refused the access code");
  // The fixed request the check sends.
  auto req = printer->waitRequest("pushall");
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (json{{"pushing", {{"sequence_id", "1"}, {"command", "pushall"}}}}));
  EXPECT_NE(broker->log().find(" as tarvo-try-"), std::string::npos);
  int port = testkit::freePort();
  auto none = tryPrinter(within(20s, cancel), "127.0.0.1", kSerial, kCode, {.port = port});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().text().starts_with("no connection to 127.0.0.1: ")) << none.error().text();
}

TEST(LinkTry, APrinterWithAnotherSerialNeverReports) {
  if (sim::findProgram("mosquitto").empty()) {
    if (sim::mayskip()) GTEST_SKIP() << "mosquitto is not installed";
    FAIL() << "mosquitto is needed";
  }
  testkit::TempDir dir;
  // The certificate carries the serial asked for, but the printer behind it is another one.
  sim::Broker broker(dir.path(), "01P00A000000777", kCode);
  ASSERT_TRUE(broker.ok());
  sim::Printer printer(broker, kSerial);
  ASSERT_TRUE(printer.ok());
  base::CancelFunc cancel;
  // The report limit is on the caller's clock: moved past it once the broker has
  // the request for a report that, from another printer, never comes.
  base::FakeClock clock;
  auto ctx = base::Context::withClock(within(20s, cancel), clock);
  auto pending = std::async(std::launch::async, [&] {
    return tryPrinter(ctx, "127.0.0.1", "01P00A000000777", kCode, {.port = broker.tlsPort()});
  });
  ASSERT_TRUE(eventually([&] { return broker.log().find("'device/01P00A000000777/request'") != std::string::npos; }))
      << broker.log();
  clock.advance(15s - 1ms);
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  clock.advance(1ms);
  auto st = pending.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "the printer at 127.0.0.1 is not 01P00A000000777");
}

}  // namespace
}  // namespace tarvo::bambu
