// The shell's printer commands with the real programs: tarvo serve, tarvo agent and a
// printersim printer. What a command asks of the printer is checked on the
// simulator's side, from the requests it got.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/tarvo/seeded_beds.h"
#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/bambu/storage.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/printersim/printersim.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

// Lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The width and height of a JPEG, or {0, 0} when it does not decode.
std::pair<int, int> jpegSize(const std::string& bytes) {
  tjhandle t = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  std::vector<unsigned char> px;
  bool ok = tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub,
                                &space) == 0;
  if (ok) {
    px.resize(size_t(w) * h * 3);
    ok = tjDecompress2(t, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), px.data(), w, 0, h,
                       TJPF_RGB, 0) == 0;
  }
  tjDestroy(t);
  return ok ? std::pair{w, h} : std::pair{0, 0};
}

class PrinterShell : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Simulator sim;
  printersim::Process agentProc;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string serial, app;
  std::string file = base::readFile(fs::path(TARVO_SOURCE_DIR) / "internal/server/testdata/3mf/box.3mf").value_or("");

  void SetUp() override {
    TARVO_NEED_SIMULATOR();
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(sim.start(dir.path(),
                          {"-printers", "1", "-models", "P1S", "-trays", "PLA:FF0000", "-code", "12345678",
                           "-print-seconds", "600"},
                          1))
        << sim.log();
    serial = sim[0].serial;
  }
  void TearDown() override {
    agentProc.stop();
    if (serve) serve->stop();
    sim.stop();
  }

  std::string logs() {
    return "agent:\n" + testkit::readFile(dir / "agent.log") + "\nserve:\n" + (serve ? serve->log() : "") +
           "\nsim:\n" + testkit::readFile(dir / "sim.log");
  }

  // A bed with a ready slice of the sliced file, written before the server opens its store.
  std::string bed() {
    auto ids = testkit::slicedBeds(dir / "data", file, {"Box"}, 600);
    return ids.empty() ? std::string() : ids[0];
  }

  // serve, the sliced file in its blobs, and the agent with the printer online.
  void startChain() {
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0);
    app = serve->mint("ann", "app");
    testkit::writeFile(dir / "token", serve->mint("printers", "agent") + "\n");
    http::Client c;
    http::ClientRequest put;
    put.method = "PUT";
    put.url = serve->url() + "/blobs/" + base::sha256Hex(file);
    put.header.set("Authorization", "Bearer " + app);
    put.body = file;
    auto res = c.send(base::Context::background(), std::move(put));
    ASSERT_TRUE(res);
    ASSERT_LT((*res)->status, 300);
    agentProc = testkit::startAgent(dir.path(), serve->url(), {{sim[0], "First"}});
    ASSERT_TRUE(eventually(
        [&] {
          auto p = printer();
          return p.value("online", false) && !p.value("trays", json::array()).empty() &&
                 p.value("controlCheckedAt", "0") != "0";
        },
        90s))
        << logs();
  }

  // The tarvo program as a person runs it, with this server and the app's token.
  testkit::ProcessResult tarvo(const std::vector<std::string>& words, std::map<std::string, std::string> env = {}) {
    testkit::ProcessOptions o;
    o.env = std::move(env);
    o.env.emplace("HOME", (dir / "home").string());
    o.env.emplace("TARVO_SERVER", serve->url());
    o.env.emplace("TARVO_TOKEN", app);
    o.env.emplace("TZ", "UTC");
    for (const auto& n : testkit::outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testkit::runProcess(argv, o);
    EXPECT_EQ(r.out.find(app), std::string::npos) << "the token was printed";
    return r;
  }
  // Runs a command that must succeed and gives its output.
  std::string ok(const std::vector<std::string>& words) {
    auto r = tarvo(words);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << "\n" << r.err << "\n" << logs();
    return r.out;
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
  // Why a Ready print waits, as the queue says it.
  std::string waiting(const std::string& id) {
    auto [status, body] = rpc("/tarvo.v1.QueueService/ListQueue");
    for (const auto& j : body.value("jobs", json::array())) {
      if (j.value("id", "") == id) return j.value("waiting", "");
    }
    return "";
  }
  json job(const std::string& id) {
    auto [status, body] = rpc("/tarvo.v1.HistoryService/GetJob", {{"id", id}});
    return status == 200 ? body.value("job", json::object()) : json::object();
  }

  // The requests of one command the printer got, in order.
  std::vector<json> requests(const std::string& command) {
    std::vector<json> out;
    for (const auto& j : sim.lines()) {
      if (j.contains("print") && j["print"].value("command", "") == command) out.push_back(j["print"]);
    }
    return out;
  }
  // The requests of one command, once the simulator has written at least n of them.
  std::vector<json> awaitRequests(const std::string& command, size_t n) {
    std::vector<json> got;
    EXPECT_TRUE(eventually([&] { return (got = requests(command)).size() >= n; }, 30s)) << command;
    return got;
  }
  // Whether the printer got a G-code line containing text.
  bool gotGcode(const std::string& text) {
    return eventually(
        [&] {
          for (const auto& r : requests("gcode_line")) {
            if (r.value("param", "").find(text) != std::string::npos) return true;
          }
          return false;
        },
        30s);
  }
  void tellPrinter(const std::string& line) {
    testkit::writeFile(sim[0].control + ".new", line + "\n");
    fs::rename(sim[0].control + ".new", sim[0].control);
  }
};

TEST_F(PrinterShell, CodesAndBrokenMarksHoldPrintsBackUntilCleared) {
  std::string bedId = bed();
  startChain();
  EXPECT_EQ(ok({"clear", "first"}), "First's plate is clear.\n");

  // Broken: the print waits, whatever else is right.
  auto refused = tarvo({"broken", "First"});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.err, "tarvo: say what is wrong with it\n");
  EXPECT_EQ(ok({"broken", "First", "--note", "belt slips"}), "First is marked broken: the queue leaves it alone.\n");
  auto [status, queued] = rpc("/tarvo.v1.QueueService/Enqueue", {{"bedIds", {bedId}}});
  ASSERT_EQ(status, 200) << queued.dump();
  const std::string jobId = queued["jobs"][0].value("id", "");
  ASSERT_TRUE(eventually([&] { return waiting(jobId).find("marked broken: belt slips") != std::string::npos; },
                         60s))
      << waiting(jobId) << logs();

  // An HMS code the printer reports holds it back once it is mended.
  tellPrinter("hms HMS_0300_0100_0001_0007");
  ASSERT_TRUE(eventually([&] { return !printer().value("errors", json::array()).empty(); }, 30s)) << logs();
  EXPECT_EQ(ok({"mended", "First"}), "First is marked mended.\n");
  ASSERT_TRUE(eventually([&] { return waiting(jobId).starts_with("First reports: "); },
                         60s))
      << waiting(jobId);
  EXPECT_TRUE(requests("project_file").empty()) << "a print started on a printer that holds prints back";
  EXPECT_NE(ok({"printers"}).find("         reports HMS_0300_0100_0001_0007: "), std::string::npos);

  // Set aside, the print starts.
  EXPECT_EQ(ok({"clear", "First", "--codes", "--as", "Bob"}),
            "First's codes are set aside (HMS_0300_0100_0001_0007): prints start on it anyway, and a code it reports "
            "later blocks again.\n");
  ASSERT_TRUE(eventually([&] { return !requests("project_file").empty(); }, 60s)) << logs();

  auto codes = ok({"log", "First", "--kind", "codes"});
  EXPECT_TRUE(RE2::FullMatch(codes,
                             R"(\w{3} \d+ \d+:\d\d:\d\d [ap]m  codes    set aside HMS_0300_0100_0001_0007: prints start )"
                             R"(on it anyway \(Bob, on ann\)\n)"))
      << codes;
  auto marks = linesOf(ok({"log", "First", "--kind", "broken", "--kind", "mended"}));
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_TRUE(marks[0].ends_with("  mended   marked mended (ann)")) << marks[0];
  EXPECT_TRUE(marks[1].ends_with("  broken   marked broken: belt slips (ann)")) << marks[1];

  // Pause, resume and stop reach the printer as its requests.
  ASSERT_TRUE(eventually([&] { return printer().value("status", "") == "PRINTER_STATUS_PRINTING"; }, 60s)) << logs();
  EXPECT_EQ(ok({"pause", "First"}), "First's print is paused.\n");
  EXPECT_EQ(awaitRequests("pause", 1).size(), 1u);
  EXPECT_EQ(ok({"resume", "First"}), "First's print is resumed.\n");
  EXPECT_EQ(awaitRequests("resume", 1).size(), 1u);
  auto stopped = ok({"stop", "First", "--failed", "spaghetti"});
  EXPECT_TRUE(RE2::FullMatch(stopped, "First's print is stopped\\.\nMarked Box failed: .*spaghetti.*\n")) << stopped;
  EXPECT_EQ(awaitRequests("stop", 1).size(), 1u);
  EXPECT_EQ(job(jobId).value("state", ""), "JOB_STATE_FAILED");
}

