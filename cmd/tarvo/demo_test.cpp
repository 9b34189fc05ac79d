// tarvo demo as a person runs it: the real program with its simulated printers, the
// stand-in Bambu Studio and the repository's own seed folder, on a fast clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

// A time zone in which the demo's first day starts in the morning, so the simulated
// person (who sleeps at night) is awake while the test runs.
std::string morningZone(std::chrono::hours history) {
  std::time_t start = std::time(nullptr) - history.count() * 3600;
  std::tm tm{};
  ::gmtime_r(&start, &tm);
  int offset = (9 - tm.tm_hour + 48) % 24;  // hours east of UTC
  if (offset > 12) offset -= 24;
  // POSIX writes the offset west of UTC.
  return fmt::format("DEMO{}", -offset);
}

// One run of tarvo demo on a data folder.
class Demo {
 public:
  Demo(fs::path dir, fs::path data) : dir_(std::move(dir)), data_(std::move(data)) {}
  ~Demo() { stop(SIGKILL); }

  // Set in the demo's environment.
  std::map<std::string, std::string> env;

  void start(std::vector<std::string> extra, const std::string& tz = "") {
    fs::remove(dir_ / "demo.out");
    fs::remove(dir_ / "demo.log");
    std::vector<std::string> args{testkit::tarvoBin(), "demo", "-data", data_.string(),
                                  "-bambu-studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open((dir_ / "demo.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open((dir_ / "demo.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      if (!tz.empty()) ::setenv("TZ", tz.c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    child_ = testkit::Forked(pid);
    ASSERT_TRUE(eventually(
        [&] {
          std::string out = testkit::readFile(dir_ / "demo.out");
          if (out.empty() || out.back() != '\n') return exited();
          url = json::parse(out).value("server", "");
          return true;
        },
        60s))
        << log();
    ASSERT_FALSE(url.empty()) << log();
    token = std::string(base::trim(testkit::readFile(data_ / "app.token")));
  }

  int stop(int sig = SIGTERM) { return child_.stop(sig); }
  bool exited() { return child_.exited(); }
  std::string log() const { return testkit::readFile(dir_ / "demo.log"); }

  // A call as the app makes it; the answer's status and body.
  std::pair<int, std::string> call(const std::string& path, const std::string& body = "{}",
                                   const std::string& method = "POST") {
    http::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.header.set("Authorization", "Bearer " + token);
    if (path.starts_with("/tarvo.v1.")) req.header.set("Content-Type", "application/json");
    req.body = body;
    req.timeout = 60s;
    auto res = client_.send(base::Context::background(), std::move(req));
    if (!res) return {0, res.error().text()};
    return {(*res)->status, (*res)->readAll().value_or("")};
  }
  json rpc(const std::string& path, const std::string& body = "{}") {
    auto [status, out] = call(path, body);
    EXPECT_EQ(status, 200) << path << ": " << out;
    return status == 200 ? json::parse(out, nullptr, false) : json::object();
  }

  std::string url, token;

 private:
  fs::path dir_, data_;
  testkit::Forked child_;
  http::Client client_;
};

fs::path seedFolder() { return fs::path(TARVO_SOURCE_DIR) / "demo" / "parts"; }

// A JPEG's size, or {0, 0} when the bytes are no JPEG.
std::pair<int, int> jpegSize(const std::string& bytes) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<unsigned long>(bytes.size()), &w, &ht, &sub, &cs);
  tjDestroy(h);
  return rc == 0 ? std::pair{w, ht} : std::pair{0, 0};
}

TEST(Demo, NeedsData) {
  auto r = testkit::runProcess({testkit::tarvoBin(), "demo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvo: demo needs -data\n");
  auto bad = testkit::runProcess({testkit::tarvoBin(), "demo", "-data", "/nowhere", "-speed", "fast"});
  EXPECT_EQ(bad.status, 2);
  // A fail rate that is no chance stops the start before anything is made.
  testkit::TempDir dir;
  for (const char* rate : {"often", "1.5", "-0.1", "nan"}) {
    testkit::ProcessOptions opts;
    opts.env["TARVO_DEMO_FAIL_RATE"] = rate;
    auto refused = testkit::runProcess({testkit::tarvoBin(), "demo", "-data", (dir.path() / "data").string()}, opts);
    EXPECT_EQ(refused.status, 1) << rate;
    EXPECT_NE(refused.err.find("TARVO_DEMO_FAIL_RATE"), std::string::npos) << rate << ": " << refused.err;
    EXPECT_FALSE(fs::exists(dir.path() / "data")) << rate;
  }
  // A clock that would never catch up, or a seed folder that is not there, stops the
  // start before anything is made (the first ran on, the second was found once the
  // server served, and the demo ended as if asked to).
  const std::string file = (dir.path() / "part.stl").string(), nowhere = (dir.path() / "nowhere").string();
  testkit::writeFile(file, "solid p\nendsolid p\n");
  const std::string speed = "tarvo: -speed is how many times faster than real time the demo runs: give more than 0\n";
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"-speed", "-1"}, speed},
      {{"-speed", "0"}, speed},
      {{"-seed", nowhere}, "tarvo: there is no folder " + nowhere + ": give -seed a folder of parts\n"},
      {{"-seed", file}, "tarvo: " + file + " is a file, not a folder: give -seed a folder\n"},
  };
  for (const auto& [flags, err] : refusals) {
    std::vector<std::string> argv{testkit::tarvoBin(), "demo", "-data", (dir.path() / "data").string(), "-listen",
                                  "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto refused = testkit::runProcess(argv);
    EXPECT_EQ(refused.status, 1) << err;
    EXPECT_EQ(refused.err, err);
    EXPECT_FALSE(fs::exists(dir.path() / "data")) << err;
  }
  // A seed folder with no part in it ends the demo as a failure, with why.
  fs::create_directories(dir.path() / "empty");
  auto unseeded = testkit::runProcess({testkit::tarvoBin(), "demo", "-data", (dir.path() / "data").string(), "-listen",
                                       "127.0.0.1:0", "-seed", (dir.path() / "empty").string()});
  EXPECT_EQ(unseeded.status, 1) << unseeded.err;
  EXPECT_TRUE(unseeded.err.ends_with("tarvo: demo: " + (dir.path() / "empty").string() + " holds no parts tarvo takes\n"))
      << unseeded.err;
}

