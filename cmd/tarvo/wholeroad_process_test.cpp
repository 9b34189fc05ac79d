// The whole road of a bed through the real programs: tarvo serve, tarvo agent with its
// slicing worker on the stand-in slicer, and two simulated printers of two models. A
// part is uploaded and added to the library, brought onto a new bed and laid out by the
// layout client in this process, sliced for both models, queued, printed on a
// simulated printer to its end while a viewer watches, and found in the history with
// its copies' uids.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <zlib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/connect/connect.h"
#include "internal/demo/demo.h"
#include "internal/engrave/engrave.h"
#include "internal/http/http.h"
#include "internal/layout/layout.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/sliced.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"
#include "tools/printersim/printersim.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

template <class T>
connect::Request<T> req(T m) {
  return connect::Request<T>(std::move(m));
}

std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// How long a bed's slices may take: the stand-in slicer runs at a slice's lowered
// priority, which a machine whose cores are all busy leaves little of.
constexpr auto kSlicing = 300s;

// The one colour both printers hold, and the bed asks for.
constexpr const char* kColor = "#0A2989";

class WholeRoad : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Simulator sim;
  printersim::Process agentProc;
  std::vector<testkit::SimulatedPrinter> printers;
  std::unique_ptr<testkit::ServeProcess> serve;
  const base::Context bg = base::Context::background();

  // A viewer's Watch stream: the highest percent seen of each printer's print of a job.
  std::mutex seenMu;
  std::map<std::pair<std::string, std::string>, int> seen;
  std::unique_ptr<testkit::Watcher> watcher;
  void watch(const std::string& token) {
    watcher = std::make_unique<testkit::Watcher>(serve->url(), token, [this](const v1::WatchResponse& m) {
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
    ASSERT_TRUE(sim.start(dir.path(),
                          {"-printers", "2", "-models", "X1C,P1S", "-trays", "PLA:0A2989,PETG", "-code", "12345678",
                           "-print-seconds", "4"},
                          2))
        << sim.log();
    printers = sim.printers();
  }
  void TearDown() override {
    watcher.reset();
    agentProc.stop();
    if (serve) serve->stop();
    sim.stop();
  }

  std::string logs() {
    return "--- serve\n" + (serve ? serve->log() : "") + "\n--- agent\n" + testkit::readFile(dir / "agent.log");
  }

  // tarvo agent with the two printers and a slicing worker whose font is in place.
  void startAgent(const std::string& token) {
    auto font = engrave::FetchFont("");
    ASSERT_TRUE(font) << font.error().text();
    fs::create_directories(dir / "work" / "font");
    fs::copy_file(*font, dir / "work" / "font" / font->filename(), fs::copy_options::overwrite_existing);
    testkit::writeFile(dir / "token", token + "\n");
    std::vector<std::pair<testkit::SimulatedPrinter, std::string>> named;
    for (const auto& p : printers) named.emplace_back(p, p.model);
    agentProc = testkit::startAgent(dir.path(), serve->url(), named,
                                    {{"worker",
                                      {{"bambu_studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
                                       {"work_dir", (dir / "work").string()}}}});
  }

  // Both simulated printers online, with their trays reported.
  void bothOnline(demo::API& api) {
    ASSERT_TRUE(eventually(
        [&] {
          auto list = api.Printers->ListPrinters(bg, req(v1::ListPrintersRequest{}));
          if (!list) return false;
          int ready = 0;
          for (const auto& p : list->msg.printers()) ready += p.online() && p.trays_size() > 0;
          return ready == 2;
        },
        60s))
        << logs();
  }

  // A bracket's bytes sent up and filed in the library, and copies of it on a new bed
  // for any printer, laid out by the layout client.
  void addBed(demo::API& api, int copies, v1::Bed& made) {
    const std::string part = stlOf(mesh::Box({0, 0, 0}, {30, 20, 12}));
    auto sha = api.Put(bg, "Bracket.stl", part);
    ASSERT_TRUE(sha) << sha.error().text();
    v1::AddUploadRequest upload;
    upload.set_name("Bracket.stl");
    upload.set_sha256(*sha);
    upload.set_size(static_cast<int64_t>(part.size()));
    auto added = api.Library->AddUpload(bg, req(upload));
    ASSERT_TRUE(added) << added.error().text();
    v1::CreateBedRequest create;
    create.set_name("Brackets");
    create.mutable_target()->set_any(true);
    create.mutable_settings()->set_process("0.20mm Standard @BBL X1C");
    create.mutable_settings()->set_filament("Bambu PLA Basic @BBL X1C");
    create.mutable_settings()->set_color(kColor);
    v1::NewPart np;
    np.set_entry_id(added->msg.entry().id());
    np.set_copies(copies);
    auto bed = api.Layout->Create(bg, create, {np});
    ASSERT_TRUE(bed) << bed.error().text() << logs();
    ASSERT_TRUE(bed->Bed);
    made = *bed->Bed;
  }

  std::pair<int, std::string> get(const std::string& path, const std::string& token) {
    http::Client c;
    http::ClientRequest r;
    r.url = serve->url() + path;
    r.header.set("Authorization", "Bearer " + token);
    auto res = c.send(bg, std::move(r));
    if (!res) return {0, res.error().text()};
    return {(*res)->status, (*res)->readAll().value_or("")};
  }
};

TEST_F(WholeRoad, APartGoesFromUploadToAPrintInTheHistory) {
  serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0) << serve->log();
  const std::string app = serve->mint("ann", "app");
  ASSERT_NO_FATAL_FAILURE(startAgent(serve->mint("shop", "agent")));
  auto api = demo::NewAPI(serve->url(), app);
  watch(app);

  // Both printers online with their trays; a person clears each plate.
  ASSERT_NO_FATAL_FAILURE(bothOnline(*api));
  for (const auto& p : printers) {
    v1::SetPlateClearRequest clear;
    clear.set_printer_id(p.serial);
    clear.set_clear(true);
    auto cleared = api->Printers->SetPlateClear(bg, req(clear));
    ASSERT_TRUE(cleared) << cleared.error().text();
  }

  // The part's bytes go up as a client sends them, into the library, and two copies
  // onto a new bed for any printer, laid out here by the layout client.
  v1::Bed made;
  ASSERT_NO_FATAL_FAILURE(addBed(*api, 2, made));
  const std::string bedID = made.id();
  ASSERT_EQ(made.items_size(), 2);
  for (const auto& it : made.items()) EXPECT_TRUE(it.has_placement()) << it.DebugString();

  // Sliced for both models by the agent's worker.
  v1::Bed bed;
  ASSERT_TRUE(eventually(
      [&] {
        v1::GetBedRequest g;
        g.set_id(bedID);
        auto got = api->Beds->GetBed(bg, req(g));
        if (!got) return false;
        bed = got->msg.bed();
        if (bed.variants_size() < 2) return false;
        for (const auto& v : bed.variants()) {
          if (v.slice_state() != v1::SLICE_STATE_READY && v.slice_state() != v1::SLICE_STATE_FAILED) return false;
        }
        return true;
      },
      kSlicing))
      << bed.DebugString() << logs();
  std::set<std::string> models;
  for (const auto& v : bed.variants()) {
    EXPECT_EQ(v.slice_state(), v1::SLICE_STATE_READY) << v.model() << ": " << v.slice_error() << logs();
    models.insert(v.model());
  }
  EXPECT_EQ(models, (std::set<std::string>{"P1S", "X1C"}));

  // Each sliced file and its picture are stored and served.
  auto slices = tarvov1connect::NewSliceServiceClient(api->http, serve->url());
  for (const auto& v : bed.variants()) {
    v1::GetSliceRequest q;
    q.set_id(v.slice_id());
    auto r = req(q);
    r.header.set("Authorization", "Bearer " + app);
    auto got = slices->GetSlice(bg, r);
    ASSERT_TRUE(got) << got.error().text();
    const v1::Slice& sl = got->msg.slice();
    EXPECT_EQ(sl.summary().model(), v.model());
    auto file = get("/blobs/" + sl.output_sha256(), app);
    ASSERT_EQ(file.first, 200) << v.model();
    auto read = slicer::ReadSliced(file.second);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(read->PlatePicture) << v.model();
    auto picture = get("/blobs/" + sl.thumbnail_sha256(), app);
    ASSERT_EQ(picture.first, 200) << v.model();
    EXPECT_EQ(picture.second.substr(1, 3), "PNG") << v.model();
    EXPECT_EQ(picture.second, read->PlatePicture.value_or("")) << v.model();
  }

  // Queued, started on a printer, printed by the simulator to its end.
  v1::EnqueueRequest enq;
  enq.add_bed_ids(bedID);
  auto queued = api->Queue->Enqueue(bg, req(enq));
  ASSERT_TRUE(queued) << queued.error().text();
  ASSERT_EQ(queued->msg.jobs_size(), 1);
  const std::string jobID = queued->msg.jobs(0).id();
  v1::GetJobResponse job;
  auto jobState = [&] {
    v1::GetJobRequest g;
    g.set_id(jobID);
    auto got = api->History->GetJob(bg, req(g));
    if (!got) return v1::JOB_STATE_UNSPECIFIED;
    job = got->msg;
    return job.job().state();
  };
  auto queueText = [&] {
    auto q = api->Queue->ListQueue(bg, req(v1::ListQueueRequest{}));
    return q ? q->msg.DebugString() : q.error().text();
  };
  ASSERT_TRUE(eventually([&] { return jobState() == v1::JOB_STATE_SUCCEEDED; }, 90s))
      << queueText() << logs();
  EXPECT_GT(job.job().started_at(), 0);
  EXPECT_GT(watchedPercent(job.job().printer_id(), jobID), 0);
  // The printer got the slice made for its model, whole, over its storage server.
  auto on = std::find_if(printers.begin(), printers.end(),
                         [&](const testkit::SimulatedPrinter& p) { return p.serial == job.job().printer_id(); });
  ASSERT_NE(on, printers.end()) << job.job().DebugString();
  EXPECT_EQ(job.slice().summary().model(), on->model);
  std::vector<fs::path> sent;
  for (const auto& e : fs::directory_iterator(on->storage)) {
    if (e.path().string().ends_with(".gcode.3mf")) sent.push_back(e.path());
  }
  ASSERT_EQ(sent.size(), 1u);
  auto file = get("/blobs/" + job.slice().output_sha256(), app);
  ASSERT_EQ(file.first, 200);
  EXPECT_EQ(testkit::readFile(sent[0]), file.second) << sent[0];

  // The history lists it, with the uids of its copies, and a uid leads back to it.
  v1::ListJobsRequest lj;
  lj.add_states(v1::JOB_STATE_SUCCEEDED);
  auto history = api->History->ListJobs(bg, req(lj));
  ASSERT_TRUE(history) << history.error().text();
  ASSERT_EQ(history->msg.jobs_size(), 1);
  EXPECT_EQ(history->msg.jobs(0).id(), jobID);
  std::vector<std::string> uids;
  for (const auto& in : job.slice().instances()) {
    if (!in.uid().empty()) uids.push_back(in.uid());
  }
  ASSERT_EQ(uids.size(), 2u) << job.slice().DebugString();
  v1::LookupUidRequest lu;
  lu.set_uid(uids[0]);
  auto found = api->History->LookupUid(bg, req(lu));
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->msg.jobs_size(), 1);
  EXPECT_EQ(found->msg.jobs(0).id(), jobID);
  EXPECT_EQ(found->msg.jobs(0).state(), v1::JOB_STATE_SUCCEEDED);
}

