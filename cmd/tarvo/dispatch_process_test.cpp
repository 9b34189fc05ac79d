// Prints through the whole chain: tarvo serve, tarvo agent and three printers of
// the printersim program (two models, their own trays; one fails every start).
// Beds with ready slices are written into the server's store before it starts;
// everything after goes through the app's API as JSON: queueing, the waits,
// progress on Watch, pause, resume, stop, jog and home.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

// The bytes every slice prints: the agent checks them against their SHA-256.
const std::string kFile = "a sliced plate, as far as the simulator cares";

class ThroughTheChain : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Simulator sim;
  printersim::Process agentProc;
  std::vector<testkit::SimulatedPrinter> printers;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;

  // A viewer's Watch stream: the highest percent seen of each printer's print of a job.
  std::mutex seenMu;
  std::map<std::pair<std::string, std::string>, int> seen;
  std::unique_ptr<testkit::Watcher> watcher;
  void watch() {
    watcher = std::make_unique<testkit::Watcher>(serve->url(), app, [this](const v1::WatchResponse& m) {
      if (!m.has_printer() || !m.printer().has_current()) return;
      std::lock_guard<std::mutex> g(seenMu);
      int& at = seen[{m.printer().id(), m.printer().current().job_id()}];
      at = std::max(at, m.printer().current().percent());
    });
  }
  int watchedPercent(const std::string& printer, const std::string& jobID) {
    std::lock_guard<std::mutex> g(seenMu);
    auto it = seen.find({printer, jobID});
    return it == seen.end() ? 0 : it->second;
  }

  void SetUp() override {
    TARVO_NEED_SIMULATOR();
    // Ada: red and green PLA; Bea: blue PETG; Cyd: red PLA, and fails every start.
    ASSERT_TRUE(sim.start(dir.path(),
                          {"-printers", "3", "-models", "X1C,P1S,X1C", "-trays",
                           "PLA:FF0000,PLA:00FF00;PETG:0000FF;PLA:FF0000", "-answers", "normal,normal,fail", "-code",
                           "12345678", "-print-seconds", "20"},
                          3))
        << sim.log();
    printers = sim.printers();
  }
  void TearDown() override {
    watcher.reset();
    agentProc.stop();
    if (serve) serve->stop();
    sim.stop();
  }

  std::vector<json> simLines() { return sim.lines(); }
  // The print requests of one command the simulator got, by serial.
  std::vector<json> requests(const std::string& serial, const std::string& command) {
    std::vector<json> out;
    for (const auto& j : simLines()) {
      if (j.contains("print") && j["serial"] == serial && j["print"].value("command", "") == command) {
        out.push_back(j["print"]);
      }
    }
    return out;
  }
  std::vector<json> projectFiles(const std::string& serial) { return requests(serial, "project_file"); }

  std::pair<int, json> rpc(const std::string& path, const json& body = json::object()) {
    return testkit::jsonCall(serve->url(), app, path, body);
  }
  json job(const std::string& id) {
    auto [status, body] = rpc("/tarvo.v1.HistoryService/GetJob", {{"id", id}});
    return status == 200 ? body.value("job", json::object()) : json::object();
  }
  std::string state(const std::string& id) { return job(id).value("state", ""); }
  json queued(const std::string& id) {
    auto [status, body] = rpc("/tarvo.v1.QueueService/ListQueue");
    if (status != 200) return json::object();
    for (const auto& j : body.value("jobs", json::array())) {
      if (j.value("id", "") == id) return j;
    }
    return json::object();
  }
};

// Beds and their ready slices, written before the server opens its store.
struct Beds {
  std::unique_ptr<store::Store> st;
  const base::Context bg = base::Context::background();
  std::string sha = base::sha256Hex(kFile);

