// Supervision with the real programs: tarvo serve pointed at the stand-ins of the
// person's notification app and of the vision model (loopback HTTPS), tarvo agent,
// and a printersim printer told to pause or fail its print as a real one does.
// Everything the person does goes through the app's API or the stand-in app.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/tarvo/seeded_beds.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/printersim/printersim.h"
#include "tools/standins/standin.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

// The sliced file every bed prints: a real 3MF, so the camera guard can draw the plate.
std::string slicedFile() {
  return base::readFile(fs::path(TARVO_SOURCE_DIR) / "internal/server/testdata/3mf/box.3mf").value_or("");
}

class Supervised : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Simulator sim;
  printersim::Process agentProc;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::unique_ptr<standins::Standin> vesk, vision;
  std::string serial, code, address, control, app, file = slicedFile();

  // The app's Watch stream: the ids of notification changes, in order.
  std::mutex seenMu;
  std::vector<std::string> noticeChanges;
  std::optional<std::pair<base::Context, base::CancelFunc>> watching;
  std::thread watcher;

  void SetUp() override {
    TARVO_NEED_SIMULATOR();
    ASSERT_FALSE(file.empty());
    // A print lasts longer than the waits on it put together (its first look within
    // 150 s, the next question within 240 s), so that it never ends by itself, and
    // takes the looks with it, before a wait's bound has run out.
    ASSERT_TRUE(sim.start(dir.path(),
                          {"-printers", "1", "-models", "P1S", "-trays", "PLA:FF0000", "-code", "12345678",
                           "-print-seconds", "600"},
                          1))
        << sim.log();
    serial = sim[0].serial;
    code = sim[0].code;
    address = sim[0].address;
    control = sim[0].control;
    vesk = std::make_unique<standins::Standin>("vesk");
    vision = std::make_unique<standins::Standin>("vision");
  }
  void TearDown() override {
    if (watching) {
      watching->second();
      watcher.join();
    }
    agentProc.stop();
    if (serve) serve->stop();
    sim.stop();
  }

  std::vector<json> simLines() { return sim.lines(); }
  // The print requests of one command the printer got.
  size_t requests(const std::string& command) {
    size_t n = 0;
    for (const auto& j : simLines()) n += j.contains("print") && j["print"].value("command", "") == command;
    return n;
  }
  // Tells the printer to stop its print by itself, as printersim's control file says.
  void tellPrinter(const std::string& line) {
    testkit::writeFile(control + ".new", line + "\n");
    fs::rename(control + ".new", control);
  }

  // Beds with ready slices of the sliced file, written before the server opens its store.
  std::vector<std::string> beds(const std::vector<std::string>& names) {
    return testkit::slicedBeds(dir / "data", file, names, 300);
  }

  // tarvo serve told of both stand-ins through its environment, the agent, and the
  // printer online with its plate clear.
  void startChain() {
    ::setenv("TARVO_REACH_URL", vesk->url().c_str(), 1);
    ::setenv("TARVO_REACH_KEY", vesk->secret().c_str(), 1);
    ::setenv("TARVO_REACH_CA", vesk->caFile().c_str(), 1);
    ::setenv("TARVO_OPENROUTER_KEY", vision->secret().c_str(), 1);
    ::setenv("TARVO_VISION_URL", (vision->url() + "/api/v1/chat/completions").c_str(), 1);
    ::setenv("TARVO_VISION_CA", vision->caFile().c_str(), 1);
    ::setenv("TARVO_VISION_MODEL", "test/eyes", 1);
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    for (const char* v : {"TARVO_REACH_URL", "TARVO_REACH_KEY", "TARVO_REACH_CA", "TARVO_OPENROUTER_KEY",
                          "TARVO_VISION_URL", "TARVO_VISION_CA", "TARVO_VISION_MODEL"}) {
      ::unsetenv(v);
    }
    ASSERT_NE(serve->port(), 0);
    app = serve->mint("ann", "app");
    testkit::writeFile(dir / "token", serve->mint("printers", "agent") + "\n");
    {
      http::Client c;
      http::ClientRequest put;
      put.method = "PUT";
      put.url = serve->url() + "/blobs/" + base::sha256Hex(file);
      put.header.set("Authorization", "Bearer " + app);
      put.body = file;
      auto res = c.send(base::Context::background(), std::move(put));
      ASSERT_TRUE(res);
      ASSERT_LT((*res)->status, 300) << (*res)->readAll().value_or("");
    }
    agentProc = testkit::startAgent(dir.path(), serve->url(), {{sim[0], "First"}});
    ASSERT_TRUE(eventually(
        [&] {
          auto p = printer();
          return p.value("online", false) && !p.value("trays", json::array()).empty();
        },
        90s))
        << logs();
    plateClear();
    watch();
  }

  // Everything that says why a wait failed: the programs' logs, and the queue and
  // the printer as the app sees them (a job's "waiting" says why it does not start).
  std::string logs() {
    std::string out = "agent:\n" + testkit::readFile(dir / "agent.log") + "\nserve:\n" + (serve ? serve->log() : "") +
                      "\nsim:\n" + testkit::readFile(dir / "sim.log");
    if (serve && serve->port() != 0) {
      out += "\nqueue:\n" + rpc("/tarvo.v1.QueueService/ListQueue").second.dump() + "\nprinter:\n" + printer().dump();
    }
    return out;
  }

  void watch() {
    watching = base::Context::withCancel(base::Context::background());
    watcher = std::thread([this, ctx = watching->first] {
      auto hc = std::make_shared<http::Client>();
      connect::Client<v1::WatchRequest, v1::WatchResponse> client(hc, serve->url() + "/tarvo.v1.WatchService/Watch",
                                                                  {}, connect::StreamType::ServerStream);
      while (!ctx.done()) {
        connect::Request<v1::WatchRequest> req;
        req.header.set("Authorization", "Bearer " + app);
        if (auto stream = client.callServerStream(ctx, req)) {
          while ((*stream)->receive()) {
            const auto& m = (*stream)->msg();
            if (!m.has_change() || m.change().topic() != v1::TOPIC_NOTIFICATIONS) continue;
            std::lock_guard<std::mutex> g(seenMu);
            noticeChanges.push_back(m.change().id());
          }
        }
        // The server went away or the stream ended: connect again shortly.
        (void)ctx.sleep(200ms);
      }
    });
  }
  size_t changesOf(const std::string& id) {
    std::lock_guard<std::mutex> g(seenMu);
    return std::count(noticeChanges.begin(), noticeChanges.end(), id);
  }

  std::pair<int, json> rpc(const std::string& path, const json& body = json::object()) {
    return testkit::jsonCall(serve->url(), app, path, body);
  }
  json printer() {
    auto [status, body] = rpc("/tarvo.v1.PrinterService/ListPrinters");
    for (const auto& p : body.value("printers", json::array())) {
      if (p.value("id", "") == serial) return p;
    }
    return json::object();
  }
  int percentNow() {
    json p = printer();
    return p.contains("current") ? p["current"].value("percent", 0) : 0;
  }
  void plateClear() {
    auto [status, body] = rpc("/tarvo.v1.PrinterService/SetPlateClear", {{"printerId", serial}, {"clear", true}});
    ASSERT_EQ(status, 200) << body.dump();
  }
  json getJob(const std::string& id) {
    auto [status, body] = rpc("/tarvo.v1.HistoryService/GetJob", {{"id", id}});
    return status == 200 ? body : json::object();
  }
  json job(const std::string& id) { return getJob(id).value("job", json::object()); }
  std::string state(const std::string& id) { return job(id).value("state", ""); }
  std::vector<std::string> enqueue(const std::vector<std::string>& bedIds) {
    auto [status, body] = rpc("/tarvo.v1.QueueService/Enqueue", {{"bedIds", bedIds}});
    EXPECT_EQ(status, 200) << body.dump();
    std::vector<std::string> ids;
    for (const auto& j : body.value("jobs", json::array())) ids.push_back(j.value("id", ""));
    return ids;
  }
  json queuedOf(const std::string& bedId) {
    auto [status, body] = rpc("/tarvo.v1.QueueService/ListQueue");
    for (const auto& j : body.value("jobs", json::array())) {
      if (j.value("bedId", "") == bedId && j.value("state", "") == "JOB_STATE_QUEUED") return j;
    }
    return json::object();
  }

  // The stand-in app's messages whose id begins with prefix.
  std::vector<json> asked(const std::string& prefix) {
    std::vector<json> out;
    auto all = vesk->control("GET", "messages");
    for (auto it = all.begin(); all.is_object() && it != all.end(); ++it) {
      if (it.key().starts_with(prefix)) out.push_back(it.value());
    }
    return out;
  }
  json message(const std::string& id) {
    auto all = vesk->control("GET", "messages");
    return all.is_object() && all.contains(id) ? all[id] : json::object();
  }
  // The next message of the prefix the stand-in app gets. The bound is for a failure
  // only: a look comes a check interval (60 s) after the last one ended, then waits
  // for a fresh camera frame and the server's next passes (15 s apart), which a busy
  // machine slows.
  std::set<std::string> known;
  json waitAsked(const std::string& prefix) {
    json got;
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& m : asked(prefix)) {
            if (!known.contains(m.value("id", ""))) {
              got = m;
              return true;
            }
          }
          return false;
        },
        240s))
        << prefix << "\n"
        << logs();
    known.insert(got.value("id", ""));
    return got;
  }
  static std::vector<std::string> choiceIds(const json& m) {
    std::vector<std::string> ids;
    for (const auto& c : m.value("choices", json::array())) ids.push_back(c.value("id", ""));
    return ids;
  }
  static std::vector<std::string> attachmentNames(const json& m) {
    std::vector<std::string> names;
    for (const auto& a : m.value("attachments", json::array())) names.push_back(a.value("filename", ""));
    return names;
  }
  void answer(const json& m, const std::string& choice) {
    vesk->control("POST", "answer", {{"id", m["id"]}, {"choice", choice}, {"device", "phone"}});
  }
  json notification(const std::string& id) {
    auto [status, body] = rpc("/tarvo.v1.NotificationService/ListNotifications", {{"limit", 200}});
    for (const auto& n : body.value("notifications", json::array())) {
      if (n.value("id", "") == id) return n;
    }
    return json::object();
  }
};

