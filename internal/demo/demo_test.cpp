#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "internal/bambu/client.h"
#include "internal/base/files.h"
#include "internal/connect/connect.h"
#include "internal/demo/demo.h"
#include "internal/demo/served_test.h"
#include "internal/slicer/testutil_files.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A real time the test moves by hand.
struct Real {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'765'000'000'000'000'000);
  Time now() const { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns->load()))); }
  void advance(Duration d) { ns->fetch_add(d.count()); }
  std::function<Time()> fn() const {
    return [n = ns] { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(n->load()))); };
  }
};

TEST(Clock, ReplaysAtSpeedButNeverRunsAheadOfRealTime) {
  testkit::TempDir dir;
  Real real;
  auto c = OpenClock(dir.path() / "clock", 10h, 60, real.fn());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Now(), real.now() - 10h);
  real.advance(1min);
  EXPECT_EQ((*c)->Now(), real.now() - 1min - 10h + 60min);
  real.advance(1h);  // 61 real minutes make 61 demo hours: far past now, held to now
  EXPECT_EQ((*c)->Now(), real.now());
  EXPECT_EQ((*c)->Behind(), Duration(0));

  // A speed below 1 runs at real speed.
  auto slow = OpenClock(dir.path() / "none", 1h, 0.2, real.fn());
  ASSERT_TRUE(slow);
  real.advance(10min);
  EXPECT_EQ((*slow)->Now(), real.now() - 1h);
}

TEST(Clock, ResumesFromItsFileUnlessTooOld) {
  testkit::TempDir dir;
  Real real;
  const fs::path file = dir.path() / "clock";
  struct Case {
    std::string text;
    Duration behind;
  };
  const Case cases[] = {
      {clockText(real.now() - 2h) + "\n", 2h},   // later than now - history: resumed
      {clockText(real.now() - 30h) + "\n", 24h}, // earlier: history again
      {"not a time\n", 24h},                       // unreadable text is ignored
      {clockText(real.now() + 5h), Duration(0)},  // a time ahead of the clock is held to now
  };
  for (const auto& tc : cases) {
    testkit::writeFile(file, tc.text);
    auto c = OpenClock(file, 24h, 60, real.fn());
    ASSERT_TRUE(c) << tc.text;
    EXPECT_EQ((*c)->Behind(), tc.behind) << tc.text;
  }
  // The saved text reads back as the same time.
  auto c = OpenClock(file, 24h, 1, real.fn());
  ASSERT_TRUE(c);
  (*c)->save(file);
  auto again = parseTime(base::trim(testkit::readFile(file)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (*c)->Now());
  // A clock file that cannot be read stops the start.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(OpenClock(file, 24h, 60, real.fn()));
}

TEST(Clock, NeverGoesBackWhenTheMachinesClockDoes) {
  Real real;
  Clock c(real.now(), 1, real.fn());
  real.advance(10min);
  const Time seen = c.Now();
  real.advance(-5min);
  EXPECT_GE(c.Now(), seen);
}

// A sliced plate file of one box, the way the stand-in slicer writes one.
std::string sliced(std::string_view modelCode, int seconds, double grams, double height = 10) {
  mesh::Mesh box = mesh::Box({100, 100, 0}, {120, 130, height});
  std::string verts, tris;
  int i = 0;
  for (const auto& t : box.Triangles) {
    for (const auto& v : t) verts += fmt::format("<vertex x=\"{}\" y=\"{}\" z=\"{}\"/>", v.X, v.Y, v.Z);
    tris += fmt::format("<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/>", i, i + 1, i + 2);
    i += 3;
  }
  std::string model =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources><object id=\"1\" "
      "type=\"model\"><mesh><vertices>" +
      verts + "</vertices><triangles>" + tris +
      "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
  std::string gcode;
  for (int l = 1; l <= 50; ++l) gcode += fmt::format("; Z_HEIGHT: {}\nG1 X1\n", l * height / 50);
  return slicer::testing::zipOf({
      {"[Content_Types].xml", "<Types/>"},
      {"3D/3dmodel.model", model},
      {"Metadata/slice_info.config",
       slicer::testing::sliceInfo(fmt::format(
           R"(<metadata key="printer_model_id" value="{}"/><metadata key="prediction" value="{}"/>
<metadata key="weight" value="{}"/><filament id="1" type="PLA" color="#00AE42" used_g="{}"/>)",
           modelCode, seconds, grams, grams))},
      {"Metadata/plate_1.gcode", gcode},
  });
}

