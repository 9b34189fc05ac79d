// The browser extension's native messaging as a real Chromium runs it: the test
// extension of tools/browserext, loaded unpacked into headless Chromium, opens the
// host named in its profile's NativeMessagingHosts and the test reads what the
// extension got back over the DevTools protocol.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/onshape_process.h"
#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/testkit/browser.h"
#include "internal/testkit/testkit.h"
#include "tools/appstandin/appstandin.h"
#include "tools/printersim/printersim.h"

namespace tarvo::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kHostName = "com.tarvo.test";
const std::string kExtension = std::string(TARVO_SOURCE_DIR) + "/tools/browserext";

// Chromium's id of an unpacked extension with a "key": the first 16 bytes of the
// SHA-256 of the DER public key, each hex digit written as a letter a to p.
std::string extensionId(const fs::path& manifest) {
  json m = json::parse(testkit::readFile(manifest), nullptr, false);
  auto der = base::base64Decode(m.value("key", ""));
  EXPECT_TRUE(der.has_value());
  std::string hex = base::sha256Hex(der.value_or("")).substr(0, 32), id;
  for (char c : hex) id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  return id;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The host program Chromium starts: a script that notes its arguments and runs argv
// with exactly env, its standard error in dir/host.err.
fs::path hostScript(const fs::path& dir, const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env) {
  std::string text = "#!/bin/sh\necho \"$@\" >> " + shellQuote((dir / "host.args").string()) + "\nexec env -i";
  for (const auto& [k, v] : env) text += " " + k + "=" + shellQuote(v);
  for (const auto& a : argv) text += " " + shellQuote(a);
  text += " \"$@\" 2>>" + shellQuote((dir / "host.err").string()) + "\n";
  fs::path p = dir / "host.sh";
  testkit::writeFile(p, text);
  ::chmod(p.c_str(), 0700);
  return p;
}

// Headless Chromium with the test extension loaded and its page open, the host
// registered in the profile, and the DevTools driver attached to the page.
class ExtensionBrowser {
 public:
  ExtensionBrowser(const fs::path& dir, const fs::path& host) : profile_(dir / "profile") {
    fs::path ext = dir / "ext";
    fs::copy(kExtension, ext, fs::copy_options::recursive);
    origin = "chrome-extension://" + extensionId(ext / "manifest.json") + "/";
    json manifest = {{"name", kHostName},
                     {"description", "tarvo under test"},
                     {"path", host.string()},
                     {"type", "stdio"},
                     {"allowed_origins", {origin}}};
    testkit::writeFile(profile_ / "NativeMessagingHosts" / (kHostName + ".json"), manifest.dump());
    chromium_ = std::make_unique<testkit::Child>(std::vector<std::string>{
        testkit::kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile_.string(), "--load-extension=" + ext.string(),
        "--disable-extensions-except=" + ext.string(), "--remote-debugging-port=0", "about:blank"});
    auto portFile = profile_ / "DevToolsActivePort";
    if (!testkit::eventually([&] { return testkit::readFile(portFile).find('\n') != std::string::npos; }, 120s)) {
      ADD_FAILURE() << "chromium did not open its DevTools port";
      return;
    }
    std::string port = testkit::readFile(portFile);
    port = port.substr(0, port.find('\n'));
    driver_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{"/usr/bin/node", testkit::peersDir() + "/cdp.mjs", port}, /*pipes=*/true);
    json page = run({{"op", "goto"}, {"url", origin + "talk.html"}}, 120s);
    EXPECT_EQ(page.value("url", ""), origin + "talk.html") << page.dump();
  }

  json run(const json& cmd, std::chrono::seconds limit) {
    if (!driver_) return json::object();
    std::string line = driver_->ask(cmd.dump(), limit);
    json out = json::parse(line, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << "no answer to " << cmd.dump().substr(0, 300);
    EXPECT_FALSE(out.contains("error")) << cmd.dump().substr(0, 300) << ": " << out.dump();
    return out.is_discarded() ? json::object() : out;
  }
  json eval(const std::string& expr, std::chrono::seconds limit = 60s) {
    return run({{"op", "eval"}, {"expr", expr}}, limit + 30s).value("value", json());
  }

  void connect() { eval(fmt::format("connect({}), true", json(kHostName).dump())); }
  void send(const json& message) { eval(fmt::format("send({}), true", message.dump())); }
  // The events up to the answer to request id, or to the disconnect.
  json answer(const std::string& id, std::chrono::seconds limit = 120s) {
    return eval(fmt::format("answer({}, {})", json(id).dump(), limit.count() * 1000), limit);
  }
  // The next event, with a message given only by its size.
  json nextSized(std::chrono::seconds limit = 120s) {
    return eval(fmt::format("next({}).then(e => ({{size: e.size, disconnect: e.disconnect, timeout: e.timeout}}))",
                            limit.count() * 1000),
                limit);
  }

  std::string origin;

 private:
  fs::path profile_;
  std::unique_ptr<testkit::Child> chromium_;
  std::unique_ptr<testkit::Child> driver_;
};

// Chromium's own limit on what a host sends, whatever the host: 1 MiB of JSON is
// delivered, a byte more and the browser drops the connection.
TEST(BrowserProcess, ChromiumDropsTheHostOverOneMebibyte) {
  TARVO_NEED_BROWSER();
  testkit::TempDir dir;
  auto host = hostScript(dir.path(), {"/usr/bin/python3", kExtension + "/sizedhost.py"}, {});
  ExtensionBrowser b(dir.path(), host);
  b.connect();
  b.send({{"sizes", {1048576, 1048577}}});

  json first = b.nextSized();
  EXPECT_EQ(first.value("size", 0), 1048576) << first.dump();
  json second = b.nextSized();
  EXPECT_FALSE(second.contains("size")) << second.dump();
  EXPECT_EQ(second.value("disconnect", ""), "Error when communicating with the native messaging host.")
      << second.dump() << testkit::readFile(dir / "host.err");
  // The browser names the caller to the host by its origin, first.
  EXPECT_EQ(testkit::readFile(dir / "host.args"), b.origin + "\n");
}

// tarvo as the host, its app folder written by the app's stand-in and naming the
// served tarvo; the Onshape agent in front of the stand-in and a worker that reads
// what comes into the library, so that parts can be brought in and laid out.
class BrowserHost : public testkit::OnshapeServed {
 protected:
  fs::path config;  // the host's XDG_CONFIG_HOME
  std::unique_ptr<printersim::Process> worker;
  std::unique_ptr<ExtensionBrowser> browser;

  void SetUp() override {
    TARVO_NEED_BROWSER();
    {
      // A printer to lay beds out and slice for, with the presets it is sliced with.
      testkit::Seed seed(dir / "data");
      seed.printer("01P00A000000001", "B-2", "X1C");
    }
    ASSERT_NO_FATAL_FAILURE(OnshapeServed::SetUp());
    config = dir / "config";
    appstandin::App files(config / "tarvo", {.server = serve->url(), .token = viewer, .device = "desk"});
    worker = std::make_unique<printersim::Process>(slicingWorker(serve->mint("shop", "agent")));
    // Starting the app is its stand-in writing the app's files again.
    const json start = {"/usr/bin/python3", std::string(TARVO_SOURCE_DIR) + "/tools/appstandin/appstandin.py",
                        (config / "tarvo").string(), "--server", serve->url(), "--token", viewer, "--device", "desk"};
    // The system's opener of links notes what it was given.
    const fs::path opener = dir / "bin" / "xdg-open";
    testkit::writeFile(opener, "#!/bin/sh\necho \"$@\" >> " + shellQuote((dir / "opened").string()) + "\n");
    ::chmod(opener.c_str(), 0700);
    auto host = hostScript(dir.path(), {testkit::tarvoBin()},
                           {{"PATH", (dir / "bin").string()},
                            {"XDG_CONFIG_HOME", config.string()},
                            {"HOME", (dir / "home").string()},
                            {"TARVO_APP_COMMAND", start.dump()}});
    browser = std::make_unique<ExtensionBrowser>(dir.path(), host);
    browser->connect();
  }
  void TearDown() override {
    browser.reset();
    if (worker) worker->stop();
    OnshapeServed::TearDown();
  }

  std::string all() const {
    return logs() + "\n--- host\n" + testkit::readFile(dir / "host.err") + "\n--- worker\n" +
           testkit::readFile(dir / "worker.log");
  }
  // One request and its events; the last is its answer, which must be there.
  json ask(json request) {
    const std::string id = request["id"];
    browser->send(request);
    json events = browser->answer(id);
    EXPECT_TRUE(!events.empty() && events.back().contains("message")) << events.dump().substr(0, 2000) << all();
    return events;
  }
  json answerOf(const json& events) const {
    return events.empty() ? json::object() : events.back().value("message", json::object());
  }
  std::vector<std::string> progressOf(const json& events) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.contains("message") && e["message"].contains("progress")) out.push_back(e["message"]["progress"]);
    }
    return out;
  }
  std::string studioAddress() const {
    return "https://cad.onshape.com/documents/" + machine.id + "/w/" + machine.workspaceId + "/e/" +
           machine.elements.at(0).id;
  }
  void setEagerness(const std::string& level) {
    auto [code, got] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.SettingsService/SetOnshapeSettings",
                                         {{"eagerness", level}});
    ASSERT_EQ(code, 200) << got.dump();
  }
};

