// A workshop's host as a person runs it: tarvo host with its printers file naming a
// simulated printer and the stand-in slicer where the environment says, and the shell
// against it. A print whose file the printer will not store comes back to the queue,
// and the shell says what the printer refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/text.h"
#include "internal/engrave/engrave.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

class HostRoad : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Simulator sim;
  printersim::Process host;
  std::string url, app;

  void SetUp() override { TARVO_NEED_SIMULATOR(); }
  void TearDown() override {
    host.stop();
    sim.stop();
  }

  // The simulator's printer in the host's printers file, the engraving font where setup
  // puts it, and tarvo host started on that folder with the stand-in slicer.
  void start() {
    ASSERT_TRUE(sim.start(dir.path(), {"-printers", "1", "-models", "X1C", "-trays", "PLA:0A2989", "-code",
                                       "12345678", "-print-seconds", "3"},
                          1))
        << sim.log();
    const fs::path data = dir / "data";
    fs::create_directories(data);
    json printers = {{"printers",
                      {{{"name", "First"},
                        {"host", sim[0].address},
                        {"serial", sim[0].serial},
                        {"access_code", sim[0].code},
                        {"model", sim[0].model}}}}};
    testkit::writeFile(data / "printers.json", printers.dump());
    ::chmod((data / "printers.json").c_str(), 0600);
    auto font = engrave::FetchFont("");
    ASSERT_TRUE(font) << font.error().text();
    testkit::writeFile(dir / "cache" / "glyvern" / "fonts" / font->filename(), testkit::readFile(*font));
    testkit::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    testkit::ScopedEnv home("HOME", (dir / "home").c_str());
    testkit::ScopedEnv studio("TARVO_BAMBU_STUDIO", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").c_str());
    host = printersim::Process({testkit::tarvoBin(), "host", "-data", data.string(), "-listen", "127.0.0.1:0"},
                               dir / "host.log");
    ASSERT_TRUE(eventually(
        [&] { return RE2::PartialMatch(log(), R"re(\{"server":"(http://[^"]+)"\})re", &url) || !host.running(); },
        60s))
        << log();
    ASSERT_FALSE(url.empty()) << log();
    app = std::string(base::trim(testkit::readFile(data / "app.token")));
    ASSERT_TRUE(eventually([&] { return testkit::printerWithTrays(url, app); }, 90s)) << log();
  }

  std::string log() const { return testkit::readFile(dir / "host.log"); }
  std::pair<int, json> rpc(const std::string& path, const json& body = json::object()) {
    return testkit::jsonCall(url, app, path, body);
  }
  // The shell as a person runs it against the host.
  std::string ok(std::vector<std::string> words) {
    testkit::ProcessOptions o;
    o.env = {{"TARVO_SERVER", url}, {"TARVO_TOKEN", app}, {"TMPDIR", (dir / "tmp").string()}};
    fs::create_directories(dir / "tmp");
    o.cwd = dir.path();
    o.timeoutSeconds = 180;
    const std::string said = fmt::format("{}", fmt::join(words, " "));
    words.insert(words.begin(), testkit::tarvoBin());
    auto r = testkit::runProcess(words, o);
    EXPECT_EQ(r.status, 0) << said << ": " << r.err << log();
    return r.out;
  }
  // Tells the simulated printer something, as its control file takes it.
  void tellPrinter(const std::string& line) {
    testkit::writeFile(sim[0].control + ".new", line + "\n");
    fs::rename(sim[0].control + ".new", sim[0].control);
  }
};

TEST_F(HostRoad, AStoreThePrinterRefusesIsSaidInTheJobAndInTheQueue) {
  ASSERT_NO_FATAL_FAILURE(start());
  tellPrinter("store refuse");
  ASSERT_TRUE(eventually([&] { return sim.log().find(sim[0].serial + ": store refuse") != std::string::npos; }, 30s))
      << sim.log();

  fs::copy_file(fs::path(TARVO_SOURCE_DIR) / "demo/parts/brackets/corner bracket 40.stl", dir / "bracket.stl");
  std::string made = ok({"bed", "new", "bracket.stl", "--name", "Brackets", "--any", "--process",
                         "0.20mm Standard @BBL X1C", "--filament", "Bambu PLA Basic @BBL X1C", "--color", "#0A2989"});
  ASSERT_TRUE(made.starts_with("Brackets  (")) << made;
  const std::string bed = made.substr(11, 8);
  ASSERT_TRUE(eventually(
      [&] {
        auto [status, body] = rpc("/tarvo.v1.BedService/GetBed", {{"id", bed}});
        return body["bed"].value("sliceState", "") == "SLICE_STATE_READY";
      },
      180s))
      << log();
  ok({"bed", bed, "queue", "--ready"});
  ok({"clear", "First"});

  // The start fails at the upload, and the print waits in Ready with the reason.
  json job;
  ASSERT_TRUE(eventually(
      [&] {
        auto [status, body] = rpc("/tarvo.v1.QueueService/ListQueue");
        auto jobs = body.value("jobs", json::array());
        if (jobs.empty()) return false;
        job = jobs[0];
        return !job.value("failure", "").empty() && job.value("waiting", "") == "First just failed to start a print";
      },
      180s))
      << log();
  const std::string id = job.value("id", "");
  const std::string why = fmt::format(
      "the printer did not start it: bambu: upload tarvo-{}.gcode.3mf to {}: the file could not be stored (553): "
      "is its storage in and writable?",
      id, sim[0].address);
  EXPECT_EQ(job.value("failure", ""), why);
  EXPECT_NE(ok({"job", id.substr(0, 8)}).find("\n  failure   " + why + "\n"), std::string::npos);
  const std::string queue = ok({"queue"});
  // The queue's line says which printer failed it, and the line under it why.
  EXPECT_TRUE(RE2::PartialMatch(queue, " 1  " + id.substr(0, 8) +
                                           R"(  Brackets +  bed \w+  for any printer  .*)"
                                           R"(\(First just failed to start a print\)\n    failure   )"))
      << queue;
  EXPECT_NE(queue.find("(First just failed to start a print)\n    failure   " + why + "\n"), std::string::npos)
      << queue;
}

}  // namespace
}  // namespace tarvo