// The first start fills the server from the seed folder once every printer is online;
// a second start carries on without seeding again.
TEST(Demo, StartsAWorkshopSeedsItOnceAndCarriesOn) {
  testkit::TempDir dir;
  const fs::path data = dir.path() / "data";
  Demo demo(dir.path(), data);
  demo.start({"-seed", seedFolder().string(), "-speed", "600", "-history", "2h"});
  // Loopback unless told otherwise, on a free port.
  EXPECT_TRUE(demo.url.starts_with("http://127.0.0.1:")) << demo.url;

  // Five printers come online with their models and trays.
  json printers;
  ASSERT_TRUE(eventually(
      [&] {
        printers = demo.rpc("/tarvo.v1.PrinterService/ListPrinters")["printers"];
        int online = 0;
        for (const auto& p : printers) online += p.value("online", false) ? 1 : 0;
        return online == 5;
      },
      60s))
      << printers.dump() << demo.log();
  std::map<std::string, std::string> models;
  for (const auto& p : printers) models[p.value("name", "")] = p.value("model", "");
  EXPECT_EQ(models, (std::map<std::string, std::string>{
                        {"Alder", "P1P"}, {"Birch", "A1"}, {"Cedar", "A1"}, {"Juniper", "X1C"}, {"Maple", "P1S"}}));
  for (const auto& p : printers) EXPECT_FALSE(p.value("trays", json::array()).empty()) << p.dump();

  // Seeding marks the plates clear and makes beds of every job.
  ASSERT_TRUE(eventually(
      [&] {
        auto beds = demo.rpc("/tarvo.v1.BedService/ListBeds")["beds"];
        std::set<std::string> jobs;
        for (const auto& b : beds) jobs.insert(b.value("name", ""));
        return jobs.size() >= 5;
      },
      120s))
      << demo.log();
  EXPECT_NE(demo.log().find("msg=\"demo: beds made\""), std::string::npos) << demo.log();

  EXPECT_EQ(demo.stop(), 0) << demo.log();
  // The clock is kept for the next start.
  EXPECT_TRUE(fs::exists(data / "clock"));
  for (const char* serial : {"03900DEMO000001", "00M00DEMO000005"}) {
    EXPECT_TRUE(fs::is_directory(data / "printers" / serial / "storage")) << serial;
  }

  demo.start({"-seed", seedFolder().string(), "-speed", "600", "-history", "2h"});
  ASSERT_TRUE(eventually([&] { return demo.log().find("not seeding it again") != std::string::npos; }, 60s))
      << demo.log();
  EXPECT_EQ(demo.stop(), 0) << demo.log();
}

