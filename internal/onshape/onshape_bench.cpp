// Run by hand: tessellation answers into STL, and the answer cache, each against
// the time to copy the same bytes.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/onshape/internal.h"
#include "internal/testkit/testkit.h"

namespace tarvo::onshape {
namespace {

// A tessellation answer of one wavy sheet of n triangles (n even), in metres.
Answer tessellation(int n) {
  int side = static_cast<int>(std::sqrt(n / 2.0));
  std::string out = R"({"bodies":[{"id":"JHD","bodyType":"solid","faces":[{"facets":[)";
  auto z = [](int i, int j) { return 0.002 * std::sin(i * 0.05) * std::cos(j * 0.07); };
  int made = 0;
  for (int i = 0; made < n; ++i) {
    for (int j = 0; j < side && made < n; ++j) {
      for (int k = 0; k < 2 && made < n; ++k, ++made) {
        int a[3][2] = {{i, j}, {i + 1, j}, {i, j + 1}};
        if (k) a[0][0] = i + 1, a[0][1] = j + 1;
        if (made) out += ',';
        out += R"({"vertices":[)";
        for (int v = 0; v < 3; ++v) {
          fmt::format_to(std::back_inserter(out), R"({}{{"x":{},"y":{},"z":{}}})", v ? "," : "", a[v][0] * 0.0001,
                         a[v][1] * 0.0001, z(a[v][0], a[v][1]));
        }
        out += "]}";
      }
    }
  }
  out += "]}]}]}";
  return Answer{out, "application/json;charset=UTF-8"};
}

const Answer& big() {
  static const Answer a = tessellation(200000);
  return a;
}

void BM_TessellationToStl(benchmark::State& state) {
  const Answer& a = big();
  for (auto _ : state) {
    auto bodies = readTessellation("/bench", a);
    auto s = writeStl((*bodies)[0]);
    benchmark::DoNotOptimize(s.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.body.size()));
  state.counters["triangles"] = 200000;
}
BENCHMARK(BM_TessellationToStl)->Unit(benchmark::kMillisecond);

void BM_CopyTessellationBytes(benchmark::State& state) {
  const Answer& a = big();
  for (auto _ : state) {
    std::string copy = a.body;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.body.size()));
}
BENCHMARK(BM_CopyTessellationBytes)->Unit(benchmark::kMillisecond);

void BM_KeepHit(benchmark::State& state) {
  testkit::TempDir dir;
  Keep k(dir.path().string(), 0);
  k.put("application/json /bench", big());
  for (auto _ : state) {
    auto hit = k.get("application/json /bench");
    benchmark::DoNotOptimize(hit->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big().body.size()));
}
BENCHMARK(BM_KeepHit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::onshape

BENCHMARK_MAIN();
