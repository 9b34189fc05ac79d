// Run by hand: tessellation answers into STL, and the answer cache, each against
// the time to copy the same bytes.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/onshape/internal.h"
#include "internal/testkit/testkit.h"
#include "tools/onshapestub/stub.h"

namespace tarvo::onshape {
namespace {

// A tessellation answer of one wavy sheet of n triangles (n even), in metres.
Answer tessellation(int n) {
  // A grid cell holds two triangles, so 200,000 of them need 100,000 cells and side is 316, the
  // whole part of the square root. Only j is held to side. Rows go on until made reaches n, so the
  // remainder fills a partial 317th row.
  int side = static_cast<int>(std::sqrt(n / 2.0));
  std::string out = R"({"bodies":[{"id":"JHD","bodyType":"solid","faces":[{"facets":[)";
  // The height depends on the grid indices alone, so triangles that share a corner write the same
  // three numbers for it.
  auto z = [](int i, int j) { return 0.002 * std::sin(i * 0.05) * std::cos(j * 0.07); };
  int made = 0;
  for (int i = 0; made < n; ++i) {
    for (int j = 0; j < side && made < n; ++j) {
      for (int k = 0; k < 2 && made < n; ++k, ++made) {
        int a[3][2] = {{i, j}, {i + 1, j}, {i, j + 1}};
        // The second triangle of a cell swaps corner (i, j) for (i + 1, j + 1) and keeps the other
        // two, which are the ends of the shared diagonal.
        if (k) a[0][0] = i + 1, a[0][1] = j + 1;
        if (made) out += ',';
        out += R"({"vertices":[)";
        for (int v = 0; v < 3; ++v) {
          // Grid steps are 0.0001 m, or 0.1 mm. That is far wider than the 0.0001 mm grid of the
          // STL writer, so no triangle collapses there and all of them are written.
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
  // Built on the first call and shared afterwards. Each benchmark calls big() before its timed
  // loop, so making the text is not part of a measurement.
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
  // The rate counts the JSON read, not the STL written, so it compares directly with the rate of
  // the plain copy.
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
  // Declared before the cache, so the folder is removed only after the cache object is gone.
  testkit::TempDir dir;
  // A limit of 0 selects the default of 21474836480 bytes, far more than this one answer needs, so
  // it is not evicted during the run.
  Keep k(dir.path().string(), 0);
  k.put("application/json /bench", big());
  for (auto _ : state) {
    auto hit = k.get("application/json /bench");
    benchmark::DoNotOptimize(hit->body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big().body.size()));
}
BENCHMARK(BM_KeepHit)->Unit(benchmark::kMillisecond);

// Copies among the 200 same-named parts of the stand-in's grid: masses, the shapes
// drawn in five batches, and the signatures compared. The stand-in keeps its
// meshes, so after the first round the time is the client's and the loopback's.
void BM_CopiesAmong200Parts(benchmark::State& state) {
  onshapestub::Stub stub("bench");
  const auto& grid = stub.world().doc("Grid of brackets");
  Client c;
  c.url = stub.url();
  c.secret = "bench";
  std::string base = fmt::format("/d/{}/w/{}/e/{}", grid.id, grid.workspaceId, grid.elements[0].id);
  auto masses = c.massTable(base::Context::background(), base, "");
  std::vector<v1::OnshapePart> parts;
  for (const auto& [id, m] : masses) {
    auto& p = parts.emplace_back();
    p.set_part_id(id);
    p.set_name(id.ends_with('9') ? "Mirrored bracket" : "Bracket");
  }
  for (auto _ : state) {
    // markCopies works on the list it is given, so each round starts from a new copy of the
    // unmarked parts. The time of that copy is counted too.
    auto copy = parts;
    c.markCopies(base::Context::background(), base, copy, masses);
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["parts"] = static_cast<double>(parts.size());
}
BENCHMARK(BM_CopiesAmong200Parts)->Unit(benchmark::kMillisecond);

// An assembly answer of 1,000 part instances: 10 subassemblies of 90 placed parts
// each from 30 sources, and 100 parts placed at the top.
nlohmann::json assemblyOf1000() {
  using nlohmann::json;
  // A row-major 4 by 4 matrix: no rotation, and a shift of 0.1, 0.2 and 0.3 in the last column.
  std::vector<double> t{1, 0, 0, 0.1, 0, 1, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1};
  // The source number alone picks the part and its element, so instances with equal numbers are
  // the same part. Source 30, for example, is P30 in element e2.
  auto part = [&](std::string id, int source) {
    return json{{"id", id},
                {"type", "Part"},
                {"name", fmt::format("Part {} <{}>", source, id)},
                {"documentId", "d"},
                {"elementId", fmt::format("e{}", source % 7)},
                {"partId", fmt::format("P{}", source)},
                {"configuration", "default"},
                {"documentMicroversion", "m"},
                {"suppressed", false}};
  };
  json subs = json::array(), rootInstances = json::array(), occurrences = json::array();
  for (int s = 0; s < 10; ++s) {
    json instances = json::array();
    for (int i = 0; i < 90; ++i) instances.push_back(part(fmt::format("s{}i{}", s, i), i % 30));
    subs.push_back({{"documentId", "d"}, {"elementId", fmt::format("sub{}", s)}, {"configuration", "default"},
                    {"documentMicroversion", "m"}, {"instances", instances}});
    rootInstances.push_back({{"id", fmt::format("a{}", s)}, {"type", "Assembly"}, {"name", "Sub"}, {"documentId", "d"},
                             {"elementId", fmt::format("sub{}", s)}, {"configuration", "default"},
                             {"documentMicroversion", "m"}, {"suppressed", false}});
    // An occurrence of the subassembly itself, with a path of one id. These ten are not parts and
    // must not be in the flattened count.
    occurrences.push_back({{"path", {fmt::format("a{}", s)}}, {"transform", t}, {"hidden", s == 3}});
    for (int i = 0; i < 90; ++i) {
      occurrences.push_back(
          {{"path", {fmt::format("a{}", s), fmt::format("s{}i{}", s, i)}}, {"transform", t}, {"hidden", false}});
    }
  }
  for (int i = 0; i < 100; ++i) {
    // Sources 30 to 69, none of them used in a subassembly. The first 20 are placed three times
    // and the other 20 twice.
    rootInstances.push_back(part(fmt::format("r{}", i), 30 + i % 40));
    occurrences.push_back({{"path", {fmt::format("r{}", i)}}, {"transform", t}, {"hidden", false}});
  }
  return json{{"rootAssembly", {{"instances", rootInstances}, {"occurrences", occurrences}}}, {"subAssemblies", subs}};
}

void BM_Flatten1000Instances(benchmark::State& state) {
  auto answer = assemblyOf1000();
  for (auto _ : state) {
    std::optional<WrongKind> wrong;
    auto flat = assemblyParts("d", "m", Val(&answer, &wrong));
    // The answer lists 10 + 900 + 100 = 1010 occurrences. The 1000 expected are those of parts,
    // with the ones under the hidden subassembly a3 still among them.
    if (!flat || flat->occurrences.size() != 1000) state.SkipWithError("not 1000 placed parts");
    benchmark::DoNotOptimize(flat->parts.data());
  }
}
BENCHMARK(BM_Flatten1000Instances)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::onshape

BENCHMARK_MAIN();
