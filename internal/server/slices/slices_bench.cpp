// One slicing pass over many stale beds, and one hand-out of many pending slices
// to 20 connected slicing workers, with the store statements each one runs: the
// count must grow with the beds (or the pieces handed), never with beds times
// workers.
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target slices_bench
//   build/internal/server/slices_bench
// real_time is one pass; statements is the store's count for that pass and
// statements_per_bed (per_slice) divides it by the beds (pieces handed).
#include <benchmark/benchmark.h>

#include "internal/base/crypto.h"
#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/slices/slices.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

const base::Context bg = base::Context::background();

struct Farm {
  base::FakeClock clock{1'700'000'000'000};
  testing::Running r{nullptr, [this](Config& c) {
                       c.Store->SetClock(clock);
                     }};
  std::vector<std::string> beds;

  explicit Farm(int n) {
    v1::PresetCatalog cat;
    auto* m = cat.add_models();
    m->set_model("X1C");
    m->add_machines()->set_name("Bambu Lab X1C 0.4 nozzle");
    m->add_processes()->set_name("0.20mm Standard @BBL X1C");
    m->add_filaments()->set_name("Bambu PLA Basic @BBL X1C");
    r.srv->bedSettings().takeSlicer(cat, "2.0");
    std::string sha = base::sha256Hex("cube");
    (void)r.st().PutBlob(bg, store::Blob{sha, 4, sha, 0, "part"});  // setup of a fresh store
    auto add = *r.st().AddUpload(bg, "cube.stl", sha, 4, "", "");
    v1::FinishDeriveRequest facts;  // no derive work in the way
    facts.set_revision_id(add.Revision.id());
    facts.set_ok(true);
    (void)r.st().FinishDerive(bg, facts);  // setup of a fresh store
    for (int i = 0; i < n; i++) {
      store::NewBed nb;
      nb.Name = "bed " + std::to_string(i);
      v1::SliceSettings s;
      s.set_model("X1C");
      s.set_process("0.20mm Standard @BBL X1C");
      s.set_filament("Bambu PLA Basic @BBL X1C");
      nb.Settings = s;
      v1::Target t;
      t.set_model("X1C");
      nb.Target = t;
      store::NewBedItem it;
      it.EntryID = add.Entry.id();
      it.RevisionID = add.Revision.id();
      v1::Placement p;
      p.set_x(i % 200);  // beds of different requests: a slice each
      p.set_y(i / 200);
      it.Placement = p;
      nb.Items = {it};
      beds.push_back(*r.st().CreateBed(bg, nb));
    }
    clock.advance(std::chrono::seconds(2));
  }
};

void BM_SlicingPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  uint64_t statements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Farm f(n);
    uint64_t before = f.r.st().statements();
    state.ResumeTiming();
    f.r.srv->slices().sliceBeds(bg);
    state.PauseTiming();
    statements = f.r.st().statements() - before;
    state.ResumeTiming();
  }
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["statements_per_bed"] = static_cast<double>(statements) / n;
}
BENCHMARK(BM_SlicingPass)->Arg(500)->Arg(1000)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  Farm f(n);
  f.r.srv->slices().sliceBeds(bg);
  std::vector<std::unique_ptr<testing::AgentStub>> stubs;
  std::vector<std::jthread> readers;
  for (int i = 0; i < workers; i++) {
    std::string name = "w" + std::to_string(i);
    auto tok = *f.r.st().MintToken(bg, name, "agent");
    auto a = std::make_unique<testing::AgentStub>(f.r.url(), tok);
    v1::ConnectRequest cr;
    cr.set_version("bench");
    cr.add_capabilities(v1::CAPABILITY_WORKER);
    a->open(cr);
    a->next(true);  // its first ping: registered
    readers.emplace_back([a = a.get()] {
      while (a->next()) {
      }
    });
    stubs.push_back(std::move(a));
  }
  Agents& ag = f.r.srv->agents();
  uint64_t statements = 0;
  int handed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < workers; i++) ag.forgetWorkOf("w" + std::to_string(i));
    // Setup of a fresh store.
    (void)f.r.st().db().exec(bg, "UPDATE slices SET state = ? WHERE state = ?",
                             {v1::SLICE_STATE_PENDING, v1::SLICE_STATE_SLICING});
    for (const auto& b : f.beds) f.r.st().forgetSlice(b);
    uint64_t before = f.r.st().statements();
    state.ResumeTiming();
    f.r.srv->agents().assignWork(bg);
    state.PauseTiming();
    statements = f.r.st().statements() - before;
    handed = 0;
    for (const auto& [w, k] : ag.workLoads()) handed += k;
    state.ResumeTiming();
  }
  state.counters["handed"] = handed;
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["statements_per_slice"] = handed ? static_cast<double>(statements) / handed : 0;
  for (auto& a : stubs) a->close();
}
BENCHMARK(BM_HandOut)->Args({500, 20})->Args({500, 5})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::server

BENCHMARK_MAIN();
