// Our raster nesting against libnest2d's no-fit-polygon nesting: the same 50 parts on
// 256 × 256 mm plates, 3 mm apart, with the same 24 turns (and libnest2d's bottom-left
// placer with 0 and 90 degrees, for scale). Built by the tests, run by hand:
//
//   taskset -c 2,3 build/internal/engine/tarvo_nest_bench
//
// Each layout is checked before it counts (ours by the engine's own plate check,
// libnest2d's for parts off the plate or overlapping). Beside the times: plates used,
// fill% (the parts' footprint hulls over the plates' area: the same parts, so more
// plates is less fill) and last% (the last plate's share of that, where a better
// layout leaves room). libnest2d computes its no-fit polygons on several threads: the
// cpu column is the whole process's, real_time the wall clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/engine/engine.h"
#include "internal/mesh/shapes_test.h"

// Plates used (0 when libnest2d failed) and each part's plate.
struct Nested {
  size_t plates = 0;
  std::vector<size_t> plateOf;
};
Nested nestWithLibnest2d(const std::vector<std::vector<std::array<double, 2>>>& hulls, double plate, double gap,
                         const std::vector<double>& radians);

namespace {

using namespace tarvo;
namespace parts = mesh::testparts;

constexpr double plate = 256, gap = 3;
constexpr double turns[24] = {0,   90,  180, 270, 45,  135, 225, 315, 15,  30,  60,  75,
                              105, 120, 150, 165, 195, 210, 240, 255, 285, 300, 330, 345};

// 50 parts of the kinds a workshop prints, with sizes from a fixed generator.
std::vector<mesh::Mesh> fifty() {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  auto next = [&](double lo, double hi) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * double(s >> 11) / double(1ull << 53);
  };
  std::vector<mesh::Mesh> out;
  for (int i = 0; i < 50; i++) {
    switch (i % 5) {
      case 0: out.push_back(mesh::Box({0, 0, 0}, {next(10, 70), next(10, 50), next(3, 30)})); break;
      case 1: out.push_back(parts::cylinder(next(5, 25), next(5, 30), 32)); break;
      case 2: out.push_back(parts::lBracket(next(20, 60), next(10, 30), 4)); break;
      case 3: out.push_back(parts::torus(next(12, 30), next(3, 7), 32, 12)); break;
      default: out.push_back(mesh::Box({0, 0, 0}, {next(40, 110), next(30, 70), 1.5})); break;
    }
  }
  return out;
}

double hullArea(const mesh::Mesh& m) {
  auto h = m.FootprintHull();
  double a = 0;
  for (size_t i = 0; i < h.size(); i++) {
    const auto& p = h[i];
    const auto& q = h[(i + 1) % h.size()];
    a += p.X * q.Y - q.X * p.Y;
  }
  return std::abs(a) / 2;
}

double totalArea(const std::vector<mesh::Mesh>& ms) {
  double a = 0;
  for (const auto& m : ms) a += hullArea(m);
  return a;
}

void BM_Raster(benchmark::State& state) {
  std::vector<mesh::Mesh> ms = fifty();
  size_t plates = 0;
  double lastFill = 0;
  for (auto _ : state) {
    // A fresh engine: nothing cached from the last round.
    engine::Engine e([&](const std::string& id) -> base::Result<mesh::Mesh> { return ms[std::stoul(id)]; });
    engine::Set set;
    auto bed = std::make_shared<engine::Bed>();
    bed->ID = "b";
    bed->Room.W = bed->Room.H = plate;
    bed->Gap = gap;
    set.Beds.push_back(bed);
    std::vector<engine::Item> items;
    for (size_t i = 0; i < ms.size(); i++) {
      engine::Item it;
      it.ID = "i" + std::to_string(i);
      it.Mesh = std::to_string(i);
      items.push_back(it);
    }
    auto laid = e.Put(set, "b", items);
    if (!laid) {
      state.SkipWithError(laid.error().text().c_str());
      return;
    }
    plates = laid->Set.Beds.size();
    lastFill = 0;
    for (const auto& it : laid->Set.Beds.back()->Items) lastFill += hullArea(ms[std::stoul(it->Mesh)]);
    state.PauseTiming();
    auto checked = e.Check(laid->Set.Beds);
    if (!checked || !checked->Problems.empty()) {
      state.SkipWithError("the engine's layout fails its own plate check");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["plates"] = double(plates);
  state.counters["fill%"] = 100 * totalArea(ms) / (double(plates) * plate * plate);
  state.counters["last%"] = 100 * lastFill / (plate * plate);
}

// state.range(0): 1 for the no-fit-polygon placer with our 24 turns, 0 for the
// bottom-left placer with 0 and 90 degrees.
void BM_Libnest2d(benchmark::State& state) {
  std::vector<mesh::Mesh> ms = fifty();
  std::vector<std::vector<std::array<double, 2>>> hulls;
  for (const auto& m : ms) {
    hulls.emplace_back();
    for (const auto& p : m.FootprintHull()) hulls.back().push_back({p.X, p.Y});
  }
  std::vector<double> radians;
  if (state.range(0) == 1) {
    for (double t : turns) radians.push_back(t * std::numbers::pi / 180);
  }
  Nested n;
  for (auto _ : state) n = nestWithLibnest2d(hulls, plate, gap, radians);
  if (n.plates == 0) {
    state.SkipWithError("libnest2d threw, left a part unplaced, or overlapped parts or left the plate");
    return;
  }
  double lastFill = 0;
  for (size_t i = 0; i < ms.size(); i++) {
    if (n.plateOf[i] == n.plates - 1) lastFill += hullArea(ms[i]);
  }
  state.counters["plates"] = double(n.plates);
  state.counters["fill%"] = 100 * totalArea(ms) / (double(n.plates) * plate * plate);
  state.counters["last%"] = 100 * lastFill / (plate * plate);
}

// Five runs of each, reported as their min, median and spread.
void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5)->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}
BENCHMARK(BM_Raster)->Iterations(1)->Apply(repeated);
BENCHMARK(BM_Libnest2d)->Arg(0)->Arg(1)->Iterations(1)->Apply(repeated);

}  // namespace

BENCHMARK_MAIN();
