// Our STEP reader against OCCT's reader plus BRepMesh at the same deflection (0.01 mm,
// 5 degrees), single-threaded, on the generated files and a large one. Built with the
// tests and run by hand:
//
//   build/internal/stepmesh/tarvo_stepmesh_occt_bench [--benchmark_filter=...]
//
// Each run reports the triangles made and the process's peak resident memory so far
// (run one filter at a time to compare peaks).
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPControl_Reader.hxx>
#include <TopExp_Explorer.hxx>
#include <TopLoc_Location.hxx>
#include <TopoDS.hxx>
#include <benchmark/benchmark.h>

#include "internal/stepmesh/occt_models.h"
#include "internal/stepmesh/read.h"

namespace tarvo::stepmesh {
namespace {

const std::vector<occt::Written>& files() {
  static const std::vector<occt::Written> all = [] {
    std::string dir = std::string(TARVO_BINARY_DIR) + "/stepmesh-bench";
    auto v = occt::writeAll(dir);
    v.push_back(occt::writeLarge(dir, 1000));
    return v;
  }();
  return all;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

void Ours(benchmark::State& state) {
  const auto& f = files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  std::string bytes = slurp(f.path);
  size_t tris = 0;
  for (auto _ : state) {
    auto m = Read(bytes);
    if (!m) {
      state.SkipWithError(m.error().text().c_str());
      return;
    }
    tris = m->Triangles.size();
  }
  state.counters["triangles"] = static_cast<double>(tris);
  state.counters["peak_MiB"] = peakMiB();
}

void Occt(benchmark::State& state) {
  const auto& f = files()[static_cast<size_t>(state.range(0))];
  state.SetLabel(f.name);
  size_t tris = 0;
  for (auto _ : state) {
    STEPControl_Reader r;
    if (r.ReadFile(f.path.c_str()) != IFSelect_RetDone) {
      state.SkipWithError("OCCT cannot read the file");
      return;
    }
    r.TransferRoots();
    TopoDS_Shape s = r.OneShape();
    BRepMesh_IncrementalMesh mesh(s, 0.01, false, 5 * M_PI / 180, false);
    tris = 0;
    for (TopExp_Explorer e(s, TopAbs_FACE); e.More(); e.Next()) {
      TopLoc_Location loc;
      auto t = BRep_Tool::Triangulation(TopoDS::Face(e.Current()), loc);
      if (!t.IsNull()) tris += static_cast<size_t>(t->NbTriangles());
    }
  }
  state.counters["triangles"] = static_cast<double>(tris);
  state.counters["peak_MiB"] = peakMiB();
}

void eachFile(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < files().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

BENCHMARK(Ours)->Apply(eachFile)->Unit(benchmark::kMillisecond);
BENCHMARK(Occt)->Apply(eachFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::stepmesh

BENCHMARK_MAIN();
