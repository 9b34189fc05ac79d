// The pipeline's own steps for a bed of 20 parts, apart from the slicer's run: part
// files from the cache, the copies (posed, uids cut, written), the slicer's project,
// and reading the sliced file back.
#include <benchmark/benchmark.h>

#include "internal/slicer/outputs.h"
#include "internal/slicer/project.h"
#include "internal/slicer/runs.h"
#include "internal/slicer/sliced.h"
#include "internal/worker/fake_test.h"

namespace tarvo::worker {
namespace {

namespace fs = std::filesystem;

// The bed shared by all benchmarks. The worker refers to the agent and works in dir, so it is
// declared after both and destroyed before them.
struct Bed {
  FakeAgent agent;
  testkit::TempDir dir;
  std::unique_ptr<Worker> w;
  v1::SliceWork work;
  std::vector<v1::WorkFile> files;

  Bed() {
    seedFont(dir.path());
    w = makeWorker(agent, dir.path());
    work.set_slice_id("bench");
    work.set_name("bench");
    auto* s = work.mutable_settings();
    s->set_model("X1C");
    s->set_process("0.20mm Standard @BBL X1C");
    s->set_filament("Bambu PLA Basic @BBL X1C");
    for (int i = 0; i < 20; ++i) {
      // Odd parts are the same table; even ones are boxes from 20 to 38 mm wide, each a different
      // mesh.
      mesh::Mesh m = i % 2 ? table() : mesh::Box({0, 0, 0}, {20.0 + i, 15, 8});
      auto* o = work.add_objects();
      *o->mutable_file() = agent.serve(fmt::format("part {}.stl", i), stlOf(m));
      // Part 7 gets "u0007x", which keeps to the lower-case letters and digits that uidForm()
      // allows.
      o->add_uids(fmt::format("u{:04}x", i));
      files.push_back(o->file());
    }
    for (const auto& f : files) (void)w->get(base::Context::background(), f);  // into the cache
  }
};

// Built on the first call and then reused. Each benchmark calls it before its timed loop, so the
// set-up is not measured and the cache is already filled.
Bed& bed() {
  static Bed b;
  return b;
}

void BM_FetchFromCache(benchmark::State& state) {
  Bed& b = bed();
  auto ctx = base::Context::background();
  for (auto _ : state) {
    for (const auto& f : b.files) benchmark::DoNotOptimize(b.w->get(ctx, f));
  }
  // Counts since the bed was made, not for this benchmark alone. A figure that grows with the
  // iterations means that the loop was downloading and not reading the cache.
  state.counters["downloads"] = double(b.w->downloads());
}
BENCHMARK(BM_FetchFromCache)->Unit(benchmark::kMillisecond);

void BM_Copies(benchmark::State& state) {
  Bed& b = bed();
  auto ctx = base::Context::background();
  for (auto _ : state) {
    // A new folder each round, so copies never meet those of the round before. Making and removing
    // it is part of the measured time.
    testkit::TempDir job;
    auto inputs = b.w->prepare(ctx, b.work, job.path());
    // Twenty objects with one uid each must give twenty inputs; with fewer, the time would
    // describe a smaller bed.
    if (!inputs || inputs->size() != 20) {
      state.SkipWithError(inputs ? "not 20 inputs" : inputs.error().text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Copies)->Unit(benchmark::kMillisecond);

void BM_ProjectWriting(benchmark::State& state) {
  Bed& b = bed();
  testkit::TempDir job;
  // The copies are made once, outside the loop, so only the writing of the project is timed.
  auto inputs = b.w->prepare(base::Context::background(), b.work, job.path());
  if (!inputs) {
    state.SkipWithError(inputs.error().text().c_str());
    return;
  }
  slicer::Overrides over;
  // Every input gets an override of its own, so the project is written with settings for each
  // object.
  for (const auto& in : *inputs) over[in].Set("wall_loops", "3");
  for (auto _ : state) {
    auto st = slicer::writeObjects(job.path() / "objects.3mf", *inputs, over, {}, {}, false);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
}
BENCHMARK(BM_ProjectWriting)->Unit(benchmark::kMillisecond);

void BM_ReadingTheSlicedFile(benchmark::State& state) {
  Bed& b = bed();
  testkit::TempDir job;
  auto ctx = base::Context::background();
  auto inputs = b.w->prepare(ctx, b.work, job.path());
  if (!inputs) {
    state.SkipWithError(inputs.error().text().c_str());
    return;
  }
  const slicer::Profiles* p = *b.w->install().profiles();
  slicer::SliceJob sj;
  sj.JobDir = job.path();
  sj.Inputs = *inputs;
  sj.Machine = *p->Load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
  sj.Process = *p->Load("process", "0.20mm Standard @BBL X1C");
  sj.Filaments = {*p->Load("filament", "Bambu PLA Basic @BBL X1C")};
  // The slicer really runs here, once and before the timing starts. The loop measures only how its
  // output is read back.
  auto r = slicer::Slice(b.w->install(), ctx, sj);
  if (!r) {
    state.SkipWithError(r.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    // Read anew in each round, so file access counts too. ReadSliced() takes these bytes, while
    // the three readers after it are given the path.
    std::string bytes = *base::readFile(r->Path);
    benchmark::DoNotOptimize(slicer::ReadSliced(bytes));
    benchmark::DoNotOptimize(slicer::ReadUsedFilaments(r->Path));
    benchmark::DoNotOptimize(slicer::readArrangedMeshes(r->Path, r->Objects));
    benchmark::DoNotOptimize(slicer::ReadSupportPaths(r->Path));
  }
}
BENCHMARK(BM_ReadingTheSlicedFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::worker

BENCHMARK_MAIN();
