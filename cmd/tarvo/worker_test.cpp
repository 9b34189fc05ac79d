// tarvo agent with a slicing worker as a process, whose Bambu Studio is the stand-in,
// against a server stub: its announcement, a slice whose copies carry uids, a derive,
// and a slicer that ends with an agent killed while it slices.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "internal/agent/stub_test.h"
#include "internal/base/crypto.h"
#include "internal/engrave/engrave.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/archive.h"
#include "internal/slicer/sliced.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace {

using namespace tarvo;
using nlohmann::json;
using testkit::eventually;
using testkit::TempDir;
namespace fs = std::filesystem;

std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

class WorkerProcess : public ::testing::Test {
 protected:
  TempDir dir;
  agent::StubServer stub;
  printersim::Process proc;

  void SetUp() override {
    stub.listen();
    // The engraving font as setup placed it, so the worker does not download it.
    auto font = engrave::FetchFont("");
    ASSERT_TRUE(font) << font.error().text();
    fs::create_directories(dir / "work" / "font");
    fs::copy_file(*font, dir / "work" / "font" / font->filename());
    testkit::writeFile(dir / "token", "tok\n");
    json cfg = {{"server", stub.url()},
                {"token_file", (dir / "token").string()},
                {"worker",
                 {{"bambu_studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
                  {"work_dir", (dir / "work").string()}}}};
    testkit::writeFile(dir / "agent.json", cfg.dump());
    start();
  }
  void start() {
    proc = printersim::Process({testkit::tarvoBin(), "agent", "-config", (dir / "agent.json").string()},
                               dir / "agent.log");
  }
  void TearDown() override { proc.stop(); }

  v1::WorkFile serve(const std::string& name, const std::string& bytes) {
    std::string sha = base::sha256Hex(bytes);
    base::MutexLock g(stub.mu);
    stub.blobs[sha] = bytes;
    v1::WorkFile f;
    f.set_sha256(sha);
    f.set_url("/blobs/" + sha);
    f.set_name(name);
    return f;
  }
  std::string blob(const std::string& sha) {
    base::MutexLock g(stub.mu);
    auto it = stub.blobs.find(sha);
    return it == stub.blobs.end() ? "" : it->second;
  }
  std::string log() { return testkit::readFile(dir / "agent.log"); }
  // A slice for an X1C, its objects still to add.
  static v1::ConnectResponse slice(const std::string& name) {
    v1::ConnectResponse m;
    m.set_id("c1");
    auto* w = m.mutable_slice();
    w->set_slice_id("slice01");
    w->set_name(name);
    auto* s = w->mutable_settings();
    s->set_model("X1C");
    s->set_process("0.20mm Standard @BBL X1C");
    s->set_filament("Bambu PLA Basic @BBL X1C");
    return m;
  }
};

TEST_F(WorkerProcess, SlicesWithEngravedCopiesAndDerives) {
  ASSERT_TRUE(eventually([&] { return stub.connectCount() > 0; }, std::chrono::seconds(30))) << log();
  {
    base::MutexLock g(stub.mu);
    const auto& req = stub.connects.at(0);
    EXPECT_THAT(req.capabilities(), ::testing::Contains(v1::CAPABILITY_WORKER));
    EXPECT_GT(req.presets().models_size(), 0);
    EXPECT_FALSE(req.slicer_version().empty());
  }

  v1::ConnectResponse m = slice("Two parts");
  auto* w = m.mutable_slice();
  auto* bracket = w->add_objects();
  *bracket->mutable_file() = serve("Bracket.stl", stlOf(mesh::Box({0, 0, 0}, {30, 20, 10})));
  bracket->add_uids("k3x9zq");
  bracket->add_uids("m2p8wd");
  bracket->set_item_id("i1");
  auto* plain = w->add_objects();
  *plain->mutable_file() = serve("Spacer.stl", stlOf(mesh::Box({0, 0, 0}, {10, 10, 5})));
  plain->add_uids("");
  plain->set_item_id("i2");
  stub.send(m);

  v1::ConnectResponse d;
  d.set_id("c2");
  d.mutable_derive()->set_revision_id("rev1");
  *d.mutable_derive()->mutable_file() = serve("tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  d.mutable_derive()->set_kind(v1::FILE_KIND_OBJ);
  stub.send(d);

  ASSERT_TRUE(eventually(
      [&] {
        base::MutexLock g(stub.mu);
        return stub.slices.size() == 1 && stub.derives.size() == 1;
      },
      std::chrono::seconds(120)))
      << log();
  v1::FinishSliceRequest r;
  {
    base::MutexLock g(stub.mu);
    r = stub.slices.at(0);
    EXPECT_TRUE(stub.derives.at(0).ok()) << stub.derives.at(0).error();
    EXPECT_FALSE(stub.blobs[stub.derives.at(0).preview_sha256()].empty());
  }
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.copies_size(), 2);
  EXPECT_EQ(r.copies(0).uid(), "k3x9zq");
  EXPECT_EQ(r.copies(1).uid(), "m2p8wd");
  EXPECT_FALSE(blob(r.copies(1).engraved_sha256()).empty());

  // Each copy reached the slicer as an object of its own.
  std::string file = blob(r.output_sha256());
  auto a = slicer::Archive::open(file);
  ASSERT_TRUE(a);
  std::string info = slicer::entry(*a, "Metadata/slice_info.config").value_or("");
  for (const char* name : {"Bracket-k3x9zq.stl", "Bracket-m2p8wd.stl", "Spacer-2-1.stl"}) {
    EXPECT_NE(info.find(name), std::string::npos) << name;
  }
  auto sliced = slicer::ReadSliced(file);
  ASSERT_TRUE(sliced);
  EXPECT_EQ(sliced->PrinterModelID, "BL-P001");
  EXPECT_EQ(sliced->PlatePicture.value_or(""), blob(r.thumbnail_sha256()));
  EXPECT_TRUE(fs::is_empty(dir / "work" / "jobs"));
}

// The agent killed with SIGKILL while its worker slices (the stand-in Bambu Studio
// hangs once it has begun, and starts a child that hangs too): the slicer and its
// child end with it, nothing left running for a program that is gone.
TEST_F(WorkerProcess, TheSlicerEndsWithAnAgentKilledWhileItSlices) {
  const fs::path pids = dir / "slicing";  // the stand-in writes its id and its child's once begun
  ::setenv("SLICERSTUB_HANG", pids.c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("SLICERSTUB_HANG"); }
  } unset;
  start();  // again, with the stand-in told to hang
  ASSERT_TRUE(eventually([&] { return stub.connectCount() > 0; }, std::chrono::seconds(30))) << log();

