// The costs every log line and hot path pays: a structured line, %q's quoting, and the queue hand-off.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"

namespace {

using namespace tarvo::base;

void BM_LogLine(benchmark::State& state) {
  std::size_t bytes = 0;
  Logger log([&](std::string_view line) { bytes += line.size(); });
  for (auto _ : state) {
    log.info("dispatch: starting", "job", "ab12cd34ef56", "printer", "01P00A000000001", "why", "plate is clear");
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_LogLine);

void BM_Quote(benchmark::State& state) {
  std::string text = "a part name with \"quotes\", tabs\tand ünïcödé";
  for (auto _ : state) benchmark::DoNotOptimize(quote(text));
}
BENCHMARK(BM_Quote);

void BM_QueueHandOff(benchmark::State& state) {
  Queue<int> q(256);
  auto ctx = Context::background();
  for (auto _ : state) {
    q.tryPush(1);
    benchmark::DoNotOptimize(q.pop(ctx));
  }
}
BENCHMARK(BM_QueueHandOff);

}  // namespace

// Arming and cancelling 100k timers (every timed wait and deadline holds one) on
// the system clock's shared timer thread, and on a fake clock.
template <class C>
void BM_TimersArmAndCancel(benchmark::State& state) {
  C clock;
  const Clock& c = clock;
  std::vector<Timer> timers(100'000);
  for (auto _ : state) {
    for (size_t i = 0; i < timers.size(); i++) {
      timers[i] = c.after(std::chrono::hours(1) + std::chrono::microseconds(i), [] {});
    }
    for (auto& t : timers) t.reset();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(timers.size()));
}
BENCHMARK(BM_TimersArmAndCancel<SystemClock>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimersArmAndCancel<FakeClock>)->Unit(benchmark::kMillisecond);

// A context with a deadline made and released: the cost a timed call adds.
void BM_ContextWithTimeout(benchmark::State& state) {
  auto bg = Context::background();
  for (auto _ : state) {
    auto [ctx, cancel] = Context::withTimeout(bg, std::chrono::seconds(10));
    cancel();
  }
}
BENCHMARK(BM_ContextWithTimeout);

BENCHMARK_MAIN();