TEST_F(BrowserHost, HelloSeesTheServerAndTheAppsCopyAndNotesTheBrowser) {
  auto version = testkit::runProcess({testkit::tarvoBin(), "version"});
  json hello = answerOf(ask(
      {{"id", "h1"}, {"type", "hello"}, {"extension", "0.0.1"}, {"browser", "Chromium"}, {"open", false}}));
  EXPECT_EQ(hello.value("ok", false), true) << hello.dump();
  EXPECT_EQ(hello.value("connected", false), true) << hello.dump() << all();
  EXPECT_EQ(hello.value("tarvo", ""), std::string(base::trim(version.out)));
  EXPECT_EQ(hello.value("protocol", 0), 1);
  EXPECT_EQ(hello.value("folder", ""), (config / "tarvo" / "browser-extension").string());
  EXPECT_EQ(hello.value("kept", ""), "1.4.0");

  json seen = json::parse(testkit::readFile(config / "tarvo" / "browser-extension-seen.json"), nullptr, false);
  ASSERT_TRUE(seen.contains("Chromium")) << seen.dump();
  EXPECT_EQ(seen["Chromium"].value("origin", ""), browser->origin);
  EXPECT_EQ(seen["Chromium"].value("version", ""), "0.0.1");
  EXPECT_GT(seen["Chromium"].value("at", int64_t{0}), 0);
}