// Pause and resume of a printer that prints nothing, or whose print had already
// ended, say what is so and fail: nothing is sent that the printer would take and do
// nothing with. A stop is sent all the same, as the printer may print what its report
// does not say yet, and says what tarvo knew; its --failed text is not recorded.
TEST_F(PrinterShell, ControlOfNoPrintSaysWhatIsSo) {
  std::string bedId = bed();
  startChain();
  size_t stops = 0;
  auto said = [&](const std::function<std::string(const std::string&)>& refusal, const std::string& stopped) {
    for (const std::string verb : {"pause", "resume"}) {
      auto r = tarvo({verb, "First"});
      EXPECT_EQ(r.status, 1) << verb;
      EXPECT_EQ(r.out, "") << verb;
      EXPECT_EQ(r.err, "tarvo: First prints nothing: " + refusal(verb) + "\n") << verb;
    }
    EXPECT_EQ(ok({"stop", "First", "--failed", "spaghetti"}), stopped);
    EXPECT_EQ(awaitRequests("stop", ++stops).size(), stops);
  };
  said([](const std::string& verb) { return "there is no print to " + verb; },
       "The stop was sent; First was printing nothing that tarvo knew of.\n");

  // A print that the printer fails by itself: asked after, each says how it ended.
  EXPECT_EQ(ok({"clear", "First"}), "First's plate is clear.\n");
  auto [status, queued] = rpc("/tarvo.v1.QueueService/Enqueue", {{"bedIds", {bedId}}});
  ASSERT_EQ(status, 200) << queued.dump();
  const std::string jobId = queued["jobs"][0].value("id", "");
  ASSERT_TRUE(eventually([&] { return job(jobId).value("state", "") == "JOB_STATE_PRINTING"; }, 90s)) << logs();
  tellPrinter("fail 0300_8014");
  ASSERT_TRUE(eventually([&] { return job(jobId).value("state", "") == "JOB_STATE_FAILED"; }, 60s)) << logs();
  ASSERT_TRUE(eventually([&] { return printer().value("status", "") == "PRINTER_STATUS_FAILED"; }, 30s)) << logs();
  const std::string failure = job(jobId).value("failure", "");
  ASSERT_FALSE(failure.empty());
  said([&](const std::string&) { return "its last print, Box, had already ended (failed: " + failure + ")"; },
       "The stop was sent; First's print, Box, had already ended (failed: " + failure + ").\n");
  EXPECT_EQ(job(jobId).value("failure", ""), failure) << "the --failed text was recorded";

  // A command sent is answered before its call returns, and its answer is written to
  // the printer's log: only the stops were sent.
  auto [listed, events] = rpc("/tarvo.v1.PrinterService/ListPrinterEvents",
                              {{"printerId", serial}, {"limit", 100}, {"kinds", {"command"}}});
  ASSERT_EQ(listed, 200) << events.dump();
  std::vector<std::string> sent;
  for (const auto& e : events.value("events", json::array())) sent.push_back(e.value("text", ""));
  EXPECT_EQ(sent, (std::vector<std::string>{"stop", "stop"})) << events.dump();
}

