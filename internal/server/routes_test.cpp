#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "internal/addedby/addedby.h"
#include "internal/longcall/longcall.h"
#include "internal/server/testutil.h"
#include "internal/store/errors.h"

namespace tarvo::server {
namespace {

using testing::Running;

TEST(Routes, TokensAndRoles) {
  Running r;
  const std::string sha = std::string(64, 'a');
  enum Who { None, App, Agent, Wrong, AppBlanks, LowerBearer };
  struct Case {
    std::string method, path;
    Who who;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"GET", "/healthz", None, 200, "ok\n"},
      {"POST", "/tarvo.v1.PairService/About", None, 200, ""},
      {"POST", "/tarvo.v1.PairService/Join", None, 403, ""},
      {"POST", "/tarvo.v1.PairService/MakeCode", None, 401, "a token is required\n"},
      {"POST", "/tarvo.v1.PairService/MakeCode", App, 200, ""},
      {"POST", "/tarvo.v1.PrinterService/LoadPlates", LowerBearer, 401, "a token is required\n"},
      {"POST", "/tarvo.v1.PrinterService/LoadPlates", Wrong, 401, "that token is not valid\n"},
      {"POST", "/tarvo.v1.PrinterService/LoadPlates", AppBlanks, 404, ""},  // passed: no such printer
      {"POST", "/tarvo.v1.PrinterService/LoadPlates", Agent, 403, "this token cannot do that\n"},
      {"POST", "/tarvo.v1.AgentService/ReportPrinters", App, 403, "this token cannot do that\n"},
      {"POST", "/tarvo.v1.AgentService/ReportPrinters", Agent, 400, ""},
      {"POST", "/tarvo.v1.AgentService/FinishOnshape", App, 200, ""},
      {"POST", "/tarvo.v1.SettingsService/ListTelemetry", App, 200, ""},
      {"PUT", "/camera/P1", App, 403, "this token cannot do that\n"},
      {"GET", "/camera/P1", Agent, 403, "this token cannot do that\n"},
      {"GET", "/elsewhere", App, 403, "this token cannot do that\n"},
      {"GET", "/blobs/" + sha, Agent, 404, "no such file\n"},
      {"GET", "/blobs/" + sha, App, 404, "no such file\n"},
      {"GET", "/blobs/" + sha, None, 401, "a token is required\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " as " + std::to_string(c.who));
    http::Headers h;
    if (c.who == Wrong) h.set("Authorization", "Bearer tarvo_000000000000_0000");
    if (c.who == AppBlanks) h.set("Authorization", "Bearer " + r.app + "   ");
    if (c.who == LowerBearer) h.set("Authorization", "bearer " + r.app);
    std::string tok = c.who == App ? r.app : c.who == Agent ? r.agent : "";
    auto a = r.call(c.method, c.path, tok, "", h);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // An app token reaches Connect (the stream refuses it, not the token check).
  http::Headers stream;
  stream.set("Content-Type", "application/connect+json");
  auto a = r.call("POST", "/tarvo.v1.AgentService/Connect", r.app, std::string("\0\0\0\0\x02{}", 7), stream);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("an app token connects only as an Onshape agent"), std::string::npos) << a.body;
}

// Every answer of a procedure says the server's time, from its store's clock (a demo
// runs days behind this computer's), refused ones and open ones too.
TEST(Routes, AnswersCarryTheServersDate) {
  base::FakeClock clock(1'700'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  for (auto [path, token] : {std::pair<std::string, std::string>{"/tarvo.v1.PairService/About", ""},
                             {"/tarvo.v1.PrinterService/ListPrinters", r.app},
                             {"/tarvo.v1.PrinterService/ListPrinters", ""}}) {
    auto a = r.call("POST", path, token);
    EXPECT_EQ(a.header.get("Date"), "Tue, 14 Nov 2023 22:13:20 GMT") << path << " " << a.status;
  }
}

TEST(Routes, AccountHandlerRefusals) {
  Running r;
  auto h = r.srv->AccountHandler("desk", "app", "@ann");
  auto agentH = r.srv->AccountHandler("box", "agent", "@ann");
  // Serve these handlers on ports of their own.
  auto s1 = *http::Server::listen("127.0.0.1:0", h);
  auto s2 = *http::Server::listen("127.0.0.1:0", agentH);
  struct Case {
    http::Server* s;
    std::string path;
    int status;
  } cases[] = {
      {s1.get(), "/healthz", 403},
      {s1.get(), "/tarvo.v1.PairService/About", 403},
      {s1.get(), "/tarvo.v1.SettingsService/MoveStorage", 403},
      {s1.get(), "/tarvo.v1.SettingsService/GetHostUpdate", 403},
      {s1.get(), "/tarvo.v1.PrinterService/LoadPlates", 404},  // passed: no such printer
      {s2.get(), "/tarvo.v1.PrinterService/LoadPlates", 403},
      {s2.get(), "/tarvo.v1.AgentService/ReportPrinters", 400},  // "connect first": it passed
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Client cl;
    http::ClientRequest req;
    req.method = c.path == "/healthz" ? "GET" : "POST";
    req.url = "http://" + c.s->address() + c.path;
    req.header.set("Content-Type", "application/json");
    req.body = "{}";
    auto res = cl.send(base::Context::background(), req);
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(*(*res)->readAll(), "this client cannot do that\n");
    }
  }
  s1->shutdown();
  s2->shutdown();
}

class FakeRequest final : public http::Request {
 public:
  base::Result<size_t> read(char*, size_t) override { return size_t{0}; }
};

TEST(Routes, CallerContextWhoAdded) {
  store::Token tok;
  tok.Name = "ann's laptop";
  tok.Role = "app";
  FakeRequest withBy;
  withBy.header.set("Tarvo-By", "  Claude   Code\t(run 7) ");
  FakeRequest plain;
  auto bg = base::Context::background();
  auto c1 = Server::callerContext(bg, withBy, tok, "");
  EXPECT_EQ(addedby::FromContext(c1), "Claude Code (run 7)");
  ASSERT_NE(principal(c1), nullptr);
  EXPECT_EQ(principal(c1)->Name, "ann's laptop");
  EXPECT_EQ(addedby::FromContext(Server::callerContext(bg, plain, tok, "")), "ann's laptop");
  EXPECT_EQ(addedby::FromContext(Server::callerContext(bg, plain, tok, "@ann")), "@ann");
  EXPECT_EQ(principal(bg), nullptr);
}

TEST(Routes, LongCallsBelongToTheCallersToken) {
  Running r;
  store::Token tok;
  tok.Name = "ann";
  FakeRequest plain;
  auto& calls = r.srv->longCalls();
  EXPECT_EQ(calls.who(Server::callerContext(base::Context::background(), plain, tok, "")), "ann");
  EXPECT_EQ(calls.who(base::Context::background()), "");  // a call without a token
  EXPECT_EQ(calls.Patience, std::chrono::seconds(60));
  EXPECT_EQ(calls.Keep, std::chrono::minutes(10));
  EXPECT_EQ(calls.Limit, std::chrono::minutes(10));
}

TEST(Routes, AllowedTable) {
  struct Case {
    std::string role, method, path;
    bool want;
  } cases[] = {
      {"app", "GET", "/blobs/x", true},         {"agent", "PUT", "/blobs/x", true},
      {"agent", "PUT", "/camera/P", true},      {"app", "PUT", "/camera/P", false},
      {"app", "GET", "/camera/P", true},        {"agent", "GET", "/camera/P", false},
      {"app", "POST", "/tarvo.v1.AgentService/Connect", true},
      {"agent", "POST", "/tarvo.v1.AgentService/Connect", true},
      {"app", "POST", "/tarvo.v1.AgentService/ConnectX", false},
      {"app", "POST", "/tarvo.v1.AgentService/FinishSlice", false},
      {"agent", "POST", "/tarvo.v1.QueueService/Enqueue", false},
      {"app", "POST", "/tarvo.v1.QueueService/Enqueue", true},
      {"app", "GET", "/healthz", false},        {"admin", "GET", "/blobs/x", false},
  };
  for (auto& c : cases) EXPECT_EQ(allowed(c.role, c.method, c.path, kAgentPrefix), c.want) << c.role << " " << c.path;
}

TEST(ConnectErr, Mapping) {
  EXPECT_FALSE(connectErr(std::optional<base::Error>()));
  auto nf = connectErr(base::wrap(store::ErrNotFound, "printer P1"));
  EXPECT_EQ(nf.code(), base::Code::NotFound);
  EXPECT_EQ(nf.text(), "printer P1: store: not found");
  base::Error pre(base::Code::FailedPrecondition, "bed cannot be queued yet: slicing");
  auto same = connectErr(pre);
  EXPECT_EQ(same.code(), base::Code::FailedPrecondition);
  EXPECT_EQ(same.text(), pre.text());
  auto wrapped = connectErr(base::wrap(pre, "queue"));
  EXPECT_EQ(wrapped.code(), base::Code::FailedPrecondition);
  auto other = connectErr(base::Error("disk full"));
  EXPECT_EQ(other.code(), base::Code::Internal);
  EXPECT_EQ(other.text(), "disk full");
}

// Each step is named once, and every step that reads what another makes runs after it.
TEST(Server, StepsRunAfterTheStepsTheyRead) {
  struct Before {
    std::string_view first, then, why;
  };
  auto check = [](const std::vector<std::string_view>& steps, std::initializer_list<Before> rules) {
    std::map<std::string_view, size_t> at;
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_TRUE(at.emplace(steps[i], i).second) << steps[i] << " twice";
    for (const auto& r : rules) {
      SCOPED_TRACE(fmt::format("{} before {}: {}", r.first, r.then, r.why));
      ASSERT_TRUE(at.contains(r.first) && at.contains(r.then)) << "no such step";
      EXPECT_LT(at[r.first], at[r.then]);
    }
  };
  check(Server::restoreSteps(),
        {
            {"printers", "slicer state", "the catalogue names the known printers' trays"},
            {"filament table", "slicer state", "mending a set's colors reads the table"},
            {"material defaults", "slicer state", "beds off their material's defaults are sliced again"},
            {"missing uids", "awaited starts", "the starts awaited again use the uids"},
            {"missing uids", "slices left slicing", "slices handed out again use the uids"},
            {"watch settings", "open asks", "open asks go out through the app the settings name"},
        });
  check(Server::passSteps(),
        {
            {"expire starts", "dispatch", "a start given up frees its printer for this pass"},
            {"slice beds", "assign work", "slices made in this pass are handed out in it"},
        });
}

TEST(Server, KicksAndTheClockRunPasses) {
  using namespace std::chrono_literals;
  // The loop runs on the server's clock: once it waits for its next tick (its one
  // timer), the count of passes holds until a kick or the clock moves.
  base::FakeClock clock(1'800'000'000'000);
  base::FakeExecutor ex(clock);
  Running r(nullptr, [&](Config& c) {
    c.Store->SetClock(clock);
    c.Executor = &ex;
  });
  testing::Looping loop(*r.srv, ex);
  auto settled = [&] {
    EXPECT_TRUE(ex.runUntilIdle());
    return r.srv->passes();
  };
  EXPECT_EQ(settled(), 1);  // at once, not after 15 s
  r.srv->nudge();
  EXPECT_EQ(settled(), 2);
  ASSERT_TRUE(ex.advance(15s - 1ms));
  EXPECT_EQ(settled(), 2);
  ASSERT_TRUE(ex.advance(1ms));
  EXPECT_EQ(settled(), 3);
}

TEST(Server, RestoresTheCatalogueAndIgnoresAnUnreadableOne) {
  testkit::TempDir dir;
  auto st = *store::Store::Open(dir.path().string());
  auto bg = base::Context::background();
  ASSERT_TRUE(st->PutValue(bg, "presets", "\xff\xff not a catalogue"));
  Config cfg;
  cfg.Store = st.get();
  cfg.Blobs = std::make_shared<blob::Dir>(dir / "blobs");
  EXPECT_TRUE(Server::New(bg, cfg));
}

}  // namespace
}  // namespace tarvo::server