  explicit Beds(const fs::path& data) {
    fs::create_directories(data);
    auto s = store::Store::Open(data.string());
    EXPECT_TRUE(s) << s.error().text();
    st = std::move(*s);
    EXPECT_TRUE(st->db().exec(bg, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)"));
    EXPECT_TRUE(st->db().exec(bg,
                              "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                              "VALUES ('e1', 'lib', 'Gear', 'Gear', 1, 0, 0)"));
    EXPECT_TRUE(st->db().exec(bg,
                              "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                              "VALUES ('r1', 'e1', 1, 'abc', 1, 0, 2)"));
  }
  ~Beds() { (void)st->Close(); }  // a test store: nothing to keep

  std::string bed(const std::string& name, v1::Target target, const std::string& model,
                  std::vector<std::pair<std::string, std::string>> filaments) {
    store::NewBed nb;
    nb.Name = name;
    store::NewBedItem it;
    it.EntryID = "e1";
    it.RevisionID = "r1";
    nb.Items = {it};
    nb.Target = std::move(target);
    auto id = st->CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    v1::Slice sl;
    sl.set_id("s-" + *id);
    sl.set_bed_id(*id);
    sl.set_state(v1::SLICE_STATE_PENDING);
    // Made for the cool plate Ada carries, so no printer needs a slice of its own.
    sl.mutable_settings()->set_plate_type("Cool Plate");
    EXPECT_TRUE(st->CreateSlice(bg, sl, {}, {"k-" + *id, "slicer"}));
    v1::FinishSliceRequest fin;
    fin.set_slice_id(sl.id());
    fin.set_ok(true);
    fin.set_output_sha256(sha);
    auto* sum = fin.mutable_summary();
    sum->set_model(model);
    sum->set_estimate_seconds(20);
    for (const auto& [material, color] : filaments) {
      auto* f = sum->add_filaments();
      f->set_material(material);
      f->set_color(color);
    }
    EXPECT_TRUE(st->FinishSlice(bg, fin));
    auto b = st->Bed(bg, *id);
    EXPECT_TRUE(st->SetBedSlice(bg, *id, sl.id(), b->updated_at()));
    return *id;
  }
};

v1::Target model(const std::string& m) {
  v1::Target t;
  t.set_model(m);
  return t;
}

TEST_F(ThroughTheChain, QueuedBedsStartOnTheRightPrintersAndRun) {
  const auto &ada = printers[0], &bea = printers[1], &cyd = printers[2];
  std::string gear, clip, bolt, blue;
  {
    Beds beds(dir / "data");
    gear = beds.bed("Gear", model("X1C"), "X1C", {{"PLA", "#FF0000"}, {"PLA", "#00FF00"}});
    clip = beds.bed("Clip", model("P1S"), "P1S", {{"PETG", "#0000FF"}});
    v1::Target onCyd;
    onCyd.add_printer_ids(cyd.serial);
    bolt = beds.bed("Bolt", onCyd, "X1C", {{"PLA", "#FF0000"}});
    blue = beds.bed("Blue", model("X1C"), "X1C", {{"PLA", "#0000FF"}});
    // Ada carries a cool plate.
    v1::BuildPlate plate;
    plate.set_type("Cool Plate");
    ASSERT_TRUE(beds.st->AddBuildPlate(beds.bg, plate));
    ASSERT_TRUE(beds.st->SeePrinter(beds.bg, ada.serial, "Ada", "X1C", "printers"));
    ASSERT_TRUE(beds.st->PutBuildPlate(beds.bg, ada.serial, plate.id(), v1::BUILD_PLATE_SIDE_FIRST));
  }
  serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0);
  app = serve->mint("ann", "app");
  watch();
  testkit::writeFile(dir / "token", serve->mint("printers", "agent") + "\n");
  {
    http::Client c;
    http::ClientRequest put;
    put.method = "PUT";
    put.url = serve->url() + "/blobs/" + base::sha256Hex(kFile);
    put.header.set("Authorization", "Bearer " + app);
    put.body = kFile;
    auto res = c.send(base::Context::background(), std::move(put));
    ASSERT_TRUE(res);
    ASSERT_LT((*res)->status, 300) << (*res)->readAll().value_or("");
  }
  agentProc = testkit::startAgent(dir.path(), serve->url(), {{ada, "Ada"}, {bea, "Bea"}, {cyd, "Cyd"}});
  auto agentLog = [&] { return testkit::readFile(dir / "agent.log"); };

  // Every printer online with its trays; a person clears each plate.
  ASSERT_TRUE(eventually(
      [&] {
        auto [status, body] = rpc("/tarvo.v1.PrinterService/ListPrinters");
        int ready = 0;
        for (const auto& p : body.value("printers", json::array())) {
          ready += p.value("online", false) && p.value("trays", json::array()).size() >= 1;
        }
        return ready == 3;
      },
      90s))
      << agentLog() << serve->log();
  for (const auto* p : {&ada, &bea, &cyd}) {
    auto [status, body] = rpc("/tarvo.v1.PrinterService/SetPlateClear", {{"printerId", p->serial}, {"clear", true}});
    ASSERT_EQ(status, 200) << body.dump();
  }

  auto [status, body] = rpc("/tarvo.v1.QueueService/Enqueue", {{"bedIds", {gear, clip, bolt, blue}}});
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["jobs"].size(), 4u);
  std::string gearJob = body["jobs"][0]["id"], clipJob = body["jobs"][1]["id"], boltJob = body["jobs"][2]["id"],
              blueJob = body["jobs"][3]["id"];

  // Each starts on its printer with its trays and plate.
  ASSERT_TRUE(eventually([&] { return !projectFiles(ada.serial).empty() && !projectFiles(bea.serial).empty(); }, 90s))
      << agentLog() << serve->log();
  auto a = projectFiles(ada.serial)[0];
  EXPECT_EQ(a.value("subtask_name", ""), "Gear " + gearJob.substr(0, 6));
  EXPECT_EQ(a["ams_mapping"], json({0, 1}));
  EXPECT_EQ(a.value("use_ams", false), true);
  EXPECT_EQ(a.value("bed_type", ""), "cool_plate");
  auto b = projectFiles(bea.serial)[0];
  EXPECT_EQ(b.value("subtask_name", ""), "Clip " + clipJob.substr(0, 6));
  EXPECT_EQ(b["ams_mapping"], json({0}));
  EXPECT_EQ(b.value("bed_type", ""), "auto");

  // The printer that fails its start puts the job back at the front with the reason, and rests.
  ASSERT_TRUE(eventually([&] { return !projectFiles(cyd.serial).empty(); }, 90s)) << agentLog();
  ASSERT_TRUE(eventually(
      [&] {
        auto j = queued(boltJob);
        return j.value("state", "") == "JOB_STATE_QUEUED" && !j.value("failure", "").empty() &&
               j.value("waiting", "") == "Cyd just failed to start a print";
      },
      90s))
      << queued(boltJob).dump() << serve->log();
  EXPECT_EQ(queued(boltJob).value("failure", "").rfind("the printer did not start it: ", 0), 0u)
      << queued(boltJob).dump();
  EXPECT_EQ(projectFiles(cyd.serial).size(), 1u);  // and no second start while it rests

  // The blue bed waits for the filament nobody has.
  EXPECT_EQ(queued(blueJob).value("waiting", ""), "no printer has PLA in #0000FF loaded");

  // The started prints run, with their progress on a viewer's Watch stream.
  ASSERT_TRUE(eventually([&] { return state(gearJob) == "JOB_STATE_PRINTING"; }, 60s)) << job(gearJob).dump();
  ASSERT_TRUE(eventually([&] { return state(clipJob) == "JOB_STATE_PRINTING"; }, 60s)) << job(clipJob).dump();
  EXPECT_EQ(job(gearJob).value("printerId", ""), ada.serial);
  EXPECT_TRUE(eventually([&] { return watchedPercent(ada.serial, gearJob) > 0; }, 60s));

  // Pause and resume from the app reach the simulator and show on the job.
  auto control = [&](const testkit::SimulatedPrinter& p, const std::string& action) {
    auto [st, res] = rpc("/tarvo.v1.PrinterService/ControlPrint", {{"printerId", p.serial}, {"action", action}});
    EXPECT_EQ(st, 200) << action << " " << res.dump();
  };
  control(ada, "PRINT_ACTION_PAUSE");
  EXPECT_TRUE(eventually([&] { return requests(ada.serial, "pause").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return state(gearJob) == "JOB_STATE_PAUSED"; }, 30s)) << job(gearJob).dump();
  control(ada, "PRINT_ACTION_RESUME");
  EXPECT_TRUE(eventually([&] { return requests(ada.serial, "resume").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return state(gearJob) == "JOB_STATE_PRINTING"; }, 30s)) << job(gearJob).dump();

  // A stop ends the print cancelled, by the person.
  control(bea, "PRINT_ACTION_STOP");
  EXPECT_TRUE(eventually([&] { return requests(bea.serial, "stop").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return state(clipJob) == "JOB_STATE_CANCELED"; }, 30s)) << job(clipJob).dump();
  EXPECT_EQ(job(clipJob).value("endedBy", ""), "person");

  // The other runs to its end; then the printer can be moved and homed from the app.
  EXPECT_TRUE(eventually([&] { return state(gearJob) == "JOB_STATE_SUCCEEDED"; }, 90s)) << job(gearJob).dump();
  auto [jogged, jogBody] =
      rpc("/tarvo.v1.PrinterService/Jog", {{"printerId", ada.serial}, {"axis", "AXIS_X"}, {"millimeters", 10}});
  EXPECT_EQ(jogged, 200) << jogBody.dump();
  auto [homed, homeBody] = rpc("/tarvo.v1.PrinterService/Home", {{"printerId", ada.serial}});
  EXPECT_EQ(homed, 200) << homeBody.dump();
  EXPECT_TRUE(eventually([&] {
    auto jogs = requests(ada.serial, "xyz_ctrl");
    return jogs.size() == 1 && jogs[0].value("axis", "") == "X" && requests(ada.serial, "back_to_center").size() == 1;
  })) << testkit::readFile(dir / "sim.log");
}

}  // namespace
}  // namespace tarvo
