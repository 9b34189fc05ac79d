#include <benchmark/benchmark.h>

#include "internal/engrave/engrave.h"

namespace tarvo::engrave {
namespace {

const Font& font() {
  static const Font f = *LoadFont(*FetchFont(""));
  return f;
}

// The outlines of a 6-character uid at the automatic letter height.
void BM_OutlinesUid(benchmark::State& state) {
  for (auto _ : state) {
    auto o = font().Outlines("K7QX2M", 3.5);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_OutlinesUid);

// Triangulating the letters of a uid, holes included.
void BM_TriangulateUid(benchmark::State& state) {
  auto o = *font().Outlines("B8Q0R6", 3.5);
  std::vector<Vec2> pts;
  std::vector<std::pair<std::vector<int>, std::vector<std::vector<int>>>> polys;
  std::vector<std::vector<int>> rings;
  for (const Loop& l : o.Loops) {
    std::vector<int> r;
    for (const Vec2& p : l.Pts) {
      r.push_back(static_cast<int>(pts.size()));
      pts.push_back(p);
    }
    rings.push_back(r);
  }
  for (size_t i = 0; i < o.Loops.size(); i++) {
    if (o.Loops[i].Depth != 0) continue;
    std::vector<std::vector<int>> holes;
    for (size_t j = 0; j < o.Loops.size(); j++) {
      if (o.Loops[j].Parent == static_cast<int>(i)) holes.push_back(rings[j]);
    }
    polys.push_back({rings[i], holes});
  }
  auto at = [&](int i) { return pts[static_cast<size_t>(i)]; };
  for (auto _ : state) {
    for (const auto& [outer, holes] : polys) {
      auto t = triangulateWithHoles(outer, holes, at);
      benchmark::DoNotOptimize(t);
    }
  }
}
BENCHMARK(BM_TriangulateUid);

}  // namespace
}  // namespace tarvo::engrave

BENCHMARK_MAIN();
