// tarvo agent as a process: its errors, and the chain from a server through the agent
// to simulated printers (the printersim program's broker, storage, camera and announcer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/agent/agent.h"
#include "internal/agent/stub_test.h"
#include "internal/base/crypto.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace {

using namespace tarvo;
using nlohmann::json;
using testkit::eventually;
using testkit::runProcess;
using testkit::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

testkit::ProcessResult tarvo(std::vector<std::string> args, testkit::ProcessOptions opts = {}) {
  args.insert(args.begin(), testkit::tarvoBin());
  return runProcess(args, opts);
}

TEST(AgentMode, ConfigurationErrorsEndItWithStatusOne) {
  TempDir dir;
  testkit::writeFile(dir / "idle.json", R"({"server":"http://127.0.0.1:1","token_file":"t"})");
  testkit::writeFile(dir / "t", "tok");
  testkit::writeFile(dir / "notoken.json",
                     fmt::format(R"({{"server":"http://127.0.0.1:1","token_file":"{}","printers_file":"p.json"}})",
                                 (dir / "missing").string()));
  struct Case {
    std::vector<std::string> args;
    testkit::ProcessOptions opts;
    std::string err;
  };
  testkit::ProcessOptions noEnv;
  noEnv.unset = {"TARVO_SERVER", "TARVO_TOKEN"};
  std::vector<Case> cases = {
      {{"agent", "-config", (dir / "idle.json").string()},
       {},
       fmt::format("tarvo: agent: {} gives the agent nothing to do\n", (dir / "idle.json").string())},
      {{"agent", "-config", (dir / "notoken.json").string()},
       {},
       "tarvo: agent: the token file: there is no file " + (dir / "missing").string() + "\n"},
      {{"agent", "-config", (dir / "none.json").string()},
       {},
       "tarvo: agent: there is no file " + (dir / "none.json").string() + "\n"},
      // With -onshape the environment is read, not the file.
      {{"agent", "-onshape", "-config", (dir / "idle.json").string()},
       noEnv,
       "tarvo: agent: set TARVO_SERVER and TARVO_TOKEN\n"},
  };
  for (const auto& c : cases) {
    auto r = tarvo(c.args, c.opts);
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err)) << r.err;
  }
}

// ---- The chain ----


class Chain : public ::testing::Test {
 protected:
  TempDir dir;
  agent::StubServer stub;
  testkit::Simulator sim;
  printersim::Process agentProc;
  std::vector<testkit::SimulatedPrinter> printers;

  void SetUp() override {
    TARVO_NEED_SIMULATOR();
    stub.listen();
    ASSERT_TRUE(sim.start(dir.path(), {"-printers", "2", "-models", "P1S,X1C", "-code", "12345678", "-print-seconds", "6"},
                          2))
        << sim.log();
    printers = sim.printers();
  }
  void TearDown() override {
    agentProc.stop();
    sim.stop();
  }

  void startAgent() {
    testkit::writeFile(dir / "token", "tok\n");
    agentProc = testkit::startAgent(dir.path(), stub.url(), {{printers[0], "First"}});
  }
  std::string agentLog() { return testkit::readFile(dir / "agent.log"); }
  v1::ReportCommandRequest run(v1::ConnectResponse m) {
    std::string id = m.id();
    stub.send(std::move(m));
    return stub.waitAnswer(id);
  }
  bool shows(const std::string& id, v1::PrinterStatus want) {
    return eventually(
        [&] {
          auto p = stub.lastRecord(id);
          return p && p->status() == want;
        },
        std::chrono::seconds(20));
  }
};

v1::ConnectResponse command(std::string id) {
  v1::ConnectResponse m;
  m.set_id(std::move(id));
  return m;
}

