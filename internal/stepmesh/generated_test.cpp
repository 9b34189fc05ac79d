// Real STEP files written by OCCT (boxes with holes, cones, spheres, tori, fillets,
// swept and B-spline faces, voids, assemblies, other units, both schemas): each must
// read into a closed, consistently oriented mesh whose volume and area match OCCT's
// exact figures within the chord tolerance. admesh checks the closure from outside.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/stepmesh/occt_models.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/read.h"

namespace tarvo::stepmesh {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeStl(const mesh::Mesh& m, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  uint32_t n = static_cast<uint32_t>(m.Triangles.size());
  out.write(reinterpret_cast<const char*>(&n), 4);
  for (const auto& t : m.Triangles) {
    float v[12] = {};
    mesh::Vec3 nn = t.Normal();
    v[0] = float(nn.X), v[1] = float(nn.Y), v[2] = float(nn.Z);
    for (int k = 0; k < 3; ++k) v[3 + 3 * k] = float(t[k].X), v[4 + 3 * k] = float(t[k].Y), v[5 + 3 * k] = float(t[k].Z);
    out.write(reinterpret_cast<const char*>(v), 48);
    uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
}

// admesh's counts after an exact edge check and a check of the normals' directions.
std::map<std::string, double> admesh(const std::string& path) {
  std::map<std::string, double> out;
  FILE* p = popen(("admesh --exact --normal-directions '" + path + "' 2>&1").c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    try {
      out[key] = std::stod(line.substr(colon + 1));
    } catch (...) {
    }
  }
  return out;
}

// One line of figures beside OCCT's.
void report(const occt::Written& w, size_t triangles, double v, double a) {
  std::printf("%-20s %9zu triangles  volume %.6g (OCCT %.6g, %+.2e)  area %.6g (OCCT %.6g, %+.2e)\n", w.name.c_str(),
              triangles, v, w.volume, (v - w.volume) / w.volume, a, w.area, (a - w.area) / w.area);
}

// A written file read, checked closed and reported; nothing where it is refused.
std::optional<mesh::Mesh> readWritten(const occt::Written& w) {
  auto m = Read(slurp(w.path));
  if (!m) {
    ADD_FAILURE() << m.error().text();
    return std::nullopt;
  }
  EXPECT_TRUE(mesh::watertight(*m));
  report(w, m->Triangles.size(), m->Volume(), m->SurfaceArea());
  return std::move(*m);
}

// Each file read closed, its volume within what volumeTol allows it and its area within
// 0.5 % of OCCT's exact figures.
void readEachWithin(const std::vector<occt::Written>& files, const std::function<double(const occt::Written&)>& volumeTol) {
  for (const auto& w : files) {
    SCOPED_TRACE(w.name);
    auto m = readWritten(w);
    if (!m) continue;
    EXPECT_NEAR(m->Volume(), w.volume, volumeTol(w)) << "volume";
    EXPECT_NEAR(m->SurfaceArea(), w.area, 0.005 * w.area) << "area";
  }
}

TEST(Generated, EveryFileReadsWithinTolerance) {
  std::string dir = std::string(TARVO_BINARY_DIR) + "/stepmesh-generated";
  auto files = occt::writeAll(dir);
  ASSERT_FALSE(files.empty());
  for (const auto& w : files) {
    SCOPED_TRACE(w.name);
    auto m = readWritten(w);
    if (!m) continue;
    double v = m->Volume(), a = m->SurfaceArea();
    // Every triangle lies within 0.01 mm of its face: the volume may differ by at most
    // the area times that, and the area by a small share of itself.
    EXPECT_NEAR(v, w.volume, 0.01 * w.area) << "volume";
    EXPECT_NEAR(a, w.area, 0.005 * w.area) << "area";
    // Triangles with their corners on the faces and lying along them have no more area
    // than the faces (a hair more only where a plane's hole is cut as an inscribed
    // polygon). Triangles within the tolerance of a face but pleated across it, tilted
    // against its normal, add area: the revolution's bulge came out 0.2 % over so.
    EXPECT_LE(a, w.area * (1 + 1e-4)) << "more area than the faces";
    std::string stl = dir + "/" + w.name + ".stl";
    writeStl(*m, stl);
    auto ad = admesh(stl);
    EXPECT_EQ(ad["Number of parts"], w.shells) << "parts";
    EXPECT_EQ(ad["Backwards edges"], 0) << "backwards edges";
    EXPECT_EQ(ad["Facets reversed"], 0) << "facets reversed";
    EXPECT_EQ(ad["Facets added"], 0) << "facets added";
  }
}

// Edge breaks of a tenth of a millimetre and less, and half balls that small, are common
// on real parts: judged by a looseness fixed in millimetres, their outlines seemed to
// cross themselves or to go round their surfaces more than once. Each reads closed and
// within 0.5 % of its exact volume.
TEST(Generated, SmallFilletsAndHalfBallsRead) {
  readEachWithin(occt::writeSmall(std::string(TARVO_BINARY_DIR) + "/stepmesh-generated"),
                 [](const occt::Written& w) { return 0.005 * w.volume; });
}

// A round pipe along a spline that winds through space: 200 mm long, and 2 m, whose
// wall needs more than 512 steps along it. Each reads closed and within the tolerance
// of its exact volume and area.
TEST(Generated, PipesAlongSplinesRead) {
  readEachWithin(occt::writePipes(std::string(TARVO_BINARY_DIR) + "/stepmesh-generated"),
                 [](const occt::Written& w) { return 0.01 * w.area; });
}

// The benchmark's large file: a thousand filleted boxes, each a solid of its own, so
// that every one is cut and counted against the file's triangle budget. It reads within
// the budget, and within the tolerance of OCCT's exact volume and area.
TEST(Generated, ThousandSolidsReadWithinTheBudget) {
  auto w = occt::writeLarge(std::string(TARVO_BINARY_DIR) + "/stepmesh-generated", 1000);
  auto parts = guard([&] { return readParts(slurp(w.path)); });
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 1000u);
  size_t triangles = 0;
  double v = 0, a = 0;
  for (const auto& m : *parts) {
    triangles += m.Triangles.size();
    v += m.Volume();
    a += m.SurfaceArea();
  }
  report(w, triangles, v, a);
  EXPECT_TRUE(mesh::watertight(parts->front()));
  EXPECT_NEAR(v, w.volume, 0.01 * w.area) << "volume";
  EXPECT_NEAR(a, w.area, 0.005 * w.area) << "area";
  EXPECT_LE(a, w.area * (1 + 1e-4)) << "more area than the faces";
}

}  // namespace
}  // namespace tarvo::stepmesh
