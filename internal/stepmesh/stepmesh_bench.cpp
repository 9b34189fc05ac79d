// Speed of the exact predicates against a plain double determinant, and of the
// constrained triangulation on a million points.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/stepmesh/cdt.h"
#include "internal/stepmesh/predicates.h"

namespace tarvo::stepmesh {
namespace {

std::vector<Pt2> randomPoints(size_t n, uint64_t seed) {
  // A fixed seed makes each run, and each pair of benchmarks sharing a seed, work on the same
  // points.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1000);
  std::vector<Pt2> p(n);
  for (auto& q : p) q = {u(rng), u(rng)};
  return p;
}

// Triples on a line and quadruples on a circle: the floating-point stage cannot decide.
std::vector<Pt2> degeneratePoints(size_t n) {
  // Points come in groups of four on the line y = 3x, up to the rounding of their coordinates. n
  // should be a multiple of four, or the result is longer than asked.
  std::vector<Pt2> p;
  for (size_t i = 0; p.size() < n; ++i) {
    double s = 0.1 * static_cast<double>(i % 97);
    p.push_back({s, 3 * s});
    p.push_back({s + 0.3, 3 * (s + 0.3)});
    p.push_back({s + 0.7, 3 * (s + 0.7)});
    p.push_back({s + 1.1, 3 * (s + 1.1)});
  }
  return p;
}

std::vector<Pt2> cocircularPoints(size_t n) {
  std::vector<Pt2> p;
  for (size_t i = 0; p.size() < n; ++i) {
    double cx = 0.1 * static_cast<double>(i % 89), cy = 0.1 * static_cast<double>(i % 83);
    // The four offsets all have length 0.5, for example 0.3² + 0.4² = 0.25, and go round the
    // centre counter-clockwise.
    p.push_back({cx + 0.5, cy});
    p.push_back({cx + 0.3, cy + 0.4});
    p.push_back({cx - 0.4, cy + 0.3});
    p.push_back({cx, cy - 0.5});
  }
  return p;
}

// Positive when a, b, c turn counter-clockwise: (0,0), (1,0), (0,1) gives 1. Rounding can get the
// sign wrong for nearly collinear points.
double plainOrient(Pt2 a, Pt2 b, Pt2 c) { return (a.x - c.x) * (b.y - c.y) - (a.y - c.y) * (b.x - c.x); }

// For counter-clockwise a, b, c the result is positive when d lies inside their circle: (1,0),
// (0,1), (-1,0) with d at the origin gives 2.
double plainIncircle(Pt2 a, Pt2 b, Pt2 c, Pt2 d) {
  double adx = a.x - d.x, ady = a.y - d.y, bdx = b.x - d.x, bdy = b.y - d.y, cdx = c.x - d.x, cdy = c.y - d.y;
  return (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) + (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
         (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
}

template <class F>
void runOrient(benchmark::State& state, const std::vector<Pt2>& p, F f) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(p[i], p[i + 1], p[i + 2]));
    // Steps by four although three points are used, so a triple never straddles two groups of
    // degeneratePoints(). The size must be a multiple of four; with 65536 points the last start is
    // 65532.
    i = i + 4 >= p.size() ? 0 : i + 4;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class F>
void runIncircle(benchmark::State& state, const std::vector<Pt2>& p, F f) {
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f(p[i], p[i + 1], p[i + 2], p[i + 3]));
    i = i + 4 >= p.size() ? 0 : i + 4;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OrientPlainDouble(benchmark::State& s) { runOrient(s, randomPoints(1 << 16, 1), plainOrient); }
void BM_Orient(benchmark::State& s) { runOrient(s, randomPoints(1 << 16, 1), orient); }
void BM_OrientCollinear(benchmark::State& s) { runOrient(s, degeneratePoints(1 << 16), orient); }
void BM_IncirclePlainDouble(benchmark::State& s) { runIncircle(s, randomPoints(1 << 16, 2), plainIncircle); }
void BM_Incircle(benchmark::State& s) { runIncircle(s, randomPoints(1 << 16, 2), incircle); }
void BM_IncircleCocircular(benchmark::State& s) { runIncircle(s, cocircularPoints(1 << 16), incircle); }
BENCHMARK(BM_OrientPlainDouble);
BENCHMARK(BM_Orient);
BENCHMARK(BM_OrientCollinear);
BENCHMARK(BM_IncirclePlainDouble);
BENCHMARK(BM_Incircle);
BENCHMARK(BM_IncircleCocircular);

// Position along a Hilbert curve of a 2^16 grid: points arriving in this order are
// found in a few steps from where the last search ended, as outline points are.
uint64_t hilbert(uint32_t x, uint32_t y) {
  uint64_t d = 0;
  for (uint32_t s = 1u << 15; s > 0; s /= 2) {
    uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
    // Adds the cells of the quadrants passed before this one. (3 * rx) ^ ry numbers them 0, 1, 2,
    // 3 for (0,0), (0,1), (1,1), (1,0).
    d += static_cast<uint64_t>(s) * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        // Flips the bits below s, the only ones later rounds read; the unsigned wrap in the higher
        // bits does not matter.
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}

std::vector<Pt2> spatialOrder(std::vector<Pt2> p, double size) {
  std::vector<std::pair<uint64_t, Pt2>> keyed;
  keyed.reserve(p.size());
  for (Pt2 q : p) {
    // Maps 0..size onto 0..65535, the 16 bits hilbert() reads. Coordinates must lie within that
    // range.
    keyed.push_back({hilbert(static_cast<uint32_t>(q.x / size * 65535), static_cast<uint32_t>(q.y / size * 65535)), q});
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < p.size(); ++i) p[i] = keyed[i].second;
  return p;
}

// A square outline of 4000 points and the rest inside it.
void triangulate(benchmark::State& state, const std::vector<Pt2>& inside) {
  std::vector<Pt2> outline;
  for (int side = 0; side < 4; ++side) {
    for (int i = 0; i < 1000; ++i) {
      double t = i;
      // Each side leaves out its end corner, which the next side starts with, so no corner appears
      // twice.
      outline.push_back(side == 0 ? Pt2{t, 0} : side == 1 ? Pt2{1000, t} : side == 2 ? Pt2{1000 - t, 1000} : Pt2{0, 1000 - t});
    }
  }
  for (auto _ : state) {
    Cdt cdt(outline.size() + inside.size(), 0, 0, 1000, 1000);
    std::vector<int32_t> ids;
    // Outline ids are kept for the constraints; those of the inner points are not needed.
    for (Pt2 p : outline) ids.push_back(cdt.insertBoundary(p.x, p.y));
    for (Pt2 p : inside) cdt.insertBoundary(p.x, p.y);
    // The modulo joins the last outline point to the first and closes the square.
    for (size_t i = 0; i < ids.size(); ++i) cdt.constrain(ids[i], ids[(i + 1) % ids.size()]);
    cdt.restore();
    cdt.markInside();
    benchmark::DoNotOptimize(cdt.tris().size());
  }
  // Counts points, so the reported rate is points per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(outline.size() + inside.size()));
}

void BM_Triangulate1MRandom(benchmark::State& state) {
  std::vector<Pt2> pts = randomPoints(996000, 5);
  // Squeezes 0..1000 into 1..999, which keeps the points off the outline. With its 4000 points the
  // total is one million.
  for (Pt2& p : pts) p = {1 + p.x * 0.998, 1 + p.y * 0.998};
  triangulate(state, spatialOrder(pts, 1000));
}

void BM_Triangulate1MGrid(benchmark::State& state) {
  std::vector<Pt2> pts;
  // 998 * 998 = 996004 inner points on whole coordinates, so neighbouring points form many exactly
  // cocircular squares.
  for (int i = 1; i < 999; ++i) {
    for (int j = 1; j < 999; ++j) pts.push_back({i * 1.0, j * 1.0});
  }
  triangulate(state, spatialOrder(pts, 1000));
}
// One iteration each, since a single pass already inserts about a million points.
BENCHMARK(BM_Triangulate1MRandom)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Triangulate1MGrid)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarvo::stepmesh

BENCHMARK_MAIN();
