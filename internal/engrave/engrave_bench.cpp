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

// A closed 100 × 100 × 10 mm box whose top and bottom are n × n grids of squares: about
// 4n² + 8n triangles (n = 158 gives 101,120).
mesh::Mesh gridBox(int n) {
  double s = 100.0 / n;
  auto P = [&](int i, int j, double z) { return Vec3{i * s, j * s, z}; };
  mesh::Mesh m;
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      m.Triangles.push_back({P(i, j, 10), P(i + 1, j, 10), P(i + 1, j + 1, 10)});
      m.Triangles.push_back({P(i, j, 10), P(i + 1, j + 1, 10), P(i, j + 1, 10)});
      m.Triangles.push_back({P(i, j, 0), P(i + 1, j + 1, 0), P(i + 1, j, 0)});
      m.Triangles.push_back({P(i, j, 0), P(i, j + 1, 0), P(i + 1, j + 1, 0)});
    }
  }
  // The rim anticlockwise seen from above; each side a strip facing out.
  std::vector<std::pair<int, int>> rim;
  for (int i = 0; i < n; i++) rim.push_back({i, 0});
  for (int j = 0; j < n; j++) rim.push_back({n, j});
  for (int i = n; i > 0; i--) rim.push_back({i, n});
  for (int j = n; j > 0; j--) rim.push_back({0, j});
  for (size_t k = 0; k < rim.size(); k++) {
    auto [ai, aj] = rim[k];
    auto [bi, bj] = rim[(k + 1) % rim.size()];
    m.Triangles.push_back({P(ai, aj, 0), P(bi, bj, 0), P(bi, bj, 10)});
    m.Triangles.push_back({P(ai, aj, 0), P(bi, bj, 10), P(ai, aj, 10)});
  }
  return m;
}

// Cutting one uid into a part of about 100,000 triangles.
void BM_CutUid100k(benchmark::State& state) {
  mesh::Mesh m = gridBox(158);
  auto ps = *Placements(m, "k7q2xm", &font(), 2);
  const Placement& top = ps.at(1);
  for (auto _ : state) {
    auto c = Cut(m, "k7q2xm", &font(), top);
    if (!c) state.SkipWithError(c.error().text().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.counters["triangles"] = static_cast<double>(m.Triangles.size());
}
BENCHMARK(BM_CutUid100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::engrave

BENCHMARK_MAIN();
