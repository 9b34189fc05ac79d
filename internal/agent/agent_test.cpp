/*
 * Runs an agent on a thread of its own against an in-process stub server and checks what the
 * server, the printers and the agent's files end up holding. Commands go in through the stub's
 * stream or straight into handle(), and their results come back as the stub's recorded requests,
 * as calls noted by fake printers, or as log lines. The fake printers enter through Config::dial,
 * so no test needs a real one. Tests about waits hand the agent a fake clock and move it by hand;
 * such a clock is declared before the running agent, which keeps a pointer to it. The agent works
 * on other threads, so results are polled for and shared records are read under their mutex.
 */
#include "internal/agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/agent/link.h"
#include "internal/agent/stub_test.h"
#include "internal/base/crypto.h"
#include "internal/connect/connect.h"
#include "internal/mesh/mesh.h"
#include "internal/testkit/testkit.h"

namespace tarvo::agent {

using namespace std::chrono_literals;
using testkit::eventually;
using testkit::TempDir;
namespace fs = std::filesystem;

// ---- A printer the test drives ----

class FakePrinter final : public Printer {
 public:
  mutable base::Mutex mu;
  bambu::Status st GUARDED_BY(mu);
  bool isOnline GUARDED_BY(mu) = true;
  bool turnedAway GUARDED_BY(mu) = false;
  std::map<std::string, std::string> uploads GUARDED_BY(mu);
  std::vector<bambu::PrintOptions> starts GUARDED_BY(mu);
  std::vector<std::string> controls GUARDED_BY(mu);
  std::vector<std::string> moves GUARDED_BY(mu);
  // What nearly every printer command returns, a success unless a test replaces it. It stands
  // outside mu and some methods read it without the lock, so a test sets it before it sends the
  // command that will read it.
  base::Result<bambu::Response> answer = bambu::Response{"print", "", "1", "success", "", ""};
  bambu::Control controlAnswer = bambu::ControlAllowed;
  std::vector<bambu::File> videos GUARDED_BY(mu);
  // Handed out whole for any video name. Read without a lock, so it is set before the command that
  // leads to a copy is sent.
  std::string videoBytes;
  // Frames handed to the agent, each after the clock moved by frameGap (when a clock is set).
  std::vector<std::string> frameScript;
  // Null leaves time alone: the frames then come one straight after the other, as fast as the
  // agent takes them.
  base::FakeClock* frameClock = nullptr;
  std::chrono::milliseconds frameGap{200};
  // Counts the returns of frames() whatever ended them: the script running out, a cancelled
  // context or a callback that wanted no more. frameStopped is set for the last of these alone.
  std::atomic<int> framesEnded{0};
  std::atomic<bool> frameStopped{false};
  // Calls of start(), the opening of the printer's link; the vector starts, without the
  // underscore, holds the prints asked for.
  std::atomic<int> starts_{0};
  std::atomic<int> looks{0};  // lists of the videos
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);  // outlives the printer

  bambu::Control checkControl(const base::Context&) override { return controlAnswer; }
  base::Result<bambu::Response> clearError(const base::Context&) override { return answer; }
  base::Result<bambu::Response> control(const base::Context&, std::string_view word) override {
    base::MutexLock g(mu);
    controls.emplace_back(word);
    return answer;
  }
  base::Status fetchTimelapse(const base::Context&, std::string_view, bambu::ByteSink sink) override {
    if (!sink(videoBytes)) return base::fail("sink refused");
    return {};
  }
  // Plays the script from its beginning on each call. The clock moves before the frame is handed
  // over, so with the default gap the n-th frame carries the time n x 200 ms after the call. The
  // count goes up last, so a test that has seen it rise may read frameStopped. A callback that
  // answers false is no error, as the interface has it.
  base::Status frames(const base::Context& ctx, const bambu::FrameFn& fn) override {
    for (const auto& f : frameScript) {
      if (ctx.done()) break;
      if (frameClock) frameClock->advance(frameGap);
      if (!fn(f)) {
        frameStopped = true;
        break;
      }
    }
    ++framesEnded;
    return {};
  }
  base::Result<bambu::Response> home(const base::Context&) override {
    base::MutexLock g(mu);
    moves.push_back("home");
    return answer;
  }
  base::Result<bambu::Response> jog(const base::Context&, std::string_view axis, double mm) override {
    base::MutexLock g(mu);
    moves.push_back(fmt::format("{} {}", axis, mm));
    return answer;
  }
  bool online() const override {
    base::MutexLock g(mu);
    return isOnline;
  }
  base::Result<std::map<std::string, std::string>> projectSettings(std::string_view) override {
    return std::map<std::string, std::string>{};
  }
  base::Result<bambu::Response> readTag(const base::Context&, int) override { return answer; }
  void refresh() override {}
  bool refused() const override {
    base::MutexLock g(mu);
    return turnedAway;
  }
  base::Result<bambu::Response> setTray(const base::Context&, const bambu::TraySetting&) override { return answer; }
  void start() override { ++starts_; }
  base::Result<bambu::Response> startPrint(const base::Context&, const bambu::PrintOptions& o) override {
    base::MutexLock g(mu);
    starts.push_back(o);
    return answer;
  }
  bambu::Status status() const override {
    base::MutexLock g(mu);
    return st;
  }
  void stop() override { ++*stops; }
  // Counted before the list is copied. The agent asks for this list both to note the videos at a
  // print's start and at each later look, so a test can tell from the count how far the agent has
  // got.
  base::Result<std::vector<bambu::File>> timelapses() override {
    ++looks;
    base::MutexLock g(mu);
    return videos;
  }
  // Drains the source until it gives 0 bytes, and takes mu only afterwards, so a slow download
  // does not block a test that reads the fake meanwhile. A file of 300000 bytes needs at least
  // five reads of 65536. A second upload under the same name replaces the first.
  base::Status upload(const base::Context&, std::string_view name, bambu::ByteSource src) override {
    std::string all;
    char buf[65536];
    while (size_t n = src(buf, sizeof buf)) all.append(buf, n);
    base::MutexLock g(mu);
    uploads[std::string(name)] = all;
    return {};
  }
};

// ---- An agent running against the stub ----

struct Running {
  TempDir dir;
  StubServer stub;
  // Plain pointers to printers the agent owns: one is good only while the agent still holds that
  // printer. The map shares logMu with the log lines, and the logger takes that mutex for each
  // line, so nothing that may log can be called with it held.
  std::map<std::string, FakePrinter*> fakes GUARDED_BY(logMu);
  std::vector<std::string> logs GUARDED_BY(logMu);
  base::Mutex logMu;
  std::unique_ptr<Agent> agent;
  base::CancelFunc stop;
  std::thread runner;

