// Our raster nesting against libnest2d's no-fit-polygon nesting: the same 50 parts on
// 256 × 256 mm plates, 3 mm apart, with the same 24 turns. Built by the tests, run by
// hand: it prints plates used, plate use and time for both.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "internal/engine/engine.h"
#include "internal/mesh/shapes_test.h"

size_t nestWithLibnest2d(const std::vector<std::vector<std::array<double, 2>>>& hulls, double plate, double gap,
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
    state.PauseTiming();
    auto checked = e.Check(laid->Set.Beds);
    if (!checked || !checked->Problems.empty()) {
      state.SkipWithError("the engine's layout fails its own plate check");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["plates"] = double(plates);
  state.counters["use%"] = 100 * totalArea(ms) / (double(plates) * plate * plate);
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
  size_t plates = 0;
  for (auto _ : state) plates = nestWithLibnest2d(hulls, plate, gap, radians);
  if (plates == 0) {
    state.SkipWithError("libnest2d threw (Error while merging geometries!) or left a part unplaced");
    return;
  }
  double use = 100 * totalArea(ms) / (double(plates) * plate * plate);
  state.counters["plates"] = double(plates);
  state.counters["use%"] = use;
  if (use > 100) {
    // More footprint than plate: parts overlap or stand off the plate.
    state.SkipWithError(fmt::format("libnest2d put {:.0f}% of a plate's area on {} plate(s): not a layout", use,
                                    plates).c_str());
  }
}

BENCHMARK(BM_Raster)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Libnest2d)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
