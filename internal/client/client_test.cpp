/*
 * Checks the headless client from its plain parts, such as the servers it takes and the encoding
 * of its two files, up to whole runs against an account backend. For a run, Enrolled saves a
 * configuration in a temporary folder, Served puts a FakeBackend on a local listener, and Running
 * calls Run on a thread with a fake clock. The first heartbeats come unasked, later passes when
 * tick moves that clock. So a test waits for a number of heartbeats, ticks, waits again, and then
 * reads the heartbeats, the log or the saved update record. The last test uses the real backend's
 * store instead.
 */
#include "internal/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/codes.h"
#include "internal/base/files.h"
#include "internal/client/internal.h"
#include "internal/cloud/testbackend.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/clients.pb.h"

namespace tarvo::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shaped like the backend's device credentials: an 11-character prefix, an id of 64 characters,
// "_" and 64 more. The last test cuts the id out of a real one by these lengths.
const std::string kCredential = "tarvocloud_" + std::string(64, 'a') + "_" + std::string(64, 'b');

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Servers, WhichOriginsAClientTakes) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"https://cloud.example", true},
      {"HTTPS://cloud.example:8443", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8876", true},
      {"http://localhost", true},
      {"http://localhost:8876", true},
      {"http://cloud.example", false},
      {"http://127.0.0.2:8876", false},
      {"http://localhost.example", false},
      {"https://cloud.example/", false},
      {"https://cloud.example/api", false},
      {"https://cloud.example?x=1", false},
      {"https://cloud.example#top", false},
      {"https://ada@cloud.example", false},
      {"ftp://cloud.example", false},
      {"https://", false},
      {"cloud.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidServer(c.text), c.valid) << c.text;
}

TEST(Versions, BuildVersionsShortenToTheirRelease) {
  // A suffix is dropped when it is 7 to 40 hex digits of either case and what stands before it is
  // a release version. So "abcdef" with six digits stays, "rc1" is not hex, and "01.2.3" is no
  // release because of its leading zero, which keeps its suffix on.
  struct Case {
    std::string build, release;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"1.2.3-abcdef1", "1.2.3"},
      {"0.9.35-b3d72a7", "0.9.35"},
      {"1.2.3-ABCDEF0123456789abcdef0123456789abcdef01", "1.2.3"},
      {"1.2.3-rc1", "1.2.3-rc1"},
      {"1.2.3-abcdef", "1.2.3-abcdef"},                                       // six digits: not a revision
      {"1.2.3-abcdef0123456789abcdef0123456789abcdef012", "1.2.3-abcdef0123456789abcdef0123456789abcdef012"},  // 41
      {"01.2.3-abcdef1", "01.2.3-abcdef1"},
      {"dev", "dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(releaseVersion(c.build), c.release) << c.build;
}

TEST(ConfigFile, SavedPrivatelyAndReadBack) {
  testkit::TempDir dir;
  fs::path data = dir / "data";
  Config c{"https://cloud.example///", kCredential, "shed", "/p/printers.json", "/p/work", "", true};
  ASSERT_TRUE(SaveConfig(data, c));
  // All three trailing slashes are gone, and the empty BambuStudio has no key in the file.
  EXPECT_EQ(*base::readFile(data / "client.json"),
            R"({"server":"https://cloud.example","token":")" + kCredential +
                R"(","name":"shed","printers_file":"/p/printers.json","work_dir":"/p/work","worker":true})");
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data / "client.json"), 0600u);
  // SaveConfig took c by value, so the caller's copy still has its slashes and would not equal
  // what is read back.
  c.Server = "https://cloud.example";
  EXPECT_EQ(*LoadConfig(data), c);

  c.BambuStudio = "/opt/bambu";
  c.Worker = false;
  ASSERT_TRUE(SaveConfig(data, c));
  // A false worker is still written, unlike an empty path.
  EXPECT_TRUE(base::readFile(data / "client.json")->ends_with(R"("bambu_studio":"/opt/bambu","worker":false})"));
  EXPECT_EQ(*LoadConfig(data), c);
}