class SimPrinter : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  Real real;
  std::unique_ptr<Clock> clock = std::make_unique<Clock>(real.now(), 1, real.fn());
  base::Logger log{base::Logger::Sink([](std::string_view) {}), base::Level::Error};
  std::unique_ptr<Printer> p;
  const Spec& birch = fleetSpecs()[0];  // an A1
  base::Context bg = base::Context::background();

  void SetUp() override { p = open(0); }
  std::unique_ptr<Printer> open(double failRate) {
    auto r = Printer::open(birch, failRate, *clock, dir.path() / birch.Serial, log);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? std::move(*r) : nullptr;
  }
  void put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(p->upload(bg, name, bambu::sourceOf(bytes)));
  }
  bambu::Response start(const std::string& file, bool ams = true, std::vector<int> mapping = {2}) {
    bambu::PrintOptions o;
    o.fileName = file;
    o.subtaskName = "brackets";
    o.useAMS = ams;
    o.amsMapping = std::move(mapping);
    auto r = p->startPrint(bg, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : bambu::Response{};
  }
};

TEST_F(SimPrinter, PrintsThroughItsStagesOnTheDemoClock) {
  p->start();
  put("a.gcode.3mf", sliced("N2S", 3600, 40));
  const Time began = clock->Now();
  ASSERT_TRUE(start("a.gcode.3mf").ok());
  struct Step {
    Duration at;
    std::string gcode;
    int stage, percent;
    double nozzleTarget;
  };
  const Step steps[] = {
      {1min, "PREPARE", 2, 0, 0},      {3min, "PREPARE", 1, 0, 0},       {4min + 30s, "PREPARE", 7, 0, 220},
      {5min + 30min, "RUNNING", 0, 50, 220}, {65min - 1s, "RUNNING", 0, 99, 220}, {70min, "FINISH", 0, 100, 0},
  };
  Duration at{0};
  for (const auto& s : steps) {
    real.advance(s.at - at);
    at = s.at;
    auto st = p->status();
    EXPECT_EQ(st.gcodeState, s.gcode) << base::duration(s.at);
    EXPECT_EQ(st.stage, s.stage) << base::duration(s.at);
    EXPECT_EQ(st.percent, s.percent) << base::duration(s.at);
    EXPECT_EQ(st.nozzleTarget, s.nozzleTarget) << base::duration(s.at);
    EXPECT_EQ(st.bedTarget, s.gcode == "FINISH" ? 0 : 55) << base::duration(s.at);
  }
  auto st = p->state();
  // The end comes from the model, however late it was looked at.
  EXPECT_EQ(st.Ended, began + 65min);
  EXPECT_TRUE(st.OnPlate);
  // 40 g of tray 2 (71 %) is 4 percent.
  for (const auto& t : st.Trays) {
    if (t.index == 2) {
      EXPECT_EQ(t.remaining, 67);
    }
  }
  // A busy check comes first; an ended print takes a new start.
  EXPECT_TRUE(start("a.gcode.3mf").ok());
  EXPECT_EQ(start("missing.gcode.3mf").reason, "the printer is busy");
}

TEST_F(SimPrinter, PausedTimeDoesNotCountAndResumeGoesBackToPreparing) {
  p->start();
  put("a.gcode.3mf", sliced("", 3600, 10));
  ASSERT_TRUE(start("a.gcode.3mf").ok());
  real.advance(1min);
  ASSERT_TRUE(p->control(bg, "pause"));
  real.advance(2min);
  EXPECT_EQ(p->status().gcodeState, "PAUSE");
  ASSERT_TRUE(p->control(bg, "resume"));
  EXPECT_EQ(p->status().gcodeState, "PREPARE");  // 4 minutes of preparing left
  real.advance(4min - 1s);
  EXPECT_EQ(p->status().gcodeState, "PREPARE");
  real.advance(2s);
  EXPECT_EQ(p->status().gcodeState, "RUNNING");
  real.advance(30min);
  ASSERT_TRUE(p->control(bg, "pause"));
  const int left = p->status().remainingMinutes;
  real.advance(10min);
  EXPECT_EQ(p->status().remainingMinutes, left);
  ASSERT_TRUE(p->control(bg, "stop"));
  auto st = p->state();
  EXPECT_EQ(st.Gcode, "FAILED");
  EXPECT_EQ(st.Fault, 0x0300400Cu);
  EXPECT_NEAR(st.Done, 0.5, 0.01);
  EXPECT_TRUE(st.OnPlate);
  auto bad = p->control(bg, "explode");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "demo: no such control \"explode\"");
}

