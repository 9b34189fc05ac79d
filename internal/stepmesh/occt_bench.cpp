// Our STEP reader against OCCT's reader and mesher (STEPControl_Reader, BRepMesh), one
// thread each, on the fixture files (testdata/fixtures) that both read as solids and on
// the models OCCT writes at test time, compared two ways:
//   - nominal: both asked for 0.01 mm and 5 degrees;
//   - matched: OCCT's deflection and angle scaled together until its mesh is as accurate
//     as ours, measured on the two results: the share of the exact area each loses
//     (an inscribed mesh loses area in proportion to how far its chords cut inside).
// Each run reports the triangles, the area lost (parts per million of OCCT's exact
// area) and the peak memory of one read alone, taken in a child process; times are the
// thread's processor time. After the runs come the medians of OCCT's time and memory
// over ours. Built with the tests, run by hand:
//
//   build/internal/stepmesh/tarvo_stepmesh_occt_bench [--benchmark_filter=...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepTools.hxx>
#include <BRep_Tool.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPControl_Reader.hxx>
#include <TopExp_Explorer.hxx>
#include <TopLoc_Location.hxx>
#include <TopoDS.hxx>
#include <benchmark/benchmark.h>

#include "internal/stepmesh/fixtures.h"
#include "internal/stepmesh/occt_models.h"
#include "internal/stepmesh/read.h"

