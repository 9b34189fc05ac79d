// What one dispatch pass and one queue listing cost as the queue and the fleet
// grow: Ready jobs × printers of 500 × 30, with each number doubled on its own.
// Every printer is judged for every job, but no printer can start anything (their
// plates are not clear), so each pass does the whole judging and changes nothing.
// The store is read once for the queue, once for the active jobs and once per
// bed (its bed and its slice); nothing per job and printer. The "statements"
// counter is what the store ran per pass.
//
// Run by hand:
//   cmake --build build --target queue_bench
//   build/internal/server/queue_bench
// The time per pass should about double when either number doubles.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/blob/blob.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/queueservice.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

const base::Context bg = base::Context::background();

struct World {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> st;
  base::Logger log{[](std::string_view) {}, base::Level::Error};
  std::unique_ptr<Server> srv;

  World(int jobs, int printers) {
    std::filesystem::create_directories(dir / "data");
    st = std::move(*store::Store::Open((dir / "data").string()));
    Config cfg;
    cfg.Store = st.get();
    cfg.Blobs = std::make_shared<blob::Dir>(dir / "blobs");
    cfg.Temp = dir / "uploads";
    cfg.Log = &log;
    srv = std::move(*Server::New(bg, cfg));
    // Setup of a fresh store.
    (void)st->db().exec(bg, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)");
    // Setup of a fresh store.
    (void)st->db().exec(bg,
                        "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                        "VALUES ('e1', 'lib', 'Gear', 'Gear', 1, 0, 0)");
    // Setup of a fresh store.
    (void)st->db().exec(bg,
                        "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                        "VALUES ('r1', 'e1', 1, 'abc', 1, 0, 2)");
    for (int i = 0; i < printers; i++) {
      v1::Printer p;
      p.set_id("P" + std::to_string(i));
      p.set_name("Printer " + std::to_string(1000 + i));
      p.set_model("X1C");
      p.set_online(true);
      p.set_control_allowed(true);
      p.set_status(v1::PRINTER_STATUS_IDLE);
      for (int t = 0; t < 4; t++) {
        auto* tr = p.add_trays();
        tr->set_index(t);
        tr->set_material("PLA");
        tr->set_color(t == 0 ? "#FF0000" : "#00FF00");
        tr->set_confirmed_at(st->Now());
      }
      srv->replacePrinter(p);
    }
    for (int i = 0; i < jobs; i++) {
      store::NewBed nb;
      nb.Name = "Bed " + std::to_string(i);
      store::NewBedItem it;
      it.EntryID = "e1";
      it.RevisionID = "r1";
      nb.Items = {it};
      nb.Target = v1::Target();
      nb.Target->set_model("X1C");
      std::string id = *st->CreateBed(bg, nb);
      v1::Slice sl;
      sl.set_id("s" + id);
      sl.set_bed_id(id);
      sl.set_state(v1::SLICE_STATE_PENDING);
      (void)st->CreateSlice(bg, sl, {}, {"k" + id, "slicer"});  // setup of a fresh store
      v1::FinishSliceRequest fin;
      fin.set_slice_id(sl.id());
      fin.set_ok(true);
      fin.set_output_sha256(std::string(64, 'a'));
      fin.mutable_summary()->set_model("X1C");
      fin.mutable_summary()->set_estimate_seconds(600);
      auto* f = fin.mutable_summary()->add_filaments();
      f->set_material("PLA");
      f->set_color(i % 2 ? "#FF0000" : "#0000FF");  // half of them lack their colour everywhere
      (void)st->FinishSlice(bg, fin);  // setup of a fresh store
      (void)st->SetBedSlice(bg, id, sl.id(), st->Bed(bg, id)->updated_at());  // setup of a fresh store
      (void)st->Enqueue(bg, {id, nb.Name, 1, false, false, std::nullopt});  // setup of a fresh store
    }
  }
};

// The store statements one pass runs, counted by the store itself: they follow
// the number of beds, and stay the same when the printers double.
void BM_DispatchPass(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  w.srv->dispatch().dispatch(bg);  // the first pass records the waits
  const uint64_t before = w.st->statements();
  for (auto _ : state) w.srv->dispatch().dispatch(bg);
  const auto passes = static_cast<double>(state.iterations());
  state.counters["statements"] = static_cast<double>(w.st->statements() - before) / passes;
  state.counters["pairs"] = static_cast<double>(state.range(0) * state.range(1));
  base::MutexLock g(w.srv->mu());
  state.counters["waiting"] = static_cast<double>(w.srv->dispatch().waiting.size());
}
BENCHMARK(BM_DispatchPass)->Args({500, 30})->Args({1000, 30})->Args({500, 60})->Unit(benchmark::kMillisecond);

void BM_ListQueue(benchmark::State& state) {
  World w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  w.srv->dispatch().dispatch(bg);
  queueService q(w.srv.get());
  const uint64_t before = w.st->statements();
  for (auto _ : state) {
    auto res = q.ListQueue(bg, connect::Request<v1::ListQueueRequest>(v1::ListQueueRequest()));
    benchmark::DoNotOptimize(res);
  }
  state.counters["statements"] =
      static_cast<double>(w.st->statements() - before) / static_cast<double>(state.iterations());
}
// A farm of a few printers, where what the store is asked weighs most.
BENCHMARK(BM_ListQueue)->Args({500, 30})->Args({1000, 30})->Args({500, 4})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::server

BENCHMARK_MAIN();
