// Beds to slices through a running tarvo serve: our generated client stubs act as
// slicing workers, and a Watch stream shows what the app would see.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/connect/connect.h"
#include "internal/server/agentstub.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tarvo::v1;
using namespace std::chrono_literals;
using tarvo::server::testing::AgentStub;
const tarvo::base::Context bg = tarvo::base::Context::background();

v1::PrinterModel model(const std::string& name) {
  v1::PrinterModel m;
  m.set_model(name);
  auto* mp = m.add_machines();
  mp->set_name("Bambu Lab " + name + " 0.4 nozzle");
  m.add_processes()->set_name("0.20mm Standard @BBL X1C");
  m.add_filaments()->set_name("Bambu PLA Basic @BBL X1C");
  m.add_plate_types("Textured PEI Plate");
  m.set_default_plate_type("Textured PEI Plate");
  return m;
}

// The changes a Watch stream shows, by topic.
class Watcher {
 public:
  Watcher(const std::string& url, const std::string& token) {
    auto svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("tarvo.v1.WatchService");
    client_ = std::make_unique<tarvo::connect::Client<v1::WatchRequest, v1::WatchResponse>>(
        std::make_shared<tarvo::http::Client>(), url + "/tarvo.v1.WatchService/Watch",
        std::vector<tarvo::connect::Option>{tarvo::connect::withSchema(svc->FindMethodByName("Watch"))},
        tarvo::connect::StreamType::ServerStream);
    auto [ctx, cancel] = tarvo::base::Context::withCancel(bg);
    cancel_ = cancel;
    tarvo::connect::Request<v1::WatchRequest> req{v1::WatchRequest()};
    req.header.set("Authorization", "Bearer " + token);
    auto st = client_->callServerStream(ctx, req);
    EXPECT_TRUE(st) << st.error().text();
    stream_ = std::move(*st);
    reader_ = std::jthread([this] {
      while (stream_->receive()) {
        if (!stream_->msg().has_change()) continue;
        std::lock_guard<std::mutex> g(mu_);
        seen_.insert({stream_->msg().change().topic(), stream_->msg().change().id()});
      }
    });
  }
  ~Watcher() {
    cancel_();
    if (reader_.joinable()) reader_.join();
  }
  bool saw(v1::Topic topic, const std::string& id) {
    return tarvo::testkit::eventually([&] {
      std::lock_guard<std::mutex> g(mu_);
      return seen_.contains({topic, id});
    });
  }

 private:
  std::unique_ptr<tarvo::connect::Client<v1::WatchRequest, v1::WatchResponse>> client_;
  std::unique_ptr<tarvo::connect::ClientStream<v1::WatchResponse>> stream_;
  tarvo::base::CancelFunc cancel_;
  std::mutex mu_;
  std::set<std::pair<int, std::string>> seen_;
  std::jthread reader_;
};

// A served data folder made beforehand: two printers of two models, the slicer's
// presets, one part and two beds with the same part at the same place, each for
// any printer.
struct Made {
  std::string app, zeta, alpha, bed1, bed2;
};

Made prepare(const fs::path& data) {
  Made m;
  fs::create_directories(data);
  auto st = std::move(*tarvo::store::Store::Open(data.string()));
  v1::PresetCatalog cat;
  *cat.add_models() = model("X1C");
  *cat.add_models() = model("P1S");
  cat.set_source_fingerprint("fp");
  EXPECT_TRUE(st->PutValue(bg, "presets", *tarvo::wire::encode(cat)));
  EXPECT_TRUE(st->PutValue(bg, "slicer", "02.00.00"));
  EXPECT_TRUE(st->SeePrinter(bg, "p1", "Left", "X1C", "shop"));
  EXPECT_TRUE(st->SeePrinter(bg, "p2", "Right", "P1S", "shop"));
  std::string sha = tarvo::base::sha256Hex("cube");
  EXPECT_TRUE(st->PutBlob(bg, tarvo::store::Blob{sha, 4, sha, 0, "part"}));
  auto add = *st->AddUpload(bg, "cube.stl", sha, 4, "", "");
  for (auto* out : {&m.bed1, &m.bed2}) {
    tarvo::store::NewBed nb;
    nb.Name = "cubes";
    v1::SliceSettings s;
    s.set_process("0.20mm Standard @BBL X1C");
    s.set_filament("Bambu PLA Basic @BBL X1C");
    nb.Settings = s;
    v1::Target t;
    t.set_any(true);
    nb.Target = t;
    tarvo::store::NewBedItem it;
    it.EntryID = add.Entry.id();
    it.RevisionID = add.Revision.id();
    v1::Placement p;
    p.set_x(20);
    p.set_y(20);
    it.Placement = p;
    nb.Items = {it};
    *out = *st->CreateBed(bg, nb);
  }
  m.app = *st->MintToken(bg, "ann", "app");
  m.zeta = *st->MintToken(bg, "zeta", "agent");
  m.alpha = *st->MintToken(bg, "alpha", "agent");
  EXPECT_TRUE(st->Close());
  return m;
}