// The words of a printer's errors as an end notice gives them.
std::string errorWords(const json& errors) {
  std::vector<std::string> words;
  for (const auto& e : errors) {
    std::string key = e.value("code", "");
    if (key.starts_with("HMS_")) key = key.substr(4);
    std::erase(key, '_');
    if (errors.size() >= 2 && (key == "0300400C" || key == "0500400E")) continue;
    std::string m = e.value("message", "");
    if (m.ends_with('.')) m.pop_back();
    words.push_back(m.empty() ? e.value("code", "") : m);
  }
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "; ") + w;
  return out;
}

TEST_F(Supervised, PausedAndFailedPrintsAreExplainedAndAsked) {
  auto ids = beds({"Gear", "Clip"});
  ASSERT_EQ(ids.size(), 2u);
  startChain();
  ASSERT_FALSE(HasFatalFailure());
  auto jobs = enqueue({ids[0], ids[1]});
  ASSERT_EQ(jobs.size(), 2u);
  const std::string gear = jobs[0], clip = jobs[1];
  ASSERT_TRUE(eventually([&] { return state(gear) == "JOB_STATE_PRINTING"; }, 90s)) << logs();
  ASSERT_TRUE(eventually([&] { return percentNow() > 0; }, 60s)) << logs();

  // Filament runs out in AMS slot 2: the printer pauses itself, and the person is
  // asked what to do, with the advice and the camera's picture.
  tellPrinter("pause 0700_8011 HMS_0700_2100_0002_0001");
  json pause = waitAsked("tarvo-pause-");
  EXPECT_EQ(pause.value("title", ""), "First stopped: filament ran out");
  EXPECT_TRUE(RE2::FullMatch(pause.value("body", ""),
                             "First stopped Gear " + gear.substr(0, 6) +
                                 R"( at \d+%: filament ran out\. Load the filament in AMS slot 2, then resume\. )"
                                 R"(The picture is its camera now\.)"))
      << pause.dump();
  EXPECT_EQ(choiceIds(pause), (std::vector<std::string>{"resume", "stop", "handled"}));
  EXPECT_EQ(attachmentNames(pause), std::vector<std::string>{"camera.jpg"});
  EXPECT_EQ(pause.value("urgency", ""), "urgent");
  EXPECT_TRUE(eventually([&] { return state(gear) == "JOB_STATE_PAUSED"; }));
  EXPECT_TRUE(eventually([&] { return changesOf(pause["id"]) >= 1; })) << "the app's inbox hears of it on Watch";
  // Answered in the person's own app: the print resumes on the printer.
  answer(pause, "resume");
  ASSERT_TRUE(eventually([&] { return requests("resume") == 1; }, 60s)) << logs();
  EXPECT_TRUE(eventually([&] { return state(gear) == "JOB_STATE_PRINTING"; }, 30s));
  EXPECT_EQ(notification(pause["id"]).value("answer", ""), "resume");

  // A fault ends the print: the job fails and the person is told, with the
  // printer's own words for its errors.
  tellPrinter("fail 0300_8014");
  ASSERT_TRUE(eventually([&] { return state(gear) == "JOB_STATE_FAILED"; }, 60s)) << logs();
  json ended = waitAsked("tarvo-ended-");
  std::string why = errorWords(printer().value("errors", json::array()));
  ASSERT_FALSE(why.empty());
  // The words are the printer's own, so the title may run long: the person's app
  // gets it cut, with the whole of it at the head of the body.
  const std::string body = "First stopped Gear: " + why +
                           ". See to it at the printer and clear the error on its screen; the next print waits "
                           "until then. The picture is its camera now.";
  json told = notification(ended["id"]);
  EXPECT_EQ(told.value("title", ""), "First stopped its print: " + why);
  EXPECT_EQ(told.value("body", ""), body);
  EXPECT_TRUE(ended.value("body", "").ends_with(body)) << ended.dump();
  EXPECT_EQ(choiceIds(ended), (std::vector<std::string>{"fine", "handled"}));
  EXPECT_TRUE(eventually([&] { return changesOf(ended["id"]) >= 1; }));

  // The person clears the plate and the codes in the app: the next print starts,
  // and the notice no longer asked is taken back, in the app and in their own app.
  size_t before = changesOf(ended["id"]);
  plateClear();
  ASSERT_TRUE(eventually([&] { return state(clip) == "JOB_STATE_PRINTING"; }, 90s)) << logs();
  EXPECT_TRUE(eventually([&] { return message(ended["id"]).value("state", "") == "withdrawn"; }, 60s))
      << logs();
  EXPECT_TRUE(eventually([&] { return changesOf(ended["id"]) > before; })) << "withdrawn, on Watch";
  EXPECT_EQ(notification(ended["id"]).value("state", ""), "withdrawn");

  // The next print fails too; "Not a problem: go on printing" sets the codes aside,
  // so they no longer hold the queue back.
  ASSERT_TRUE(eventually([&] { return percentNow() > 0; }, 60s)) << logs();
  tellPrinter("fail 0C00_8005");
  ASSERT_TRUE(eventually([&] { return state(clip) == "JOB_STATE_FAILED"; }, 60s)) << logs();
  json second = waitAsked("tarvo-ended-");
  EXPECT_EQ(notification(second["id"]).value("title", ""),
            "First stopped its print: " + errorWords(printer().value("errors", json::array())));
  EXPECT_TRUE(printer().value("codesAside", json::array()).empty());
  json codes = json::array();
  for (const auto& e : printer().value("errors", json::array())) codes.push_back(e.value("code", ""));
  EXPECT_EQ(codes, json::array({"0C00_8005"}));
  answer(second, "fine");
  EXPECT_TRUE(eventually([&] { return printer().value("codesAside", json::array()) == codes; }, 60s))
      << codes.dump() << " " << printer().dump();
  EXPECT_EQ(notification(second["id"]).value("answer", ""), "fine");
  // The failed job stays failed: the notice offers no new attempt.
  EXPECT_EQ(state(clip), "JOB_STATE_FAILED");
  EXPECT_EQ(queuedOf(ids[1]), json::object());
}