  // Starts the stub, because the agent's configuration needs its address. Call it once per Running
  // and before start(); a test changes the returned configuration in between.
  Config config(std::vector<PrinterConfig> printers) {
    stub.listen();
    Config c;
    c.server = stub.url() + "/";
    // The newline checks that the token is trimmed in this form too, not only when read from a
    // file: the stub must see "Bearer tok".
    c.token = "tok\n";
    c.printers = std::move(printers);
    // The hooks are dropped, so a fake does not tell the agent when a test changes its state. The
    // agent has to notice the change on a report pass of its own.
    c.dial = [this](const PrinterConfig& p, const Hooks&, const base::Logger&) {
      auto f = std::make_unique<FakePrinter>();
      {
        base::MutexLock g(f->mu);
        f->st.gcodeState = "IDLE";
      }
      base::MutexLock g(logMu);
      fakes[p.serial + "@" + p.host + "/" + p.accessCode] = f.get();
      fakes[p.serial] = f.get();
      return f;
    };
    return c;
  }
  // Creation happens on the test's thread and value() insists on its success; only run() goes to
  // the other thread. Tests look up their configured fakes straight after this returns, so they
  // rely on those printers having been dialled by then. Level Debug keeps the lines that tests
  // search for from being filtered out.
  void start(Config c) {
    base::Logger log(
        [this](std::string_view line) {
          base::MutexLock g(logMu);
          logs.emplace_back(line);
        },
        base::Level::Debug);
    agent = Agent::create(std::move(c), "1.0-test", log).value();
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    stop = cancel;
    // ctx = ctx: clang 14 (scripts/threadcheck) cannot capture a structured binding.
    runner = std::thread([this, ctx = ctx] { (void)agent->run(ctx); });  // ended by the test's cancel
  }
  // The order matters. The cancel makes run() return, the join waits for that, and only then may
  // the agent be destroyed. It must go while the log, its mutex and the map still exist, since its
  // logger and dial function point into this struct. A std::thread destroyed while still joinable
  // would end the whole test program. stop is set by start(), so a Running has to be started.
  ~Running() {
    stop();
    if (runner.joinable()) runner.join();
    agent.reset();
  }
  // Throws for a printer not dialled yet, so for one added by a command the test first waits for
  // the command's answer. The reference outlives the lock but not the agent's hold on the printer.
  FakePrinter& fake(const std::string& key) {
    base::MutexLock g(logMu);
    return *fakes.at(key);
  }
  bool logged(std::string_view text) {
    base::MutexLock g(logMu);
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(std::string_view text) {
    base::MutexLock g(logMu);
    size_t n = 0;
    for (const auto& l : logs) n += l.find(text) != std::string::npos;
    return n;
  }
  bool connected() { return eventually([&] { return agent->stream() == "connected"; }); }
};

PrinterConfig printerA() { return {"Anna", "10.0.0.5", "01P00A000000001", "12345678", "P1S"}; }

// A message with an id and no command set, which the agent treats as unknown until the caller
// fills one in. Tests leave the id empty for camera wishes, timelapse requests and pings, whose
// effects are seen elsewhere than in a command's answer.
v1::ConnectResponse command(std::string id) {
  v1::ConnectResponse m;
  m.set_id(std::move(id));
  return m;
}

// ---- Configuration and files ----

TEST(Config, LoadChecksInOrder) {
  TempDir dir;
  struct Case {
    std::string name, json, error;
  };
  // The cases follow the order of the checks: syntax first, then the type of each value, then the
  // server and token file, then whether there is anything to do, then each printer's fields. The
  // type comes before presence: {"printers":["p1"]} has no server either, yet the complaint is
  // about the printer. An empty error means that the file is accepted, and a printers file alone
  // counts as something to do.
  std::vector<Case> cases = {
      {"bad json", "{", "agent: {path} is not JSON: it breaks off at line 1, column 2"},
      {"a list", "[]", "agent: {path} should hold a JSON object, not a list"},
      {"server a number", R"({"server":5})", "agent: {path}: \"server\" should be text, not a number"},
      {"printer a name", R"({"printers":["p1"]})", "agent: {path}: printer 0 should be an object, not text"},
      {"printer serial a number", R"({"printers":[{"serial":1}]})",
       "agent: {path}: printer 0: \"serial\" should be text, not a number"},
      {"no token file", R"({"server":"http://s"})", "agent: {path} needs server and token_file"},
      {"nothing to do", R"({"server":"http://s","token_file":"t"})", "agent: {path} gives the agent nothing to do"},
      {"printer without code", R"({"server":"http://s","token_file":"t","printers":[{"host":"h","serial":"s"}]})",
       "agent: printer 0 needs host, serial and access_code"},
      {"second printer without host",
       R"({"server":"s","token_file":"t","printers":[{"host":"h","serial":"s","access_code":"c"},{"serial":"x","access_code":"c"}]})",
       "agent: printer 1 needs host, serial and access_code"},
      {"printers file alone", R"({"server":"http://s","token_file":"t","printers_file":"p.json"})", ""},
  };
  for (const auto& c : cases) {
    std::string path = (dir / (c.name + ".json")).string();
    testkit::writeFile(path, c.json);
    auto got = loadConfig(path);
    std::string want = c.error;
    // The path differs on each run, so the table holds a mark of 6 characters that is replaced
    // here.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    if (want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), want) << c.name;
    }
  }
}

// Keys match whatever their case and unknown ones are passed over. A printer without a name is
// called by its serial, and one without a model gets the model its serial tells.
TEST(Config, FillsModelAndNameAndMatchesKeysWithoutCase) {
  TempDir dir;
  std::string path = (dir / "a.json").string();
  testkit::writeFile(path, R"({"Server":"http://s/","TOKEN_FILE":"t","unknown":1,
    "printers":[{"host":"h","serial":"01P00A123","access_code":"c"}]})");
  auto c = loadConfig(path);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->printers.size(), 1u);
  EXPECT_EQ(c->printers[0].name, "01P00A123");
  EXPECT_EQ(c->printers[0].model, bambu::modelOfSerial("01P00A123"));
  EXPECT_FALSE(c->printers[0].model.empty());
}

TEST(Config, TokenFileIsTrimmedAndItsAbsenceNamed) {
  TempDir dir;
  testkit::writeFile(dir / "token", "secret-token\n");
  Config c;
  c.server = "http://127.0.0.1:1";
  c.tokenFile = (dir / "token").string();
  // Creation reads the token file but does not need the server to answer, so an address where
  // nothing is expected to listen will do. A token file that is not there fails the creation
  // itself, before anything runs.
  EXPECT_TRUE(Agent::create(c, "v", base::Logger(stderr)));
  c.tokenFile = (dir / "missing").string();
  auto a = Agent::create(c, "v", base::Logger(stderr));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "agent: the token file: there is no file " + c.tokenFile);
}

TEST(Config, OnshapeFromEnvironment) {
  ::unsetenv("TARVO_SERVER");
  ::unsetenv("TARVO_TOKEN");
  EXPECT_EQ(onshapeFromEnv().error().text(), "agent: set TARVO_SERVER and TARVO_TOKEN");
  ::setenv("TARVO_SERVER", "http://s", 1);
  ::setenv("TARVO_TOKEN", "t", 1);
  EXPECT_EQ(onshapeFromEnv().error().text(),
            "agent: set TARVO_ONSHAPE_URL and TARVO_ONSHAPE_SECRET (tarvo's app does)");
  ::setenv("TARVO_ONSHAPE_URL", "http://o", 1);
  ::setenv("TARVO_ONSHAPE_SECRET", "x", 1);
  ::setenv("TARVO_ONSHAPE_KEEP_MAX", "12x", 1);
  // "12x" is no whole number, and such a limit becomes 0 instead of failing the configuration. The
  // server, the token, the address and the secret are different: without them there is no
  // configuration at all.
  auto c = onshapeFromEnv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->onshape->keepMax, 0);
  // The environment belongs to the whole process, so values left behind would reach the tests that
  // run after this one.
  for (const char* k : {"TARVO_SERVER", "TARVO_TOKEN", "TARVO_ONSHAPE_URL", "TARVO_ONSHAPE_SECRET",
                        "TARVO_ONSHAPE_KEEP_MAX"}) {
    ::unsetenv(k);
  }
}

TEST(PrintersFile, SortedPrivateAndNullWhenEmpty) {
  TempDir dir;
  std::string path = (dir / "sub" / "printers.json").string();
  // The directory "sub" does not exist yet, so writing has to create it as well. The records go in
  // as S2, S1 and must come back as S1, S2.
  ASSERT_TRUE(writePrivate(path, encodePrinters({{"B", "h2", "S2", "c2", ""}, {"A", "h1", "S1", "c1", "X1C"}})));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = loadAdded(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].serial, "S1");
  EXPECT_EQ((*back)[0].model, "X1C");
  EXPECT_EQ((*back)[1].accessCode, "c2");
  EXPECT_EQ(testkit::readFile(path).find("\"model\": \"\""), std::string::npos);

  // An empty list is written as null, not as []. The reader takes a file that is not there as an
  // empty list too, but a broken file is an error, so that damage is not mistaken for having no
  // printers.
  EXPECT_EQ(encodePrinters({}), "{\n  \"printers\": null\n}\n");
  EXPECT_TRUE(loadAdded((dir / "none.json").string())->empty());
  testkit::writeFile(dir / "bad.json", "[");
  EXPECT_EQ(loadAdded((dir / "bad.json").string()).error().text(),
            "agent: " + (dir / "bad.json").string() + " is not JSON: it breaks off at line 1, column 2");
}