TEST_F(SimPrinter, RefusesAsAPrinterDoes) {
  // Off: no answer at all.
  auto off = p->startPrint(bg, {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "bambu: the printer did not answer");
  bambu::FrameFn want = [](std::string) { return false; };
  EXPECT_EQ(p->frames(bg, want).error().text(), "demo: the printer is off");
  p->start();
  put("p1s.gcode.3mf", sliced("C12", 600, 5));
  put("junk.gcode.3mf", "not a zip");
  EXPECT_EQ(start("nothing.gcode.3mf").reason, "no such file on the printer");
  EXPECT_EQ(start("p1s.gcode.3mf").reason, "the file was sliced for another printer");
  EXPECT_TRUE(start("junk.gcode.3mf").reason.starts_with("not a sliced plate: ")) << start("junk.gcode.3mf").reason;
  EXPECT_EQ(p->state().Gcode, "IDLE");
  // Without the AMS the print feeds from the external holder.
  put("any.gcode.3mf", sliced("", 600, 5));
  ASSERT_TRUE(start("any.gcode.3mf", false).ok());
  EXPECT_EQ(p->state().Tray, 254);
}

TEST_F(SimPrinter, AFailingPrintFailsAtItsPointAndSurvivesARestart) {
  p = open(1);  // every print fails
  p->start();
  put("a.gcode.3mf", sliced("", 3600, 10));
  ASSERT_TRUE(start("a.gcode.3mf").ok());
  const auto st = p->state();
  ASSERT_GT(st.FailAt, 0.029);
  ASSERT_LT(st.FailAt, 0.64);
  p->stop();
  p = open(1);  // the state and the plate come back from disk
  real.advance(5min + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(st.FailAt * 3600)) + 1s);
  auto s = p->status();
  EXPECT_EQ(s.gcodeState, "FAILED");
  EXPECT_EQ(s.printError, st.Fault);
  EXPECT_EQ(p->state().Done, st.FailAt);
  // The person takes it off: idle, no fault.
  p->TakeParts();
  EXPECT_EQ(p->state().Gcode, "IDLE");
  EXPECT_EQ(p->state().Fault, 0u);
}

TEST_F(SimPrinter, APrintWhoseFileIsGoneOpensIdle) {
  PrintState st;
  st.Gcode = "RUNNING";
  st.File = "gone.gcode.3mf";
  st.Tray = 1;
  st.Began = clock->Now();
  st.Trays = birch.Trays;
  st.Hand = {1};
  testkit::writeFile(dir.path() / birch.Serial / "state.json", encodeState(st));
  p = open(0);
  auto got = p->state();
  EXPECT_EQ(got.Gcode, "IDLE");
  EXPECT_EQ(got.Tray, 255);
  EXPECT_TRUE(got.Hand.empty());
  EXPECT_EQ(got.Trays, birch.Trays);
  // A state file that does not parse stops the opening with its path.
  testkit::writeFile(dir.path() / birch.Serial / "state.json", "{\"gcode\": 5");
  auto bad = Printer::open(birch, 0, *clock, dir.path() / birch.Serial, log);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("demo: " + (dir.path() / birch.Serial / "state.json").string()));
}

TEST_F(SimPrinter, TraysSetByHandAndRefilled) {
  p->start();
  bambu::TraySetting t;
  t.ams = 255;
  t.filamentID = "GFG02";
  t.type = "PETG";
  t.color = "ff6a13ff";
  ASSERT_TRUE(p->setTray(bg, t));
  auto trays = p->status().trays;
  auto ext = std::find_if(trays.begin(), trays.end(), [](auto& x) { return x.index == 254; });
  ASSERT_NE(ext, trays.end());
  EXPECT_EQ(ext->color, "#FF6A13");
  EXPECT_EQ(ext->name, "PETG HF");
  EXPECT_EQ(ext->source, bambu::TraySource::Hand);
  EXPECT_EQ(ext->remaining, -1);
  EXPECT_EQ(p->FreshFilament(), 0);  // nothing at 7 % or less
}