TEST(ConfigFile, IncompleteConfigurationsAreNotWritten) {
  testkit::TempDir dir;
  Config whole{"https://cloud.example", kCredential, "shed", "", "", "", false};
  for (auto change : std::vector<std::function<void(Config&)>>{
           [](Config& c) { c.Server = "http://cloud.example"; },
           [](Config& c) { c.Server = "https://cloud.example/api"; },
           [](Config& c) { c.Server = ""; },
           [](Config& c) { c.Token = ""; },
           [](Config& c) { c.Name = ""; },
       }) {
    // A fresh copy each round, so that one field alone is at fault and an earlier change does not
    // carry over.
    Config c = whole;
    change(c);
    auto st = SaveConfig(dir.path(), c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kIncompleteConfig);
    EXPECT_FALSE(fs::exists(dir / "client.json"));
  }
}

TEST(ConfigFile, HandWrittenFilesThatAreRefused) {
  testkit::TempDir dir;
  const std::string rest = R"(,"token":"t","name":"shed")";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"server":"https://cloud.example")" + rest + R"(,"later":{"x":1}})", true},  // unknown keys pass
      {R"({"server":"https://cloud.example/")" + rest + "}", false},  // not stripped when read
      {R"({"server":"http://cloud.example")" + rest + "}", false},
      {R"({"server":"https://cloud.example","token":"","name":"shed"})", false},
      {R"({"server":"https://cloud.example","token":"t"})", false},
      {R"({"server":"https://cloud.example")" + rest + R"(,"worker":"yes"})", false},
      {R"({"server":"https://cloud.example")" + rest, false},
      {R"(["https://cloud.example"])", false},
  };
  for (const auto& c : cases) {
    testkit::writeFile(dir / "client.json", c.text);
    auto got = LoadConfig(dir.path());
    EXPECT_EQ(bool(got), c.valid) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().text(), kInvalidConfig) << c.text;
    }
  }
  // A missing file is its read error, as it is.
  auto missing = LoadConfig(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), base::ErrNotExist)) << missing.error().text();
}

TEST(UpdateRecord, EncodedInOrderAndDecodedStrictly) {
  // The state is written as its enum number, WAITING as 3 and FAILED as 6, so renumbering the enum
  // would change the meaning of records already on disk. An empty error has no key.
  EXPECT_EQ(encodeState({"op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_WAITING, ""}),
            R"({"operation":"op-1","version":"1.3.0","state":3})");
  UpdateState failed{"op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_FAILED, "no room"};
  EXPECT_EQ(encodeState(failed), R"({"operation":"op-1","version":"1.3.0","state":6,"error":"no room"})");
  EXPECT_EQ(*decodeState(encodeState(failed)), failed);
  // Empty text, text cut short, an array, and values of the wrong type: each gives the one error
  // text, not a record with default fields.
  for (std::string bad : {"", "{", "[]", R"({"state":"WAITING"})", R"({"operation":7})"}) {
    auto got = decodeState(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), kInvalidState);
  }
}

TEST(Registration, AServerThatIsNoOriginIsRefusedBeforeSending) {
  Config c{"https://cloud.example/api", kCredential, "shed", "", "", "", false};
  // No sender is given, so a request let through would go out by the default one. The error text
  // shows that the server was checked first.
  auto st = Register(base::Context::background(), c, "1.0.0", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNotHttps);
}

// A backend that answers the client's registration and heartbeats as a test says,
// and keeps what it was sent.
class FakeBackend final : public tarvov1connect::UnimplementedClientServiceHandler {
 public:
  using Answer = std::function<base::Result<v1::AccountClient>(size_t n, const v1::HeartbeatClientRequest&)>;

  // The answer gets n, the number of heartbeats kept before this one: 0 for the first. An error it
  // returns is sent to the client as the call's error.
  explicit FakeBackend(Answer answer) : answer_(std::move(answer)) {}

  base::Result<connect::Response<v1::RegisterClientResponse>> RegisterClient(
      const base::Context&, const connect::Request<v1::RegisterClientRequest>& req) override {
    std::lock_guard l(mu_);
    registered.push_back(req.msg);
    auths.emplace_back(req.header.get("Authorization"));
    connect::Response<v1::RegisterClientResponse> res;
    return res;
  }

  base::Result<connect::Response<v1::HeartbeatClientResponse>> HeartbeatClient(
      const base::Context&, const connect::Request<v1::HeartbeatClientRequest>& req) override {
    size_t n;
    {
      std::lock_guard l(mu_);
      n = beats.size();
    }
    // Called without the lock, because an answer may block, as in the test of the hung heartbeat,
    // and would then keep waitBeats and heartbeats out. Two heartbeats at once would be given the
    // same n.
    auto got = answer_(n, req.msg);
    std::lock_guard l(mu_);
    // Kept whatever the answer was, so refused heartbeats count in waitBeats too. This happens
    // before the reply is sent: when waitBeats returns, the client may not have seen the answer
    // yet, and what it does with it has to be waited for separately.
    beats.push_back(req.msg);
    cv_.notify_all();
    if (!got) return base::fail(got.error());
    connect::Response<v1::HeartbeatClientResponse> res;
    *res.msg.mutable_client() = *got;
    return res;
  }

  // Waits until n heartbeats came.
  bool waitBeats(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return beats.size() >= n; });
  }
  std::vector<v1::HeartbeatClientRequest> heartbeats() {
    std::lock_guard l(mu_);
    return beats;
  }

  // Read by tests without the lock, so only once registration is over, for example after Run
  // ended.
  std::vector<v1::RegisterClientRequest> registered;
  std::vector<std::string> auths;

 private:
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<v1::HeartbeatClientRequest> beats;
};

// The fake on a real listener; the agent's stream finds nothing there and retries.
struct Served {
  std::shared_ptr<FakeBackend> fake;
  std::unique_ptr<http::Server> server;
  explicit Served(FakeBackend::Answer a) : fake(std::make_shared<FakeBackend>(std::move(a))) {
    auto [prefix, h] = tarvov1connect::NewClientServiceHandler(fake);
    // Port 0 lets the system choose a free port; url reads the real one from the server.
    server = std::move(*http::Server::listen(
        "127.0.0.1:0", [prefix = prefix, h = h](http::Request& r, http::ResponseWriter& w) {
          if (r.path.starts_with(prefix)) return h(r, w);
          w.writeHeader(404);
        }));
  }
  // Tests declare Served before Running, so Running is destroyed first and Run has ended by the
  // time its server goes away.
  ~Served() { server->shutdown(); }
  std::string url() const { return "http://" + server->address(); }
};

// Run on a thread of its own, its heartbeats ticked by a fake clock.
class Running {
 public:
  Running(Runtime rt) : rt_(std::move(rt)) {
    // The runtime points at this object's own clock and logger, so both must live until the thread
    // is joined. The thread starts last, when everything it uses is set up.
    rt_.Clock = &clock;
    rt_.Logger = &log_;
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      auto st = rt_.Run(ctx);
      std::lock_guard l(mu_);
      result_ = std::move(st);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Running() {
    // Cancel comes before join: a Run that is still waiting for its tick would otherwise keep join
    // waiting too.
    cancel_();
    thread_.join();
  }
  // The next pass: once Run waits for its tick.
  void tick() {
    // The clock moves only after Run has set its timer; advanced earlier, it could pass the moment
    // before anyone waits for it. A failed assertion here leaves tick, not the test that called
    // it.
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(kHeartbeatEvery);
  }
  // Run's result, once it ended.
  std::optional<base::Status> result(std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu_);
    // An empty optional means that Run is still going, which is different from a Run that ended
    // without error. With a limit of 0 s this asks without waiting.
    if (!cv_.wait_for(l, limit, [&] { return done_; })) return std::nullopt;
    return result_;
  }
  std::string log() {
    std::lock_guard l(mu_);
    return lines_;
  }

  base::FakeClock clock;

 private:
  Runtime rt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Status result_;
  std::string lines_;
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard l(mu_);
    lines_ += line;
  }};
  base::CancelFunc cancel_;
  std::thread thread_;
};