  v1::ConnectResponse m = slice("Box");
  auto* box = m.mutable_slice()->add_objects();
  *box->mutable_file() = serve("Box.stl", stlOf(mesh::Box({0, 0, 0}, {10, 10, 10})));
  box->add_uids("");
  box->set_item_id("i1");
  stub.send(m);
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); }, std::chrono::seconds(120))) << log();
  pid_t slicerPid = 0, childPid = 0;
  std::ifstream(pids) >> slicerPid >> childPid;
  ASSERT_GT(slicerPid, 0);
  ASSERT_GT(childPid, 0);
  // Taken while both hang (neither ends by itself): each names its own process even
  // once another has its pid, so the test never waits on nor kills a stranger.
  const testkit::ProcessHandle slicer(slicerPid), child(childPid);
  ASSERT_FALSE(slicer.ended() || child.ended());

  proc.signal(SIGKILL);
  EXPECT_TRUE(eventually([&] { return slicer.ended() && child.ended(); }, std::chrono::seconds(30)))
      << "the slicer " << (slicer.ended() ? "ended" : "runs on") << ", its child "
      << (child.ended() ? "ended" : "runs on");
  // Whatever is left would run for an hour.
  for (const auto* p : {&slicer, &child}) p->signal(SIGKILL);
}

}  // namespace
