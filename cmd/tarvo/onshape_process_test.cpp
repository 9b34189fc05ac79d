// tarvo agent -onshape as the desktop app starts it: with an app token, the app's
// connection to Onshape (the stand-in) and its standard input held open, against a
// running tarvo serve. The stream follows the app's sign-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "cmd/tarvo/serve_process.h"
#include "internal/http/http.h"
#include "tools/onshapestub/stub.h"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tarvo agent -onshape with its log in a file and its standard input a pipe held here.
class OnshapeAgentProcess {
 public:
  OnshapeAgentProcess(const fs::path& log, std::map<std::string, std::string> env) : log_(log) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      ::dup2(in[0], 0);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::string bin = testkit::tarvoBin();
      std::vector<char*> argv{bin.data(), const_cast<char*>("agent"), const_cast<char*>("-onshape"), nullptr};
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
  }
  ~OnshapeAgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeInput();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Its exit status once it ended by itself; -1 when it did not within the limit.
  int ended() {
    int st = 0;
    if (!testkit::eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 30s)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string log() const { return base::readFile(log_).value_or(""); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int input_ = -1;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(OnshapeAgentProcess, ConnectsWhileTheAppIsSignedInAndEndsWithItsInput) {
  testkit::TempDir dir;
  testkit::ServeProcess serve(dir.path());
  ASSERT_NE(serve.port(), 0);
  onshapestub::Stub app("app-secret");
  std::string token = serve.mint("desk", "app");
  std::string viewer = serve.mint("viewer", "app");

  std::mutex mu;
  int onshapeChanges = 0;
  testkit::Watcher watch(serve.url(), viewer, [&](const v1::WatchResponse& m) {
    if (m.has_change() && m.change().topic() == v1::TOPIC_ONSHAPE) {
      std::lock_guard g(mu);
      onshapeChanges++;
    }
  });
  auto changes = [&] {
    std::lock_guard g(mu);
    return onshapeChanges;
  };
  auto connected = [&] { return count(serve.log(), "msg=\"agent connected\" agent=desk"); };
  auto disconnected = [&] { return count(serve.log(), "msg=\"agent disconnected\" agent=desk"); };
  const std::map<std::string, std::string> env{{"TARVO_SERVER", serve.url()},
                                               {"TARVO_TOKEN", token},
                                               {"TARVO_ONSHAPE_URL", app.url()},
                                               {"TARVO_ONSHAPE_SECRET", "app-secret"}};

  auto agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log", env);
  // An app token connects only as an Onshape agent: this one lists the capability.
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 1 && changes() >= 1; }, 30s))
      << serve.log() << agent->log();
  EXPECT_NE(serve.log().find("onshape=true"), std::string::npos);

  // Signing out in the app drops it within one long poll of the app's status.
  app.login(false, "");
  ASSERT_TRUE(testkit::eventually([&] { return disconnected() == 1 && changes() >= 2; }, 30s))
      << serve.log() << agent->log();
  EXPECT_NE(agent->log().find("the Onshape login changed"), std::string::npos);
  // Signing in brings it back.
  app.login(true, "Kaisa Mäki");
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 2 && changes() >= 3; }, 30s))
      << serve.log() << agent->log();

  // Killed and started again, it connects again under its name.
  agent->kill();
  ASSERT_TRUE(testkit::eventually([&] { return disconnected() == 2; }, 30s)) << serve.log();
  agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log", env);
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 3; }, 30s)) << serve.log() << agent->log();

  // The app that started it goes: so does the agent.
  agent->closeInput();
  EXPECT_EQ(agent->ended(), 0) << agent->log();
  EXPECT_NE(agent->log().find("the app that started this agent is gone"), std::string::npos);
}