struct Enrolled {
  testkit::TempDir dir;
  Runtime rt;
  // The default version is a build version, so a run reports itself as 1.2.3. CanUpdate keeps its
  // default false, and no file is put at the Executable path.
  explicit Enrolled(const std::string& server, const std::string& version = "1.2.3-abcdef1",
                    const std::string& token = kCredential) {
    Config c{server, token, "shed", (dir / "printers.json").string(), (dir / "work").string(), "", false};
    EXPECT_TRUE(SaveConfig(dir.path(), c));
    rt.DataDir = dir.path();
    rt.Version = version;
    rt.Executable = (dir / "tarvo").string();
  }
  void record(const UpdateState& s) { testkit::writeFile(dir / "client-update.json", encodeState(s)); }
  // Reads through both results unchecked, so the record must exist and decode when this is called.
  UpdateState saved() { return *decodeState(*base::readFile(dir / "client-update.json")); }
};

base::Result<v1::AccountClient> plain(size_t, const v1::HeartbeatClientRequest&) { return v1::AccountClient(); }

TEST(Run, RegistersAndHeartbeatsAsItsReleaseUntilRefused) {
  Served s([](size_t n, const v1::HeartbeatClientRequest&) -> base::Result<v1::AccountClient> {
    // Heartbeats 0 and 1 are answered. Number 2, after the first tick, fails with Unavailable,
    // which Run logs and gets over; number 3, after the second, fails with Unauthenticated, which
    // ends it.
    if (n == 2) return base::fail(base::Error(base::Code::Unavailable, "backend restarting"));
    if (n == 3) return base::fail(base::Error(base::Code::Unauthenticated, "client credential revoked"));
    return v1::AccountClient();
  });
  Enrolled e(s.url());
  Running r(e.rt);
  ASSERT_TRUE(s.fake->waitBeats(2));  // the first, and the first pass at once
  r.tick();                           // a failure the next tick gets over
  ASSERT_TRUE(s.fake->waitBeats(3));
  r.tick();
  auto got = r.result();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), kNotAuthorized);
  EXPECT_NE(r.log().find("level=WARN msg=\"client heartbeat failed; will retry\"\n"), std::string::npos) << r.log();

  ASSERT_EQ(s.fake->registered.size(), 1u);
  const auto& reg = s.fake->registered[0];
  EXPECT_EQ(reg.kind(), v1::CLIENT_KIND_HEADLESS);
  EXPECT_EQ(reg.name(), "shed");
  EXPECT_EQ(reg.platform(), "linux");
  EXPECT_EQ(reg.arch(), hostupdate::arch());
  EXPECT_EQ(reg.version(), "1.2.3");
  EXPECT_FALSE(reg.can_update());
  EXPECT_EQ(s.fake->auths[0], "Bearer " + kCredential);
  for (const auto& hb : s.fake->heartbeats()) {
    EXPECT_EQ(hb.version(), "1.2.3");
    EXPECT_EQ(hb.update_state(), v1::CLIENT_UPDATE_STATE_UNSPECIFIED);
    EXPECT_EQ(hb.update_operation_id(), "");
  }
}

