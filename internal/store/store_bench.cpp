// Opening and migrating a new database, authenticating a token, a key-value round trip,
// and one read from many clients at once through the one connection.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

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

// A store with a page of telemetry, shared by every thread of the clients
// benchmark; built on first use.
Store& telemetryStore() {
  static tarvo::testkit::TempDir dir;
  static std::unique_ptr<Store> s = [] {
    auto opened = Store::Open(dir.path().string());
    if (!opened) std::abort();
    std::vector<tarvo::v1::TelemetryEvent> events(500);
    int64_t now = (*opened)->Now();
    for (size_t i = 0; i < events.size(); i++) {
      events[i].set_at(now - static_cast<int64_t>(i));
      events[i].set_source("server");
      events[i].set_kind("slow");
      events[i].set_what("ListBeds");
      events[i].set_ms(120);
    }
    if (!(*opened)->AddTelemetry(Context::background(), events)) std::abort();
    return std::move(*opened);
  }();
  return *s;
}

// The newest 1 or 50 telemetry rows read by 1 or 128 clients at once: with a
// gate that wakes only the next waiter the calls per second stay near those of one client.
void BM_TelemetryClients(benchmark::State& state) {
  Store& s = telemetryStore();
  auto ctx = Context::background();
  for (auto _ : state) {
    auto rows = s.Telemetry(ctx, 0, state.range(0));
    if (!rows || static_cast<int64_t>(rows->size()) != state.range(0)) state.SkipWithError("telemetry");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TelemetryClients)->Arg(1)->Arg(50)->Threads(1)->Threads(128)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