// The whole Onshape road as the apps use it: tarvo serve, the app's agent in front of
// the stand-in, and an agent whose slicing worker reads what comes into the library.
class OnshapeRoad : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  testkit::TempDir dir;
  onshapestub::Stub app{"app-secret"};
  std::unique_ptr<testkit::ServeProcess> serve;
  std::unique_ptr<OnshapeAgentProcess> agent;
  std::string desk, viewer;
  const onshapestub::Document& machine = app.world().doc("Machine");

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServe());
    desk = serve->mint("desk", "app");
    viewer = serve->mint("viewer", "app");
    ASSERT_NO_FATAL_FAILURE(startAgent());
  }
  void TearDown() override {
    agent.reset();
    if (serve) serve->stop();
  }

  void startServe() {
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
  }
  // The app's agent, connected and signed in as the status tells.
  void startAgent() {
    agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log",
                                                  std::map<std::string, std::string>{
                                                      {"TARVO_SERVER", serve->url()},
                                                      {"TARVO_TOKEN", desk},
                                                      {"TARVO_ONSHAPE_URL", app.url()},
                                                      {"TARVO_ONSHAPE_SECRET", "app-secret"}});
    ASSERT_TRUE(testkit::eventually(
        [&] {
          auto [code, st] = call("OnshapeStatus");
          return code == 200 && st.value("connected", false) && st.value("signedIn", false);
        },
        30s))
        << logs();
  }
  std::string logs() const {
    return "--- serve\n" + (serve ? serve->log() : "") + "\n--- agent\n" + (agent ? agent->log() : "");
  }

  std::pair<int, json> call(const std::string& method, const json& body = json::object()) const {
    return testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.OnshapeService/" + method, body);
  }
  json branch() const {
    return {{"kind", "BRANCH_KIND_WORKSPACE"}, {"id", machine.workspaceId}, {"name", machine.workspaceName}};
  }
  const onshapestub::Element& pieces() const { return machine.elements.at(0); }
  json listParts() const {
    auto [code, got] = call("ListParts", {{"documentId", machine.id},
                                          {"branch", branch()},
                                          {"elementId", pieces().id},
                                          {"elementType", "ELEMENT_TYPE_PART_STUDIO"}});
    EXPECT_EQ(code, 200) << got.dump() << logs();
    return got.value("parts", json::array());
  }
  std::pair<int, json> studioView() const {
    return call("PartStudioView", {{"documentId", machine.id}, {"branch", branch()}, {"elementId", pieces().id}});
  }
  std::pair<int, std::string> get(const std::string& path) const {
    http::Client c;
    http::ClientRequest r;
    r.url = serve->url() + path;
    r.header.set("Authorization", "Bearer " + viewer);
    auto res = c.send(base::Context::background(), std::move(r));
    if (!res) return {0, res.error().text()};
    return {(*res)->status, (*res)->readAll().value_or("")};
  }
};

// What the stand-in is asked for one part's export, and for a whole studio's drawing.
constexpr const char* kPartExport = "tessellatedfaces?angleTolerance=0.05&";
constexpr const char* kStudioDrawing = "tessellatedfaces?angleTolerance=0.1&";