// The file holds access codes, so it must not be written through a link to some other place. Both
// names are tried, since the bytes first go to the ".new" file; the last check shows that the
// link's target kept its content.
TEST(PrintersFile, RefusesSymbolicLinks) {
  TempDir dir;
  testkit::writeFile(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "printers.json");
  EXPECT_FALSE(writePrivate((dir / "printers.json").string(), "x"));
  fs::remove(dir / "printers.json");
  fs::create_symlink(dir / "elsewhere", dir / "printers.json.new");
  EXPECT_FALSE(writePrivate((dir / "printers.json").string(), "x"));
  EXPECT_EQ(testkit::readFile(dir / "elsewhere"), "keep");
}

// ---- Records ----

TEST(Records, StatusWords) {
  struct Case {
    bool online;
    std::string state;
    v1::PrinterStatus want;
  };
  // The words match exactly, so "running" in small letters is unspecified just as an empty state
  // is. Being offline outweighs the state: a printer last heard as RUNNING is still reported
  // offline.
  for (const auto& c : std::vector<Case>{{true, "IDLE", v1::PRINTER_STATUS_IDLE},
                                         {true, "SLICING", v1::PRINTER_STATUS_PREPARING},
                                         {true, "INIT", v1::PRINTER_STATUS_PREPARING},
                                         {true, "RUNNING", v1::PRINTER_STATUS_PRINTING},
                                         {true, "PAUSE", v1::PRINTER_STATUS_PAUSED},
                                         {true, "FINISH", v1::PRINTER_STATUS_FINISHED},
                                         {true, "FAILED", v1::PRINTER_STATUS_FAILED},
                                         {true, "", v1::PRINTER_STATUS_UNSPECIFIED},
                                         {true, "running", v1::PRINTER_STATUS_UNSPECIFIED},
                                         {false, "RUNNING", v1::PRINTER_STATUS_OFFLINE}}) {
    EXPECT_EQ(statusOf(c.online, c.state), c.want) << c.state;
  }
}

TEST(Records, NotableLeavesOutTimesAndTemperatures) {
  v1::Printer a;
  a.set_status(v1::PRINTER_STATUS_IDLE);
  a.add_trays()->set_confirmed_at(1);
  v1::Printer b = a;
  // The two records now differ in a tray's time and in a temperature. Both change all through a
  // print, so if they counted as notable, nearly every pass would send a report at once.
  b.mutable_trays(0)->set_confirmed_at(2);
  b.mutable_temperatures()->set_nozzle(200);
  EXPECT_FALSE(notable(a, b));
  EXPECT_TRUE(withoutTime(a).trays(0).confirmed_at() == withoutTime(b).trays(0).confirmed_at());
  b.mutable_trays(0)->set_material("PLA");
  EXPECT_TRUE(notable(a, b));
  // The field knows whether it was set: false means that the head was asked and sees none, while
  // unset means not known. Going from one to the other is therefore a change worth reporting.
  v1::Printer c = a;
  c.set_head_sees_filament(false);
  EXPECT_TRUE(notable(a, c));
}

TEST(Records, BuiltFromTheStatusFieldByField) {
  Running r;
  auto cfg = r.config({printerA()});
  r.start(cfg);
  auto& f = r.fake("01P00A000000001");
  {
    base::MutexLock g(f.mu);
    f.st.gcodeState = "FINISH";
    f.st.subtask = "bracket";
    f.st.hms = {"0300_0100_0004_0001", "0500_0500_0001_0007", "0300_0100_0001_0007"};
    // The upper and lower halves become the two groups of the code, in capital hex digits:
    // 0x0500400e is reported as 0500_400E. It comes after the hms entries, of which just one of
    // the three above is expected in the record.
    f.st.printError = 0x0500400e;
    f.st.nozzleDiameter = "0.4";
    f.st.nozzleType = "hardened_steel";
    bambu::Tray t;
    t.index = 1;
    t.material = "PLA";
    t.color = "#FF0000";
    f.st.trays = {t};
    f.st.activeTray = 1;
    f.st.activeKnown = true;
  }
  ASSERT_TRUE(r.connected());
  std::optional<v1::Printer> p;
  // The agent was already running when the status was filled in, so a record of the idle printer
  // may have gone out first. Waiting for a current print skips such a record.
  ASSERT_TRUE(eventually([&] { return (p = r.stub.lastRecord("01P00A000000001")) && p->has_current(); }));
  EXPECT_EQ(p->status(), v1::PRINTER_STATUS_FINISHED);
  EXPECT_EQ(p->current().name(), "bracket");
  ASSERT_EQ(p->errors_size(), 2);
  EXPECT_EQ(p->errors(0).code(), "HMS_0300_0100_0001_0007");
  EXPECT_EQ(p->errors(1).code(), "0500_400E");
  // Put together from two fields: the diameter with its unit, then the type with its underscore
  // turned into a space.
  EXPECT_EQ(p->nozzle(), "0.4 mm hardened steel");
  EXPECT_EQ(p->host(), "10.0.0.5");
  EXPECT_TRUE(p->trays(0).active());
  EXPECT_FALSE(p->has_head_sees_filament());

  // Offline: no current print, and the access code refusal shows.
  {
    // The state FINISH and the name "bracket" stay in the fake's status, so it is being offline
    // that takes the current print out of the record.
    base::MutexLock g(f.mu);
    f.isOnline = false;
    f.turnedAway = true;
  }
  r.agent->handle(base::Context::background(), command("x"));  // unknown: only a warning
  ASSERT_TRUE(eventually([&] {
    p = r.stub.lastRecord("01P00A000000001");
    return p && p->status() == v1::PRINTER_STATUS_OFFLINE;
  }));
  EXPECT_FALSE(p->has_current());
  EXPECT_TRUE(p->access_code_refused());
  EXPECT_TRUE(r.logged("unknown command"));
}

// ---- The stream and its commands ----

TEST(Stream, AnnouncesItselfWithTheToken) {
  Running r;
  r.start(r.config({printerA()}));
  ASSERT_TRUE(r.connected());
  base::MutexLock g(r.stub.mu);
  const auto& req = r.stub.connects.at(0);
  EXPECT_EQ(req.version(), "1.0-test");
  // The capabilities follow from the configuration: with printers and no slicing worker, just the
  // one for printers is announced.
  ASSERT_EQ(req.capabilities_size(), 1);
  EXPECT_EQ(req.capabilities(0), v1::CAPABILITY_PRINTERS);
  ASSERT_EQ(req.printers_size(), 1);
  EXPECT_EQ(req.printers(0).id(), "01P00A000000001");
  EXPECT_EQ(req.printers(0).model(), "P1S");
  EXPECT_EQ(r.stub.auths.at(0), "Bearer tok");
}

// A kind without its row is dropped as unknown: each kind of the wire has one.
TEST(Commands, EveryKindOfTheWireHasARow) {
  const auto* oneof = v1::ConnectResponse::descriptor()->FindOneofByName("command");
  ASSERT_NE(oneof, nullptr);
  // The kinds come from the message's own descriptor, so one added to the oneof is tried here
  // without a change to the test. A case value of a oneof equals its field's number, which makes
  // the cast valid.
  for (int i = 0; i < oneof->field_count(); i++) {
    auto kind = static_cast<v1::ConnectResponse::CommandCase>(oneof->field(i)->number());
    EXPECT_TRUE(Agent::handles(kind)) << oneof->field(i)->name();
  }
  EXPECT_FALSE(Agent::handles(v1::ConnectResponse::COMMAND_NOT_SET));
}