// A PNG's width and height when every chunk of it is whole (its CRC holds) and it ends
// with IEND; nullopt otherwise.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const std::string& png) {
  static const std::string sig("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(sig)) return std::nullopt;
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  std::optional<std::pair<uint32_t, uint32_t>> size;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = be32(at);
    if (at + 12 + len > png.size()) return std::nullopt;
    const std::string type = png.substr(at + 4, 4);
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4);
    if (crc != be32(at + 8 + len)) return std::nullopt;
    if (type == "IHDR" && len == 13) size = std::pair{be32(at + 8), be32(at + 12)};
    if (type == "IEND") return size;
    at += 12 + len;
  }
  return std::nullopt;
}

TEST_F(WholeRoad, TheShellTakesAPartFileToAPrint) {
  serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0) << serve->log();
  const std::string app = serve->mint("ann", "app");
  ASSERT_NO_FATAL_FAILURE(startAgent(serve->mint("shop", "agent")));
  auto api = demo::NewAPI(serve->url(), app);
  ASSERT_NO_FATAL_FAILURE(bothOnline(*api));

  auto tarvo = [&](std::vector<std::string> words) {
    testkit::ProcessOptions o;
    o.env = {{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}, {"HOME", (dir / "home").string()},
             {"TMPDIR", (dir / "tmp").string()}};
    o.cwd = dir.path();
    o.timeoutSeconds = 180;
    words.insert(words.begin(), testkit::tarvoBin());
    auto r = testkit::runProcess(words, o);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err << logs();
    return r.out;
  };

  // Three copies of a file from this computer, on a bed for any printer.
  testkit::writeFile(dir / "part.stl", stlOf(mesh::Box({0, 0, 0}, {30, 20, 12})));
  std::string made = tarvo({"bed", "new", "part.stl", "--copies", "3", "--name", "Cubes", "--any", "--process",
                            "0.20mm Standard @BBL X1C", "--filament", "Bambu PLA Basic @BBL X1C", "--color", kColor});
  ASSERT_TRUE(made.starts_with("Cubes  (")) << made;
  const std::string bedID = made.substr(8, 12), b8 = bedID.substr(0, 8);
  EXPECT_NE(made.find("\n  parts made (3)\n"), std::string::npos) << made;

  // Sliced for both models. The shell's own wait for a slice gives up after two
  // minutes, which two slices at a slice's lowered priority may pass on a machine
  // whose cores are all busy: the server's state is waited for here, and the shell's
  // wait is held on its own clock by the shell's tests.
  v1::GetBedRequest g;
  g.set_id(bedID);
  base::Result<connect::Response<v1::GetBedResponse>> got = base::fail("not read yet");
  ASSERT_TRUE(eventually(
      [&] {
        got = api->Beds->GetBed(bg, req(g));
        if (!got || got->msg.bed().variants_size() < 2) return false;
        for (const auto& v : got->msg.bed().variants()) {
          if (v.slice_state() != v1::SLICE_STATE_READY) return false;
        }
        return true;
      },
      kSlicing))
      << logs();

  // The picture is the plate's picture of the sliced file.
  std::string shown = tarvo({"bed", b8, "--picture", "plate.png"});
  EXPECT_NE(shown.find("\n  picture   plate.png\n"), std::string::npos) << shown;
  const std::string picture = testkit::readFile(dir / "plate.png");
  EXPECT_EQ(base::sha256Hex(picture), got->msg.slice().thumbnail_sha256());
  auto size = pngSize(picture);
  ASSERT_TRUE(size) << "not a whole PNG";
  auto sliced = get("/blobs/" + got->msg.slice().output_sha256(), app);
  ASSERT_EQ(sliced.first, 200);
  auto read = slicer::ReadSliced(sliced.second);
  ASSERT_TRUE(read && read->PlatePicture) << "the sliced file has its plate's picture";
  EXPECT_EQ(size, pngSize(*read->PlatePicture));
  EXPECT_GT(size->first, 0u);

  // The X1C's file is saved whole.
  std::string x1cSlice;
  for (const auto& v : got->msg.bed().variants()) {
    if (v.model() == "X1C") x1cSlice = v.slice_id();
  }
  std::string saved = tarvo({"bed", b8, "slice", "--out", "out/f.3mf", "--model", "x1c"});
  auto slices = tarvov1connect::NewSliceServiceClient(api->http, serve->url());
  v1::GetSliceRequest gs;
  gs.set_id(x1cSlice);
  auto sr = req(gs);
  sr.header.set("Authorization", "Bearer " + app);
  auto slice = slices->GetSlice(bg, sr);
  ASSERT_TRUE(slice) << slice.error().text();
  const std::string file = testkit::readFile(dir / "out/f.3mf");
  EXPECT_EQ(base::sha256Hex(file), slice->msg.slice().output_sha256());
  EXPECT_EQ(saved, fmt::format("Saved the X1C slice of bed {} ({} bytes, sha256 {}) to out/f.3mf.\n", b8, file.size(),
                               slice->msg.slice().output_sha256()));

  // Queued to Ready; the queue says where it goes and why it waits: no plate is clear.
  std::string queued = tarvo({"bed", b8, "queue", "--ready"});
  ASSERT_TRUE(queued.starts_with("Queued 1 print in Ready:\n  ")) << queued;
  const std::string job8 = queued.substr(27, 8);
  std::string listing = tarvo({"queue"});
  const std::string line = " 1  " + job8 + "  Cubes" + std::string(39, ' ') + "  bed " + b8 + "  for any printer  Next on ";
  EXPECT_TRUE(listing.starts_with("Ready (each starts by itself on the first printer that can take it):\n" + line))
      << listing;
  EXPECT_NE(listing.find("  (waiting for a clear plate on "), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with("Later (kept: none starts until it is moved up, tarvo queue move JOB --ready):\n    "
                                "Nothing is kept for later.\n"))
      << listing;

  // A person clears the plates: it prints on a simulated printer, to its end.
  for (const auto& p : printers) {
    v1::SetPlateClearRequest clear;
    clear.set_printer_id(p.serial);
    clear.set_clear(true);
    ASSERT_TRUE(api->Printers->SetPlateClear(bg, req(clear)));
  }
  std::string jobID;
  ASSERT_TRUE(eventually(
      [&] {
        got = api->Beds->GetBed(bg, req(g));
        if (!got || got->msg.jobs().empty()) return false;
        jobID = got->msg.jobs(0).id();
        return got->msg.jobs(0).state() == v1::JOB_STATE_SUCCEEDED;
      },
      120s))
      << logs();
  EXPECT_EQ(jobID.substr(0, 8), job8);
  std::string done = tarvo({"bed", b8});
  EXPECT_NE(done.find("\n  prints\n    " + job8 + "  succeeded  "), std::string::npos) << done;
  EXPECT_EQ(tarvo({"queue"}), "Nothing is queued.\n");
}