TEST_F(PrinterShell, CameraMotionTraysAndTheLog) {
  startChain();

  // The camera's picture, saved where asked and in the picture folder, opens as a JPEG.
  auto cam = ok({"camera", "First", "--picture", (dir / "cam.jpg").string()});
  std::string sha;
  ASSERT_TRUE(RE2::FullMatch(cam,
                             "First's camera now: " + RE2::QuoteMeta((dir / "cam.jpg").string()) +
                                 "\nJudged clear from it: tarvo clear First --frame ([0-9a-f]{64}) --as \"your name\" "
                                 "--note \"what you saw\"\n",
                             &sha))
      << cam;
  auto bytes = base::readFile(dir / "cam.jpg").value_or("");
  EXPECT_EQ(base::sha256Hex(bytes), sha);
  EXPECT_EQ(jpegSize(bytes), (std::pair{160, 120}));
  fs::create_directories(dir / "tmp");
  auto r = tarvo({"camera", "first"}, {{"TMPDIR", (dir / "tmp").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto saved = dir / "tmp" / fmt::format("tarvo-{}", ::getuid()) / "first-camera.jpg";
  EXPECT_EQ(jpegSize(base::readFile(saved).value_or("")), (std::pair{160, 120})) << r.out;
  // Judged clear from that picture.
  EXPECT_EQ(ok({"clear", "First", "--frame", sha, "--as", "Ann"}), "First's plate is clear.\n");
  EXPECT_EQ(printer()["plateMark"].value("how", ""), "camera");

  // Motion, the LAN check and a tray set by hand, each as the printer got it.
  EXPECT_EQ(ok({"home", "First"}), "Homed First.\n");
  EXPECT_EQ(awaitRequests("back_to_center", 1).size(), 1u);
  EXPECT_EQ(ok({"jog", "First", "z", "10"}), "Moved First: Z +10 mm.\n");
  auto z = awaitRequests("xyz_ctrl", 1);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].value("axis", ""), "Z");
  EXPECT_EQ(z[0].value("dir", 0), 1);
  EXPECT_EQ(ok({"jog", "First", "X", "-0.5"}), "Moved First: X -0.5 mm.\n");
  EXPECT_TRUE(gotGcode("G1 X-0.5"));
  struct Refusal {
    std::vector<std::string> words;
    std::string err;
  } refusals[] = {
      {{"jog", "First", "A", "1"}, "tarvo: there is no axis \"A\": X, Y, Z or E\n"},
      {{"jog", "First", "Z", "far"}, "tarvo: \"far\" is not a distance in mm\n"},
      {{"jog", "First", "Z", "120"}, "tarvo: move it at most 100 mm at a time\n"},
      {{"jog", "First", "Z"}, "tarvo: say which distance in mm (negative goes the other way)\n"},
      {{"tray", "First", "0", "--color", "black"}, "tarvo: a slot is 1 to 4 (5 to 8 a second AMS), or ext\n"},
      {{"tray", "First", "EXT", "--color", "black"}, "tarvo: a slot is 1 to 4 (5 to 8 a second AMS), or ext\n"},
      {{"tray", "First", "2"}, "tarvo: say its color: --color \"Dark Brown\" (a Bambu name), or #RRGGBB\n"},
      // A slot the printer has none of is said with those it has, not as a refusal.
      {{"tray", "First", "16", "--color", "black"},
       "tarvo: First has no slot 16: it reports the slots 1, 2, 3, 4, ext (tarvo filaments First lists what they hold)\n"},
      {{"clear", "Nobody", "--ask"},
       "tarvo: tarvo does not ask the person whether a plate is clear: leave it not clear, and they say so in tarvo "
       "when they are there\n"},
      {{"clear", "First", "--codes", "--frame", "abc"},
       "tarvo: --codes says nothing of the plate: leave out --not and --frame\n"},
      {{"log", "First", "--before", "yesterday"}, "tarvo: \"yesterday\" is not a time (2026-10-04 15:04, or RFC 3339)\n"},
      {{"look-every", "ten"}, "tarvo: \"ten\" is not a duration such as 30m or 2h\n"},
      {{"look-every", "-5m"}, "tarvo: look-every -5m is below zero: say how often, such as 30m or 2h\n"},
  };
  for (const auto& c : refusals) {
    auto got = tarvo(c.words);
    EXPECT_NE(got.status, 0) << fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(got.err, c.err);
  }

  EXPECT_EQ(ok({"check", "First"}), "First takes commands.\n");
  auto tray = ok({"tray", "First", "1", "--material", "PETG", "--color", "black"});
  EXPECT_TRUE(RE2::FullMatch(tray, "First's slot 1 holds PETG .+, set by hand, as the printer reports it\\.\n")) << tray;
  // Only this one reached it: the refused ones above would have come first.
  auto set = awaitRequests("ams_filament_setting", 1);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].value("tray_id", -1), 0);
  EXPECT_EQ(set[0].value("tray_color", ""), "000000FF");
  EXPECT_EQ(set[0].value("tray_type", ""), "PETG");
  auto filaments = linesOf(ok({"filaments", "First"}));
  ASSERT_GE(filaments.size(), 2u);
  EXPECT_EQ(filaments[0], "First (P1S)");
  EXPECT_TRUE(RE2::FullMatch(filaments[1], R"(  slot 1          PETG .+, set by hand.*; said just now)")) << filaments[1];

  // The check interval, kept within a minute and four hours.
  EXPECT_EQ(ok({"look-every", "10s"}), "A print is looked at every 1m0s now.\n");
  EXPECT_EQ(ok({"look-every"}), "A print is looked at every 1m0s.\n");
  EXPECT_EQ(ok({"look-every", "5h"}), "A print is looked at every 4h0m0s now.\n");
  auto lookJson = json::parse(ok({"look-every", "--json"}));
  EXPECT_EQ(lookJson["vision"].value("checkEverySeconds", 0), 14400);

  // The log page by page: every event once, newest first, whatever the page size.
  auto whole = linesOf(ok({"log", "First", "--limit", "1000"}));
  ASSERT_GE(whole.size(), 8u);
  EXPECT_FALSE(whole.back().starts_with("Older ones")) << whole.back();
  for (const char* limit : {"1", "2", "3"}) {
    std::vector<std::string> walked;
    std::vector<std::string> words{"log", "First", "--limit", limit};
    for (int page = 0; page < 200; ++page) {
      auto lines = linesOf(ok(words));
      std::string before;
      if (!lines.empty() && RE2::FullMatch(lines.back(), R"re(Older ones: --before "(.*)")re", &before)) {
        lines.pop_back();
        words = {"log", "First", "--limit", limit, "--before", before};
        walked.insert(walked.end(), lines.begin(), lines.end());
        continue;
      }
      walked.insert(walked.end(), lines.begin(), lines.end());
      break;
    }
    EXPECT_EQ(walked, whole) << "pages of " << limit;
  }
  auto logJson = json::parse(ok({"log", "First", "--limit", "2", "--json"}));
  EXPECT_EQ(logJson["events"].size(), 2u);
  EXPECT_TRUE(logJson.value("more", false));

  // A name with a blank: the command the camera suggests works pasted into a shell.
  auto [renamed, body] = rpc("/tarvo.v1.PrinterService/RenamePrinter", {{"printerId", serial}, {"name", "Bench P1S"}});
  ASSERT_EQ(renamed, 200) << body;
  EXPECT_EQ(ok({"clear", "Bench P1S", "--not"}), "Bench P1S's plate is not clear.\n");
  const std::string bench = ok({"camera", "Bench P1S"});
  std::string suggested, frame;
  ASSERT_TRUE(RE2::PartialMatch(bench,
                                "\nJudged clear from it: tarvo (clear 'Bench P1S' --frame ([0-9a-f]{64}) --as \"your "
                                "name\" --note \"what you saw\")\n",
                                &suggested, &frame))
      << bench;
  testkit::ProcessOptions o;
  o.env = {{"HOME", (dir / "home").string()}, {"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}};
  o.unset = {"XDG_CONFIG_HOME", "TARVO_BY", "TMPDIR"};
  auto pasted = testkit::runProcess({"/bin/sh", "-c", "\"$0\" " + suggested, testkit::tarvoBin()}, o);
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_EQ(pasted.out, "Bench P1S's plate is clear.\n");
  EXPECT_EQ(printer()["plateMark"].value("frameSha256", ""), frame);

  // A picture goes by the start of its id, in either case; one not there is said in
  // the shell's words.
  EXPECT_EQ(ok({"clear", "Bench P1S", "--not"}), "Bench P1S's plate is not clear.\n");
  EXPECT_EQ(ok({"clear", "Bench P1S", "--frame", base::toUpper(frame.substr(0, 10))}), "Bench P1S's plate is clear.\n");
  EXPECT_EQ(printer()["plateMark"].value("frameSha256", ""), frame);
  const std::string absent = frame.starts_with("0") ? "ffffff" : "000000";
  auto none = tarvo({"clear", "Bench P1S", "--frame", absent});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "tarvo: no camera picture starts " + absent + ": tarvo camera 'Bench P1S' takes one and says its id\n");
}