TEST(Commands, StartPrintUploadsTheCheckedFileAndStarts) {
  Running r;
  r.start(r.config({printerA()}));
  std::string bytes(300000, 'g');
  std::string sha = base::sha256Hex(bytes);
  {
    base::MutexLock g(r.stub.mu);
    r.stub.blobs[sha] = bytes;
  }
  auto m = command("c1");
  auto* s = m.mutable_start_print();
  s->set_printer_id("01P00A000000001");
  s->set_job_id("j1");
  // A path without a host, which the agent completes with its server's address.
  // TheTokenGoesOnlyToTheServersOwnOrigin uses a full URL instead.
  s->set_url("/blobs/" + sha);
  s->set_sha256(sha);
  s->set_file_name("j1.gcode.3mf");
  s->set_subtask_name("bracket");
  s->set_plate(1);
  // The mapping must reach the printer in the same order and with the negative entry kept.
  s->add_ams_mapping(2);
  s->add_ams_mapping(-1);
  r.stub.send(m);
  auto a = r.stub.waitAnswer("c1");
  EXPECT_TRUE(a.ok()) << a.error();
  auto& f = r.fake("01P00A000000001");
  base::MutexLock g(f.mu);
  EXPECT_EQ(f.uploads["j1.gcode.3mf"], bytes);
  ASSERT_EQ(f.starts.size(), 1u);
  EXPECT_EQ(f.starts[0].subtaskName, "bracket");
  EXPECT_EQ(f.starts[0].amsMapping, (std::vector<int>{2, -1}));
}

TEST(Commands, StartPrintRefusesAFileThatDidNotArriveWhole) {
  Running r;
  r.start(r.config({printerA()}));
  {
    base::MutexLock g(r.stub.mu);
    r.stub.blobs["abc"] = "bytes";
  }
  auto m = command("c1");
  auto* s = m.mutable_start_print();
  s->set_printer_id("01P00A000000001");
  s->set_url("/blobs/abc");
  // The hash of other bytes than those the stub serves. The comparison has to come before the
  // upload, so the printer must have received nothing. The answer is an error but not a refusal,
  // as the printer was not asked.
  s->set_sha256(base::sha256Hex("other bytes"));
  s->set_file_name("x.3mf");
  r.stub.send(m);
  auto a = r.stub.waitAnswer("c1");
  EXPECT_FALSE(a.ok());
  EXPECT_FALSE(a.refused());
  EXPECT_EQ(a.error(), "the file did not arrive whole");
  base::MutexLock g(r.fake("01P00A000000001").mu);
  EXPECT_TRUE(r.fake("01P00A000000001").uploads.empty());
}

TEST(Commands, TheTokenGoesOnlyToTheServersOwnOrigin) {
  // A file URL that names another host is fetched without the agent's token.
  std::string seen = "unset";
  // seen starts as "unset", so the empty value expected at the end shows both that the request
  // arrived here and that it carried no Authorization header. It is read only after the command's
  // answer, by when the fetch is over.
  auto other = http::Server::listen("127.0.0.1:0", [&](http::Request& q, http::ResponseWriter& w) {
                 seen = std::string(q.header.get("Authorization"));
                 (void)w.write("file");  // the client checks what arrived
               }).value();
  Running r;
  r.start(r.config({printerA()}));
  auto m = command("c1");
  auto* s = m.mutable_start_print();
  s->set_printer_id("01P00A000000001");
  s->set_url("http://" + other->address() + "/f");
  s->set_sha256(base::sha256Hex("file"));
  s->set_file_name("f.3mf");
  r.stub.send(m);
  EXPECT_TRUE(r.stub.waitAnswer("c1").ok());
  EXPECT_EQ(seen, "");
  other->shutdown();
}

TEST(Commands, AnswersForAPrinterItDoesNotHoldAndForRefusals) {
  Running r;
  r.start(r.config({printerA()}));
  auto& f = r.fake("01P00A000000001");
  {
    base::MutexLock g(f.mu);
    // The last three values are what the answer puts in brackets: "failed", "verify failed" and
    // the code.
    f.answer = bambu::Response{"print", "pause", "1", "failed", "verify failed", "84033543"};
  }
  struct Case {
    std::string id;
    std::function<void(v1::ConnectResponse&)> fill;
    std::string error;
    bool refused;
  };
  std::vector<Case> cases = {
      {"other-pause", [](auto& m) { m.mutable_control()->set_printer_id("nobody"); },
       "this agent does not hold that printer", false},
      {"other-move", [](auto& m) { m.mutable_motion()->set_printer_id("nobody"); },
       "this agent does not hold that printer", false},
      {"other-tags", [](auto& m) { m.mutable_read_tags()->set_printer_id("nobody"); },
       "this agent does not hold that printer", false},
      {"other-check", [](auto& m) { m.mutable_check_control()->set_printer_id("nobody"); },
       "this agent does not hold that printer", false},
      {"pause",
       [](auto& m) {
         m.mutable_control()->set_printer_id("01P00A000000001");
         m.mutable_control()->set_action(v1::PRINT_ACTION_PAUSE);
       },
       "the printer refused pause (failed, verify failed, code 84033543)", true},
      {"jog unset axis",
       [](auto& m) {
         m.mutable_motion()->set_printer_id("01P00A000000001");
         m.mutable_motion()->set_millimeters(5);
       },
       "", false},
      {"clear without error", [](auto& m) { m.mutable_clear_print_error()->set_printer_id("01P00A000000001"); },
       "Anna shows no print error", false},
      {"add without a printers file", [](auto& m) { m.mutable_add_printer()->set_serial("S"); },
       "this agent's printers are set in its config file", true},
  };
  // All commands are sent before the first answer is awaited. Each runs on a task of its own and
  // may finish in any order, so the answers are matched by id.
  for (auto& c : cases) {
    auto m = command(c.id);
    c.fill(m);
    r.stub.send(m);
  }
  for (const auto& c : cases) {
    auto a = r.stub.waitAnswer(c.id);
    EXPECT_FALSE(a.ok()) << c.id;
    // An empty text in the table means that the wording is not compared here; the one such case,
    // the jog, is checked by a part of its text below.
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error) << c.id;
    }
    EXPECT_EQ(a.refused(), c.refused) << c.id;
  }
  EXPECT_THAT(r.stub.waitAnswer("jog unset axis").error(), ::testing::HasSubstr("no axis"));
  base::MutexLock g(f.mu);
  // Exactly one pause came through: the one meant for "nobody" reached no printer. The jog without
  // an axis was turned down before the printer as well, so no move was noted.
  EXPECT_EQ(f.controls, std::vector<std::string>{"pause"});
  EXPECT_TRUE(f.moves.empty());
}

TEST(Commands, TagReadsWithNothingToReadOrOnAModelThatCannot) {
  Running r;
  auto b = printerA();
  b.serial = "H2";
  b.name = "Hilda";
  b.model = "H2D";
  r.start(r.config({printerA(), b}));
  {
    // With a tray present there is something to read, so it is the model that decides this answer.
    // The first printer reports no trays and its read ends well with nothing done and no note.
    auto& f = r.fake("H2");
    base::MutexLock g(f.mu);
    bambu::Tray t;
    t.index = 2;
    t.present = true;
    f.st.trays = {t};
  }
  auto m = command("t1");
  m.mutable_read_tags()->set_printer_id("01P00A000000001");
  r.stub.send(m);
  auto m2 = command("t2");
  m2.mutable_read_tags()->set_printer_id("H2");
  r.stub.send(m2);
  auto a = r.stub.waitAnswer("t1");
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(a.note(), "");
  auto a2 = r.stub.waitAnswer("t2");
  EXPECT_EQ(a2.error(),
            "Hilda was not asked to read its tags: tarvo does not read tags on a H2D: only the P1, A1 and X1 families");
}