// A heartbeat that hung for an hour missed 240 ticks: the ticker keeps one of them,
// so one heartbeat follows at once and the next ones keep to their ticks, not a burst.
TEST(Run, TicksMissedWhileAHeartbeatHungAreDropped) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hanging = false, released = false;
  // The answer function is made before Running and its clock exist, so the address is filled in
  // afterwards. Only calls after the second read it, and the second is held until the test
  // releases it, by which time it is set.
  std::atomic<base::FakeClock*> clock{nullptr};
  std::vector<base::SteadyTime> after;  // when each heartbeat after the hung one came
  Served s([&](size_t, const v1::HeartbeatClientRequest&) -> base::Result<v1::AccountClient> {
    std::unique_lock l(mu);
    const int call = calls++;
    if (call == 1) {  // the first pass
      hanging = true;
      cv.notify_all();
      // The wait gives up mu, so the test can take it to move on and to set released.
      cv.wait(l, [&] { return released; });
      return base::fail(base::Error(base::Code::Unavailable, "backend unreachable"));
    }
    if (call > 1) after.push_back(clock.load()->steadyNow());
    return v1::AccountClient();
  });
  Enrolled e(s.url());
  Running r(e.rt);
  clock = &r.clock;
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return hanging; }));
  }
  r.clock.advance(1h);
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  // The first heartbeat, the hung one, and the single one that follows at once for the tick that
  // was kept.
  ASSERT_TRUE(s.fake->waitBeats(3));
  for (size_t n = 4; n <= 5; ++n) {
    r.tick();
    ASSERT_TRUE(s.fake->waitBeats(n));
  }
  std::lock_guard l(mu);
  ASSERT_GE(after.size(), 3u);
  // The fake clock starts at zero, so the three times are 1 h, 1 h 15 s and 1 h 30 s. A burst
  // would show as a second heartbeat at 1 h as well.
  EXPECT_EQ(after[0], base::SteadyTime{} + 1h);
  EXPECT_EQ(after[1], after[0] + kHeartbeatEvery);
  EXPECT_EQ(after[2], after[1] + kHeartbeatEvery);
}

