// Loading the real preset subset, building its catalogue, and resolving every preset.
#include <benchmark/benchmark.h>

#include "internal/slicer/presets.h"
#include "tarvo/v1/tarvo.pb.h"

namespace {

using namespace tarvo::slicer;

// The source tree's copy is used, so the benchmark does not depend on the directory it is started
// from.
const std::filesystem::path kRoot =
    std::filesystem::path(TARVO_SOURCE_DIR) / "internal/slicer/testdata/bambu-studio/resources/profiles/BBL";

void BM_LoadAndCatalog(benchmark::State& state) {
  // Loading stands inside the timed loop, so each iteration pays for reading the files as well as
  // for building the catalogue.
  for (auto _ : state) {
    auto p = LoadProfiles(kRoot);
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      return;
    }
    auto c = p->Catalog();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_LoadAndCatalog)->Unit(benchmark::kMillisecond);

void BM_ResolveEveryPreset(benchmark::State& state) {
  // Loaded once before timing starts; only the resolving is measured, and one iteration covers the
  // presets of all kinds in kKinds.
  auto p = LoadProfiles(kRoot);
  if (!p) {
    state.SkipWithError(p.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    for (auto k : kKinds)
      for (const auto& [name, raw] : p->kind(k)) {
        auto r = p->Load(k, name);
        benchmark::DoNotOptimize(r);
      }
  }
}
BENCHMARK(BM_ResolveEveryPreset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
