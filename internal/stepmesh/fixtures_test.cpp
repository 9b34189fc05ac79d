// STEP files written by many CAD systems (testdata/fixtures), read by ours and compared,
// solid by solid, with what OCCT's reader makes of them (reference.tsv, written by
// reference.cpp from OCCT's exact B-rep): the same number of solids, each closed and
// consistently oriented, its volume and area within 0.5 % and its bounding box within
// 0.05 mm. A file that is damaged is refused with a sentence, and the test says why.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "internal/stepmesh/fixtures.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/read.h"

namespace tarvo::stepmesh {
namespace {

using mesh::Vec3;

const std::string kDir = std::string(TARVO_TESTDATA) + "/fixtures/";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using fixtures::Solid;

// Edges of a triangle soup whose corners coincide exactly: an edge of a closed,
// consistently oriented surface is used once in each direction.
struct Edges {
  size_t open = 0;        // used in one direction only, or an odd number of times
  size_t misoriented = 0;  // used twice in the same direction
};

Edges edgeCheck(const mesh::Mesh& m) {
  struct Hash {
    size_t operator()(const std::pair<uint32_t, uint32_t>& p) const { return (size_t{p.first} << 32) ^ p.second; }
  };
  std::map<std::tuple<double, double, double>, uint32_t> ids;
  auto id = [&](const Vec3& p) {
    return ids.emplace(std::tuple{p.X, p.Y, p.Z}, static_cast<uint32_t>(ids.size())).first->second;
  };
  std::unordered_map<std::pair<uint32_t, uint32_t>, int, Hash> used;
  for (const auto& t : m.Triangles) {
    uint32_t a = id(t[0]), b = id(t[1]), c = id(t[2]);
    for (auto e : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) ++used[e];
  }
  Edges out;
  for (const auto& [e, n] : used) {
    auto back = used.find({e.second, e.first});
    int r = back == used.end() ? 0 : back->second;
    if (n > 1 && n != r) ++out.misoriented;
    if (n != r) ++out.open;
  }
  return out;
}

Solid measure(const mesh::Mesh& m) {
  auto [lo, hi] = m.Bounds();
  return {m.Volume(), m.SurfaceArea(), lo, hi};
}

double boxGap(const Solid& a, const Solid& b) {
  return std::max({std::fabs(a.lo.X - b.lo.X), std::fabs(a.lo.Y - b.lo.Y), std::fabs(a.lo.Z - b.lo.Z),
                   std::fabs(a.hi.X - b.hi.X), std::fabs(a.hi.Y - b.hi.Y), std::fabs(a.hi.Z - b.hi.Z)});
}

// Where a file is not read as OCCT reads it: a refusal (its sentence must hold
// `refusal`), or OCCT's figures for one of its solids replaced where OCCT departs from
// the file.
struct Exception {
  std::string refusal;
  std::map<size_t, Solid> corrected;  // by OCCT's solid number
  const char* why;
};

const std::map<std::string, Exception>& exceptions() {
  static const std::map<std::string, Exception> all = {
      {"bug31292.stp",
       {"the STEP file is damaged in entity #69 (#18446744073709551615 is no entity number)", {},
        "an edge's end vertex is written as #18446744073709551615, an instance the file cannot have; OCCT leaves "
        "out the solids that use it and reads 10 of the 18"}},
      {"bug25013_25013face.stp",
       {"face #4157", {},
        "its one solid is a single patch of a sphere, four edges round an open hole, written as a closed shell: "
        "OCCT reads it as a face and no solid"}},
      {"bug28414_bug_toroidal_surface.stp",
       {"the solid's surface is open there", {},
        "its one solid is a single open patch of a torus written as a closed shell: OCCT reads it as a face and no "
        "solid"}},
      {"trj6_b1-ec-214.stp",
       {"face #6387 (on a B_SPLINE_SURFACE_WITH_KNOTS): a face's outline crosses itself", {},
        "face #6387 is a lens 0.046 mm wide between two splines that meet at a tangent at both ends, narrower than "
        "the file's own uncertainty of 0.1 mm: its two sides cross within 0.00001 mm at its tips in any plane it is "
        "cut in (OCCT gives the face a negative area)"}},
      {"trj3_s1-ct-203.stp",
       {"",
        // OCCT's solid 4 with its face #1672 as the quarter sphere the file bounds: OCCT's area less its face's
        // 34450.18 plus the mirror face's 10788.76, its volume less that face's flux 1035493.35 plus the
        // mirror face's 130714.69, both from OCCT's own face integrals (see the note above the table).
        {{4, {23630.18, 47634.26, {132, -60, -60}, {202, 60, 60}}}},
        "face #1672 is a quarter of a sphere of radius 60: its bound runs down the meridian at 0 and up the one at "
        "90 degrees, and the face lies between them on the bound's left. OCCT takes the other three quarters, so "
        "its solid 4 covers the whole sphere and overlaps solid 3; ours follows the bound"}},
  };
  return all;
}

TEST(Fixtures, EveryFileReadsAsOcctReadsIt) {
  auto ref = fixtures::reference(kDir);
  ASSERT_FALSE(ref.empty()) << "no reference table in " << kDir;
  int agree = 0, files = 0;
  for (auto& [file, want] : ref) {
    SCOPED_TRACE(file);
    ++files;
    std::string bytes = slurp(kDir + file);
    ASSERT_FALSE(bytes.empty());
    auto ex = exceptions().find(file);
    auto parts = guard([&] { return readParts(bytes); });
    if (ex != exceptions().end() && !ex->second.refusal.empty()) {
      ASSERT_FALSE(parts) << "read, but " << ex->second.why;
      EXPECT_NE(parts.error().text().find(ex->second.refusal), std::string::npos) << parts.error().text();
      std::printf("%-40s refused: %s\n", file.c_str(), parts.error().text().c_str());
      continue;
    }
    if (want.empty()) {
      // OCCT finds no solid: ours must refuse too, never make one up.
      ASSERT_FALSE(parts) << "OCCT reads no solid";
      std::printf("%-40s agrees  no solids: %s\n", file.c_str(), parts.error().text().c_str());
      ++agree;
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().text();
    if (ex != exceptions().end()) {
      for (const auto& [k, solid] : ex->second.corrected) want.at(k) = solid;
    }
    std::vector<Solid> ours;
    bool good = true;
    for (size_t i = 0; i < parts->size(); ++i) {
      const auto& m = (*parts)[i];
      Edges e = edgeCheck(m);
      ours.push_back(measure(m));
      if (e.open != 0 || e.misoriented != 0 || ours.back().volume <= 0) {
        ADD_FAILURE() << "solid " << i << ": " << e.open << " open edges, " << e.misoriented
                      << " misoriented, volume " << ours.back().volume;
        good = false;
      }
    }
    EXPECT_EQ(ours.size(), want.size()) << "solids";
    good = good && ours.size() == want.size();
    // Each of OCCT's solids, largest first, against the nearest unmatched one of ours.
    std::vector<size_t> order(want.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return want[a].volume > want[b].volume; });
    std::vector<bool> taken(ours.size());
    double worstV = 0, worstA = 0, worstBox = 0;
    for (size_t k : order) {
      const Solid& w = want[k];
      size_t best = ours.size();
      double bestScore = 0;
      for (size_t i = 0; i < ours.size(); ++i) {
        if (taken[i]) continue;
        double score = boxGap(w, ours[i]) + std::fabs(ours[i].volume - w.volume) / std::max(w.volume, 1e-9);
        if (best == ours.size() || score < bestScore) best = i, bestScore = score;
      }
      if (best == ours.size()) break;
      taken[best] = true;
      const Solid& o = ours[best];
      double dv = (o.volume - w.volume) / w.volume, da = (o.area - w.area) / w.area;
      double gap = boxGap(w, o);
      worstV = std::fabs(dv) > std::fabs(worstV) ? dv : worstV;
      worstA = std::fabs(da) > std::fabs(worstA) ? da : worstA;
      worstBox = std::max(worstBox, gap);
      if (std::fabs(dv) > 0.005 || std::fabs(da) > 0.005 || gap > 0.05) {
        ADD_FAILURE() << "OCCT's solid " << k << ": volume " << o.volume << " for " << w.volume << ", area " << o.area
                      << " for " << w.area << ", box " << gap << " mm off";
        good = false;
      }
    }
    if (good) ++agree;
    std::printf("%-40s %s %zu solids  volume %+.3f %%  area %+.3f %%  box %.4f mm\n", file.c_str(),
                good ? "agrees " : "DIFFERS", ours.size(), 100 * worstV, 100 * worstA, worstBox);
  }
  std::printf("%d of %d files read as OCCT reads them; %zu refused as damaged\n", agree, files,
              static_cast<size_t>(std::count_if(exceptions().begin(), exceptions().end(),
                                                [](const auto& e) { return !e.second.refusal.empty(); })));
}

}  // namespace
}  // namespace tarvo::stepmesh