TEST_F(BrowserHost, HelloStartsTheAppOnlyWhenAskedTo) {
  const fs::path appConfig = config / "tarvo" / "config.json";
  fs::remove(appConfig);  // the app is not running: nothing says where the server is
  json quiet = answerOf(ask({{"id", "h1"}, {"type", "hello"}, {"open", false}}));
  EXPECT_EQ(quiet.value("ok", false), true) << quiet.dump();
  EXPECT_EQ(quiet.value("connected", true), false) << quiet.dump();
  EXPECT_EQ(quiet.value("why", ""), "sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN") << quiet.dump();
  EXPECT_FALSE(fs::exists(appConfig));
  // Without a server every other message answers with the same sentence.
  json open = answerOf(ask({{"id", "o1"}, {"type", "open"}, {"link", studioAddress()}}));
  EXPECT_EQ(open, json({{"id", "o1"}, {"ok", false},
                        {"error", "sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN"}}));

  json started = answerOf(ask({{"id", "h2"}, {"type", "hello"}, {"open", true}}));
  EXPECT_EQ(started.value("connected", false), true) << started.dump() << all();
  EXPECT_TRUE(fs::exists(appConfig));
}

TEST_F(BrowserHost, OpenHandsTheTarvoLinkOfThePageToTheSystem) {
  json open = answerOf(ask({{"id", "o1"}, {"type", "open"}, {"link", studioAddress()}}));
  EXPECT_EQ(open, json({{"id", "o1"}, {"ok", true}})) << all();
  EXPECT_EQ(testkit::readFile(dir / "opened"), "tarvo://onshape/documents/" + machine.id + "/w/" +
                                                   machine.workspaceId + "/e/" + machine.elements.at(0).id + "\n");
}