TEST(Run, EndsWhenTheBackendReportsItRevoked) {
  Served s([](size_t n, const v1::HeartbeatClientRequest&) -> base::Result<v1::AccountClient> {
    v1::AccountClient c;
    // The first heartbeat is accepted and the next one, which needs no tick, carries the flag. The
    // call itself succeeds here, which is why the text is kRevoked and not the kNotAuthorized of a
    // refused credential.
    c.set_revoked(n >= 1);
    return c;
  });
  Enrolled e(s.url());
  Running r(e.rt);
  auto got = r.result();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text(), kRevoked);
}

TEST(Run, RefusalsBeforeTheAgentStarts) {
  Served s(plain);
  {
    Enrolled e(s.url());
    // JSON cut short: the record is read before the first heartbeat, so the backend hears none.
    testkit::writeFile(e.dir / "client-update.json", "{\"state\":");
    Running r(e.rt);
    auto got = r.result();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().text(), kInvalidState);
    EXPECT_TRUE(s.fake->heartbeats().empty());
  }
  {
    Enrolled e(s.url());
    // This decodes but has no server, credential or name, so it is refused like broken JSON.
    testkit::writeFile(e.dir / "client.json", "{}");
    Running r(e.rt);
    auto got = r.result();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().text(), kInvalidConfig);
  }
  {
    // The first heartbeat's error ends Run as it is.
    Served down([](size_t, const v1::HeartbeatClientRequest&) -> base::Result<v1::AccountClient> {
      return base::fail(base::precondition("register this client first"));
    });
    Enrolled e(down.url());
    Running r(e.rt);
    auto got = r.result();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().text(), "register this client first");
  }
  {
    // A credential revoked while the client was stopped: the backend's gate answers
    // 401 before any handler, and the client says what to do.
    auto gate = http::Server::listen("127.0.0.1:0", [](http::Request&, http::ResponseWriter& w) {
      // Given for each path, so the client's first call already meets it. It is a bare HTTP answer
      // without a Connect error body, and the status has to be enough.
      w.writeHeader(401);
      (void)w.write("unauthorized");  // the client reads the status alone
    });
    ASSERT_TRUE(gate);
    Enrolled e("http://" + (*gate)->address());
    Running r(e.rt);
    auto got = r.result();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().text(), kNotAuthorized);
    (*gate)->shutdown();
  }
}

