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

struct Solid {
  double volume = 0, area = 0;
  Vec3 lo, hi;
};

// OCCT's solids by file; a file OCCT reads without solids has an empty list.
std::map<std::string, std::vector<Solid>> reference() {
  std::map<std::string, std::vector<Solid>> out;
  std::ifstream in(kDir + "reference.tsv");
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

// What a file is expected to give when it is not OCCT's solids: a refusal (the
// sentence must hold `why`) or, where OCCT departs from the standard, our own count.
struct Exception {
  std::string refusal;  // part of the sentence; empty: read
  int solids = -1;      // with no refusal: the number of solids the standard gives
  const char* why;
};

const std::map<std::string, Exception>& exceptions() {
  static const std::map<std::string, Exception> all = {};
  return all;
}

TEST(Fixtures, EveryFileReadsAsOcctReadsIt) {
  auto ref = reference();
  ASSERT_FALSE(ref.empty()) << "no reference table in " << kDir;
  int agree = 0, files = 0;
  for (const auto& [file, want] : ref) {
    SCOPED_TRACE(file);
    ++files;
    std::string bytes = slurp(kDir + file);
    ASSERT_FALSE(bytes.empty());
    auto ex = exceptions().find(file);
    auto parts = guard([&] { return readParts(bytes); });
    if (ex != exceptions().end() && !ex->second.refusal.empty()) {
      ASSERT_FALSE(parts) << "read, but " << ex->second.why;
      EXPECT_NE(parts.error().text().find(ex->second.refusal), std::string::npos) << parts.error().text();
      std::printf("%-40s refused as it should be: %s\n", file.c_str(), parts.error().text().c_str());
      continue;
    }
    if (want.empty() && (ex == exceptions().end() || ex->second.solids <= 0)) {
      // OCCT finds no solid: ours must refuse too, never make one up.
      EXPECT_FALSE(parts) << "OCCT reads no solid";
      if (!parts) std::printf("%-40s no solids, as OCCT: %s\n", file.c_str(), parts.error().text().c_str());
      if (!parts) ++agree;
      continue;
    }
    if (!parts) {
      ADD_FAILURE() << "refused: " << parts.error().text();
      std::printf("%-40s REFUSED %s\n", file.c_str(), parts.error().text().c_str());
      continue;
    }
    const size_t wantCount = ex != exceptions().end() ? static_cast<size_t>(ex->second.solids) : want.size();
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
    EXPECT_EQ(ours.size(), wantCount) << "solids";
    good = good && ours.size() == wantCount;
    double worstV = 0, worstA = 0, worstBox = 0;
    if (ex == exceptions().end()) {
      // Each of OCCT's solids, largest first, against the nearest unmatched one of ours.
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
        worstV = std::fabs(dv) > std::fabs(worstV) ? dv : worstV;
        worstA = std::fabs(da) > std::fabs(worstA) ? da : worstA;
        worstBox = std::max(worstBox, gap);
        if (std::fabs(dv) > 0.005 || std::fabs(da) > 0.005 || gap > 0.05) {
          ADD_FAILURE() << "OCCT's solid " << k << ": volume " << o.volume << " for " << w.volume << ", area " << o.area
                        << " for " << w.area << ", box " << gap << " mm off";
          good = false;
        }
      }
    }
    if (good) ++agree;
    std::printf("%-40s %s %zu solids (OCCT %zu)  volume %+.3f %%  area %+.3f %%  box %.4f mm\n", file.c_str(),
                good ? "agrees " : "DIFFERS", ours.size(), want.size(), 100 * worstV, 100 * worstA, worstBox);
  }
  std::printf("%d of %d files agree with OCCT\n", agree, files);
}

}  // namespace
}  // namespace tarvo::stepmesh