TEST_F(BrowserHost, SeenOnAStudioLoadsItAheadWhenEager) {
  const std::string tessellation = "/e/" + machine.elements.at(0).id + "/tessellatedfaces?angleTolerance=0.1&";
  // Normal: parts offered, nothing loaded.
  ASSERT_NO_FATAL_FAILURE(setEagerness("ONSHAPE_EAGERNESS_NORMAL"));
  json normal = answerOf(ask({{"id", "s1"}, {"type", "seen"}, {"link", studioAddress()}}));
  EXPECT_EQ(normal.value("ok", false), true) << normal.dump() << all();
  EXPECT_EQ(normal.value("parts", false), true) << normal.dump();
  EXPECT_EQ(normal.value("said", json()), json::array()) << normal.dump();

  ASSERT_NO_FATAL_FAILURE(setEagerness("ONSHAPE_EAGERNESS_EAGER"));
  json eager = answerOf(ask({{"id", "s2"}, {"type", "seen"}, {"link", studioAddress()}}));
  EXPECT_EQ(eager.value("ok", false), true) << eager.dump() << all();
  EXPECT_EQ(eager.value("parts", false), true) << eager.dump();
  ASSERT_EQ(eager.value("said", json()).size(), 1u) << eager.dump();
  EXPECT_NE(eager["said"][0].get<std::string>().find("Pieces (part studio)"), std::string::npos) << eager.dump();
  // The studio is drawn in the background, as a load ahead asks.
  EXPECT_TRUE(testkit::eventually(
      [&] {
        for (const auto& e : app.log()) {
          if (e.value("path", "").find(tessellation) != std::string::npos && e.value("background", "") == "1") {
            return true;
          }
        }
        return false;
      },
      120s))
      << app.log().dump().substr(0, 4000) << all();
}

