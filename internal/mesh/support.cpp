/*
 * Finds the overhangs of a mesh as it lies and turns a choice of supports into one paint value per
 * triangle. Overhanging triangles are flagged first, then joined across shared edges into support
 * faces, whose position in the sorted list is the number by which they are chosen. Painted
 * resolves a choice into flags for supported and blocked triangles and merges the two. Face and
 * triangle numbers hold only for the mesh they were taken from, in the same position; CarryMarks
 * moves finished paint to a re-made mesh by geometry instead.
 */
#include "internal/mesh/support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>

#include "internal/base/text.h"

namespace tarvo::mesh {

namespace {

// A unit normal within 30 degrees of straight down has -Z of at least this, about 0.866.
const double cos30 = std::cos(30 * 3.14159265358979323846 / 180);

}  // namespace

std::string SupportFaceError::text() const {
  // With no overhangs there is no valid range to print; with 3 the text says "0 to 2".
  if (Count > 0) {
    return fmt::format("support face {}: the part, lying so, has {} overhangs (0 to {})", Face, Count, Count - 1);
  }
  return fmt::format("support face {}: the part, lying so, has no overhang", Face);
}

base::Error supportFaceError(int face, int count) {
  SupportFaceError e{face, count};
  std::string t = e.text();
  return base::Error::typed(e, std::move(t));
}

overhangFlags overhanging(const Mesh& m) {
  overhangFlags out;
  out.flags.assign(m.Triangles.size(), false);
  // An empty mesh has no lowest point, so it returns before Bounds is asked and lowest stays 0.
  if (m.Triangles.empty()) return out;
  out.lowest = m.Bounds().first.Z;
  for (size_t i = 0; i < m.Triangles.size(); i++) {
    const Triangle& t = m.Triangles[i];
    // Written as a negated comparison so that a NaN area is skipped along with slivers; the test
    // of the normal below works the same way.
    if (!(t.Area() > 1e-9)) continue;
    if (!(-t.Normal().Z >= cos30)) continue;
    double cz = (t[0].Z + t[1].Z + t[2].Z) / 3;
    // A bottom that rests on the plate is no overhang: its centre is at the lowest height. The
    // centre decides, so a triangle with corners 0, 0 and 1.2 above the lowest point, centre 0.4,
    // counts although it touches down.
    out.flags[i] = cz - out.lowest > 0.3;
  }
  return out;
}

std::vector<SupportFace> SupportFaces(const Mesh& m) {
  overhangFlags of = overhanging(m);
  std::map<std::array<int64_t, 3>, int> ids;
  auto id = [&](const Vec3& p) {
    // Triangles store their own copies of corners, so corners are matched on a grid of 1e-5: 1.0
    // and 1.000004 both round to 100000 and get the same id.
    std::array<int64_t, 3> k{int64_t(std::round(p.X / 1e-5)), int64_t(std::round(p.Y / 1e-5)),
                             int64_t(std::round(p.Z / 1e-5))};
    return ids.try_emplace(k, int(ids.size())).first->second;
  };
  std::map<std::pair<int, int>, std::vector<int>> byEdge;
  std::vector<std::array<int, 3>> corner(m.Triangles.size());
  for (size_t i = 0; i < m.Triangles.size(); i++) {
    if (!of.flags[i]) continue;
    for (int k = 0; k < 3; k++) corner[i][size_t(k)] = id(m.Triangles[i][size_t(k)]);
    for (int k = 0; k < 3; k++) {
      int a = corner[i][size_t(k)], b = corner[i][size_t((k + 1) % 3)];
      // Neighbours run along a shared edge in opposite directions, so the smaller id goes first to
      // give both the same key. Only overhanging triangles are entered, which keeps patches from
      // spreading onto other faces.
      byEdge[{std::min(a, b), std::max(a, b)}].push_back(int(i));
    }
  }
  std::vector<bool> taken(m.Triangles.size(), false);
  std::vector<SupportFace> out;
  for (size_t s = 0; s < m.Triangles.size(); s++) {
    if (!of.flags[s] || taken[s]) continue;
    std::vector<int> patch{int(s)};
    taken[s] = true;
    // The patch is its own work queue and grows during the loop, hence the index: push_back may
    // move the elements and would invalidate iterators.
    for (size_t k = 0; k < patch.size(); k++) {
      size_t t = size_t(patch[k]);
      for (int e = 0; e < 3; e++) {
        int a = corner[t][size_t(e)], b = corner[t][size_t((e + 1) % 3)];
        for (int n : byEdge[{std::min(a, b), std::max(a, b)}]) {
          if (!taken[size_t(n)]) {
            // Marked when queued, not when visited, so a triangle reached over several edges is
            // still added once.
            taken[size_t(n)] = true;
            patch.push_back(n);
          }
        }
      }
    }
    // Puts the smallest index first, which the tie-break in the final sort reads.
    std::sort(patch.begin(), patch.end());
    SupportFace f;
    f.MinZ = INFINITY, f.MaxZ = -INFINITY;
    for (int t : patch) {
      const Triangle& tr = m.Triangles[size_t(t)];
      f.Area += tr.Area();
      for (const Vec3& p : tr) f.MinZ = std::min(f.MinZ, p.Z - of.lowest), f.MaxZ = std::max(f.MaxZ, p.Z - of.lowest);
    }
    f.Triangles = std::move(patch);
    // Patches with an area below 1 are dropped before sorting and so never receive a number.
    if (f.Area >= 1) out.push_back(std::move(f));
  }
  // Equal areas are ordered by first triangle. No triangle is in two patches, so the order is
  // fully determined and the same mesh gives the same face numbers each time.
  std::stable_sort(out.begin(), out.end(), [](const SupportFace& a, const SupportFace& b) {
    if (a.Area != b.Area) return a.Area > b.Area;
    return a.Triangles[0] < b.Triangles[0];
  });
  return out;
}

base::Result<std::vector<bool>> TriangleMarks(const Mesh& m, const std::vector<int>& indices) {
  if (indices.empty()) return base::fail("no triangle was painted");
  std::vector<bool> flags(m.Triangles.size(), false);
  for (int i : indices) {
    if (i < 0 || size_t(i) >= m.Triangles.size()) {
      return base::failf("triangle {} was painted, and the part has {}: it changed since it was painted", i,
                         m.Triangles.size());
    }
    flags[size_t(i)] = true;
  }
  return flags;
}

base::Result<std::vector<bool>> SupportMarks(const Mesh& m, const std::vector<int>& faces, double below) {
  std::vector<bool> flags(m.Triangles.size(), false);
  bool any = false;
  // A positive height takes precedence, and faces is then ignored. Triangles are judged one by one
  // by their highest corner, so a patch can be marked in part, and patches too small to be a
  // support face are included.
  if (below > 0) {
    overhangFlags of = overhanging(m);
    for (size_t i = 0; i < m.Triangles.size(); i++) {
      if (!of.flags[i]) continue;
      const Triangle& t = m.Triangles[i];
      double top = std::max({t[0].Z, t[1].Z, t[2].Z}) - of.lowest;
      // The slack of 1e-6 keeps an overhang whose top is exactly at the limit from being lost to
      // rounding.
      if (top <= below + 1e-6) flags[i] = true, any = true;
    }
    if (!any) return base::failf("no overhang of the part, lying so, is below {} mm", base::gfmt(below));
    return flags;
  }
  std::vector<SupportFace> sf = SupportFaces(m);
  for (int f : faces) {
    if (f < 0 || size_t(f) >= sf.size()) return std::unexpected(supportFaceError(f, int(sf.size())));
    for (int t : sf[size_t(f)].Triangles) flags[size_t(t)] = true, any = true;
  }
  // Each support face has at least one triangle, so this is reached only when faces is empty.
  if (!any) return base::fail("no support face was chosen");
  return flags;
}

base::Result<std::vector<Paint>> Painting(const Mesh& m, const std::vector<bool>& supports,
                                          const std::vector<bool>& blocked) {
  std::vector<Paint> out(m.Triangles.size(), 0);
  for (size_t i = 0; i < out.size(); i++) {
    // Either list may be shorter than the mesh, or empty; triangles beyond its end count as not
    // marked.
    bool s = i < supports.size() && supports[i], b = i < blocked.size() && blocked[i];
    if (s && b) return base::failf("triangle {} is painted to have supports and to have none", i);
    out[i] = s ? 1 : (b ? 2 : 0);
  }
  return out;
}

SupportChoice ChoiceOf(const std::vector<int32_t>& faces, const std::vector<int32_t>& triangles,
                       const std::vector<int32_t>& blocked, double below) {
  SupportChoice c;
  c.Faces.assign(faces.begin(), faces.end());
  c.Triangles.assign(triangles.begin(), triangles.end());
  c.Blocked.assign(blocked.begin(), blocked.end());
  c.Below = below;
  return c;
}

base::Result<std::vector<Paint>> Painted(const Mesh& m, const SupportChoice& choice) {
  std::vector<bool> supports, blocked;
  // Triangles painted by hand win over Faces and Below. A choice with only Blocked passes both
  // other branches, leaving supports empty, which Painting accepts.
  if (!choice.Triangles.empty()) {
    supports = TARVO_TRY(TriangleMarks(m, choice.Triangles));
  } else if (choice.Faces.empty() && !(choice.Below > 0) && choice.Blocked.empty()) {
    return base::fail("nothing was chosen to have supports or none");
  } else if (!choice.Faces.empty() || choice.Below > 0) {
    supports = TARVO_TRY(SupportMarks(m, choice.Faces, choice.Below));
  }
  if (!choice.Blocked.empty()) blocked = TARVO_TRY(TriangleMarks(m, choice.Blocked));
  return Painting(m, supports, blocked);
}

bool onTriangle(Vec3 p, const Triangle& t) {
  Vec3 n = t.Normal();
  // Distance from the triangle's plane along the normal; up to 0.01 counts as on it.
  if (std::abs(p.Sub(t[0]).Dot(n)) > 0.01) return false;
  for (int k = 0; k < 3; k++) {
    const Vec3& P = t[size_t(k)];
    const Vec3& Q = t[size_t((k + 1) % 3)];
    // A point inside lies on the inner side of all three edges. For corners (0,0,0), (1,0,0),
    // (0,1,0), the point (0.5,-0.1,0) gives -0.1 at the first edge and is outside; the small slack
    // admits points on an edge.
    if (Q.Sub(P).Cross(p.Sub(P)).Dot(n) < -1e-6) return false;
  }
  return true;
}

std::vector<Paint> CarryMarks(const Mesh& old, const std::vector<Paint>& paint, const Mesh& made) {
  // NaN keys would break the map's order; such triangles are matched by place only.
  auto finite = [](const Triangle& t) {
    for (const Vec3& p : t) {
      if (std::isnan(p.X) || std::isnan(p.Y) || std::isnan(p.Z)) return false;
    }
    return true;
  };
  auto key = [](const Triangle& t) {
    return std::array<double, 9>{t[0].X, t[0].Y, t[0].Z, t[1].X, t[1].Y, t[1].Z, t[2].X, t[2].Y, t[2].Z};
  };
  std::map<std::array<double, 9>, size_t> exact;
  std::vector<size_t> painted;
  for (size_t i = 0; i < old.Triangles.size(); i++) {
    if (finite(old.Triangles[i])) exact[key(old.Triangles[i])] = i;
    if (i < paint.size() && paint[i] != 0) painted.push_back(i);
  }
  std::vector<Paint> out(made.Triangles.size(), 0);
  for (size_t i = 0; i < made.Triangles.size(); i++) {
    const Triangle& t = made.Triangles[i];
    // An unchanged triangle takes its old value even if that is 0, and the search by place is
    // skipped. The key depends on corner order, so the same triangle starting at another corner
    // goes by place.
    if (auto it = finite(t) ? exact.find(key(t)) : exact.end(); it != exact.end()) {
      out[i] = it->second < paint.size() ? paint[it->second] : 0;
      continue;
    }
    // The centre alone decides for the whole triangle, and the first painted triangle that
    // contains it wins.
    Vec3 c{(t[0].X + t[1].X + t[2].X) / 3, (t[0].Y + t[1].Y + t[2].Y) / 3, (t[0].Z + t[1].Z + t[2].Z) / 3};
    for (size_t o : painted) {
      if (onTriangle(c, old.Triangles[o])) {
        out[i] = paint[o];
        break;
      }
    }
  }
  return out;
}

}  // namespace tarvo::mesh