TEST_F(PrinterShell, ReadTagsReadsASpoolPutIn) {
  startChain();
  auto reads = [&] {
    std::vector<json> out;
    for (const auto& r : requests("gcode_line")) {
      if (r.value("param", "").starts_with("M620 R1")) out.push_back(r);
    }
    return out;
  };
  auto slot2 = [&] {
    for (const auto& t : printer().value("trays", json::array())) {
      if (t.value("index", 0) == 1) return t.value("material", "");
    }
    return std::string();
  };
  // A spool put in whose tag the AMS has not read. The server's own read ran when the
  // printer came (nothing to read then) and waits an hour, so this read is the shell's;
  // asked before the printer's report of the spool arrives, it reads nothing and sends
  // nothing, so it is asked until it reads.
  tellPrinter("spool 2");
  std::string read;
  ASSERT_TRUE(eventually(
      [&] {
        read = ok({"read-tags", "first"});
        return read != "First has no slot that holds a spool and reports nothing of it.\n";
      },
      30s))
      << read << logs();
  EXPECT_TRUE(RE2::FullMatch(read, R"(First: slot 2 now holds \S.*\.\n)")) << read;
  // The printer was asked to read slot 2 (M620 R1), and its report now names PLA there.
  EXPECT_EQ(reads().size(), 1u);
  EXPECT_EQ(slot2(), "PLA");
  // Nothing left unread: nothing is sent.
  EXPECT_EQ(ok({"read-tags", "First"}), "First has no slot that holds a spool and reports nothing of it.\n");
  EXPECT_EQ(reads().size(), 1u);
  auto log = linesOf(ok({"log", "First", "--kind", "command"}));
  ASSERT_GE(log.size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch(log[0], R"(  read the spools' tags again: slot 2 now holds .+ \(ann\)$)")) << log[0];

  auto refused = tarvo({"read-tags", "Nobody"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "tarvo: no printer \"Nobody\"\n");
}

// The printer's log follows its filament: a spool read from its tag, a slot set by
// hand, and a filament change the printer reports step by step.
TEST_F(PrinterShell, TheLogFollowsTheFilament) {
  startChain();
  tellPrinter("spool 2");
  ASSERT_TRUE(eventually(
      [&] { return ok({"read-tags", "First"}) != "First has no slot that holds a spool and reports nothing of it.\n"; },
      30s))
      << logs();
  ok({"tray", "First", "1", "--material", "PETG", "--color", "black"});
  tellPrinter("load 2");
  std::vector<std::string> log;
  ASSERT_TRUE(eventually(
      [&] {
        log = linesOf(ok({"log", "First", "--kind", "filament"}));
        return !log.empty() && log[0].ends_with("  filament the filament change is over");
      },
      60s))
      << fmt::format("{}", fmt::join(log, "\n")) << logs();
  // Newest first: the change's steps (each in its order; one the agent saw only in
  // passing may be missing) after the two slots' news.
  const std::string all = fmt::format("{}", fmt::join(log, "\n"));
  auto at = [&](const std::string& pattern) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (RE2::PartialMatch(log[i], "  filament " + pattern + "$")) return static_cast<int>(i);
    }
    return -1;
  };
  const int read = at(R"(AMS slot 2 now holds .*PLA.*, read from the spool's tag)");
  const int set = at(R"(AMS slot 1 now holds .*PETG.*, set by hand)");
  EXPECT_GT(read, set) << all;
  std::vector<std::string> steps;
  for (int i = set - 1; i > 0; --i) {
    std::string step;
    EXPECT_TRUE(RE2::PartialMatch(log[static_cast<size_t>(i)], "  filament loading AMS slot 2: (.+)$", &step)) << all;
    steps.push_back(step);
  }
  EXPECT_FALSE(steps.empty()) << all;
  const std::vector<std::string> order{"heating the nozzle", "pushing the new filament into the extruder",
                                       "purging the old filament"};
  auto next = order.begin();
  for (const auto& step : steps) {
    next = std::find(next, order.end(), step);
    EXPECT_NE(next, order.end()) << step << " out of order:\n" << all;
    if (next == order.end()) break;
    ++next;
  }
}

