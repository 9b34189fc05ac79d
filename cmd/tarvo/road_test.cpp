// The road of a bed through the real programs: tarvo serve with a bed of a part whose
// copies carry uids, and tarvo agent whose slicing worker runs the stand-in slicer. The
// part is derived, the bed sliced for each model that may print it, and the sliced
// file and its picture are stored and served.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/connect/connect.h"
#include "internal/engrave/engrave.h"
#include "internal/http/http.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/sliced.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"
#include "tools/printersim/printersim.h"

namespace {

namespace fs = std::filesystem;
namespace v1 = tarvo::v1;
using tarvo::testkit::eventually;
const tarvo::base::Context bg = tarvo::base::Context::background();

std::string stlOf(const tarvo::mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(tarvo::mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return tarvo::base::ok();
  }));
  return out;
}

struct Made {
  std::string app, agent, bed;
};

// A data folder with two printers of two models, one part and one bed of two copies.
Made prepare(const fs::path& data, const std::string& sha, int64_t size) {
  Made m;
  fs::create_directories(data);
  auto st = std::move(*tarvo::store::Store::Open(data.string()));
  EXPECT_TRUE(st->SeePrinter(bg, "p1", "Left", "X1C", "shop"));
  EXPECT_TRUE(st->SeePrinter(bg, "p2", "Right", "P1S", "shop"));
  EXPECT_TRUE(st->PutBlob(bg, tarvo::store::Blob{sha, size, sha, 0, "part"}));
  auto add = st->AddUpload(bg, "Bracket.stl", sha, size, "", "");
  EXPECT_TRUE(add) << add.error().text();
  tarvo::store::NewBed nb;
  nb.Name = "brackets";
  v1::SliceSettings s;
  s.set_process("0.20mm Standard @BBL X1C");
  s.set_filament("Bambu PLA Basic @BBL X1C");
  nb.Settings = s;
  v1::Target t;
  t.set_any(true);
  nb.Target = t;
  tarvo::store::NewBedItem it;
  it.EntryID = add->Entry.id();
  it.RevisionID = add->Revision.id();
  it.Engrave = true;
  // Placed as the layout client would place them.
  tarvo::store::NewBedItem second = it;
  v1::Placement at;
  at.set_x(40);
  at.set_y(60);
  it.Placement = at;
  at.set_x(120);
  second.Placement = at;
  nb.Items = {it, second};
  auto bed = st->CreateBed(bg, nb);
  EXPECT_TRUE(bed) << bed.error().text();
  m.bed = bed.value_or("");
  m.app = *st->MintToken(bg, "ann", "app");
  m.agent = *st->MintToken(bg, "worker", "agent");
  EXPECT_TRUE(st->Close());
  return m;
}

