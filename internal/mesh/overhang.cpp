/*
 * Lays a square XY grid over a closed mesh and collects the points where a downward-facing surface
 * has nothing under it. AnalyzeOverhangs checks its input, lists the triangles over each column
 * centre, and turns their undersides into samples unless the plate, the mesh's own material or the
 * caller's test holds them. It then flood-fills neighbouring samples into groups, which
 * overhangRegion measures, and keeps those that are large and wide enough. The column lists must
 * stay in triangle order, because ties between surfaces at one height are settled by it.
 */
#include "internal/mesh/overhang.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

namespace tarvo::mesh {

namespace {

constexpr int64_t maxReviewTriangles = 500'000;
constexpr int64_t defaultLimit = 750'000;
constexpr int64_t maxEntries = 8'000'000;

// A grid cell: column numbers in x and y, and height in z rounded to whole spacings. Ordering by z
// first makes a walk over the samples start at the lowest one, so regions come out by their lowest
// cell.
struct cellKey {
  int64_t x, y, z;
  bool operator<(const cellKey& o) const {
    if (z != o.z) return z < o.z;
    if (x != o.x) return x < o.x;
    return y < o.y;
  }
};

struct pairHash {
  size_t operator()(const std::pair<int64_t, int64_t>& p) const {
    return std::hash<int64_t>()(p.first * 1000003 + p.second);
  }
};

OverhangRegion overhangRegion(const std::vector<cellKey>& cells, const std::map<cellKey, Vec3>& samples, double s) {
  OverhangRegion r;
  double x0 = INFINITY, y0 = INFINITY, z0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY, z1 = -INFINITY;
  std::set<std::pair<int64_t, int64_t>> cols;
  for (const cellKey& c : cells) {
    Vec3 p = samples.at(c);
    r.Samples.push_back(p);
    x0 = std::min(x0, p.X - s / 2), x1 = std::max(x1, p.X + s / 2);
    y0 = std::min(y0, p.Y - s / 2), y1 = std::max(y1, p.Y + s / 2);
    z0 = std::min(z0, p.Z), z1 = std::max(z1, p.Z);
    // Height is dropped here, so two samples stacked in one column count once in the area.
    cols.insert({c.x, c.y});
  }
  std::map<std::pair<int64_t, int64_t>, int64_t> dist;
  std::deque<std::pair<int64_t, int64_t>> queue;
  static constexpr int64_t near[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  // Every column with an empty neighbour is queued at distance 1 before the search starts, so the
  // first visit to an inner column is also its shortest distance from the edge. The break keeps a
  // corner column from being queued twice.
  for (const auto& c : cols) {
    for (const auto& d : near) {
      if (!cols.contains({c.first + d[0], c.second + d[1]})) {
        dist[c] = 1;
        queue.push_back(c);
        break;
      }
    }
  }
  int64_t most = 0;
  while (!queue.empty()) {
    auto c = queue.front();
    queue.pop_front();
    int64_t dc = dist[c];
    most = std::max(most, dc);
    for (const auto& d : near) {
      std::pair<int64_t, int64_t> n{c.first + d[0], c.second + d[1]};
      if (cols.contains(n) && !dist.contains(n)) {
        dist[n] = dc + 1;
        queue.push_back(n);
      }
    }
  }
  r.AreaMM2 = double(cols.size()) * s * s;
  // At 0.5 mm spacing a long strip 4 columns wide has distances 1, 2, 2, 1 and spans 2 × 2 × 0.5 =
  // 2 mm; 5 columns reach distance 3 and span 3 mm.
  r.MaxSpanMM = 2 * double(most) * s;
  r.MinZMM = z0, r.MaxZMM = z1;
  r.Min = {x0, y0, z0};
  r.Max = {x1, y1, z1};
  return r;
}

}  // namespace

bool overhangMeshClosed(const Mesh& m) {
  std::map<std::array<int64_t, 3>, int64_t> ids;
  auto id = [&](const Vec3& p) {
    // Corners are matched on a 0.0001 grid: 1.00001 and 1.00004 both round to 10000 and become one
    // vertex.
    std::array<int64_t, 3> k{int64_t(std::round(p.X / 0.0001)), int64_t(std::round(p.Y / 0.0001)),
                             int64_t(std::round(p.Z / 0.0001))};
    return ids.try_emplace(k, int64_t(ids.size())).first->second;
  };
  struct edgeCount {
    int count = 0, direction = 0;
  };
  std::unordered_map<std::pair<int64_t, int64_t>, edgeCount, pairHash> edges;
  for (const Triangle& t : m.Triangles) {
    int64_t v[3] = {id(t[0]), id(t[1]), id(t[2])};
    // A triangle with two corners merged has no proper edges, so the mesh is refused.
    if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) return false;
    for (int k = 0; k < 3; k++) {
      int64_t a = v[k], b = v[(k + 1) % 3];
      edgeCount& e = edges[{std::min(a, b), std::max(a, b)}];
      e.count++;
      // Two neighbours wound alike run along their shared edge in opposite directions, giving +1
      // and -1. A sum of 2 or -2 means one of them is turned over.
      e.direction += a < b ? 1 : -1;
    }
  }
  // Without this, a mesh of no triangles would pass the loop below.
  if (edges.empty()) return false;
  for (const auto& [k, e] : edges) {
    if (e.count != 2 || e.direction != 0) return false;
  }
  return true;
}

heightAt triangleHeight(double x, double y, const Triangle& t) {
  const Vec3 &A = t[0], &B = t[1], &C = t[2];
  // D is twice the signed area of the triangle seen from above, near zero when it stands vertical.
  // For A (0,0,0), B (4,0,0), C (0,4,4) and the point (1,1), D is 16, the weights are 0.5, 0.25
  // and 0.25, and the height is 1.
  double D = (A.X - C.X) * (B.Y - C.Y) - (A.Y - C.Y) * (B.X - C.X);
  if (std::abs(D) < 1e-12) return {};
  double wA = ((x - C.X) * (B.Y - C.Y) - (y - C.Y) * (B.X - C.X)) / D;
  double wB = ((x - C.X) * (C.Y - A.Y) + (y - C.Y) * (A.X - C.X)) / D;
  double wC = 1 - wA - wB;
  // The small tolerance lets a point on a shared edge belong to both triangles rather than fall
  // between them.
  if (wA < -1e-8 || wB < -1e-8 || wC < -1e-8) return {};
  return {true, wA * A.Z + wB * B.Z + wC * C.Z};
}

// Looks straight up from the point for the nearest surface: if that faces up, the point is inside
// material. With a top at 5 and an underside at 5.15, a query at 4.94 meets the top first and
// gives true. With the underside at 5.4, a query at 5.19 meets only the underside and gives false.
bool materialAt(const Mesh& m, const std::vector<int>& tris, double x, double y, double z) {
  int held = -1;
  double heldZ = 0;
  for (int t : tris) {
    heightAt h = triangleHeight(x, y, m.Triangles[size_t(t)]);
    if (!h.inside || h.z < z - 1e-7) continue;
    // A later triangle must be clearly lower to win, so of two surfaces at the same height the one
    // listed first decides.
    if (held < 0 || h.z < heldZ - 1e-7) held = t, heldZ = h.z;
  }
  return held >= 0 && m.Triangles[size_t(held)].Normal().Z > 0;
}

base::Result<OverhangReview> AnalyzeOverhangs(const Mesh& m, int64_t limit, const HeldTest& held, double spacing,
                                              double layer) {
  if (spacing == 0) spacing = 0.5;
  if (layer == 0) layer = 0.2;
  if (limit == 0) limit = defaultLimit;
  // NaN fails every comparison, so it needs its own test to be refused.
  if (std::isnan(spacing) || std::isnan(layer) || spacing < 0.1 || spacing > 1 || layer <= 0 || layer > 1 ||
      limit < 0) {
    return base::fail("overhang review: invalid sampling limits");
  }
  int64_t n = int64_t(m.Triangles.size());
  if (n == 0 || n > maxReviewTriangles) return base::fail("overhang review: mesh exceeds the analysis limit or is empty");
  // This comes before the closed test, which converts coordinates to integers; that conversion is
  // undefined for NaN and infinity.
  for (const Triangle& t : m.Triangles) {
    for (const Vec3& p : t) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z)) {
        return base::fail("overhang review: mesh has non-finite coordinates");
      }
    }
  }
  if (!overhangMeshClosed(m) || m.Volume() <= 0) return base::fail("overhang review: mesh must be closed and wound outward");
  auto [lo, hi] = m.Bounds();
  if (lo.Z < -0.01 || lo.Z > layer) return base::fail("overhang review: mesh does not rest on the plate");
  // Sizes in doubles first: a mesh in the wrong unit must not overflow the count.
  double fx = std::ceil((hi.X - lo.X) / spacing), fy = std::ceil((hi.Y - lo.Y) / spacing);
  if (fx <= 0 || fy <= 0 || fx * fy > double(limit)) return base::fail("overhang review: footprint exceeds the analysis limit");
  int64_t nx = int64_t(fx), ny = int64_t(fy);

  // Columns: the non-vertical triangles over each column centre, in triangle order.
  std::vector<std::pair<int64_t, int>> entries;
  for (int i = 0; i < int(n); i++) {
    const Triangle& t = m.Triangles[size_t(i)];
    // Written as a negation so that a NaN normal is skipped along with the near-vertical ones.
    if (!(std::abs(t.Normal().Z) >= 1e-8)) continue;
    double tx0 = std::min({t[0].X, t[1].X, t[2].X}), tx1 = std::max({t[0].X, t[1].X, t[2].X});
    double ty0 = std::min({t[0].Y, t[1].Y, t[2].Y}), ty1 = std::max({t[0].Y, t[1].Y, t[2].Y});
    int64_t i0 = std::max<int64_t>(0, int64_t(std::floor((tx0 - lo.X) / spacing)));
    // The far edge falls one past the last column: 10 mm at 0.5 gives 20, clamped to 19.
    int64_t i1 = std::min<int64_t>(nx - 1, int64_t(std::floor((tx1 - lo.X) / spacing)));
    int64_t j0 = std::max<int64_t>(0, int64_t(std::floor((ty0 - lo.Y) / spacing)));
    int64_t j1 = std::min<int64_t>(ny - 1, int64_t(std::floor((ty1 - lo.Y) / spacing)));
    for (int64_t j = j0; j <= j1; j++) {
      for (int64_t ci = i0; ci <= i1; ci++) {
        double x = lo.X + (double(ci) + 0.5) * spacing, y = lo.Y + (double(j) + 0.5) * spacing;
        if (!triangleHeight(x, y, t).inside) continue;
        if (int64_t(entries.size()) >= maxEntries) {
          return base::fail("overhang review: mesh exceeds the column analysis limit");
        }
        entries.push_back({j * nx + ci, i});
      }
    }
  }
  // Stability keeps triangle order within a column, which the tie rule in materialAt relies on.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::map<cellKey, Vec3> samples;
  std::vector<int> tris;
  for (size_t s = 0; s < entries.size();) {
    size_t e = s;
    tris.clear();
    while (e < entries.size() && entries[e].first == entries[s].first) tris.push_back(entries[e++].second);
    int64_t col = entries[s].first, ci = col % nx, cj = col / nx;
    double x = lo.X + (double(ci) + 0.5) * spacing, y = lo.Y + (double(cj) + 0.5) * spacing;
    for (int t : tris) {
      const Triangle& tr = m.Triangles[size_t(t)];
      if (!(tr.Normal().Z < overhangCos)) continue;
      // The list holds only triangles found to cover this centre, so inside needs no second check.
      double z = triangleHeight(x, y, tr).z;
      // With a 0.2 layer, undersides at 0.3 or lower count as resting on the plate. The others are
      // probed 0.21 below, just past one layer.
      if (z <= 1.5 * layer || materialAt(m, tris, x, y, z - layer - 0.01)) continue;
      if (held && held({x, y, z})) continue;
      samples[{ci, cj, int64_t(std::round(z / spacing))}] = {x, y, z};
      // Checked apart from the footprint, as one column can hold several undersides at different
      // heights.
      if (int64_t(samples.size()) > limit) {
        return base::fail("overhang review: unsupported surfaces exceed the analysis limit");
      }
    }
    s = e;
  }

  OverhangReview out;
  out.Spacing = spacing, out.Layer = layer;
  std::set<cellKey> taken;
  for (const auto& [start, p] : samples) {
    if (taken.contains(start)) continue;
    std::vector<cellKey> members{start};
    taken.insert(start);
    for (size_t k = 0; k < members.size(); k++) {
      // Copied, not referenced: push_back below may move the vector's storage while c is still in
      // use.
      cellKey c = members[k];
      static constexpr int64_t near[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
      for (const auto& d : near) {
        // Side neighbours join when their heights differ by at most two cells, which keeps a slope
        // together: height cell 10 joins 12 but not 13.
        for (int64_t dz = -2; dz <= 2; dz++) {
          cellKey nb{c.x + d[0], c.y + d[1], c.z + dz};
          if (samples.contains(nb) && !taken.contains(nb)) {
            taken.insert(nb);
            members.push_back(nb);
          }
        }
      }
    }
    OverhangRegion r = overhangRegion(members, samples, spacing);
    if (r.AreaMM2 >= 25 && r.MaxSpanMM >= 3) out.Regions.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarvo::mesh