TEST_F(SimPrinter, PicturesShowThePlateAndAreDrawnOnlyWhenItChanges) {
  p->start();
  auto idle = p->Picture();
  ASSERT_TRUE(idle) << idle.error().text();
  ASSERT_GT(idle->size(), 1000u);
  EXPECT_EQ(idle->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(*p->Picture(), *idle);  // the same bytes, not drawn again
  put("a.gcode.3mf", sliced("", 3600, 10));
  ASSERT_TRUE(start("a.gcode.3mf").ok());
  EXPECT_EQ(p->scene(clock->Now()).key(), "0|0.00|128,128,6.0|{0 174 66 255}");
  real.advance(5min + 30min);
  ASSERT_EQ(p->state().Gcode, "RUNNING");
  auto sc = p->scene(clock->Now());
  EXPECT_EQ(sc.parts.size(), 1u);
  EXPECT_DOUBLE_EQ(sc.cut, 5);  // layer 25 of 50
  ASSERT_TRUE(sc.head);
  EXPECT_DOUBLE_EQ(sc.head->X, 120);  // the A1's head runs along the part's right edge
  EXPECT_NEAR(sc.head->Z, 5.2, 1e-9);
  auto running = p->Picture();
  ASSERT_TRUE(running);
  EXPECT_NE(*running, *idle);
}

TEST(Fleet, ModelsAndSeedColours) {
  testkit::TempDir dir;
  Clock clock(std::chrono::system_clock::now(), 1);
  base::Logger log(base::Logger::Sink([](std::string_view) {}), base::Level::Error);
  auto fleet = Printers::open(dir.path(), clock, log);
  ASSERT_TRUE(fleet);
  EXPECT_EQ((*fleet)->Models(), (std::vector<std::string>{"A1", "P1S", "P1P", "X1C"}));
  // Both A1s hold orange? Birch does, Cedar does not; grey and blue: only grey on both.
  EXPECT_EQ(seedColor(**fleet, "A1", {}), "#8E9089");
  EXPECT_EQ(seedColor(**fleet, "A1", {"#8E9089"}), "#8E9089");
  EXPECT_EQ(seedColor(**fleet, "P1S", {}), "#FF6A13");
  EXPECT_EQ(seedColor(**fleet, "P1S", {"#FF6A13"}), "#0A2989");
  EXPECT_EQ(seedColor(**fleet, "H2D", {}), "");
}

TEST(Person, AwakeFromEightToElevenOnTheDemoClock) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  auto at = [](const char* text) { return *parseTime(text); };
  EXPECT_FALSE(awake(at("2026-03-02T07:59:59Z")));
  EXPECT_TRUE(awake(at("2026-03-02T08:00:00Z")));
  EXPECT_TRUE(awake(at("2026-03-02T22:59:59Z")));
  EXPECT_FALSE(awake(at("2026-03-02T23:00:00Z")));
  ::setenv("TZ", "DEMO-5", 1);  // five hours east of UTC: 03:00 UTC is 08:00 there
  ::tzset();
  EXPECT_TRUE(awake(at("2026-03-02T03:00:00Z")));
  EXPECT_FALSE(awake(at("2026-03-02T02:59:59Z")));
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Person, FaultOfAFailureText) {
  EXPECT_EQ(faultOf("The nozzle is clogged. (03004006)"), "03004006");
  EXPECT_EQ(faultOf("cancelled (0300400C) by hand"), "");
  EXPECT_EQ(faultOf("no code"), "");
}