TEST_F(OnshapeRoad, BrowsesAndImportsOnePartOnceForAWorkerToRead) {
  auto [code, st] = call("OnshapeStatus");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(st["agent"], "desk") << st.dump();

  auto [listed, docs] = call("ListDocuments");
  ASSERT_EQ(listed, 200) << docs.dump() << logs();
  std::set<std::string> names, want;
  for (const auto& d : docs["documents"]) names.insert(d["name"].get<std::string>());
  for (const auto& d : app.world().documents()) want.insert(d.name);
  EXPECT_EQ(names, want);

  json parts = listParts();
  std::set<std::string> partNames, wantParts;
  for (const auto& p : parts) {
    partNames.insert(p["name"].get<std::string>());
    EXPECT_FALSE(p.contains("entryId")) << p.dump();
  }
  for (const auto& b : app.world().bodies(machine, pieces(), machine.gen, "")) wantParts.insert(b.name);
  ASSERT_EQ(partNames, wantParts);

  // A worker to read what comes in, and a viewer's Watch of the library.
  testkit::writeFile(dir / "token", serve->mint("shop", "agent") + "\n");
  testkit::writeFile(dir / "worker.json",
                     json{{"server", serve->url()},
                          {"token_file", (dir / "token").string()},
                          {"worker",
                           {{"bambu_studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
                            {"work_dir", (dir / "work").string()}}}}
                         .dump());
  printersim::Process worker({testkit::tarvoBin(), "agent", "-config", (dir / "worker.json").string()},
                             dir / "worker.log");
  std::mutex mu;
  std::map<std::string, int> libraryChanges;
  testkit::Watcher watch(serve->url(), viewer, [&](const v1::WatchResponse& m) {
    if (!m.has_change() || m.change().topic() != v1::TOPIC_LIBRARY) return;
    std::lock_guard g(mu);
    libraryChanges[m.change().id()]++;
  });
  auto changes = [&](const std::string& id) {
    std::lock_guard g(mu);
    return libraryChanges[id];
  };

  const json one = parts[0];
  const json importing{{"documentId", machine.id}, {"branch", branch()}, {"parts", json::array({one})}};
  auto [imported, got] = call("ImportParts", importing);
  ASSERT_EQ(imported, 200) << got.dump() << logs();
  ASSERT_EQ(got["results"].size(), 1u) << got.dump();
  const json& res = got["results"][0];
  ASSERT_FALSE(res.contains("error")) << res.dump();
  EXPECT_EQ(res["created"], true);
  EXPECT_EQ(res["revision"]["deriveState"], "DERIVE_STATE_PENDING");
  const std::string entryId = res["entry"]["id"];
  const std::string revisionId = res["revision"]["id"];
  EXPECT_EQ(app.asked(kPartExport), 1);

  // The worker reads the revision; the library's change tells the viewer.
  auto latest = [&] {
    auto [c, e] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.LibraryService/GetEntry", {{"id", entryId}});
    return c == 200 ? e["entry"]["latest"] : json();
  };
  ASSERT_TRUE(testkit::eventually(
      [&] { return changes(entryId) > 0 && latest().value("deriveState", "") == "DERIVE_STATE_DONE"; }, 60s))
      << latest().dump() << logs() << "\n--- worker\n" << testkit::readFile(dir / "worker.log");
  EXPECT_EQ(latest()["id"], revisionId);
  EXPECT_GT(latest()["mesh"].value("triangles", 0), 0);

  // The same state again: the same revision, and nothing exported again.
  auto [again, second] = call("ImportParts", importing);
  ASSERT_EQ(again, 200) << second.dump();
  EXPECT_FALSE(second["results"][0].contains("created")) << second.dump();
  EXPECT_EQ(second["results"][0]["revision"]["id"], revisionId);
  EXPECT_EQ(app.asked(kPartExport), 1);

  // Listed again, the imported part carries its entry and no other does.
  for (const auto& p : listParts()) {
    if (p["partId"] == one["partId"]) {
      EXPECT_EQ(p.value("entryId", ""), entryId) << p.dump();
    } else {
      EXPECT_FALSE(p.contains("entryId")) << p.dump();
    }
  }
  worker.stop();
}

TEST_F(OnshapeRoad, ACallHeldAcrossAnAgentRestartIsAnsweredOnce) {
  const std::string listing = "/api/v9/documents?";
  app.fault({.mode = "slow", .path = listing, .ms = 60000, .times = 1});
  auto held = std::async(std::launch::async, [&] { return call("ListDocuments"); });
  ASSERT_TRUE(testkit::eventually([&] { return app.asked(listing) == 1; }, 30s)) << logs();

  // Killed while Onshape holds its answer: the call goes to the agent that comes next.
  agent->kill();
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready) << logs();
  auto [code, docs] = held.get();
  EXPECT_EQ(code, 200) << docs.dump() << logs();
  EXPECT_EQ(docs["documents"].size(), app.world().documents().size()) << docs.dump();
  EXPECT_EQ(app.asked(listing), 2);

  // The relay holds nothing left over: the next call is its own.
  auto [next, again] = call("ListDocuments", {{"query", "machine"}});
  ASSERT_EQ(next, 200) << again.dump();
  ASSERT_EQ(again["documents"].size(), 1u) << again.dump();
  EXPECT_EQ(again["documents"][0]["name"], "Machine");
}

TEST_F(OnshapeRoad, AStudioViewIsDrawnOnceAndKeptAcrossAServerRestart) {
  // Onshape is slow to answer, so both callers ask while it is drawn.
  app.fault({.mode = "slow", .path = kStudioDrawing, .ms = 1000, .times = 1});
  auto a = std::async(std::launch::async, [&] { return studioView(); });
  auto b = std::async(std::launch::async, [&] { return studioView(); });
  auto [ca, va] = a.get();
  auto [cb, vb] = b.get();
  ASSERT_EQ(ca, 200) << va.dump() << logs();
  ASSERT_EQ(cb, 200) << vb.dump();
  EXPECT_EQ(app.asked(kStudioDrawing), 1);
  EXPECT_EQ(va, vb);

  const auto want = app.world().bodies(machine, pieces(), machine.gen, "");
  ASSERT_EQ(va["bodies"].size(), want.size()) << va.dump();
  for (const auto& body : va["bodies"]) {
    const std::string picture = body.value("thumbnailSha256", "");
    ASSERT_FALSE(picture.empty()) << body.dump();
    auto [code, png] = get("/blobs/" + picture);
    EXPECT_EQ(code, 200) << png;
    EXPECT_TRUE(png.starts_with("\x89PNG")) << body.dump();
  }

  // A new server on the same data: the view comes back from what it kept.
  agent->kill();
  ASSERT_EQ(serve->stop(), 0) << serve->log();
  ASSERT_NO_FATAL_FAILURE(startServe());
  ASSERT_NO_FATAL_FAILURE(startAgent());
  auto [cc, vc] = studioView();
  ASSERT_EQ(cc, 200) << vc.dump() << logs();
  EXPECT_EQ(vc, va);
  EXPECT_EQ(app.asked(kStudioDrawing), 1);
}

}  // namespace