TEST(Road, ABedIsSlicedByTheAgentsWorkerAndItsFilesAreServed) {
  tarvo::testkit::TempDir dir;
  std::string part = stlOf(tarvo::mesh::Box({0, 0, 0}, {30, 20, 12}));
  std::string sha = tarvo::base::sha256Hex(part);
  Made made = prepare(dir / "data", sha, int64_t(part.size()));
  ASSERT_FALSE(made.bed.empty());
  tarvo::testkit::ServeProcess serve(dir.path());
  ASSERT_NE(serve.port(), 0) << serve.log();

  // The part's bytes, as the app uploads them.
  tarvo::http::Client client;
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") {
    tarvo::http::ClientRequest req;
    req.method = method;
    req.url = serve.url() + path;
    req.header.set("Authorization", "Bearer " + token);
    req.body = body;
    auto res = client.send(bg, std::move(req));
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    if (!res) return std::pair<int, std::string>{0, ""};
    return std::pair<int, std::string>{(*res)->status, (*res)->readAll().value_or("")};
  };
  auto put = call("PUT", "/blobs/" + sha + "?kind=part&name=Bracket.stl", made.app, part);
  ASSERT_LT(put.first, 300) << put.second;

  // The agent with its worker, the font already in its folder.
  auto font = tarvo::engrave::FetchFont("");
  ASSERT_TRUE(font) << font.error().text();
  fs::create_directories(dir / "work" / "font");
  fs::copy_file(*font, dir / "work" / "font" / font->filename());
  tarvo::testkit::writeFile(dir / "token", made.agent + "\n");
  nlohmann::json cfg = {{"server", serve.url()},
                        {"token_file", (dir / "token").string()},
                        {"worker",
                         {{"bambu_studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
                          {"work_dir", (dir / "work").string()}}}};
  tarvo::testkit::writeFile(dir / "agent.json", cfg.dump());
  tarvo::printersim::Process agent({tarvo::testkit::tarvoBin(), "agent", "-config", (dir / "agent.json").string()},
                                   dir / "agent.log");

  auto beds = tarvo::tarvov1connect::NewBedServiceClient(std::make_shared<tarvo::http::Client>(), serve.url());
  auto slices = tarvo::tarvov1connect::NewSliceServiceClient(std::make_shared<tarvo::http::Client>(), serve.url());
  auto sliceOf = [&](const std::string& id) -> std::optional<v1::GetSliceResponse> {
    v1::GetSliceRequest q;
    q.set_id(id);
    tarvo::connect::Request<v1::GetSliceRequest> req(q);
    req.header.set("Authorization", "Bearer " + made.app);
    auto r = slices->GetSlice(bg, req);
    if (!r) return std::nullopt;
    return r->msg;
  };
  std::string sliceID;
  std::optional<v1::GetSliceResponse> got;
  ASSERT_TRUE(eventually(
      [&] {
        v1::GetBedRequest q;
        q.set_id(made.bed);
        tarvo::connect::Request<v1::GetBedRequest> req(q);
        req.header.set("Authorization", "Bearer " + made.app);
        auto b = beds->GetBed(bg, req);
        if (!b || b->msg.bed().slice_id().empty()) return false;
        sliceID = b->msg.bed().slice_id();
        got = sliceOf(sliceID);
        // A bed judged before the agent's worker brought its presets is refused (a
        // failed slice with nothing in it) and judged again once they come.
        return got && (got->slice().state() == v1::SLICE_STATE_READY ||
                       (got->slice().state() == v1::SLICE_STATE_FAILED && got->slice().objects_size() > 0));
      },
      std::chrono::seconds(120)))
      << serve.log() << "\n---\n" << tarvo::testkit::readFile(dir / "agent.log");
  const v1::Slice& sl = got->slice();
  ASSERT_EQ(sl.state(), v1::SLICE_STATE_READY) << sl.error() << "\n" << tarvo::testkit::readFile(dir / "agent.log");
  EXPECT_FALSE(sl.summary().model().empty());
  EXPECT_GT(sl.summary().estimate_seconds(), 0);

  // The sliced file and its picture are stored and served.
  auto file = call("GET", "/blobs/" + sl.output_sha256(), made.app);
  ASSERT_EQ(file.first, 200);
  auto read = tarvo::slicer::ReadSliced(file.second);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->PlatePicture);
  auto picture = call("GET", "/blobs/" + sl.thumbnail_sha256(), made.app);
  ASSERT_EQ(picture.first, 200);
  EXPECT_EQ(picture.second.substr(1, 3), "PNG");

  // Each copy was cut with its uid, and the cut copy stored.
  int engraved = 0;
  for (const auto& in : sl.instances()) {
    if (in.uid().empty()) continue;
    EXPECT_FALSE(in.engraved_sha256().empty()) << in.uid();
    EXPECT_EQ(call("GET", "/blobs/" + in.engraved_sha256(), made.app).first, 200) << in.uid();
    ++engraved;
  }
  EXPECT_EQ(engraved, 2) << sl.DebugString();
  agent.stop();
}

}  // namespace