// The person at a printer whose failed print is on the plate, with a server in this
// process and the demo's agent driving the fleet.
class PersonAtPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path birch = dir.path() / "printers" / "03900DEMO000001";
    fs::create_directories(birch);
    testkit::writeFile(birch / "state.json", R"({"gcode":"FAILED","tray":255,"fault":"03004006","done":0.5,"on_plate":true})");
    auto f = Printers::open(dir.path() / "printers", clock, log);
    ASSERT_TRUE(f) << f.error().text();
    fleet = std::move(*f);
    api = NewAPI(r.url(), r.app);
  }
  void TearDown() override {
    stopAgent();
    // The printers' hooks call the agent: they end before it goes.
    if (fleet) fleet->stop();
    ag.reset();
  }

  void startAgent() {
    agent::Config cfg;
    cfg.server = r.url();
    cfg.token = r.agent;
    for (const auto& p : fleet->all()) {
      cfg.printers.push_back({p->spec().Name, p->spec().Host, p->spec().Serial, "", p->spec().Model});
    }
    cfg.dial = fleet->dial();
    cfg.clock = &clock;
    auto a = agent::Agent::create(std::move(cfg), "test", log);
    ASSERT_TRUE(a) << a.error().text();
    ag = std::move(*a);
    auto [c, cancel] = base::Context::withCancel(base::Context::background());
    stopRun = cancel;
    running = std::jthread([a = ag.get(), c = c] { (void)a->run(c); });  // ended by the test's cancel
  }
  void stopAgent() {
    stopRun();
    if (running.joinable()) running.join();
  }

  // The mark on the printer's plate, as the server lists it.
  v1::PlateMark mark(const std::string& serial) {
    auto list = api->Printers->ListPrinters(bg, connect::Request<v1::ListPrintersRequest>(v1::ListPrintersRequest{}));
    if (!list) return {};
    for (const auto& p : list->msg.printers()) {
      if (p.id() == serial) return p.plate_mark();
    }
    return {};
  }

  // The demo's day: from 10:00 here yesterday, when the person is awake, its time
  // runs as the real one does, and the test moves it on by hand.
  struct Day {
    std::shared_ptr<std::atomic<int64_t>> ahead = std::make_shared<std::atomic<int64_t>>(0);
    Time start = [] {
      std::time_t t = std::time(nullptr) - 86400;
      std::tm tm{};
      ::localtime_r(&t, &tm);
      tm.tm_hour = 10;
      tm.tm_min = tm.tm_sec = 0;
      return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }();
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::function<Time()> fn() const {
      return [a = ahead, s = start, b = began] {
        return s + std::chrono::duration_cast<Time::duration>(std::chrono::steady_clock::now() - b +
                                                              std::chrono::nanoseconds(a->load()));
      };
    }
    void advance(Duration d) { ahead->fetch_add(d.count()); }
  };

  const base::Context bg = base::Context::background();
  base::Logger log{base::Logger::Sink([](std::string_view) {}), base::Level::Error};
  Day real;
  // The server, the agent and the person all on the demo's clock, as in the demo.
  Clock clock{real.start, 1, real.fn()};
  testing::Served r{[this](store::Store& st) { st.SetClock(clock); }};
  testkit::TempDir dir;
  std::unique_ptr<Printers> fleet;
  std::shared_ptr<API> api;
  std::unique_ptr<agent::Agent> ag;
  base::CancelFunc stopRun;
  std::jthread running;
};

// The parts come off in one visit; when the plate cannot be marked clear then (the
// printer's camera is not to be had), later passes mark it, though the printer no
// longer asks for a visit.
TEST_F(PersonAtPrinter, MarksThePlateClearOnALaterPassWhenTheFirstCannot) {
  Printer& birch = *fleet->all()[0];
  ASSERT_TRUE(birch.PartsOnPlate().second);
  Person person(*api, *fleet, clock, log);
  // The visit comes 6 to 70 minutes after the person first sees the plate.
  EXPECT_TRUE(person.round(bg));
  EXPECT_EQ(birch.state().Gcode, "FAILED");
  real.advance(71min);
  // No agent holds the printers yet: the server knows no such printer.
  EXPECT_FALSE(person.round(bg));
  EXPECT_EQ(birch.state().Gcode, "IDLE");
  EXPECT_FALSE(birch.PartsOnPlate().second);
  EXPECT_EQ(mark("03900DEMO000001").note(), "");

  startAgent();
  ASSERT_TRUE(testkit::eventually(
      [&] {
        (void)person.round(bg);  // a round that fails is tried again
        return mark("03900DEMO000001").note() == "Took the parts off.";
      },
      60s));
  EXPECT_FALSE(mark("03900DEMO000001").frame_sha256().empty());
}

}  // namespace
}  // namespace tarvo::demo