// The simulator as a person trying tarvo host runs it, without -dir: its storage
// servers serve their folders inside the simulator's own, which they can pass.
TEST(PrinterSimulator, WithoutAFolderOfItsOwnItsStorageAnswers) {
  TARVO_NEED_SIMULATOR();
  testkit::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  const std::string address = fmt::format("127.{}.{}.{}", 1 + rng() % 250, rng() % 250, 2 + rng() % 200);
  printersim::Process sim({std::string(TARVO_BINARY_DIR) + "/tools/printersim/printersim", "-first", address, "-code",
                           "12345678"},
                          dir / "sim.log");
  json line;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& l : linesOf(testkit::readFile(dir / "sim.log"))) {
          if (auto j = json::parse(l, nullptr, false); j.is_object() && j.contains("storage")) line = j;
        }
        return line.is_object() || !sim.running();
      },
      60s))
      << testkit::readFile(dir / "sim.log");
  ASSERT_TRUE(line.is_object()) << testkit::readFile(dir / "sim.log");
  auto listed = bambu::timelapses({address, line.value("serial", ""), "12345678", 990});
  EXPECT_TRUE(listed.has_value()) << listed.error().text();
  const fs::path own = fs::path(line.value("storage", "")).parent_path().parent_path().parent_path();
  EXPECT_TRUE(own.string().starts_with("/tmp/printersim-")) << own;
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_FALSE(fs::exists(own)) << own;
}