// ---- Camera frames ----

TEST(Camera, OneFrameASecondAndNoneTooLarge) {
  base::FakeClock clock(1'700'000'000'000);
  Running r;
  auto cfg = r.config({printerA()});
  cfg.clock = &clock;
  r.start(cfg);
  auto& f = r.fake("01P00A000000001");
  f.frameClock = &clock;
  f.frameScript.push_back(std::string(kMaxFrame + 1, 'j'));  // dropped here, not sent
  for (int i = 0; i < 10; ++i) f.frameScript.push_back(std::string(1000, 'j'));
  ASSERT_TRUE(r.connected());
  auto m = command("");
  m.mutable_camera()->set_printer_id("01P00A000000001");
  // The wish holds until a moment on the agent's clock, in milliseconds, so it is reckoned from
  // the fake clock and not from the system's.
  m.mutable_camera()->set_until(clock.nowMs() + 60'000);
  r.stub.send(m);
  ASSERT_TRUE(eventually([&] { return f.framesEnded.load() >= 1; }));
  base::MutexLock g(r.stub.mu);
  // 11 frames 200 ms apart: the first (too large) at 0.2 s, then those at 1.2 s and 2.2 s.
  EXPECT_EQ(r.stub.frames, (std::vector<size_t>{1000, 1000}));
  EXPECT_EQ(r.stub.frameAuths.at(0), "Bearer tok");
}

// A viewer that stops asking: the wish it last sent runs out 60 s on, and the frames
// stop there, though the printer would go on sending; a new wish starts them again.
TEST(Camera, FramesStopWithinSixtySecondsAfterViewingStops) {
  base::FakeClock clock(1'700'000'000'000);
  Running r;
  auto cfg = r.config({printerA()});
  cfg.clock = &clock;
  r.start(cfg);
  auto& f = r.fake("01P00A000000001");
  f.frameClock = &clock;
  f.frameScript.assign(1000, std::string(100, 'j'));  // 200 s of frames, 200 ms apart
  ASSERT_TRUE(r.connected());
  auto want = [&] {
    auto m = command("");
    m.mutable_camera()->set_printer_id("01P00A000000001");
    m.mutable_camera()->set_until(clock.nowMs() + 60'000);
    r.stub.send(m);
    return m.camera().until();
  };
  const int64_t until = want();
  ASSERT_TRUE(eventually([&] { return f.framesEnded.load() >= 1; }));
  // The printer's stream ended at most one frame past the wish, not when its frames ran out.
  EXPECT_LE(clock.nowMs(), until + 200);
  {
    base::MutexLock g(r.stub.mu);
    // 60 s at one frame a second: the frames at 0.2 s, 1.2 s and so on to 59.2 s make 60. One
    // either way is allowed for what happens at the edge of the wish.
    EXPECT_GE(r.stub.frames.size(), 59u);
    EXPECT_LE(r.stub.frames.size(), 61u);
  }
  // A new wish starts the frames again, whether it finds the ending stream's task
  // still on or not.
  const int64_t again = want();
  ASSERT_TRUE(eventually([&] { return f.framesEnded.load() >= 2; }));
  EXPECT_LE(clock.nowMs(), again + 200);
  base::MutexLock g(r.stub.mu);
  // Twice the lower bound of 59, one share for each wish. The fake plays its script from the start
  // again, so the second wish has frames enough.
  EXPECT_GE(r.stub.frames.size(), 118u);
}

TEST(Camera, GoneStopsTheFrames) {
  Running r;
  r.start(r.config({printerA()}));
  {
    base::MutexLock g(r.stub.mu);
    r.stub.cameraStatus = 410;
  }
  auto& f = r.fake("01P00A000000001");
  f.frameScript = {"a", "b", "c"};
  ASSERT_TRUE(r.connected());
  auto m = command("");
  m.mutable_camera()->set_printer_id("01P00A000000001");
  m.mutable_camera()->set_until(base::systemClock().nowMs() + 60'000);
  r.stub.send(m);
  ASSERT_TRUE(eventually([&] { return f.framesEnded.load() >= 1; }));
  // This is what shows that the 410 ended the frames. The count below could not do so alone: the
  // three frames come at once, and at one a second "b" and "c" would not have been sent anyway.
  EXPECT_TRUE(f.frameStopped);
  base::MutexLock g(r.stub.mu);
  EXPECT_EQ(r.stub.frames.size(), 1u);
}

// ---- Back-off and the quiet server, on the fake clock ----

TEST(Stream, BacksOffDoublingToThirtySecondsAndStartsOverAfterALongStream) {
  base::FakeClock clock(1'700'000'000'000);
  Running r;
  Config cfg = r.config({});
  cfg.clock = &clock;
  {
    base::MutexLock g(r.stub.mu);
    r.stub.clock = &clock;
    r.stub.mode = StubServer::Mode::Refuse;
  }
  r.start(cfg);
  // The wait after the n-th stream ended; beforeTry runs before the clock lets
  // the next try go.
  auto waitOf = [&](size_t n, const std::function<void()>& beforeTry = {}) {
    EXPECT_TRUE(eventually([&] { return r.count("server stream ended; reconnecting") >= n; }));
    EXPECT_TRUE(clock.waitForTimers(1));
    // The wait is read off the nearest armed timer and the clock then moves by exactly that much,
    // so no real time is spent. The log line alone is not enough to go on, as the timer may be
    // armed just after it; hence the wait for a timer above.
    auto d = *clock.nextTimer() - clock.steadyNow();
    if (beforeTry) beforeTry();
    clock.advance(d);
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  std::vector<int64_t> waits;
  for (size_t i = 1; i <= 6; ++i) waits.push_back(waitOf(i));
  // The eighth try finds the server taking streams again.
  waits.push_back(waitOf(7, [&] {
    // Switched after the wait was measured and before the clock moves. Earlier, a try could find
    // the stub open too soon; later, the eighth try could still be refused.
    base::MutexLock g(r.stub.mu);
    r.stub.mode = StubServer::Mode::Stream;
  }));
  // Doubling would give 32 s after 16 s; the limit makes it 30 s, and it stays there.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));

  // A stream of 61 s is followed by 1 s, the next short one by 2 s.
  ASSERT_TRUE(eventually([&] { return r.stub.connectCount() >= 8; }));
  ASSERT_TRUE(r.connected());
  ASSERT_TRUE(clock.waitForTimers(1));  // the watchdog
  // Long enough for the back-off to start over, yet short of the 90 s of silence after which the
  // agent would drop the stream by itself.
  clock.advance(61s);
  {
    base::MutexLock g(r.stub.mu);
    // Set under the same lock as the end of the stream, so the next try is sure to be refused and
    // the two short waits that follow can be measured.
    r.stub.mode = StubServer::Mode::Refuse;
    r.stub.endStream = true;
    r.stub.cv.notify_all();
  }
  EXPECT_EQ(waitOf(8), 1);
  EXPECT_EQ(waitOf(9), 2);
}

TEST(Stream, AServerQuietForNinetySecondsIsDropped) {
  base::FakeClock clock(1'700'000'000'000);
  Running r;
  Config cfg = r.config({});
  cfg.clock = &clock;
  {
    base::MutexLock g(r.stub.mu);
    r.stub.sendPing = false;
  }
  r.start(cfg);
  ASSERT_TRUE(eventually([&] { return r.stub.connectCount() == 1; }));
  // The watchdog's timer has to be armed before the clock moves. Armed afterwards, it would count
  // its 90 s from the later time and the steps of 89 s and 1 s would not reach it.
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(89s);
  EXPECT_EQ(r.stub.connectCount(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return r.logged("the server went quiet"); }));
  ASSERT_TRUE(eventually([&] { return r.logged("server stream ended; reconnecting"); }));
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(1s);  // the stream lasted 90 s: a wait of 1 s
  EXPECT_TRUE(eventually([&] { return r.stub.connectCount() == 2; }));
}

TEST(Stream, DrainingDropsCommandsWithoutAnswer) {
  Running r;
  r.start(r.config({printerA()}));
  ASSERT_TRUE(r.connected());
  ASSERT_TRUE(r.agent->beginUpdate());
  auto m = command("d1");
  m.mutable_check_control()->set_printer_id("01P00A000000001");
  // Handled on the test's own thread, so once this returns a command that was taken would already
  // count as active. The same message is handled again after resume() and is then answered, which
  // shows that the draining was what dropped it.
  r.agent->handle(base::Context::background(), m);
  EXPECT_EQ(r.agent->active(), 0);
  r.agent->resume();
  r.agent->handle(base::Context::background(), m);
  EXPECT_TRUE(r.stub.waitAnswer("d1").ok());
}

// ---- Printer setup ----

TEST(Setup, AddWritesThePrintersFileAndRemoveEmptiesIt) {
  Running r;
  Config cfg = r.config({printerA()});
  cfg.printersFile = (r.dir / "keep" / "printers.json").string();
  // Free ports keep the test's listeners from meeting those of another process on the usual ports.
  cfg.listen.port = testkit::freePort();
  cfg.listen.group = "239.255.255.250";
  cfg.listen.groupPort = testkit::freePort();
  std::atomic<bool> codeGood = true;
  // Takes the place of the log-in at the printer's address. Its error text is expected word for
  // word in the command's answer.
  cfg.trial = [&](const base::Context&, const PrinterConfig& p) -> base::Status {
    if (p.accessCode == "wrong" || !codeGood) return base::fail("bambu: the printer refused the access code");
    return {};
  };
  r.start(cfg);
  ASSERT_TRUE(r.connected());

  auto add = command("a1");
  add.mutable_add_printer()->set_serial("03W00X000000009");
  add.mutable_add_printer()->set_host("10.0.0.9");
  add.mutable_add_printer()->set_access_code("87654321");
  r.stub.send(add);
  EXPECT_TRUE(r.stub.waitAnswer("a1").ok());
  // Read as soon as the answer is there: the printer must be on disk before the server hears of
  // success, or an agent that stopped in between would forget it.
  auto saved = loadAdded(cfg.printersFile);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  // The command gave no name, so the serial serves as one.
  EXPECT_EQ((*saved)[0].name, "03W00X000000009");
  EXPECT_EQ((*saved)[0].accessCode, "87654321");
  struct stat st{};
  ASSERT_EQ(::stat(cfg.printersFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.fake("03W00X000000009").starts_.load(), 1);
  // The counter is taken now because the removal below destroys the fake, and the pointer in the
  // map must not be followed after that.
  auto stops = r.fake("03W00X000000009").stops;
  // The stream is opened again to list the new printer.
  ASSERT_TRUE(eventually([&] { return r.stub.connectCount() >= 2; }));
  EXPECT_FALSE(r.logged("87654321"));

  auto wrong = command("a2");
  wrong.mutable_add_printer()->set_serial("03W00X000000010");
  wrong.mutable_add_printer()->set_host("10.0.0.10");
  wrong.mutable_add_printer()->set_access_code("wrong");
  r.stub.send(wrong);
  EXPECT_EQ(r.stub.waitAnswer("a2").error(), "bambu: the printer refused the access code");

  auto noHost = command("a3");
  noHost.mutable_add_printer()->set_serial("03W00X000000011");
  r.stub.send(noHost);
  EXPECT_EQ(r.stub.waitAnswer("a3").error(),
            "the printer's address is not known: it has not been heard on this network");

  // No address is given here either, yet the answer is not the one of the case before: that the
  // printer belongs to the config file is checked first.
  auto fixed = command("a4");
  fixed.mutable_add_printer()->set_serial("01P00A000000001");
  fixed.mutable_add_printer()->set_access_code("x");
  r.stub.send(fixed);
  EXPECT_EQ(r.stub.waitAnswer("a4").error(),
            "Anna is set in the agent's config file: its access code is changed there");

  auto keep = command("r0");
  keep.mutable_remove_printer()->set_printer_id("01P00A000000001");
  r.stub.send(keep);
  auto k = r.stub.waitAnswer("r0");
  EXPECT_EQ(k.error(), "Anna is set in the agent's config file");
  EXPECT_TRUE(k.refused());

  auto rm = command("r1");
  rm.mutable_remove_printer()->set_printer_id("03W00X000000009");
  r.stub.send(rm);
  EXPECT_TRUE(r.stub.waitAnswer("r1").ok());
  // Only the added printer was in this file; the one from the config file is not written to it.
  // With the last record gone, null is left.
  EXPECT_EQ(testkit::readFile(cfg.printersFile), "{\n  \"printers\": null\n}\n");
  EXPECT_EQ(stops->load(), 1);
}

TEST(Setup, FoundPrintersAreForgottenAfterThreeMinutes) {
  Agent::Found found;
  bambu::Time t0 = bambu::Time(std::chrono::seconds(1'700'000'000));
  bambu::Announcement a{"S1", "Bea", "P1S", "10.0.0.2", "01.08", false, t0};
  // True means news that the server should get. Hearing the same again is none, nor is another
  // model at the same address, but a new address is.
  EXPECT_TRUE(found.hear(a));
  EXPECT_FALSE(found.hear(a));
  auto b = a;
  b.model = "X1C";
  EXPECT_FALSE(found.hear(b));
  b.host = "10.0.0.3";
  EXPECT_TRUE(found.hear(b));
  EXPECT_EQ(found.list(t0 + 179s).size(), 1u);
  EXPECT_EQ(found.list(t0 + 179s)[0].host(), "10.0.0.3");
  EXPECT_TRUE(found.list(t0 + 181s).empty());
  // The list does not merely skip what has not been heard for three minutes, it also removes it
  // from the table.
  base::MutexLock g(found.mu);
  EXPECT_TRUE(found.heard.empty());
}

// ---- Timelapses ----

TEST(Timelapse, TheNewVideoIsCopiedOnceItStopsGrowing) {
  base::FakeClock clock(1'700'000'000'000);
  Running r;
  Config cfg = r.config({printerA()});
  cfg.clock = &clock;
  // The notes of videos are kept next to this file, which is why the test finds
  // timelapse-notes.json in the same directory.
  cfg.printersFile = (r.dir / "printers.json").string();
  cfg.listen.port = testkit::freePort();
  cfg.listen.groupPort = testkit::freePort();
  cfg.trial = [](const base::Context&, const PrinterConfig&) { return base::Status{}; };
  r.start(cfg);
  auto& f = r.fake("01P00A000000001");
  {
    base::MutexLock g(f.mu);
    // On the printer before the print starts, so it goes into the note and must not be taken for
    // the print's own video.
    f.videos = {{"video_2026-01-01.mp4", 100}};
  }
  std::string bytes = "a timelapse video";
  {
    base::MutexLock g(r.stub.mu);
    r.stub.blobs["f"] = "print file";
  }
  auto m = command("s1");
  auto* s = m.mutable_start_print();
  s->set_printer_id("01P00A000000001");
  s->set_job_id("job7");
  s->set_url("/blobs/f");
  s->set_sha256(base::sha256Hex("print file"));
  s->set_file_name("f.3mf");
  s->set_timelapse(true);
  r.stub.send(m);
  EXPECT_TRUE(r.stub.waitAnswer("s1").ok());
  EXPECT_TRUE(fs::exists(r.dir / "timelapse-notes.json"));
  {
    base::MutexLock g(f.mu);
    f.videos.push_back({"video_2026-02-02.mp4", static_cast<int64_t>(bytes.size())});
    f.videoBytes = bytes;
  }
  auto t = command("");
  t.mutable_timelapse()->set_printer_id("01P00A000000001");
  t.mutable_timelapse()->set_job_id("job7");
  r.stub.send(t);
  // A job without a note. It has to end in an error and not in a guess among the printer's videos.
  auto other = command("");
  other.mutable_timelapse()->set_printer_id("01P00A000000001");
  other.mutable_timelapse()->set_job_id("never-noted");
  r.stub.send(other);
  // The first look sees the video, the second (20 s later) sees it unchanged. Time
  // passes only between the two looks, and the stub speaks as it passes, as the server
  // does: walked on while the agent copies, or unheard, the agent's watchdog would find
  // the server quiet and end the copy with the stream.
  ASSERT_TRUE(eventually([&] {
    // The list is read once for the note at the print's start and once at the first look, so 2 is
    // the state between the two looks. The second look makes it 3 and the clock then stands still
    // while the video is copied.
    if (f.looks == 2 && clock.timers() > 0) {
      auto ping = command("");
      ping.mutable_ping();
      r.stub.send(ping);
      clock.advance(*clock.nextTimer() - clock.steadyNow());
    }
    base::MutexLock g(r.stub.mu);
    return r.stub.timelapses.size() == 2;
  }));
  base::MutexLock g(r.stub.mu);
  std::map<std::string, v1::FinishTimelapseRequest> by;
  // The two reports may arrive in either order, so they are found by job.
  for (const auto& x : r.stub.timelapses) by[x.job_id()] = x;
  EXPECT_EQ(by["never-noted"].error(),
            "its printer's videos were not noted when it started, so its own cannot be told apart");
  const auto& got = by["job7"];
  EXPECT_EQ(got.error(), "");
  EXPECT_EQ(got.timelapse().name(), "video_2026-02-02.mp4");
  EXPECT_EQ(got.timelapse().sha256(), base::sha256Hex(bytes));
  EXPECT_EQ(got.timelapse().printer_path(), "/timelapse/video_2026-02-02.mp4");
  EXPECT_EQ(r.stub.blobs[base::sha256Hex(bytes)], bytes);
  EXPECT_THAT(r.stub.uploads.back(), ::testing::HasSubstr("kind=timelapse&name=video_2026-02-02.mp4"));
}

// Prints that ended wait for their videos on the clock's timers: none holds a
// task while it waits, and each video is still copied once it stopped growing.
TEST(Timelapse, EndedPrintsWaitingForTheirVideosHoldNoThreads) {
  constexpr int kPrints = 12;
  base::FakeClock clock(1'700'000'000'000);
  // A pool of the test's own, so that it can ask how many tasks are running.
  base::ThreadExecutor ex;  // outlives the agent
  Running r;
  Config cfg = r.config({printerA()});
  cfg.clock = &clock;
  cfg.executor = &ex;
  cfg.printersFile = (r.dir / "printers.json").string();
  cfg.listen.port = testkit::freePort();
  cfg.listen.groupPort = testkit::freePort();
  // Each print's note: the printer held no video when it started.
  std::string notes = "{";
  // Builds {"job0":{"at":...,"before":[]},"job1":...}, where the doubled braces come out as single
  // ones. The time is that of the fake clock's start, 1700000000 s after 1970. With an empty list
  // of earlier videos, v.mp4 counts as new for each job.
  for (int i = 0; i < kPrints; i++) {
    notes += fmt::format(R"({}"job{}":{{"at":"2023-11-14T22:13:20.000Z","before":[]}})", i ? "," : "", i);
  }
  testkit::writeFile(r.dir / "timelapse-notes.json", notes + "}");
  r.start(cfg);
  auto& f = r.fake("01P00A000000001");
  f.videoBytes = "video";
  {
    base::MutexLock g(f.mu);
    f.videos = {{"v.mp4", 5}};
  }
  for (int i = 0; i < kPrints; i++) {
    auto t = command("");
    t.mutable_timelapse()->set_printer_id("01P00A000000001");
    t.mutable_timelapse()->set_job_id(fmt::format("job{}", i));
    r.stub.send(t);
  }
  // Every print has looked once and waits for its second look: no task runs.
  ASSERT_TRUE(eventually([&] { return f.looks.load() == kPrints && ex.running() == 0; }))
      << f.looks.load() << " looks, " << ex.running() << " tasks";
  // Waiting prints count as active though none holds a task; otherwise an update could begin and
  // lose their videos.
  EXPECT_EQ(r.agent->active(), kPrints);  // an update still waits for them
  // The second looks, 20 s on, find the videos unchanged and copy them. The stub
  // speaks first, as the server does, so that the agent's watchdog finds it heard.
  auto ping = command("");
  ping.mutable_ping();
  r.stub.send(ping);
  // One step brings all twelve timers due together, as the clock has stood still since they were
  // armed.
  clock.advance(20s);
  ASSERT_TRUE(eventually([&] {
    base::MutexLock g(r.stub.mu);
    return r.stub.timelapses.size() == kPrints;
  }));
  {
    base::MutexLock g(r.stub.mu);
    std::set<std::string> jobs;
    for (const auto& x : r.stub.timelapses) {
      EXPECT_EQ(x.error(), "") << x.job_id();
      EXPECT_EQ(x.timelapse().name(), "v.mp4");
      jobs.insert(x.job_id());
    }
    // A set of twelve different jobs among twelve reports shows that each print reported once and
    // none twice.
    EXPECT_EQ(jobs.size(), size_t(kPrints));
  }
  // Polled, since a wait stops counting only after its report has been sent, and the stub may have
  // the report a moment earlier.
  EXPECT_TRUE(eventually([&] { return r.agent->active() == 0; }));
}

TEST(Timelapse, UploadsAreRepeatedOnlyWhenTheServerMayTakeThemLater) {
  struct Case {
    std::vector<int> statuses;
    std::vector<std::string> waits;  // between tries, as logged
    std::string error;           // of FinishTimelapse; "" when kept
  };
  // Eight tries at most, with seven waits between them that double from 2 s and stop at a minute,
  // where 64 s would be next; then the last error is reported. A 400 is final at once. In the
  // third case 500 and 502 use up the list, the third try is taken and the report carries no
  // error.
  std::vector<Case> cases = {
      {{503, 503, 503, 503, 503, 503, 503, 503},
       {"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"},
       "agent: upload: 503 Service Unavailable: not now"},
      {{400}, {}, "agent: upload: 400 Bad Request: not now"},
      {{500, 502}, {"2s", "4s"}, ""},
  };
  for (const auto& c : cases) {
    base::FakeClock clock(1'700'000'000'000);
    Running r;
    Config cfg = r.config({printerA()});
    cfg.clock = &clock;
    cfg.printersFile = (r.dir / "printers.json").string();
    cfg.listen.port = testkit::freePort();
    cfg.listen.groupPort = testkit::freePort();
    {
      base::MutexLock g(r.stub.mu);
      r.stub.sendPing = false;
    }
    r.start(cfg);
    auto& f = r.fake("01P00A000000001");
    f.videoBytes = "video";
    // The print's note: the printer held no video when it started.
    testkit::writeFile(r.dir / "timelapse-notes.json",
                       R"({"job":{"at":"2023-11-14T22:13:20.000Z","before":[]}})");
    {
      base::MutexLock g(f.mu);
      f.videos = {{"v.mp4", 5}};
    }
    {
      base::MutexLock g(r.stub.mu);
      r.stub.putStatuses.assign(c.statuses.begin(), c.statuses.end());
    }
    auto t = command("");
    t.mutable_timelapse()->set_printer_id("01P00A000000001");
    t.mutable_timelapse()->set_job_id("job");
    r.stub.send(t);
    // The stub sends no pings, so moving the clock drops the stream after 90 s; a
    // command still on its way then is lost. The clock moves once the agent has it.
    ASSERT_TRUE(eventually([&] { return f.looks.load() > 0; }));
    // Move the clock to each armed timer in turn: the looks at the video, the report
    // ticks, the waits between uploads.
    ASSERT_TRUE(eventually([&] {
      {
        base::MutexLock g(r.stub.mu);
        if (!r.stub.timelapses.empty()) return true;
      }
      // Steps to the nearest timer whatever it is for, so the test need not know which waits the
      // agent has. Advancing further at once could skip past several of them.
      if (auto next = clock.nextTimer()) clock.advance(*next - clock.steadyNow());
      return false;
    }, std::chrono::seconds(30)));
    std::vector<std::string> waits;
    {
      base::MutexLock g(r.logMu);
      for (const auto& line : r.logs) {
        if (line.find("upload: trying again") == std::string::npos) continue;
        // The value starts 4 characters on, after " in=", and runs to the next space or line end,
        // so a line with " in=1m0s" gives "1m0s".
        auto at = line.find(" in=");
        waits.push_back(line.substr(at + 4, line.find_first_of(" \n", at + 4) - at - 4));
      }
    }
    EXPECT_EQ(waits, c.waits) << c.statuses.size();
    {
      base::MutexLock g(r.stub.mu);
      // One try more than there were waits: 8, 1 and 3 uploads for the three cases.
      EXPECT_EQ(r.stub.uploads.size(), c.waits.size() + 1);
    }
    base::MutexLock g(r.stub.mu);
    EXPECT_EQ(r.stub.timelapses.at(0).error(), c.error);
  }
}

// ---- The slicing worker ----

std::string boxStl() {
  mesh::Mesh m = mesh::Box({0, 0, 0}, {20, 20, 10});
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

TEST(Worker, AnnouncedWithItsCatalogueAndItsWorkAnswered) {
  Running r;
  Config c = r.config({});
  // The slicer is a program from the build directory that stands where the real one would. The
  // version checked below is what the agent learned from it before it opened the stream.
  c.worker = WorkerConfig{(fs::path(TARVO_BINARY_DIR) / "bambu-studio").string(), (r.dir / "work").string()};
  r.start(std::move(c));
  ASSERT_TRUE(r.connected());
  {
    base::MutexLock g(r.stub.mu);
    const auto& req = r.stub.connects.at(0);
    EXPECT_THAT(req.capabilities(), testing::ElementsAre(v1::CAPABILITY_WORKER));
    EXPECT_GT(req.presets().models_size(), 0);
    EXPECT_FALSE(req.presets().source_fingerprint().empty());
    EXPECT_EQ(req.slicer_version(), "01.10.02.76");
    // Sent even with no work in hand, so the server can tell a worker that holds nothing from an
    // agent that says nothing about it.
    EXPECT_TRUE(req.has_held());
  }
  std::string part = boxStl();
  std::string sha = base::sha256Hex(part);
  {
    base::MutexLock g(r.stub.mu);
    r.stub.blobs[sha] = part;
  }
  v1::ConnectResponse slice = command("c1");
  auto* w = slice.mutable_slice();
  w->set_slice_id("s1");
  w->set_name("bed");
  w->mutable_settings()->set_model("X1C");
  w->mutable_settings()->set_process("0.20mm Standard @BBL X1C");
  w->mutable_settings()->set_filament("Bambu PLA Basic @BBL X1C");
  auto* o = w->add_objects();
  o->mutable_file()->set_sha256(sha);
  o->mutable_file()->set_url("/blobs/" + sha);
  o->mutable_file()->set_name("box.stl");
  o->add_uids("");
  v1::ConnectResponse derive = command("c2");
  derive.mutable_derive()->set_revision_id("rev1");
  *derive.mutable_derive()->mutable_file() = o->file();
  derive.mutable_derive()->set_kind(v1::FILE_KIND_STL);
  r.stub.send(derive);
  r.stub.send(slice);
  ASSERT_TRUE(eventually([&] {
    base::MutexLock g(r.stub.mu);
    return r.stub.slices.size() == 1 && r.stub.derives.size() == 1;
  }, std::chrono::seconds(60)));
  base::MutexLock g(r.stub.mu);
  const auto& done = r.stub.slices.at(0);
  EXPECT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done.slice_id(), "s1");
  // The results are uploaded before the finish is reported, so the hashes in the report already
  // name files the stub holds.
  EXPECT_TRUE(r.stub.blobs.contains(done.output_sha256()));
  EXPECT_TRUE(r.stub.blobs.contains(done.thumbnail_sha256()));
  EXPECT_EQ(done.summary().model(), "X1C");
  EXPECT_TRUE(r.stub.derives.at(0).ok()) << r.stub.derives.at(0).error();
  // An STL file serves as its own preview, so the hash reported is that of the file itself.
  EXPECT_EQ(r.stub.derives.at(0).preview_sha256(), sha);
}

TEST(Worker, AnUpdateWaitsForTheWorkerAndACancelledSliceEndsItsRun) {
  Running r;
  Config c = r.config({});
  c.worker = WorkerConfig{(fs::path(TARVO_BINARY_DIR) / "bambu-studio").string(), (r.dir / "work").string()};
  r.start(std::move(c));
  ASSERT_TRUE(r.connected());
  std::string part = boxStl();
  std::string sha = base::sha256Hex(part);
  {
    base::MutexLock g(r.stub.mu);
    r.stub.blobs[sha] = part;
  }
  // The stand-in hangs in this run; its process ids land in the file.
  fs::path pids = r.dir / "hang";
  ::setenv("SLICERSTUB_HANG", pids.c_str(), 1);
  v1::ConnectResponse slice = command("c1");
  auto* w = slice.mutable_slice();
  w->set_slice_id("s1");
  w->mutable_settings()->set_model("X1C");
  w->mutable_settings()->set_process("0.20mm Standard @BBL X1C");
  w->mutable_settings()->set_filament("Bambu PLA Basic @BBL X1C");
  auto* o = w->add_objects();
  o->mutable_file()->set_sha256(sha);
  o->mutable_file()->set_url("/blobs/" + sha);
  o->mutable_file()->set_name("box.stl");
  o->add_uids("");
  r.stub.send(slice);
  // The file appears once the slicer has started. Only then may the variable be taken away again,
  // since a process gets its copy of the environment when it is started.
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); }, std::chrono::seconds(30)));
  ::unsetenv("SLICERSTUB_HANG");
  auto st = r.agent->beginUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "waiting for the slicing worker to finish its work");

  v1::ConnectResponse cancel = command("c2");
  // The cancel names the slice, not the command that brought it: "s1", not "c1".
  cancel.mutable_cancel_slices()->add_slice_ids("s1");
  r.stub.send(cancel);
  ASSERT_TRUE(eventually([&] { return r.logged("slice dropped: its bed moved on"); }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return !r.agent->slicingWorker()->busy(); }));
  // The slicer and the child it started are gone with the slice.
  std::istringstream ids(testkit::readFile(pids));
  // Signal 0 delivers nothing and only asks whether the process exists, so a result other than 0
  // means that it is gone. It is polled because an ended process keeps its id until it has been
  // waited for.
  for (pid_t pid; ids >> pid;) {
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
  }
  EXPECT_TRUE(r.agent->beginUpdate());
  r.agent->resume();
  base::MutexLock g(r.stub.mu);
  // A cancelled slice is dropped without a report, as a success or as a failure.
  EXPECT_TRUE(r.stub.slices.empty());
}

// The slicer is looked for during creation, so a wrong path fails at once and not at the first
// slice. The server's address plays no part, as the agent does not get as far as running.
TEST(Worker, AMissingSlicerFailsTheAgent) {
  TempDir dir;
  Config c;
  c.server = "http://127.0.0.1:9";
  c.token = "tok";
  c.worker = WorkerConfig{(dir / "none").string(), (dir / "work").string()};
  auto a = Agent::create(std::move(c), "1.0-test", base::Logger([](std::string_view) {}));
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text().find("slicer: no Bambu Studio at"), std::string::npos) << a.error().text();
}

}  // namespace tarvo::agent
