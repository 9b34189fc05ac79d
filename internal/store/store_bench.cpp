// Opening and migrating a new database, authenticating a token, a key-value round trip.
#include <benchmark/benchmark.h>

#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace {

using tarvo::base::Context;
using tarvo::store::Store;

void BM_OpenNewDatabase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<tarvo::testkit::TempDir>();
    state.ResumeTiming();
    auto s = Store::Open(dir->path().string());
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    s = tarvo::base::fail("done");
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

void BM_Authenticate(benchmark::State& state) {
  tarvo::testkit::TempDir dir;
  auto s = Store::Open(dir.path().string());
  if (!s) return state.SkipWithError(s.error().text().c_str());
  auto ctx = Context::background();
  auto text = (*s)->MintToken(ctx, "bench", "app");
  if (!text) return state.SkipWithError(text.error().text().c_str());
  for (auto _ : state) {
    auto t = (*s)->Authenticate(ctx, *text);
    if (!t) state.SkipWithError(t.error().text().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Authenticate)->Unit(benchmark::kMicrosecond);

void BM_KeyValueRoundTrip(benchmark::State& state) {
  tarvo::testkit::TempDir dir;
  auto s = Store::Open(dir.path().string());
  if (!s) return state.SkipWithError(s.error().text().c_str());
  auto ctx = Context::background();
  std::string value(256, 'v');
  int64_t i = 0;
  for (auto _ : state) {
    value[0] = static_cast<char>('a' + (i++ % 26));
    if (!(*s)->PutValue(ctx, "bench.key", value)) state.SkipWithError("put");
    auto got = (*s)->GetValue(ctx, "bench.key");
    if (!got || *got != value) state.SkipWithError("get");
  }
}
BENCHMARK(BM_KeyValueRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
