// The costs every log line and hot path pays: a structured line, Go's quoting, and the queue hand-off.
#include <benchmark/benchmark.h>

#include <cstdio>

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

BENCHMARK_MAIN();