TEST_F(Chain, ServerAgentAndSimulatedPrinters) {
  startAgent();
  const auto& p = printers[0];

  // Online with its model and its trays.
  std::optional<v1::Printer> rec;
  ASSERT_TRUE(eventually(
      [&] {
        rec = stub.lastRecord(p.serial);
        return rec && rec->online() && rec->trays_size() > 0;
      },
      std::chrono::seconds(30)))
      << agentLog();
  EXPECT_EQ(rec->model(), "P1S");
  EXPECT_EQ(rec->name(), "First");
  EXPECT_EQ(rec->status(), v1::PRINTER_STATUS_IDLE);
  ASSERT_GE(rec->trays_size(), 2);
  EXPECT_EQ(rec->trays(0).material(), "PLA");
  EXPECT_EQ(rec->trays(1).material(), "PETG");

  // A print: the file reaches the printer's storage whole over FTPS, and it starts.
  std::string file(200000, 'p');
  for (size_t i = 0; i < file.size(); i += 7) file[i] = static_cast<char>(i);
  std::string sha = base::sha256Hex(file);
  {
    base::MutexLock g(stub.mu);
    stub.blobs[sha] = file;
  }
  auto start = command("start");
  auto* s = start.mutable_start_print();
  s->set_printer_id(p.serial);
  s->set_job_id("job1");
  s->set_url("/blobs/" + sha);
  s->set_sha256(sha);
  s->set_file_name("job1.gcode.3mf");
  s->set_subtask_name("bracket");
  s->set_plate(1);
  s->set_timelapse(true);
  auto a = run(start);
  ASSERT_TRUE(a.ok()) << a.error() << agentLog();
  EXPECT_EQ(testkit::readFile(fs::path(p.storage) / "job1.gcode.3mf"), file);

  // Pause and resume reach the printer, which reports them.
  auto pause = command("pause");
  pause.mutable_control()->set_printer_id(p.serial);
  pause.mutable_control()->set_action(v1::PRINT_ACTION_PAUSE);
  EXPECT_TRUE(run(pause).ok());
  EXPECT_TRUE(shows(p.serial, v1::PRINTER_STATUS_PAUSED));
  auto resume = command("resume");
  resume.mutable_control()->set_printer_id(p.serial);
  resume.mutable_control()->set_action(v1::PRINT_ACTION_RESUME);
  EXPECT_TRUE(run(resume).ok());

  // Frames flow while wanted.
  auto cam = command("");
  cam.mutable_camera()->set_printer_id(p.serial);
  cam.mutable_camera()->set_until(base::systemClock().nowMs() + 60'000);
  stub.send(cam);
  EXPECT_TRUE(eventually(
      [&] {
        base::MutexLock g(stub.mu);
        return stub.frames.size() >= 2;
      },
      std::chrono::seconds(20)));

  // The print ends; its timelapse is copied, stored by its SHA-256 and reported.
  ASSERT_TRUE(shows(p.serial, v1::PRINTER_STATUS_FINISHED)) << agentLog();
  auto want = command("");
  want.mutable_timelapse()->set_printer_id(p.serial);
  want.mutable_timelapse()->set_job_id("job1");
  stub.send(want);
  std::optional<v1::FinishTimelapseRequest> kept;
  ASSERT_TRUE(eventually(
      [&] {
        base::MutexLock g(stub.mu);
        if (stub.timelapses.empty()) return false;
        kept = stub.timelapses.back();
        return true;
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(kept->error(), "");
  std::string video = testkit::readFile(fs::path(p.storage) / "timelapse" / kept->timelapse().name());
  EXPECT_FALSE(video.empty());
  EXPECT_EQ(kept->timelapse().sha256(), base::sha256Hex(video));
  {
    base::MutexLock g(stub.mu);
    EXPECT_EQ(stub.blobs[base::sha256Hex(video)], video);
  }

  // Homing and a tray setting are answered by the printer.
  auto home = command("home");
  home.mutable_motion()->set_printer_id(p.serial);
  home.mutable_motion()->set_home(true);
  EXPECT_TRUE(run(home).ok());
  auto clear = command("clear");
  clear.mutable_clear_print_error()->set_printer_id(p.serial);
  EXPECT_EQ(run(clear).error(), "First shows no print error");

  // The second printer is heard on the network and reported as found; added with a
  // wrong code it is refused, with its own code it is kept in the printers file.
  const auto& q = printers[1];
  EXPECT_TRUE(eventually(
      [&] {
        base::MutexLock g(stub.mu);
        for (const auto& f : stub.found) {
          for (const auto& x : f.printers()) {
            if (x.serial() == q.serial && x.host() == q.address) return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)))
      << agentLog();
  auto wrong = command("add-wrong");
  wrong.mutable_add_printer()->set_serial(q.serial);
  wrong.mutable_add_printer()->set_access_code("00000000");
  auto w = run(wrong);
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(w.error().empty());
  auto add = command("add");
  add.mutable_add_printer()->set_serial(q.serial);
  add.mutable_add_printer()->set_access_code(q.code);
  auto added = run(add);
  EXPECT_TRUE(added.ok()) << added.error();
  auto kept2 = agent::loadAdded((dir / "keep" / "printers.json").string());
  ASSERT_TRUE(kept2);
  ASSERT_EQ(kept2->size(), 1u);
  EXPECT_EQ((*kept2)[0].host, q.address);
  EXPECT_EQ((*kept2)[0].model, "X1C");
  EXPECT_TRUE(eventually([&] {
    auto r = stub.lastRecord(q.serial);
    return r && r->online();
  }));
  // The printers leave the network and come back: offline, then online with a full report.
  sim.signal(SIGUSR1);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = stub.lastRecord(p.serial);
        return r && !r->online() && r->status() == v1::PRINTER_STATUS_OFFLINE;
      },
      std::chrono::seconds(30)))
      << agentLog();
  sim.signal(SIGUSR1);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = stub.lastRecord(p.serial);
        return r && r->online() && r->trays_size() >= 2 && r->trays(0).material() == "PLA";
      },
      std::chrono::seconds(60)))
      << agentLog();

  // Access codes never reach the log.
  EXPECT_EQ(agentLog().find("12345678"), std::string::npos);
}

