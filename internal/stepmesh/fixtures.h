// OCCT's reading of the STEP files in testdata/fixtures (reference.tsv, written by
// reference.cpp): each solid's volume, area and bounding box by file, the files not read
// as OCCT reads them and why, and the comparison of our solids with OCCT's. The fixture
// test, the survey and the OCCT benchmark read it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/mesh/mesh.h"

namespace tarvo::stepmesh::fixtures {

struct Solid {
  double volume = 0, area = 0;
  mesh::Vec3 lo, hi;
};

// OCCT's solids by file name; a file OCCT reads without solids has an empty list.
inline std::map<std::string, std::vector<Solid>> reference(const std::string& dir) {
  std::map<std::string, std::vector<Solid>> out;
  std::ifstream in(dir + "reference.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string file;
    int k = 0, n = 0;
    ls >> file >> k >> n;
    auto& v = out[file];
    if (k < 0) continue;
    Solid s;
    ls >> s.volume >> s.area >> s.lo.X >> s.lo.Y >> s.lo.Z >> s.hi.X >> s.hi.Y >> s.hi.Z;
    v.push_back(s);
  }
  return out;
}

// Where a file is not read as OCCT reads it: a refusal (its sentence must hold
// `refusal`), or OCCT's figures for one of its solids replaced where OCCT departs from
// the file, or all its solids where the file's assembly places them and OCCT does not.
struct Exception {
  std::string refusal;
  std::map<size_t, Solid> corrected;  // by OCCT's solid number
  const char* why;
  std::vector<Solid> placed = {};
};

inline const std::map<std::string, Exception>& exceptions() {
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
      {"as1_motor.step",
       {"face #1808 (on a BOUNDED_SURFACE): it is too large to cut within 0.01 mm of its surface", {},
        "the file's box is 209 x 95 x 189 m and its largest solid about 141 m across, with tori of radius 27,000 "
        "and 32,000 mm round tubes of 2,000 and 3,000 mm and spline fillets of 3,000 mm: within 0.01 mm its face "
        "#1808 alone takes 1,287,474 triangles and one torus face 4,300,055, and its first solids 8.9 million, "
        "far more than the 6,000,000 a file may take (OCCT's mesh at 1 mm already has 614,398). How much the "
        "face curves shows at the first look, before any face is cut, that it needs at least 118,940 points more than "
        "it has"}},
      {"trj4_s1-ai-214.stp",
       {"",
        {},
        "its assembly places its eight parts eleven times (two of each foot and of the tail's turbine) by "
        "relationships written from the assembly to the part, with their placements the other way round; OCCT "
        "notes that the placements are swapped and corrects them, yet leaves every part once where its own "
        "representation puts it, the head's two halves inside each other. These are OCCT's solids placed where "
        "the file's eleven usages put them, by OCCT's own transformation of its shapes",
        // OCCT's volume and area of each part, and the tight box OCCT gives its shape moved from the assembly's
        // placement onto the part's, as the usage lists the two.
        {{2359.723351, 4781.622331, {-109.5917, -104.1072, -90.7500}, {-69.5663, -84.1071, -70.7500}},
         {2404.911634, 4811.397542, {-69.5663, -104.1071, -90.7500}, {-29.5410, -84.1072, -70.0911}},
         {23396.9287, 47221.68468, {-255.4587, -131.3651, -60.8820}, {-188.4587, -11.3651, 59.1180}},
         {22244.56846, 44865.23621, {-315.4587, -131.3651, -60.8820}, {-255.4587, -11.3651, 59.1180}},
         {69592.27113, 139648.8713, {-198.4587, -145.3651, -74.8820}, {-54.4987, 2.6349, 73.1180}},
         {71709.5976, 143851.9405, {-83.4987, -145.3652, -74.8820}, {57.5000, 2.6349, 73.1180}},
         {17378.7602, 8620.975656, {47.5000, -116.3651, -18.8820}, {92.5000, -26.3651, 17.1180}},
         {296565.7339, 35250.61658, {1.4831, -180.8651, -51.6000}, {140.0000, -108.8651, 49.8359}},
         {296565.7339, 35250.61658, {1.4831, -33.8651, -51.6000}, {140.0000, 38.1349, 49.8359}},
         {2359.723351, 4781.622331, {-73.0340, -143.8651, 41.5350}, {-33.0087, -123.8652, 61.5351}},
         {2404.911634, 4811.397542, {-113.0593, -143.8651, 41.5350}, {-73.0340, -123.3651, 61.5351}}}}},
      {"trj3_s1-ct-203.stp",
       {"",
        // OCCT's solid 4 with its face #1672 as the quarter sphere the file bounds: OCCT's area less its face's
        // 34450.18 plus the mirror face's 10788.76, its volume less that face's flux 1035493.35 plus the
        // mirror face's 130714.69, both from OCCT's own face integrals.
        {{4, {23630.18, 47634.26, {132, -60, -60}, {202, 60, 60}}}},
        "face #1672 is a quarter of a sphere of radius 60: its bound runs down the meridian at 0 and up the one at "
        "90 degrees, and the face lies between them on the bound's left. OCCT takes the other three quarters, so "
        "its solid 4 covers the whole sphere and overlaps solid 3; ours follows the bound"}},
      {"trj5_s1-in-214.stp",
       {"",
        // The same part from another writer. OCCT's solid 2 with its face #1095 as the quarter sphere the file
        // bounds, the mirror of face #818: OCCT's area less its face's 34450.14 plus #818's 10788.80; about the
        // sphere's centre a face of it adds 60 mm times its area over 3, so its volume less #1095's 689002.72
        // (turned out, where #818 and every other face of the shell is turned in) less #818's 215775.96, which
        // leaves the dome's 23631.23 turned in; its box that of the other faces and #818's mirror.
        {{2, {23631.23, 47634.38, {-60, -254.503107, -29.097766}, {60, -184.503107, 90.902234}}}},
        "face #1095 is a quarter of a sphere of radius 60, the half of a dome's outer face beside face #818: its "
        "bound runs up one meridian to the pole and down the one a quarter turn on. OCCT takes the other three "
        "quarters and turns them out where the rest of the shell faces in, so its solid 2 reaches round the "
        "whole sphere and overlaps solid 3; ours follows the bound"}},
  };
  return all;
}