TEST(Run, AnUpdateThatTookIsReportedSucceededAtStart) {
  Served s(plain);
  Enrolled e(s.url(), "1.3.0-0123abc");
  // The record names 1.3.0 as being installed and the running build 1.3.0-0123abc is that release,
  // so the update must have taken. The old error text is cleared with the change of state.
  e.record({"op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_INSTALLING, "was installing"});
  Running r(e.rt);
  ASSERT_TRUE(s.fake->waitBeats(1));
  auto first = s.fake->heartbeats()[0];
  EXPECT_EQ(first.update_state(), v1::CLIENT_UPDATE_STATE_SUCCEEDED);
  EXPECT_EQ(first.update_error(), "");
  EXPECT_EQ(first.update_operation_id(), "op-1");
  // Read right after the first heartbeat, so Run has to save the new state before it reports it.
  EXPECT_EQ(e.saved(), (UpdateState{"op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_SUCCEEDED, ""}));
}

// An update as the backend pushes it: the feed's own file of the version.
v1::ClientUpdate pushed(const std::string& op, const std::string& version, v1::ClientUpdateState state) {
  v1::ClientUpdate u;
  u.set_operation_id(op);
  u.set_version(version);
  // Host and file name come from the update code itself, so that the URL is one it accepts for
  // this version and machine.
  u.set_artifact_url("https://" + std::string(hostupdate::kReleaseHost) + "/updates/" + hostupdate::hostFile(version));
  u.set_sha256(std::string(64, 'c'));
  u.set_state(state);
  return u;
}

TEST(Run, APushedUpdateWithoutAServiceEndsFailedAndIsNotTriedAgain) {
  // The same PENDING update comes with each answer, so it is the client's own record of op-1 that
  // must keep it from starting over.
  Served s([](size_t, const v1::HeartbeatClientRequest&) -> base::Result<v1::AccountClient> {
    v1::AccountClient c;
    *c.mutable_update() = pushed("op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_PENDING);
    return c;
  });
  Enrolled e(s.url());
  Running r(e.rt);
  // First, the pass: its heartbeat, then the drain's acknowledgement.
  ASSERT_TRUE(s.fake->waitBeats(3));
  r.tick();
  ASSERT_TRUE(s.fake->waitBeats(4));
  r.tick();
  ASSERT_TRUE(s.fake->waitBeats(5));
  auto beats = s.fake->heartbeats();
  // A second try would have added another WAITING heartbeat for its drain. The five are the first,
  // the first pass, the drain, and one for each of the two ticks.
  ASSERT_EQ(beats.size(), 5u) << "a failed update is not tried again";
  EXPECT_EQ(beats[0].update_state(), v1::CLIENT_UPDATE_STATE_UNSPECIFIED);
  EXPECT_EQ(beats[1].update_state(), v1::CLIENT_UPDATE_STATE_UNSPECIFIED);
  EXPECT_EQ(beats[2].update_state(), v1::CLIENT_UPDATE_STATE_WAITING);
  EXPECT_EQ(beats[2].update_operation_id(), "op-1");
  for (size_t i : {3, 4}) {
    EXPECT_EQ(beats[i].update_state(), v1::CLIENT_UPDATE_STATE_FAILED) << i;
    EXPECT_EQ(beats[i].update_error(), kNoService) << i;
    EXPECT_EQ(beats[i].update_operation_id(), "op-1") << i;
  }
  EXPECT_EQ(e.saved(), (UpdateState{"op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_FAILED, std::string(kNoService)}));
  EXPECT_FALSE(r.result(0s)) << "a failed update does not end Run";
}

TEST(Run, AnUnacknowledgedDrainWaitsForTheNextTick) {
  std::atomic<bool> refused = false;
  Served s([&refused](size_t, const v1::HeartbeatClientRequest& hb) -> base::Result<v1::AccountClient> {
    // exchange returns the old value, so the first WAITING heartbeat alone is refused and later
    // ones are answered.
    if (hb.update_state() == v1::CLIENT_UPDATE_STATE_WAITING && !refused.exchange(true)) {
      return base::fail(base::Error(base::Code::Unavailable, "backend restarting"));
    }
    v1::AccountClient c;
    *c.mutable_update() = pushed("op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_PENDING);
    return c;
  });
  Enrolled e(s.url());
  Running r(e.rt);
  ASSERT_TRUE(s.fake->waitBeats(3));
  // The third heartbeat is counted before its refusal reaches the client, so the log line has to
  // be waited for.
  ASSERT_TRUE(testkit::eventually([&] { return r.log().find(kDrainNotAcknowledged) != std::string::npos; }));
  EXPECT_NE(r.log().find("level=WARN msg=\"client update drain could not be acknowledged; will retry\"\n"),
            std::string::npos)
      << r.log();
  EXPECT_EQ(e.saved(), (UpdateState{"op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_WAITING, ""}));
  // The agent was not asked: nothing was installed or failed before the tick.
  EXPECT_EQ(s.fake->heartbeats().size(), 3u);
  r.tick();
  ASSERT_TRUE(s.fake->waitBeats(5));
  auto beats = s.fake->heartbeats();
  // The tick's pass reports the saved WAITING state first and then sends the drain again: two
  // heartbeats, both WAITING.
  EXPECT_EQ(beats[3].update_state(), v1::CLIENT_UPDATE_STATE_WAITING);
  EXPECT_EQ(beats[4].update_state(), v1::CLIENT_UPDATE_STATE_WAITING);
  // The failure is recorded after the drain's answer has arrived, which is later than the fifth
  // heartbeat was counted.
  ASSERT_TRUE(testkit::eventually([&] { return e.saved().State == v1::CLIENT_UPDATE_STATE_FAILED; }));
  EXPECT_EQ(e.saved().Error, kNoService);
}

TEST(Run, UpdatesThatAreNotCarriedOut) {
  // Each update is left alone for one reason: 1.2.3 is the release of the running build
  // 1.2.3-abcdef1, FAILED and SUCCEEDED are final states at the backend, and an update without an
  // operation id cannot be reported on.
  struct Case {
    const char* why;
    v1::ClientUpdate update;
  } cases[] = {
      {"the running version", pushed("op-1", "1.2.3", v1::CLIENT_UPDATE_STATE_PENDING)},
      {"already failed", pushed("op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_FAILED)},
      {"already succeeded", pushed("op-1", "1.3.0", v1::CLIENT_UPDATE_STATE_SUCCEEDED)},
      {"no operation", pushed("", "1.3.0", v1::CLIENT_UPDATE_STATE_PENDING)},
  };
  for (const auto& c : cases) {
    Served s([u = c.update](size_t, const v1::HeartbeatClientRequest&) -> base::Result<v1::AccountClient> {
      v1::AccountClient ac;
      *ac.mutable_update() = u;
      return ac;
    });
    Enrolled e(s.url());
    Running r(e.rt);
    ASSERT_TRUE(s.fake->waitBeats(2));
    r.tick();
    // A third heartbeat means that the answers to the first two, both with the update, were dealt
    // with. Had either been taken up, this one would report WAITING.
    ASSERT_TRUE(s.fake->waitBeats(3));
    for (const auto& hb : s.fake->heartbeats()) {
      EXPECT_EQ(hb.update_state(), v1::CLIENT_UPDATE_STATE_UNSPECIFIED) << c.why;
    }
    EXPECT_FALSE(fs::exists(e.dir / "client-update.json")) << c.why;
  }
}

TEST(Run, AWorkerJoinsAtTheFirstPassThatFindsBambuStudio) {
  Served s(plain);
  Enrolled e(s.url());
  fs::path studio = e.dir / "studio";
  Config c = *LoadConfig(e.dir.path());
  c.Worker = true;
  c.BambuStudio = studio.string();
  // Saved before Running starts, while the studio folder does not exist yet.
  ASSERT_TRUE(SaveConfig(e.dir.path(), c));
  Running r(e.rt);
  ASSERT_TRUE(s.fake->waitBeats(2));
  EXPECT_EQ(r.log().find("slicing worker started"), std::string::npos) << r.log();

  // Installed while the client runs.
  fs::copy(fs::path(TARVO_BINARY_DIR) / "bambu-studio", studio, fs::copy_options::recursive);
  r.tick();
  ASSERT_TRUE(s.fake->waitBeats(3));
  // Read as soon as the heartbeat came, so a pass has to start the worker before it sends its
  // heartbeat.
  EXPECT_NE(r.log().find("msg=\"slicing worker started\""), std::string::npos) << r.log();
  r.tick();
  ASSERT_TRUE(s.fake->waitBeats(4));
  // The first and the last match are the same place, so the line is there once: later passes keep
  // the worker they have.
  EXPECT_EQ(r.log().find("slicing worker started"), r.log().rfind("slicing worker started")) << "replaced once";
}

// With the real account backend: heartbeats renew the credential, and a desktop
// app's revocation stops the client at its next heartbeat.
TEST(Run, BackendRenewsTheCredentialAndRevocationStopsTheClient) {
  cloud::testing::Backend b;
  std::string credential = b.device("acct-ada", v1::CLIENT_KIND_HEADLESS);
  std::string id = credential.substr(11, 64);
  // 29 days on: a day of the credential is left.
  const int64_t minted = b.store().nowSeconds();
  std::atomic<int64_t> now = minted + 29 * 24 * 3600;
  b.store().setNow([&now] { return now.load(); });

  Enrolled e(b.base(), "1.2.3", credential);
  Running r(e.rt);
  // Logged once the first heartbeat was answered.
  ASSERT_TRUE(testkit::eventually([&] { return r.log().find("msg=\"headless client running\"") != std::string::npos; }))
      << r.log();
  auto c = *b.store().client("acct-ada", id);
  EXPECT_EQ(c.kind(), v1::CLIENT_KIND_HEADLESS);
  EXPECT_EQ(c.name(), "shed");
  EXPECT_EQ(c.version(), "1.2.3");
  EXPECT_FALSE(c.can_update());
  // Two days later it would have ended; the heartbeat renewed it for 30 days.
  now = minted + 31 * 24 * 3600;
  // Renewed on day 29 for 30 days, it lasts to day 59. Without the renewal it would have ended on
  // day 30, and day 31 would be too late.
  EXPECT_TRUE(b.store().DeviceProof(credential));

  std::string desk = b.client("acct-ada", v1::CLIENT_KIND_DESKTOP);

  v1::RevokeClientRequest rv;
  rv.set_client_id(id);
  auto revoked = b.call<v1::RevokeClientResponse>("/tarvo.v1.ClientService/RevokeClient", rv, desk);
  ASSERT_TRUE(revoked) << revoked.error().text();
  r.tick();
  auto got = r.result();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The real backend refuses the revoked credential itself instead of answering with the revoked
  // flag, hence this text and not kRevoked.
  EXPECT_EQ(got->error().text(), kNotAuthorized);
}

}  // namespace
}  // namespace tarvo::client