// ---- The whole chain: tarvo serve, tarvo agent and printersim ----

// tarvo serve on a fixed port, so that it can be stopped and started again in place.
class Served {
 public:
  Served(fs::path dir, int port) : dir_(std::move(dir)), port_(port) {}
  ~Served() { stop(); }
  void start() {
    proc_ = printersim::Process({testkit::tarvoBin(), "serve", "-data", (dir_ / "data").string(), "-listen",
                                 fmt::format("127.0.0.1:{}", port_), "-blobs", (dir_ / "blobs").string()},
                                dir_ / "serve.log");
    ASSERT_TRUE(printersim::waitListening(port_, std::chrono::seconds(30))) << log();
  }
  void stop() { proc_.stop(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string log() const { return testkit::readFile(dir_ / "serve.log"); }
  std::string mint(const std::string& name, const std::string& role) {
    auto r = runProcess({testkit::tarvoBin(), "token", "mint", name, role, "-data", (dir_ / "data").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string t = r.out;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }
  // A call of the app's API in JSON: the status and the answer.
  std::pair<int, json> rpc(const std::string& path, const std::string& token, const json& body = json::object()) {
    http::Client c;
    http::ClientRequest req;
    req.method = "POST";
    req.url = url() + path;
    req.header.set("Authorization", "Bearer " + token);
    req.header.set("Content-Type", "application/json");
    req.body = body.dump();
    req.timeout = std::chrono::seconds(90);
    auto res = c.send(base::Context::background(), std::move(req));
    if (!res) return {0, json()};
    std::string text = (*res)->readAll().value_or("");
    return {(*res)->status, json::parse(text, nullptr, false)};
  }
  std::pair<int, std::string> get(const std::string& path, const std::string& token) {
    http::Client c;
    http::ClientRequest req;
    req.url = url() + path;
    req.header.set("Authorization", "Bearer " + token);
    auto res = c.send(base::Context::background(), std::move(req));
    if (!res) return {0, ""};
    return {(*res)->status, (*res)->readAll().value_or("")};
  }

 private:
  fs::path dir_;
  int port_;
  printersim::Process proc_;
};

TEST_F(Chain, WithTheRealServer) {
  Served serve(dir.path(), testkit::freePort());
  ASSERT_NO_FATAL_FAILURE(serve.start());
  std::string agentToken = serve.mint("printers", "agent");
  std::string app = serve.mint("ann", "app");
  testkit::writeFile(dir / "token", agentToken + "\n");
  const auto& p = printers[0];
  agentProc = testkit::startAgent(dir.path(), serve.url(), {{p, "First"}});

  // A viewer's Watch stream, opened again whenever it ends: the last record of each printer.
  std::mutex seenMu;
  std::map<std::string, v1::Printer> seen;
  testkit::Watcher watcher(serve.url(), app, [&](const v1::WatchResponse& m) {
    if (!m.has_printer()) return;
    std::lock_guard<std::mutex> g(seenMu);
    seen[m.printer().id()] = m.printer();
  });
  auto printer = [&](const std::string& serial) -> std::optional<v1::Printer> {
    std::lock_guard<std::mutex> g(seenMu);
    auto it = seen.find(serial);
    if (it == seen.end()) return std::nullopt;
    return it->second;
  };
  auto online = [&](const std::string& serial, bool want) {
    return eventually(
        [&] {
          auto x = printer(serial);
          return x && x->online() == want && (!want || x->trays_size() >= 2);
        },
        std::chrono::seconds(60));
  };

  // The printer shows online with its model and trays.
  ASSERT_TRUE(online(p.serial, true)) << agentLog() << serve.log();
  auto x = printer(p.serial);
  EXPECT_EQ(x->model(), "P1S");
  EXPECT_EQ(x->trays(0).material(), "PLA");
  EXPECT_EQ(x->trays(1).material(), "PETG");

  // A viewer asks for the camera: frames flow from the simulator through the agent.
  EXPECT_TRUE(eventually(
      [&] {
        auto [status, body] = serve.get("/camera/" + p.serial, app);
        return status == 200 && body.size() > 100 && static_cast<unsigned char>(body[0]) == 0xFF;
      },
      std::chrono::seconds(60)))
      << agentLog();

  // The second printer is found; a wrong code is refused, its own code keeps it.
  const auto& q = printers[1];
  EXPECT_TRUE(eventually(
      [&] {
        auto [status, body] = serve.rpc("/tarvo.v1.PrinterService/FindPrinters", app);
        if (status != 200 || !body.contains("printers")) return false;
        for (const auto& f : body["printers"]) {
          if (f.value("serial", "") == q.serial) return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << agentLog();
  auto [wrong, wrongBody] =
      serve.rpc("/tarvo.v1.PrinterService/AddPrinter", app, {{"serial", q.serial}, {"accessCode", "00000000"}});
  EXPECT_NE(wrong, 200) << wrongBody.dump();
  auto [added, addedBody] =
      serve.rpc("/tarvo.v1.PrinterService/AddPrinter", app, {{"serial", q.serial}, {"accessCode", q.code}});
  EXPECT_EQ(added, 200) << addedBody.dump() << agentLog();
  EXPECT_TRUE(eventually([&] {
    auto kept = agent::loadAdded((dir / "keep" / "printers.json").string());
    return kept && kept->size() == 1 && (*kept)[0].serial == q.serial;
  }));

  // The broker goes away and comes back: offline, then online again. Offline is
  // waited for in the agent's own log: the server also shows the printer offline
  // while the agent merely reconnects.
  auto lost = [&] {
    std::string log = agentLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("\"printer connection lost\" printer=First", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const size_t lostBefore = lost();
  sim.signal(SIGUSR1);
  EXPECT_TRUE(eventually([&] { return lost() > lostBefore; }, std::chrono::seconds(60))) << agentLog();
  EXPECT_TRUE(online(p.serial, false)) << agentLog();
  sim.signal(SIGUSR1);
  EXPECT_TRUE(online(p.serial, true)) << agentLog();

  // The server stops and starts again in place: the agent comes back within its back-off.
  serve.stop();
  {
    std::lock_guard<std::mutex> g(seenMu);
    seen.clear();
  }
  ASSERT_NO_FATAL_FAILURE(serve.start());
  EXPECT_TRUE(online(p.serial, true)) << agentLog() << serve.log();
  auto connects = [&] {
    std::string log = agentLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("connected to the server", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_GE(connects(), 2u);
  EXPECT_EQ(agentLog().find(p.code), std::string::npos);
}

}  // namespace