namespace tarvo::stepmesh {
namespace {

struct Case {
  std::string name, path;
  double area = 0;      // OCCT's exact area of the file's solids
  double scale = 0;     // OCCT's deflection and angle over the nominal for the matched run; 0 until found
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fixture files OCCT reads as solids, with their exact areas, and the generated ones.
std::vector<Case> gather() {
  std::vector<Case> out;
  const std::string dir = std::string(TARVO_TESTDATA) + "/fixtures/";
  std::map<std::string, double> areas;
  for (const auto& [file, solids] : fixtures::reference(dir)) {
    for (const auto& solid : solids) areas[file] += solid.area;
  }
  for (const auto& [file, area] : areas) out.push_back({file, dir + file, area});
  for (const auto& w : occt::writeAll(std::string(TARVO_BINARY_DIR) + "/stepmesh-bench")) {
    out.push_back({w.name, w.path, w.area});
  }
  return out;
}

double meshArea(const mesh::Mesh& m) { return m.SurfaceArea(); }

struct OcctMesh {
  size_t triangles = 0;
  double area = 0;
};

OcctMesh meshOcct(const TopoDS_Shape& s, double scale) {
  BRepMesh_IncrementalMesh mesh(s, 0.01 * scale, false, 5 * scale * M_PI / 180, false);
  OcctMesh out;
  for (TopExp_Explorer e(s, TopAbs_FACE); e.More(); e.Next()) {
    TopLoc_Location loc;
    auto t = BRep_Tool::Triangulation(TopoDS::Face(e.Current()), loc);
    if (t.IsNull()) continue;
    out.triangles += static_cast<size_t>(t->NbTriangles());
    for (int i = 1; i <= t->NbTriangles(); ++i) {
      int a, b, c;
      t->Triangle(i).Get(a, b, c);
      gp_XYZ p = t->Node(a).Transformed(loc.Transformation()).XYZ();
      gp_XYZ q = t->Node(b).Transformed(loc.Transformation()).XYZ();
      gp_XYZ r = t->Node(c).Transformed(loc.Transformation()).XYZ();
      out.area += (q - p).Crossed(r - p).Modulus() / 2;
    }
  }
  return out;
}

TopoDS_Shape readOcct(const std::string& path) {
  STEPControl_Reader r;
  if (r.ReadFile(path.c_str()) != IFSelect_RetDone) return {};
  r.TransferRoots();
  return r.OneShape();
}

double lostPpm(double area, double exact) { return (exact - area) / exact * 1e6; }

// The scale of OCCT's settings at which its mesh loses the share of the area ours does:
// a search over a factor of 2^10 either way, halving the step each time.
double matchScale(const TopoDS_Shape& s, double exact, double ours) {
  if (!(ours > 1)) return 1;  // nothing curved to match
  double lo = std::log2(1.0 / 32), hi = std::log2(32.0);
  for (int i = 0; i < 14; ++i) {
    double mid = (lo + hi) / 2;
    BRepTools::Clean(s);
    double lost = lostPpm(meshOcct(s, std::exp2(mid)).area, exact);
    (lost < ours ? lo : hi) = mid;
  }
  BRepTools::Clean(s);
  return std::exp2((lo + hi) / 2);
}

// The growth of resident memory while f runs alone in a child process, in MiB.
double peakMiB(const std::function<void()>& f) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    auto resident = [] {
      std::ifstream st("/proc/self/status");
      std::string key;
      long kb = 0;
      while (st >> key) {
        if (key == "VmRSS:") {
          st >> kb;
          break;
        }
      }
      return static_cast<double>(kb);
    };
    double before = resident();
    f();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    double grown = (static_cast<double>(u.ru_maxrss) - before) / 1024;
    ssize_t w = write(fd[1], &grown, sizeof grown);
    _exit(w == sizeof grown ? 0 : 1);
  }
  close(fd[1]);
  double grown = -1;
  if (read(fd[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grown;
}

std::vector<Case>& cases() {
  static std::vector<Case> all = [] {
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
    auto out = gather();
    // Files ours refuses (as damaged) or OCCT reads without solids are left out.
    std::erase_if(out, [](const Case& c) { return !Read(slurp(c.path)); });
    return out;
  }();
  return all;
}

// Seconds per read and peak MiB, by run kind and file, for the summary.
std::map<std::string, std::map<std::string, std::pair<double, double>>> results;

// The thread's own processor time while f runs: the machine is shared, and both readers
// run on one thread.
template <class F>
double timed(F&& f) {
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  double t0 = cpu();
  f();
  return cpu() - t0;
}

void Ours(benchmark::State& state) {
  Case& c = cases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  std::string bytes = slurp(c.path);
  size_t tris = 0;
  double area = 0, total = 0;
  for (auto _ : state) {
    double t = timed([&] {
      auto m = Read(bytes);
      tris = m->Triangles.size();
      area = meshArea(*m);
    });
    state.SetIterationTime(t);
    total += t;
  }
  double peak = peakMiB([&] { (void)Read(bytes); });  // only the memory is measured
  state.counters["triangles"] = static_cast<double>(tris);
  state.counters["lost_ppm"] = lostPpm(area, c.area);
  state.counters["peak_MiB"] = peak;
  results["ours"][c.name] = {total / static_cast<double>(state.iterations()), peak};
}

// The scale at which OCCT matches our accuracy on the file, found once; none (1) where
// the two do not read the same area (a file where OCCT takes the wrong side of a face).
double scaleFor(Case& c) {
  if (c.scale == 0) {
    double lost = lostPpm(meshArea(*Read(slurp(c.path))), c.area);
    c.scale = std::fabs(lost) > 1e4 ? 1 : matchScale(readOcct(c.path), c.area, lost);
  }
  return c.scale;
}

void occtRun(benchmark::State& state, bool matched) {
  Case& c = cases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  const double scale = matched ? scaleFor(c) : 1;
  OcctMesh m;
  double total = 0;
  for (auto _ : state) {
    double t = timed([&] { m = meshOcct(readOcct(c.path), scale); });
    state.SetIterationTime(t);
    total += t;
  }
  double peak = peakMiB([&] { (void)meshOcct(readOcct(c.path), scale); });  // only the memory is measured
  state.counters["triangles"] = static_cast<double>(m.triangles);
  state.counters["lost_ppm"] = lostPpm(m.area, c.area);
  state.counters["peak_MiB"] = peak;
  state.counters["scale"] = scale;
  results[matched ? "occt matched" : "occt nominal"][c.name] = {total / static_cast<double>(state.iterations()), peak};
}

void OcctNominal(benchmark::State& state) { occtRun(state, false); }
void OcctMatched(benchmark::State& state) { occtRun(state, true); }

void eachFile(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < cases().size(); ++i) b->Arg(static_cast<int64_t>(i));
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Ours)->Apply(eachFile);
BENCHMARK(OcctNominal)->Apply(eachFile);
BENCHMARK(OcctMatched)->Apply(eachFile);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void summary() {
  const auto& ours = results["ours"];
  for (const char* kind : {"occt nominal", "occt matched"}) {
    std::vector<double> time, memory;
    for (const auto& [name, r] : results[kind]) {
      auto it = ours.find(name);
      if (it == ours.end() || it->second.first <= 0) continue;
      time.push_back(r.first / it->second.first);
      if (it->second.second > 0 && r.second > 0) memory.push_back(r.second / it->second.second);
    }
    if (time.empty()) continue;
    auto [tlo, thi] = std::minmax_element(time.begin(), time.end());
    std::printf("%s over ours, %zu files: time median %.2fx (%.2fx to %.2fx), peak memory median %.2fx\n", kind,
                time.size(), median(time), *tlo, *thi, median(memory));
  }
}

}  // namespace
}  // namespace tarvo::stepmesh

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvo::stepmesh::summary();
  return 0;
}