TEST_F(PrinterShell, APrinterHeardIsAddedAndRemoved) {
  // Two printers this time: the agent is set up with the first and hears the second.
  sim.stop();
  fs::create_directories(dir / "two");
  ASSERT_TRUE(sim.start(dir / "two", {"-printers", "2", "-models", "P1S,X1C", "-code", "12345678"}, 2)) << sim.log();
  serial = sim[0].serial;
  startChain();
  const auto second = sim[1];

  std::string found;
  ASSERT_TRUE(eventually(
      [&] {
        found = ok({"printers", "find"});
        return found.find(second.serial) != std::string::npos;
      },
      60s))
      << found << logs();
  std::string heard;
  for (const auto& l : linesOf(found)) {
    if (l.find(second.serial) != std::string::npos) heard = l;
  }
  EXPECT_TRUE(RE2::FullMatch(heard, R"(\S.* +X1C +)" + second.serial + "  " + RE2::QuoteMeta(second.address) +
                                        R"(, (LAN Only|cloud mode \(tarvo can watch it, not start prints\)); )" +
                                        "not added: tarvo printers add " + second.serial + " --code CODE"))
      << heard;

  auto refused = tarvo({"printers", "add", second.serial, "--code", "00000000"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_EQ(ok({"printers", "add", second.serial, "--code", second.code, "--name", "Second"}), "Added Second (X1C).\n");
  ASSERT_TRUE(eventually([&] { return ok({"printers"}).find("\nSecond   X1C ") != std::string::npos; }, 60s))
      << ok({"printers"});
  // Its serial again: it is known, and takes the code anew.
  EXPECT_EQ(ok({"printers", "add", second.serial, "--code", second.code, "--name", "Second"}),
            "Second has its new access code and answers again.\n");
  // Taking the code anew, the agent connects again; until it has, a remove is
  // refused as unreachable, and the person tries again.
  std::string removed;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = tarvo({"printers", "remove", "second"});
        removed = r.out + r.err;
        return r.status == 0 || r.err.find("is not connected") == std::string::npos;
      },
      60s))
      << removed << logs();
  EXPECT_EQ(removed, "Removed Second. Its prints stay in history.\n");
  EXPECT_EQ(ok({"printers"}).find("Second"), std::string::npos);
  // Any other word lists them, as none does; a second word is refused.
  EXPECT_EQ(ok({"printers", "all"}), ok({"printers"}));
  auto other = tarvo({"printers", "rmove", "Second"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "tarvo: tarvo printers [WORD] has no word \"Second\": tarvo help lists what it takes\n");
}

}  // namespace
}  // namespace tarvo