TEST_F(BrowserHost, PartsOfTheStudioBroughtToTheLibraryABedAndTheQueue) {
  json listed = answerOf(ask({{"id", "p1"}, {"type", "parts"}, {"link", studioAddress()}}));
  ASSERT_EQ(listed.value("ok", false), true) << listed.dump() << all();
  EXPECT_EQ(listed.value("document", ""), "Machine");
  EXPECT_EQ(listed.value("branch", ""), machine.workspaceName);
  EXPECT_EQ(listed.value("element", ""), "Pieces");
  EXPECT_EQ(listed.value("assembly", true), false);
  std::set<std::string> names, want;
  for (const auto& p : listed["parts"]) names.insert(p.value("name", ""));
  for (const auto& b : app.world().bodies(machine, machine.elements.at(0), machine.gen, "")) want.insert(b.name);
  ASSERT_EQ(names, want) << listed.dump();
  // The first part, as the extension hands back what it was given.
  const json picked = json::array({listed["parts"][0]});
  const std::string name = listed["parts"][0]["name"];

  {
    SCOPED_TRACE("library");
    json events =
        ask({{"id", "b1"}, {"type", "bring"}, {"link", studioAddress()}, {"parts", picked}, {"to", "library"}});
    json got = answerOf(events);
    ASSERT_EQ(got.value("ok", false), true) << got.dump() << all();
    EXPECT_EQ(progressOf(events), (std::vector<std::string>{"Reading the part studio", "Bringing in 1 part"}));
    EXPECT_EQ(got.value("said", ""), "Added 1 part to the library");
    ASSERT_EQ(got["parts"].size(), 1u) << got.dump();
    EXPECT_THAT(got["parts"][0].value("name", ""), ::testing::StartsWith(name)) << got.dump();
    EXPECT_EQ(got["parts"][0].value("link", ""), "tarvo://part/" + got["parts"][0].value("id", ""));
  }
  {
    SCOPED_TRACE("bed");
    json events = ask({{"id", "b2"}, {"type", "bring"}, {"link", studioAddress()}, {"parts", picked}, {"to", "bed"},
                       {"copies", 2}});
    json got = answerOf(events);
    ASSERT_EQ(got.value("ok", false), true) << got.dump() << all();
    EXPECT_EQ(progressOf(events), (std::vector<std::string>{"Reading the part studio",
                                                            "Bringing in 1 part and laying out the bed"}));
    EXPECT_EQ(got.value("said", ""), "Made 1 bed, held in Beds until queued");
    ASSERT_EQ(got["beds"].size(), 1u) << got.dump();
    EXPECT_EQ(got["beds"][0].value("link", ""), "tarvo://bed/" + got["beds"][0].value("id", ""));
  }
  {
    SCOPED_TRACE("queue");
    json events = ask({{"id", "b3"}, {"type", "bring"}, {"link", studioAddress()}, {"parts", picked}, {"to", "queue"}});
    json got = answerOf(events);
    ASSERT_EQ(got.value("ok", false), true) << got.dump() << all();
    EXPECT_EQ(progressOf(events), (std::vector<std::string>{"Reading the part studio",
                                                            "Bringing in 1 part and laying out the bed",
                                                            "Queuing 1 bed"}));
    EXPECT_EQ(got.value("queued", 0), 1) << got.dump();
    EXPECT_EQ(got.value("said", ""), "Queued 1 print: each starts once a printer is free");
    ASSERT_EQ(got["beds"].size(), 1u) << got.dump();
    const std::string bed = got["beds"][0].value("id", "");
    // The job waits in Ready, where the queue lists it.
    auto [code, queue] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.QueueService/ListQueue");
    ASSERT_EQ(code, 200) << queue.dump();
    int jobs = 0;
    for (const auto& j : queue.value("jobs", json::array())) {
      if (j.value("bedId", "") != bed) continue;
      jobs++;
      EXPECT_EQ(j.value("state", ""), "JOB_STATE_QUEUED") << j.dump();
    }
    EXPECT_EQ(jobs, 1) << queue.dump();
  }
}

// An answer over the browser's 1 MiB would make Chromium drop the host: the host
// sends its short error in its place, under the request's id, and goes on.
TEST_F(BrowserHost, AnAnswerOverOneMebibyteIsReplacedAndTheConnectionLives) {
  const std::string type(1100000, 'x');
  json events = ask({{"id", "big"}, {"type", type}});
  json got = answerOf(events);
  const json replaced = {
      {"id", "big"}, {"ok", false}, {"error", "tarvo's answer is more than the browser takes (1 MB)"}};
  EXPECT_EQ(got, replaced) << got.dump().substr(0, 500);

  json hello = answerOf(ask({{"id", "after"}, {"type", "hello"}}));
  EXPECT_EQ(hello.value("ok", false), true) << hello.dump();
  EXPECT_EQ(hello.value("connected", false), true) << hello.dump();
}

}  // namespace
}  // namespace tarvo::cmd
