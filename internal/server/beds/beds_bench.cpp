// The bed service's own cost above the store: a save of a set of 20 beds of 20 parts
// with its version (each bed's settings resolved, each part checked), and a list of
// 2,000 beds completed for the app. The store's own operations have their benchmark
// in internal/store; the difference is what the service adds.
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target beds_bench && build/internal/server/beds_bench
#include <benchmark/benchmark.h>

#include "internal/server/beds/beds.h"
#include "internal/server/bedservice.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

void libraryPart(testing::Running& r) {
  auto bg = base::Context::background();
  for (const char* q : {"INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)",
                        "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                        "VALUES ('e-clip', 'lib', 'clip', 'clip', 1, 0, 0)",
                        "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                        "VALUES ('r-clip', 'e-clip', 1, 'abc', 1, 0, 2)"}) {
    (void)r.st().db().exec(bg, q);  // setup of a fresh store
  }
}

void BM_SaveSetOf20BedsOf20Parts(benchmark::State& state) {
  testing::Running r;
  testing::readyToSlice(*r.srv);
  libraryPart(r);
  bedService svc(r.srv.get());
  auto bg = base::Context::background();
  connect::Request<v1::CreateBedRequest> cr;
  cr.msg.set_name("first");
  cr.msg.mutable_target()->set_model("X1C");
  auto first = svc.CreateBed(bg, cr);
  if (!first) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  connect::Request<v1::SaveSetsRequest> req;
  auto* set = req.msg.add_sets();
  set->set_group_id(first->msg.bed().group_id());
  for (int b = 0; b < 20; ++b) {
    v1::Bed* bed = set->add_beds();
    bed->set_id(b == 0 ? first->msg.bed().id() : "bench-bed-" + std::to_string(b));
    bed->set_name("plate " + std::to_string(b));
    *bed->mutable_target() = first->msg.bed().target();
    *bed->mutable_settings() = first->msg.bed().settings();
    for (int i = 0; i < 20; ++i) {
      auto* it = bed->add_items();
      it->set_id("bench-item-" + std::to_string(b) + "-" + std::to_string(i));
      it->set_entry_id("e-clip");
      it->set_revision_id("r-clip");
      it->mutable_placement()->set_x(10 * i);
      it->set_color("#00AE42");
    }
  }
  int32_t version = 1;
  int take = 0;
  for (auto _ : state) {
    set->set_version(version);
    set->mutable_beds(0)->set_note("take " + std::to_string(++take));  // a change each time: a version each time
    auto saved = svc.SaveSets(bg, req);
    if (!saved) {
      state.SkipWithError(saved.error().text().c_str());
      return;
    }
    // The first save makes the single bed's set a folder: the set's id and version follow.
    set->set_group_id(saved->msg.beds(0).group_id());
    version = saved->msg.beds(0).version();
  }
}
BENCHMARK(BM_SaveSetOf20BedsOf20Parts)->Unit(benchmark::kMillisecond);

void BM_List2000Beds(benchmark::State& state) {
  testing::Running r;
  testing::readyToSlice(*r.srv);
  auto bg = base::Context::background();
  for (int i = 0; i < 2000; ++i) {
    store::NewBed nb;
    nb.Name = "bed " + std::to_string(i);
    v1::Target t;
    t.set_model("X1C");
    nb.Target = t;
    v1::SliceSettings s;
    s.set_model("X1C");
    s.set_filament("Bambu PLA Basic @BBL X1C");
    nb.Settings = s;
    if (!r.st().CreateBed(bg, nb)) {
      state.SkipWithError("make a bed");
      return;
    }
  }
  bedService svc(r.srv.get());
  connect::Request<v1::ListBedsRequest> req;
  for (auto _ : state) {
    auto got = svc.ListBeds(bg, req);
    if (!got || got->msg.beds_size() != 2000) {
      state.SkipWithError("list the beds");
      return;
    }
  }
}
BENCHMARK(BM_List2000Beds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::server

BENCHMARK_MAIN();
