// Reads STEP files one at a time, each in a process of its own, and prints for each what
// our reader makes of it against OCCT's reading (reference.tsv beside the file), the
// read's wall and processor time and its peak memory; with --stray also the farthest
// that any point of our triangles lies from OCCT's faces: ten points of each triangle
// are measured against OCCT's triangulation at 0.002 mm, and a point that lies farther
// than 0.012 mm from it against the exact surface of the face it is nearest (OCCT's
// triangulation does not keep its 0.002 mm on every face). At the end: the files that
// agree, the total and median time, and the slowest files.
// Built with the tests, run by hand:
//
//   build/internal/stepmesh/tarvo_stepmesh_survey [--stray] [--limit SECONDS] [FILE...]
//   build/internal/stepmesh/tarvo_stepmesh_survey --faces FILE
//
// Without files it reads the fixtures (testdata/fixtures). --faces lists the faces of one
// file whose triangles stray past 0.012 mm from OCCT's, farthest first, with the time
// each solid took to cut.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <STEPControl_Controller.hxx>

#include "internal/stepmesh/assembly.h"
#include "internal/stepmesh/fixtures.h"
#include "internal/stepmesh/occt_models.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/read.h"
#include "internal/stepmesh/shell.h"

namespace tarvo::stepmesh {
namespace {

using mesh::Vec3;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The farthest of ten points of each of our triangles (corners left out: they lie on
// edges both readers share) from OCCT's faces, and how many triangles stray past
// 0.012 mm.
std::pair<double, size_t> stray(const std::vector<mesh::Mesh>& parts, const std::string& path, Vec3& where) {
  occt::Faces near(path);
  static const double w[][3] = {{1. / 3, 1. / 3, 1. / 3}, {.5, .5, 0}, {0, .5, .5}, {.5, 0, .5},
                                {.6, .2, .2},            {.2, .6, .2}, {.2, .2, .6}, {.25, .75, 0},
                                {0, .25, .75},           {.75, 0, .25}};
  double worst = 0;
  size_t over = 0;
  for (const auto& m : parts) {
    for (const auto& t : m.Triangles) {
      double mine = 0;
      Vec3 at;
      for (const auto& k : w) {
        Vec3 p = t[0].Mul(k[0]).Add(t[1].Mul(k[1])).Add(t[2].Mul(k[2]));
        double d = near(p);
        if (d > mine) mine = d, at = p;
      }
      if (mine > 0.012) ++over;
      if (mine > worst) worst = mine, where = at;
    }
  }
  return {worst, over};
}

double cpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

long peakKiB() {
  std::ifstream st("/proc/self/status");
  std::string key;
  long kb = 0;
  while (st >> key) {
    if (key == "VmHWM:") {
      st >> kb;
      break;
    }
  }
  return kb;
}

// The child: reads one file and prints one line, fields split by tabs: wall and
// processor seconds of the read, peak KiB, then "refused" and the sentence, or the
// verdict and its figures.
int one(const std::string& path, bool withStray) {
  std::string bytes = slurp(path);
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu();
  auto parts = guard([&] { return readParts(bytes); });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpuSecs = cpu() - c0;
  long peak = peakKiB();
  std::printf("%.3f\t%.3f\t%ld\t", secs, cpuSecs, peak);
  auto dir = std::filesystem::path(path).parent_path().string() + "/";
  auto name = std::filesystem::path(path).filename().string();
  auto ref = fixtures::reference(dir);
  if (!parts) {
    // A file OCCT finds no solid in is refused by ours too.
    auto it = ref.find(name);
    std::printf("%s\t%s\n", it != ref.end() && it->second.empty() ? "agrees, refused" : "refused",
                parts.error().text().c_str());
    return 0;
  }
  std::string verdict = "read";
  double dv = 0, da = 0, box = 0;
  if (auto it = ref.find(name); it != ref.end()) {
    fixtures::Verdict v = fixtures::compare(fixtures::expected(name, it->second), *parts);
    verdict = v.good ? "agrees" : "DIFFERS";
    dv = v.worstV, da = v.worstA, box = v.worstBox;
    for (const auto& f : v.faults) std::fprintf(stderr, "%s: %s\n", name.c_str(), f.c_str());
  }
  size_t triangles = 0;
  for (const auto& m : *parts) triangles += m.Triangles.size();
  std::printf("%s\t%zu\t%+.3f\t%+.3f\t%.4f\t%zu", verdict.c_str(), parts->size(), 100 * dv, 100 * da, box, triangles);
  if (withStray) {
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
    Vec3 where;
    auto [worst, over] = stray(*parts, path, where);
    std::printf("\t%.4f\t%zu\t(%.3f %.3f %.3f)", worst, over, where.X, where.Y, where.Z);
  }
  std::printf("\n");
  return 0;
}

// The faces of one file that stray, found by cutting each solid alone and placing it
// where the assembly first places it.
int faces(const std::string& path) {
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  occt::Faces near(path);
  File f = scan(slurp(path));
  Assembly as(f);
  as.readReps();
  as.readLinks();
  std::vector<Instance> inst = as.instances();
  std::set<int64_t> done;
  struct Stray {
    double d;
    int64_t face, solid;
    size_t tris, over;
  };
  std::vector<Stray> out;
  Budget budget;
  for (const auto& in : inst) {
    if (!done.insert(in.solid).second) continue;
    Builder& b = in.rep != 0 ? *as.reps().at(in.rep).b : as.builderFor(0);
    ShellMesher m(f, b, budget);
    auto t0 = std::chrono::steady_clock::now();
    auto r = guard([&] { m.solid(in.solid); });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("solid #%lld: %.3f s%s%s\n", static_cast<long long>(in.solid), secs, r ? "" : ", refused: ",
                r ? "" : r.error().text().c_str());
    if (!r) continue;
    const Store& st = m.store();
    for (const auto& face : m.faces()) {
      Stray sf{0, face.id, in.solid, (face.last - face.first) / 3, 0};
      for (size_t i = face.first; i < face.last; i += 3) {
        Vec3 a = in.xf.apply(st.verts[st.tris[i]]), bb = in.xf.apply(st.verts[st.tris[i + 1]]),
             c = in.xf.apply(st.verts[st.tris[i + 2]]);
        double mine = 0;
        for (double wa : {0.0, 0.25, 0.5, 1.0 / 3}) {
          for (const auto& [x, y, z] : {std::tuple{wa, (1 - wa) / 2, (1 - wa) / 2}, std::tuple{(1 - wa) / 2, wa, (1 - wa) / 2},
                                        std::tuple{(1 - wa) / 2, (1 - wa) / 2, wa}}) {
            mine = std::max(mine, near(a.Mul(x).Add(bb.Mul(y)).Add(c.Mul(z))));
          }
        }
        sf.d = std::max(sf.d, mine);
        if (mine > 0.012) ++sf.over;
      }
      if (sf.d > 0.012) out.push_back(sf);
    }
  }
  std::sort(out.begin(), out.end(), [](const Stray& a, const Stray& b) { return a.d > b.d; });
  for (const auto& sf : out) {
    int64_t surf = 0;
    const Entity& e = f.entity(sf.face);
    if (e.parts.front().args.size() > 2 && e.parts.front().args[2].k == Kind::Reference) {
      surf = static_cast<int64_t>(e.parts.front().args[2].num);
    }
    std::printf("face #%lld of solid #%lld on %s #%lld: %.4f mm, %zu of %zu triangles over 0.012 mm\n",
                static_cast<long long>(sf.face), static_cast<long long>(sf.solid),
                std::string(f.typeOf(surf)).c_str(), static_cast<long long>(surf), sf.d, sf.over, sf.tris);
  }
  return 0;
}

struct Row {
  std::string name, line;
  double wall = 0, cpu = 0, peakMiB = 0;
  bool agrees = false;
};

// Runs the child for one file, killing it after limit seconds.
Row run(const std::string& self, const std::string& path, bool withStray, double limit) {
  Row row;
  row.name = std::filesystem::path(path).filename().string();
  int fd[2];
  if (pipe(fd) != 0) return row;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    std::vector<const char*> argv{self.c_str(), "--one", path.c_str()};
    if (withStray) argv.push_back("--stray");
    argv.push_back(nullptr);
    execv(self.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(fd[1]);
  std::string out;
  auto start = std::chrono::steady_clock::now();
  bool killed = false;
  for (;;) {
    pollfd p{fd[0], POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r > 0) {
      char buf[4096];
      ssize_t n = read(fd[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (!killed && limit > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(fd[0]);
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  // Until the child says, its whole life: a child stopped or crashed says nothing.
  row.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  row.cpu = cpuSeconds(u);
  row.peakMiB = static_cast<double>(u.ru_maxrss) / 1024;
  if (killed) {
    row.line = "stopped after the limit";
    return row;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    row.line = "crashed";
    return row;
  }
  // seconds, peak KiB, then the rest
  std::istringstream ls(out);
  double secs = 0, cpuSecs = 0;
  long kib = 0;
  ls >> secs >> cpuSecs >> kib;
  row.wall = secs;
  row.cpu = cpuSecs;
  row.peakMiB = static_cast<double>(kib) / 1024;
  std::string rest;
  std::getline(ls, rest);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.erase(rest.begin());
  while (!rest.empty() && rest.back() == '\n') rest.pop_back();
  row.line = rest;
  row.agrees = rest.starts_with("agrees");
  return row;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int survey(int argc, char** argv) {
  bool withStray = false;
  double limit = 600;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stray") {
      withStray = true;
    } else if (a == "--limit" && i + 1 < argc) {
      limit = std::atof(argv[++i]);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    for (const auto& e : std::filesystem::directory_iterator(std::string(TARVO_TESTDATA) + "/fixtures")) {
      std::string ext = e.path().extension().string();
      if (ext == ".stp" || ext == ".step") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::printf("%-40s %8s %8s %8s  %s\n", "file", "wall s", "cpu s", "peak MiB",
              withStray ? "result  solids  volume %  area %  box mm  triangles  stray mm  triangles over 0.012 mm" :
                          "result  solids  volume %  area %  box mm  triangles");
  std::vector<Row> rows;
  for (const auto& f : files) {
    Row r = run(self, f, withStray, limit);
    std::printf("%-40s %8.3f %8.3f %8.1f  %s\n", r.name.c_str(), r.wall, r.cpu, r.peakMiB, r.line.c_str());
    std::fflush(stdout);
    rows.push_back(std::move(r));
  }
  std::vector<double> walls, cpus;
  double total = 0, totalCpu = 0, peak = 0;
  int agree = 0;
  for (const auto& r : rows) {
    walls.push_back(r.wall);
    cpus.push_back(r.cpu);
    total += r.wall;
    totalCpu += r.cpu;
    peak = std::max(peak, r.peakMiB);
    agree += r.agrees ? 1 : 0;
  }
  std::printf("%d of %zu files agree with OCCT; reading took %.2f s in all (%.2f s of processor), median %.3f s "
              "(%.3f s), most memory %.0f MiB\n",
              agree, rows.size(), total, totalCpu, median(walls), median(cpus), peak);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu > b.cpu; });
  std::printf("slowest by processor time:");
  for (size_t i = 0; i < std::min<size_t>(5, rows.size()); ++i) {
    std::printf(" %s %.2f s (wall %.2f s, %.0f MiB)%s", rows[i].name.c_str(), rows[i].cpu, rows[i].wall,
                rows[i].peakMiB, i + 1 < std::min<size_t>(5, rows.size()) ? "," : "\n");
  }
  return 0;
}

}  // namespace
}  // namespace tarvo::stepmesh

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--faces") == 0) {
    STEPControl_Controller::Init();
    return tarvo::stepmesh::faces(argv[2]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--one") == 0) {
    STEPControl_Controller::Init();
    return tarvo::stepmesh::one(argv[2], argc >= 4 && std::strcmp(argv[3], "--stray") == 0);
  }
  return tarvo::stepmesh::survey(argc, argv);
}