// OCCT's solids of a file as the comparison takes them, its exception's corrections made.
inline std::vector<Solid> expected(const std::string& file, std::vector<Solid> occt) {
  auto ex = exceptions().find(file);
  if (ex == exceptions().end()) return occt;
  if (!ex->second.placed.empty()) return ex->second.placed;
  for (const auto& [k, solid] : ex->second.corrected) occt.at(k) = solid;
  return occt;
}

// Edges of a triangle soup whose corners coincide exactly: an edge of a closed,
// consistently oriented surface is used once in each direction, by two triangles.
struct Edges {
  size_t open = 0;         // used in one direction only, or an odd number of times
  size_t misoriented = 0;  // used twice in the same direction
  size_t crowded = 0;      // used by more than two triangles
};

inline Edges edgeCheck(const mesh::Mesh& m) {
  struct Hash {
    size_t operator()(const std::pair<uint32_t, uint32_t>& p) const { return (size_t{p.first} << 32) ^ p.second; }
  };
  std::map<std::tuple<double, double, double>, uint32_t> ids;
  auto id = [&](const mesh::Vec3& p) {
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
    if (e.first < e.second && n + r > 2) ++out.crowded;
  }
  return out;
}

inline Solid measure(const mesh::Mesh& m) {
  auto [lo, hi] = m.Bounds();
  return {m.Volume(), m.SurfaceArea(), lo, hi};
}

inline double boxGap(const Solid& a, const Solid& b) {
  return std::max({std::fabs(a.lo.X - b.lo.X), std::fabs(a.lo.Y - b.lo.Y), std::fabs(a.lo.Z - b.lo.Z),
                   std::fabs(a.hi.X - b.hi.X), std::fabs(a.hi.Y - b.hi.Y), std::fabs(a.hi.Z - b.hi.Z)});
}

// Our solids against OCCT's: the same number, each closed, consistently oriented and
// manifold, and each of OCCT's, largest first, within 0.5 % in volume and area and
// 0.05 mm in its box of the nearest unmatched one of ours. Triangles with their corners
// on the faces have less area than the faces unless they pleat across them, but for a
// hole in a plane, cut as an inscribed polygon: that leaves a small washer 0.013 % over,
// and no solid may come out more than 0.05 % over OCCT's exact area.
struct Verdict {
  bool good = true;
  double worstV = 0, worstA = 0, worstBox = 0;  // shares, and millimetres
  std::vector<std::string> faults;
};

inline Verdict compare(const std::vector<Solid>& want, const std::vector<mesh::Mesh>& parts) {
  Verdict out;
  std::vector<Solid> ours;
  for (size_t i = 0; i < parts.size(); ++i) {
    Edges e = edgeCheck(parts[i]);
    ours.push_back(measure(parts[i]));
    if (e.open != 0 || e.misoriented != 0 || e.crowded != 0 || ours.back().volume <= 0) {
      out.faults.push_back("solid " + std::to_string(i) + ": " + std::to_string(e.open) + " open edges, " +
                           std::to_string(e.misoriented) + " misoriented, " + std::to_string(e.crowded) +
                           " with more than two triangles, volume " + std::to_string(ours.back().volume));
      out.good = false;
    }
  }
  if (ours.size() != want.size()) {
    out.faults.push_back(std::to_string(ours.size()) + " solids for " + std::to_string(want.size()));
    out.good = false;
  }
  std::vector<size_t> order(want.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return want[a].volume > want[b].volume; });
  std::vector<bool> taken(ours.size());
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
    out.worstV = std::fabs(dv) > std::fabs(out.worstV) ? dv : out.worstV;
    out.worstA = std::fabs(da) > std::fabs(out.worstA) ? da : out.worstA;
    out.worstBox = std::max(out.worstBox, gap);
    if (std::fabs(dv) > 0.005 || std::fabs(da) > 0.005 || da > 5e-4 || gap > 0.05) {
      out.faults.push_back("OCCT's solid " + std::to_string(k) + ": volume " + std::to_string(o.volume) + " for " +
                           std::to_string(w.volume) + ", area " + std::to_string(o.area) + " for " +
                           std::to_string(w.area) + ", box " + std::to_string(gap) + " mm off");
      out.good = false;
    }
  }
  return out;
}

}  // namespace tarvo::stepmesh::fixtures