// The programs of these tests stop their own servers when told to, which takes seconds
// on a busy machine; what they leave behind goes with them. A program hears SIGTERM
// whatever its starter blocks.
// tarvo agent stopped while a printer's camera frames flow and its worker's slice
// runs (the stand-in Bambu Studio hangs once it has begun) ends with status 0 every
// time: its commands and cameras end and are joined, the links close, and it says so.
TEST_F(WholeRoad, TheAgentStopsCleanlyWhileFramesFlowAndASliceRuns) {
  serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0) << serve->log();
  const std::string app = serve->mint("ann", "app");
  const std::string agentToken = serve->mint("shop", "agent");
  auto api = demo::NewAPI(serve->url(), app);
  const fs::path slicing = dir / "slicing";  // the stand-in writes it once a slice has begun
  ::setenv("SLICERSTUB_HANG", slicing.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("SLICERSTUB_HANG"); }
  } unset;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fs::remove(slicing);
    ASSERT_NO_FATAL_FAILURE(startAgent(agentToken));
    ASSERT_TRUE(eventually(
        [&] {
          auto list = api->Printers->ListPrinters(bg, req(v1::ListPrintersRequest{}));
          if (!list) return false;
          int online = 0;
          for (const auto& p : list->msg.printers()) online += p.online();
          return online == 2;
        },
        60s))
        << logs();
    if (round == 0) {
      // A bed for the worker to slice; a slice cut short by a stop is sent again.
      v1::Bed made;
      ASSERT_NO_FATAL_FAILURE(addBed(*api, 1, made));
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(slicing); }, 120s)) << logs();
    ASSERT_TRUE(eventually(
        [&] {
          auto [status, body] = get("/camera/" + printers[0].serial, app);
          return status == 200 && body.size() > 100;
        },
        60s))
        << logs();
    EXPECT_EQ(agentProc.stop(), 0) << logs();
    EXPECT_NE(testkit::readFile(dir / "agent.log").find("msg=\"agent stopped\""), std::string::npos) << logs();
  }
  EXPECT_EQ(serve->stop(), 0) << logs();
}

TEST(TestProcess, AStopWaitsForTheProgramAndTakesWhatItLeftWithIt) {
  testkit::TempDir dir;
  const fs::path child = dir / "child", ended = dir / "ended";
  // Started by a thread that blocks SIGTERM for itself, as the simulator does. The trap
  // is set before the child's pid is written: a stop that comes once the pid is there
  // must find it.
  sigset_t term, was;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &was), 0);
  printersim::Process p({"/bin/sh", "-c",
                         fmt::format("trap 'sleep 3; touch {}; exit 0' TERM; sleep 600 & echo $! > {}; wait",
                                     ended.string(), child.string())});
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &was, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return !testkit::readFile(child).empty(); }));
  const pid_t left = std::stoi(testkit::readFile(child));
  p.stop();
  EXPECT_TRUE(fs::exists(ended));
  EXPECT_TRUE(eventually([&] { return ::kill(left, 0) != 0; })) << left;
}

}  // namespace
}  // namespace tarvo