void openWorker(AgentStub& a) {
  v1::ConnectRequest cr;
  cr.set_version("test");
  cr.add_capabilities(v1::CAPABILITY_WORKER);
  a.open(cr);
}

std::optional<v1::ConnectResponse> nextOf(AgentStub& a, bool slice) {
  for (;;) {
    auto m = a.nextWork();
    if (!m || (slice ? m->has_slice() : m->has_cancel_slices())) return m;
  }
}

TEST(SlicesThroughServe, BedsBecomeSlicesMadeOnceByTheWorkerThatHoldsThem) {
  tarvo::testkit::TempDir dir;
  Made made = prepare(dir / "data");
  tarvo::testkit::ServeProcess serve(dir.path());
  ASSERT_NE(serve.port(), 0);
  Watcher watch(serve.url(), made.app);

  // The only worker gets a slice per model of the two identical beds: two in all.
  AgentStub zeta(serve.url(), made.zeta);
  openWorker(zeta);
  std::map<std::string, std::string> byModel;  // model -> slice id
  for (int i = 0; i < 2; i++) {
    auto w = nextOf(zeta, true);
    ASSERT_TRUE(w) << serve.log();
    byModel[w->slice().settings().model()] = w->slice().slice_id();
    ASSERT_EQ(w->slice().objects_size(), 1);
    const auto& f = w->slice().objects(0).file();
    EXPECT_EQ(f.sha256(), tarvo::base::sha256Hex("cube"));
    EXPECT_EQ(f.url(), "/blobs/" + f.sha256());
    EXPECT_EQ(w->slice().objects(0).uids_size(), 1);
  }
  ASSERT_EQ(byModel.size(), 2u) << "one slice for each model";
  ASSERT_TRUE(byModel.contains("X1C") && byModel.contains("P1S"));

  auto beds = tarvo::tarvov1connect::NewBedServiceClient(std::make_shared<tarvo::http::Client>(), serve.url());
  auto getBed = [&](const std::string& id) {
    v1::GetBedRequest q;
    q.set_id(id);
    tarvo::connect::Request<v1::GetBedRequest> req(q);
    req.header.set("Authorization", "Bearer " + made.app);
    auto r = beds->GetBed(bg, req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->msg.bed() : v1::Bed();
  };
  std::string own = getBed(made.bed1).slice_id();
  EXPECT_EQ(own, getBed(made.bed2).slice_id()) << "identical beds share their slice";
  EXPECT_EQ(own, byModel["P1S"]) << "a bed's own slice is its first model's";

  // A second worker connects, and the first one comes back on a new stream without
  // its work: the work goes to the least loaded, the smaller name first.
  AgentStub alpha(serve.url(), made.alpha);
  openWorker(alpha);
  ASSERT_TRUE(alpha.next(true));  // its first ping: registered
  openWorker(zeta);
  auto moved = nextOf(alpha, true);
  ASSERT_TRUE(moved) << serve.log();
  std::string sliceID = moved->slice().slice_id();

  // The worker it was taken from finishes first: its result stands and the new
  // holder is told to cancel.
  ASSERT_TRUE(zeta.FinishSlice(sliceID, true));
  auto cancel = nextOf(alpha, false);
  ASSERT_TRUE(cancel) << serve.log();
  EXPECT_EQ(cancel->cancel_slices().slice_ids(0), sliceID);
  // Alpha's own result is now a repeat: answered, not taken.
  ASSERT_TRUE(alpha.FinishSlice(sliceID, false, "too late"));

  auto slices = tarvo::tarvov1connect::NewSliceServiceClient(std::make_shared<tarvo::http::Client>(), serve.url());
  v1::GetSliceRequest q;
  q.set_id(sliceID);
  tarvo::connect::Request<v1::GetSliceRequest> req(q);
  req.header.set("Authorization", "Bearer " + made.app);
  auto got = slices->GetSlice(bg, req);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->msg.slice().state(), v1::SLICE_STATE_READY);
  ASSERT_EQ(got->msg.sources_size(), 1);
  EXPECT_EQ(got->msg.sources(0).entry().name(), "cube.stl");

  EXPECT_TRUE(watch.saw(v1::TOPIC_SLICES, sliceID));
  EXPECT_TRUE(watch.saw(v1::TOPIC_BEDS, made.bed1));
  EXPECT_TRUE(watch.saw(v1::TOPIC_BEDS, made.bed2));
}

}  // namespace