std::string verdict(const std::string& word, double confidence, const std::string& reason) {
  return json({{"verdict", word}, {"confidence", confidence}, {"reason", reason}}).dump();
}

TEST_F(Supervised, TheCameraJudgedByTheVisionModelStopsAFailingPrint) {
  auto ids = beds({"Gear"});
  vision->control("POST", "verdicts",
                  json::array({verdict("failing", 0.8, "a strand hangs off the part"),
                               verdict("failing", 0.8, "strands of filament in a tangle"),
                               verdict("failing", 0.85, "the part came loose")}));
  startChain();
  ASSERT_FALSE(HasFatalFailure());
  auto [set, setBody] = rpc("/tarvo.v1.SettingsService/SetCheckEvery", {{"seconds", 60}});
  ASSERT_EQ(set, 200) << setBody.dump();
  auto jobs = enqueue({ids[0]});
  ASSERT_EQ(jobs.size(), 1u);
  const std::string gear = jobs[0];
  auto checks = [&](const std::string& job) { return getJob(job).value("checks", json::array()); };

  // The first look, once the print is four layers up: failing at 0.8 is recorded,
  // with its cost, and nobody is asked.
  ASSERT_TRUE(eventually([&] { return checks(gear).size() == 1; }, 150s)) << logs();
  json first = checks(gear)[0];
  EXPECT_EQ(first.value("verdict", ""), "VERDICT_FAILING");
  EXPECT_DOUBLE_EQ(first.value("confidence", 0.0), 0.8);
  EXPECT_DOUBLE_EQ(first.value("cost", 0.0), 0.0125);
  EXPECT_EQ(first.value("model", ""), "test/eyes");
  EXPECT_GE(first.value("layer", 0), 4);
  EXPECT_FALSE(first.value("alerted", false));
  EXPECT_TRUE(asked("tarvo-check-").empty());
  // The model saw the plate drawn and the printer's own camera frame, last.
  json look;
  for (const auto& l : vision->log()) {
    if (l.value("path", "").ends_with("/chat/completions")) look = json::parse(l.value("body", "{}"));
  }
  ASSERT_TRUE(look.is_object());
  json parts = look.value("messages", json::array()).size() == 2 ? look["messages"][1].value("content", json::array())
                                                                 : json::array();
  ASSERT_GE(parts.size(), 5u);
  EXPECT_EQ(parts[parts.size() - 2].value("text", ""), "Camera, now:");
  std::string url = parts.back().value("image_url", json::object()).value("url", "");
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,")) << url.substr(0, 40);
  EXPECT_NE(base::base64Decode(url.substr(23)).value_or("").find("printersim frame"), std::string::npos);
  EXPECT_TRUE(parts[0].value("text", "").starts_with("Printing \"Gear\" on a Bambu P1S. Layer "))
      << parts[0];

  // The next look, a check interval later, says failing again: the person is asked.
  json q = waitAsked("tarvo-check-");
  auto now = checks(gear);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(q.value("id", ""), "tarvo-check-" + now[1].value("id", ""));
  EXPECT_TRUE(now[1].value("alerted", false));
  EXPECT_EQ(q.value("title", ""), "First's print looks like it is failing");
  EXPECT_TRUE(q.value("body", "").starts_with("strands of filament in a tangle\n\nLayer ")) << q.dump();
  EXPECT_EQ(choiceIds(q), (std::vector<std::string>{"keep", "pause", "stop", "again"}));
  EXPECT_EQ(attachmentNames(q), (std::vector<std::string>{"camera.jpg", "expected.png"}));

  // "Stop it and print it again": the printer stops, the job is marked failed and
  // its bed is queued again at the front.
  answer(q, "again");
  ASSERT_TRUE(eventually([&] { return requests("stop") == 1; }, 60s)) << logs();
  ASSERT_TRUE(eventually([&] { return state(gear) == "JOB_STATE_FAILED"; }, 60s)) << logs();
  EXPECT_EQ(job(gear).value("failure", ""), "it looked to be failing, and the person said so");
  EXPECT_EQ(checks(gear)[1].value("answer", ""), "again");
  std::string retry;
  ASSERT_TRUE(eventually([&] {
    retry = queuedOf(ids[0]).value("id", "");
    return !retry.empty();
  }));
  EXPECT_EQ(job(retry).value("retryOf", ""), gear);

  // The print again: failing at 0.85 asks at its first look; "stop" stops it, and
  // nothing is queued again.
  plateClear();
  ASSERT_TRUE(eventually([&] { return state(retry) == "JOB_STATE_PRINTING"; }, 90s)) << logs();
  json q2 = waitAsked("tarvo-check-");
  auto again = checks(retry);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_DOUBLE_EQ(again[0].value("confidence", 0.0), 0.85);
  EXPECT_TRUE(again[0].value("alerted", false));
  answer(q2, "stop");
  ASSERT_TRUE(eventually([&] { return requests("stop") == 2; }, 60s)) << logs();
  ASSERT_TRUE(eventually([&] { return state(retry) == "JOB_STATE_FAILED"; }, 60s)) << logs();
  EXPECT_EQ(queuedOf(ids[0]), json::object());

  // What the looks cost is kept.
  auto [got, settings] = rpc("/tarvo.v1.SettingsService/GetSettings");
  ASSERT_EQ(got, 200);
  json vs = settings.value("vision", json::object());
  int looks = vs.value("looksMonth", 0);
  EXPECT_GE(looks, 3);
  EXPECT_NEAR(vs.value("spentTotal", 0.0), 0.0125 * looks, 1e-9);
  EXPECT_EQ(serve->log().find(vision->secret()), std::string::npos);
}

}  // namespace
}  // namespace tarvo