// Stopping the demo while a printer's camera frames flow and a slice runs (the stand-in
// Bambu Studio hangs once it has begun) ends it with status 0 every time: every task it
// started is ended and joined before the program returns.
TEST(Demo, StopsCleanlyWhileFramesFlowAndASliceRuns) {
  testkit::TempDir dir;
  const fs::path slicing = dir.path() / "slicing";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Demo demo(dir.path(), dir.path() / fmt::format("data{}", round));
    demo.env["SLICERSTUB_HANG"] = slicing.string();
    fs::remove(slicing);
    demo.start({"-seed", seedFolder().string(), "-speed", "600", "-history", "2h"});
    ASSERT_TRUE(eventually([&] { return fs::exists(slicing); }, 180s)) << demo.log();
    ASSERT_TRUE(eventually(
        [&] {
          auto [status, body] = demo.call("/camera/03900DEMO000001", "", "GET");
          return status == 200 && body.size() > 100;
        },
        60s))
        << demo.log();
    EXPECT_EQ(demo.stop(), 0) << demo.log();
    EXPECT_NE(demo.log().find("msg=\"demo stopped\""), std::string::npos) << demo.log();
  }
}

// The shell against the demo, whose server runs two days behind this computer's clock:
// "ago", "lately" and "the last N days" are measured against the server's now, so the
// shell agrees with the server; and a flag a command does not take is refused by name
// before anything runs.
TEST(Demo, TheShellKeepsTheDemosTimeAndRefusesFlagsItDoesNotTake) {
  testkit::TempDir dir;
  Demo demo(dir.path(), dir.path() / "data");
  const auto history = std::chrono::hours(48);
  // The agent reports every 2 s of real time; a tray unheard of for 15 minutes of demo
  // time holds prints back, so 2 s must stay well inside that.
  const std::string zone = morningZone(history);
  demo.start({"-seed", seedFolder().string(), "-speed", "300", "-history", "48h"}, zone);
  ASSERT_FALSE(HasFailure());
  auto shell = [&](std::vector<std::string> words) {
    testkit::ProcessOptions o;
    o.env = {{"HOME", (dir / "home").string()},
             {"TARVO_SERVER", demo.url},
             {"TARVO_TOKEN", demo.token},
             {"TZ", "UTC"}};
    o.unset = {"XDG_CONFIG_HOME", "TARVO_BY", "TMPDIR"};
    words.insert(words.begin(), testkit::tarvoBin());
    return testkit::runProcess(words, o);
  };

  // A print that ended, and its printer and bed.
  std::string printer, bed;
  json jobs;
  ASSERT_TRUE(eventually(
      [&] {
        jobs = demo.rpc("/tarvo.v1.HistoryService/ListJobs", R"({"limit":500})")["jobs"];
        const json printers = demo.rpc("/tarvo.v1.PrinterService/ListPrinters")["printers"];
        for (const auto& j : jobs) {
          if (j.value("endedAt", "0") == "0" || j.value("bedId", "").empty()) continue;
          for (const auto& p : printers) {
            if (p.value("id", "") == j.value("printerId", "")) printer = p.value("name", "");
          }
          bed = j.value("bedId", "");
          return !printer.empty();
        }
        return false;
      },
      240s))
      << demo.log();

  // Flags no command takes, each named; the bed is not even looked up.
  struct Refusal {
    std::vector<std::string> words;
    std::string err;
  } refusals[] = {
      {{"printers", "--bogus"}, "tarvo: tarvo printers has no flag --bogus: tarvo help lists what it takes\n"},
      {{"history", "--limt", "2"},
       "tarvo: tarvo history has no flag --limt: it has --limit; tarvo help lists what it takes\n"},
      {{"bed", bed, "set", "--infil", "30"},
       "tarvo: tarvo bed BED set has no flag --infil: it has --infill; tarvo help lists what it takes\n"},
  };
  for (const auto& c : refusals) {
    auto r = shell(c.words);
    EXPECT_EQ(r.status, 1) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // What each slot said is a while ago on the demo's clock, not days.
  auto slots = shell({"filaments", printer});
  ASSERT_EQ(slots.status, 0) << slots.err;
  EXPECT_FALSE(RE2::PartialMatch(slots.out, R"(said [A-Z][a-z]{2} \d+)")) << slots.out;
  EXPECT_TRUE(RE2::PartialMatch(slots.out, R"(said (just now|\d+ min ago))")) << slots.out;

  // The last day holds the printer's print.
  auto stats = shell({"stats", "--days", "1", "--printer", printer});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_TRUE(RE2::PartialMatch(stats.out, R"(\n  prints    \d+ finished, \d+ failed)")) << stats.out;

  // A call that failed a moment ago is in the last 24 hours.
  EXPECT_EQ(shell({"bed", "zzzzzzzz"}).status, 1);
  ASSERT_TRUE(eventually(
      [&] {
        const json events =
            demo.rpc("/tarvo.v1.SettingsService/ListTelemetry", R"({"since":"1","limit":10000})")["events"];
        for (const auto& e : events) {
          if (e.value("kind", "") == "failed" && e.value("what", "").find("GetBed") != std::string::npos) return true;
        }
        return false;
      },
      60s));
  auto telemetry = shell({"telemetry"});
  ASSERT_EQ(telemetry.status, 0) << telemetry.err;
  EXPECT_TRUE(RE2::PartialMatch(telemetry.out, R"(\nfailed ×\d+  \S*GetBed)")) << telemetry.out;
  EXPECT_EQ(demo.stop(), 0) << demo.log();
}

// The whole print road on a fast clock: beds sliced by the stand-in, printed on the
// simulated printers, some failing and retried by the simulated person, one canceled
// and left alone, the history and the statistics filling, and a second start carrying on. It needs the queue; a
// build without one skips it.
//
// The speed is bounded by what the server reads as fresh: the agent reports every 2 s of
// real time, and a tray the printer last confirmed more than 15 minutes ago of demo time
// holds a print back, so 2 s must stay well inside 15 minutes at this speed.
TEST(Demo, PrintsEndWithEachOutcomeAndThePicturesShowThePlates) {
  testkit::TempDir dir;
  const fs::path data = dir.path() / "data";
  Demo demo(dir.path(), data);
  const auto history = std::chrono::hours(240);
  // Slicing takes real time while the day is bounded on the demo's clock: a busy
  // machine gets a slower clock, so that the day holds as much work.
  const int speed = std::max(30, static_cast<int>(300 / testkit::busyFactor()));
  const std::vector<std::string> flags{"-seed", seedFolder().string(), "-speed", std::to_string(speed), "-history",
                                       "240h"};
  const std::string zone = morningZone(history);
  // One print in three fails on its own, so a few prints show every outcome.
  demo.env["TARVO_DEMO_FAIL_RATE"] = "0.33";
  demo.start(flags, zone);
  auto [qs, qbody] = demo.call("/tarvo.v1.QueueService/ListQueue");
  if (qs == 404 || qbody.find("unimplemented") != std::string::npos) {
    GTEST_SKIP() << "this build has no queue yet";
  }

  // Jobs by id, as the history lists them.
  auto listJobs = [&] {
    std::map<std::string, json> byID;
    const json listed = demo.rpc("/tarvo.v1.HistoryService/ListJobs", R"({"limit":500})")["jobs"];
    for (const auto& j : listed) {
      byID[j.value("id", "")] = j;
    }
    return byID;
  };
  std::map<std::string, json> jobs;
  // A print the printer finished, and a failed one (by the printer or judged bad by the
  // person) that the person sent back, so a later attempt of its bed follows it.
  ASSERT_TRUE(eventually(
      [&] {
        jobs = listJobs();
        bool succeeded = false, retried = false;
        for (const auto& [id, j] : jobs) {
          succeeded = succeeded || (j.value("state", "") == "JOB_STATE_SUCCEEDED" && j.value("endedBy", "") == "printer");
          const std::string of = j.value("retryOf", "");
          retried = retried || (!of.empty() && jobs.contains(of) && jobs[of].value("state", "") == "JOB_STATE_FAILED");
        }
        return succeeded && retried;
      },
      150s))
      << [&] {
           std::string s;
           for (const auto& [id, j] : jobs) s += j.dump() + "\n";
           return s + demo.log();
         }();
  EXPECT_NE(demo.log().find("msg=\"demo: printing\""), std::string::npos);

  // A print stopped from the app ends canceled, and the person, who comes to take its
  // parts off, does not send it again.
  // On the demo's fast clock a print may end by itself before the stop reaches its
  // printer: then another print is stopped.
  std::string canceled, on;
  ASSERT_TRUE(eventually(
      [&] {
        if (!canceled.empty()) {
          const std::string state = listJobs()[canceled].value("state", "");
          if (state == "JOB_STATE_CANCELED") return true;
          if (state != "JOB_STATE_SUCCEEDED" && state != "JOB_STATE_FAILED") return false;
          canceled.clear();
        }
        const json printers = demo.rpc("/tarvo.v1.PrinterService/ListPrinters")["printers"];
        for (const auto& p : printers) {
          if (p.value("status", "") != "PRINTER_STATUS_PRINTING") continue;
          auto [status, body] = demo.call("/tarvo.v1.PrinterService/ControlPrint",
                                          json{{"printerId", p.value("id", "")}, {"action", "PRINT_ACTION_STOP"}}.dump());
          if (status != 200) continue;
          canceled = json::parse(body)["job"].value("id", "");
          on = p.value("id", "");
          return false;
        }
        return false;
      },
      120s))
      << demo.log();
  auto ms = [](const json& j, const char* key) { return std::stoll(j.value(key, std::string("0"))); };
  ASSERT_TRUE(eventually(
      [&] {
        const json job = listJobs()[canceled];
        if (job.value("state", "") != "JOB_STATE_CANCELED") return false;
        const json printers = demo.rpc("/tarvo.v1.PrinterService/ListPrinters")["printers"];
        for (const auto& p : printers) {
          if (p.value("id", "") != on) continue;
          const json mark = p.value("plateMark", json::object());
          return mark.value("note", "") == "Took the parts off." && ms(mark, "at") > ms(job, "endedAt");
        }
        return false;
      },
      60s))
      << listJobs()[canceled].dump() << demo.log();
  for (const auto& [id, j] : listJobs()) EXPECT_NE(j.value("retryOf", ""), canceled) << id;

  // Within one day of the workshop's hours on the demo's clock, every printer has
  // printed (the X1C too, which no seeded job is for), and so has a bed of the seeded
  // 3MF samples, which the seeding holds back for the person to queue. The wait ends on
  // the history: every printer found, or a print begun past the day.
  const int64_t day = 15LL * 3600 * 1000;
  std::set<std::string> printed, all;
  int64_t first = 0, last = 0;
  bool samples = false;
  const json fleet = demo.rpc("/tarvo.v1.PrinterService/ListPrinters")["printers"];
  for (const auto& p : fleet) all.insert(p.value("id", ""));
  ASSERT_EQ(all.size(), 5u);
  ASSERT_TRUE(eventually(
      [&] {
        printed.clear();
        first = 0;
        last = 0;
        const auto byID = listJobs();
        for (const auto& [id, j] : byID) {
          const int64_t at = ms(j, "startedAt");
          if (at == 0) continue;
          first = first == 0 ? at : std::min(first, at);
          last = std::max(last, at);
        }
        std::set<std::string> samplesBeds;
        const json beds = demo.rpc("/tarvo.v1.BedService/ListBeds")["beds"];
        for (const auto& b : beds) {
          for (const auto& t : b.value("tags", json::array())) {
            if (t == "samples") samplesBeds.insert(b.value("id", ""));
          }
        }
        samples = false;
        for (const auto& [id, j] : byID) {
          const int64_t at = ms(j, "startedAt");
          if (at == 0 || at > first + day) continue;
          printed.insert(j.value("printerId", ""));
          samples = samples || samplesBeds.contains(j.value("bedId", ""));
        }
        return (printed == all && samples) || last > first + day;
      },
      600s))
      << demo.log();
  EXPECT_EQ(printed, all) << demo.log();
  EXPECT_TRUE(samples) << demo.log();

  // The log a person reads: the demo's time on every line, the person's own doings.
  EXPECT_TRUE(RE2::PartialMatch(demo.log(), R"(msg="demo: the workshop is open until 23:00" demo_time=)")) << demo.log();
  EXPECT_NE(demo.log().find("msg=\"demo: the person queued a bed\""), std::string::npos);

  // The statistics count them per printer.
  auto stats = demo.rpc("/tarvo.v1.StatsService/GetStats", R"({})");
  int finished = 0, failed = 0, cancels = 0;
  for (const auto& p : stats["printers"]) {
    finished += p.value("finished", 0);
    failed += p.value("failed", 0);
    cancels += p.value("canceled", 0);
  }
  EXPECT_GT(finished, 0) << stats.dump();
  EXPECT_GT(failed, 0) << stats.dump();
  EXPECT_GT(cancels, 0) << stats.dump();

  // The camera pictures of the plates: 1280 x 720 JPEGs stored on the server, drawn
  // from what is on the plate, so a printer that is printing shows another picture
  // than a plate the person has just cleared (the picture kept with that mark).
  auto picture = [&](const std::string& sha) {
    auto [status, jpeg] = demo.call("/blobs/" + sha, "", "GET");
    EXPECT_EQ(status, 200) << sha;
    return jpeg;
  };
  std::string cleared, printing;
  ASSERT_TRUE(eventually(
      [&] {
        const json printers = demo.rpc("/tarvo.v1.PrinterService/ListPrinters")["printers"];
        for (const auto& p : printers) {
          const auto mark = p.value("plateMark", json::object());
          if (cleared.empty() && mark.value("note", "") == "Took the parts off.") cleared = mark.value("frameSha256", "");
          if (printing.empty() && p.value("status", "") == "PRINTER_STATUS_PRINTING") {
            auto [cs, cbody] = demo.call("/tarvo.v1.PrinterService/GetCamera",
                                         json{{"printerId", p.value("id", "")}}.dump());
            if (cs == 200) printing = json::parse(cbody)["frame"].value("sha256", "");
          }
        }
        return !cleared.empty() && !printing.empty();
      },
      60s))
      << demo.log();
  EXPECT_NE(cleared, printing);
  for (const auto& sha : {cleared, printing}) EXPECT_EQ(jpegSize(picture(sha)), (std::pair{1280, 720})) << sha;
  const size_t before = listJobs().size();
  EXPECT_EQ(demo.stop(), 0) << demo.log();

  // A second start does not seed again and carries on: more prints start.
  demo.start(flags, zone);
  EXPECT_TRUE(eventually([&] { return demo.log().find("not seeding it again") != std::string::npos; }, 60s))
      << demo.log();
  EXPECT_TRUE(eventually([&] { return listJobs().size() > before; }, 60s)) << demo.log();
  EXPECT_EQ(demo.stop(), 0) << demo.log();
  // A normal start and stop: no failure to report a printer before the agent was
  // registered, no error for the stop itself.
  EXPECT_EQ(demo.log().find("context canceled"), std::string::npos) << demo.log();
  EXPECT_EQ(demo.log().find("connect first"), std::string::npos) << demo.log();
}

}  // namespace
}  // namespace tarvo
