/*
 * Finds the flat sides a part can rest on and ranks them as ways to lay it on the bed. Faces
 * checks the mesh, prepares normals, areas and the centre of mass, groups triangles into candidate
 * sides, measures each candidate and orders them by score. A face's normal points down into the
 * plate, so a larger dot product with it means lower. The order of steps matters: rating needs the
 * contact triangles and top found by grouping, and ranking needs the widths and support found by
 * rating. Overhang skips the candidates and uses only the column measurement.
 */
#include "internal/mesh/lying.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <semaphore>
#include <thread>
#include <unordered_map>

namespace tarvo::mesh {

// The general case normalises (cross, 1 + dot), which halves the angle as a quaternion needs: X to
// Y gives (0, 0, 1, 1), a quarter turn about Z once normalised.
Quat Turn(Vec3 from, Vec3 to) {
  from = from.Unit();
  to = to.Unit();
  double d = from.Dot(to);
  if (d > 0.999999999999) return {};
  // For opposite vectors the cross product vanishes, so any perpendicular axis serves for a half
  // turn (w = 0). The first choice is X cross from; it vanishes when from lies along X, and then Y
  // cross from is used.
  if (d < -0.999999999999) {
    Vec3 axis{0, -from.Z, from.Y};
    if (axis.Len() < 1e-6) axis = {from.Z, 0, -from.X};
    axis = axis.Unit();
    return {axis.X, axis.Y, axis.Z, 0};
  }
  Vec3 c = from.Cross(to);
  return Quat{c.X, c.Y, c.Z, 1 + d}.Normalized();
}

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Cosine of 1.5 degrees, the widest angle at which sides() merges two directions.
const double cos15 = std::cos(1.5 * std::numbers::pi / 180);

// Runs f(i) for i in [0, n) on threads of their own and waits for all of them.
template <class F>
void together(size_t n, F&& f) {
  // One job needs no thread and runs on the caller's. Otherwise the jthreads join when ts is
  // destroyed, so f and what it refers to outlive them. The thread count is n itself, so callers
  // keep n small.
  if (n == 1) {
    f(0);
    return;
  }
  std::vector<std::jthread> ts;
  ts.reserve(n);
  for (size_t i = 0; i < n; i++) ts.emplace_back([&f, i] { f(i); });
}

// hardware_concurrency may return 0 when it can't tell; a semaphore with no slots would block
// rate() for good.
unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// A fixed order on vectors, used to break ties between equal areas so that results come out the
// same on each run.
bool vecLess(Vec3 a, Vec3 b) {
  if (a.Z != b.Z) return a.Z < b.Z;
  if (a.Y != b.Y) return a.Y < b.Y;
  return a.X < b.X;
}

}  // namespace

// Finiteness is checked before the bounds, since comparisons with NaN would make the extent
// meaningless. An empty mesh passes.
base::Status checkExtent(const Mesh& m) {
  if (m.Triangles.empty()) return {};
  for (const Triangle& t : m.Triangles) {
    for (const Vec3& p : t) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z)) {
        return base::fail("mesh: the part has coordinates that are not numbers");
      }
    }
  }
  auto [lo, hi] = m.Bounds();
  double e = std::max({hi.X - lo.X, hi.Y - lo.Y, hi.Z - lo.Z});
  if (e > maxPartExtent) {
    return base::failf("mesh: the part is {:.0f} mm across, more than {:.0f} mm: check the file's unit", e,
                       maxPartExtent);
  }
  return {};
}

// The shape keeps a pointer to m, so the mesh must outlive it and stay unchanged.
shape newShape(const Mesh& m) {
  shape s;
  s.m = &m;
  size_t n = m.Triangles.size();
  s.normal.resize(n);
  s.area.resize(n);
  double vol = 0;
  Vec3 mom;
  for (size_t i = 0; i < n; i++) {
    const Triangle& t = m.Triangles[i];
    // The cross product's length is twice the triangle's area. A sliver too thin to have a
    // direction gets a zero normal instead of a division by almost nothing.
    Vec3 c = t[1].Sub(t[0]).Cross(t[2].Sub(t[0]));
    double l = c.Len();
    s.area[i] = l / 2;
    s.normal[i] = l <= 1e-12 ? Vec3{} : Vec3{c.X / l, c.Y / l, c.Z / l};
    // Signed volume of the tetrahedron from the origin to this triangle. Its centroid is the sum
    // of the three corners over 4, the origin adding nothing; summed over a closed mesh, the parts
    // outside the solid cancel.
    double v = t[0].Dot(t[1].Cross(t[2])) / 6;
    vol += v;
    mom = mom.Add(t[0].Add(t[1]).Add(t[2]).Mul(v / 4));
  }
  // A flat or open mesh may enclose no volume to divide by, so the middle of its box stands in.
  // With inward winding both vol and mom change sign and the quotient stays right.
  if (std::abs(vol) <= 1e-9) {
    auto [lo, hi] = m.Bounds();
    s.center = n == 0 ? Vec3{} : lo.Add(hi).Mul(0.5);
  } else {
    s.center = mom.Mul(1 / vol);
  }
  return s;
}

// Two unit axes spanning the plane across n, which must be a unit vector. The helper h switches to
// Y when n is near X, keeping the cross product well away from zero. For n = (0, 0, -1) this gives
// u = (0, -1, 0) and v = (1, 0, 0).
std::pair<Vec3, Vec3> planeBasis(Vec3 n) {
  Vec3 h = std::abs(n.X) > 0.9 ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  Vec3 u = n.Cross(h).Unit();
  return {u, u.Cross(n)};
}

bool before(const Face& a, const Face& b) {
  if (a.Area != b.Area) return a.Area > b.Area;
  return vecLess(a.Normal, b.Normal);
}

void sortFaces(std::vector<Face>& faces) { std::stable_sort(faces.begin(), faces.end(), before); }

// Measures the part along n, given own, the farthest the candidate side itself reaches. If own is
// 10, a corner at 10.04 only moves top, while one at 10.06 sticks out past the side and rules it
// out. Testing once per 4096 triangles lets a hopeless direction end early.
shape::extentResult shape::extent(Vec3 n, double own) const {
  const auto& ts = m->Triangles;
  double top = own, low = inf;
  for (size_t start = 0; start < ts.size(); start += 4096) {
    size_t end = std::min(ts.size(), start + 4096);
    double rmax = -inf;
    for (size_t i = start; i < end; i++) {
      for (const Vec3& p : ts[i]) {
        double d = p.Dot(n);
        rmax = std::max(rmax, d);
        low = std::min(low, d);
      }
    }
    if (rmax > own + 0.05) return {};
    top = std::max(top, rmax);
  }
  return {true, top, low};
}

namespace {

// Triangles facing about the same way; sum adds their normals weighted by area, so its unit vector
// is the mean direction.
struct direction {
  Vec3 sum;
  double area = 0;
  std::vector<int> tris;
};

bool dirBefore(const direction& a, const direction& b) {
  if (a.area != b.area) return a.area > b.area;
  return vecLess(a.sum, b.sum);
}

// What one thread of sides() finds for one group; supporting stays false when the part sticks out
// past the group.
struct look {
  Vec3 n;
  double top = 0, low = 0;
  std::vector<int> contact;
  double area = 0;
  bool supporting = false;
};

}  // namespace

// Coarse buckets of normals are merged into groups, and each group is tested as a side the whole
// part can stand on. At most 16 faces come back, largest contact area first.
std::vector<Face> shape::sides() const {
  const auto& ts = m->Triangles;
  std::vector<direction> buckets;
  std::vector<int> bucketOf(ts.size(), -1);
  std::unordered_map<uint32_t, int> byKey;
  for (size_t i = 0; i < ts.size(); i++) {
    if (!(area[i] > 1e-9)) continue;
    Vec3 nn = normal[i];
    // A normal's component from -1 to 1 rounds to -50 to 50 steps, and adding 64 gives 14 to 114,
    // so each fits its own 8 bits of the key.
    auto q = [](double c) { return uint32_t(int32_t(std::round(c / 0.02)) + 64); };
    uint32_t key = (q(nn.X) << 16) | (q(nn.Y) << 8) | q(nn.Z);
    // Buckets are numbered by first appearance in the mesh, so the map's own order never matters.
    auto [it, fresh] = byKey.try_emplace(key, int(buckets.size()));
    if (fresh) buckets.emplace_back();
    direction& b = buckets[size_t(it->second)];
    b.sum = b.sum.Add(nn.Mul(area[i]));
    b.area += area[i];
    bucketOf[i] = it->second;
  }
  std::vector<int> order(buckets.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = int(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return dirBefore(buckets[size_t(a)], buckets[size_t(b)]); });
  if (order.size() > 64) order.resize(64);
  // The order is by falling area, so trimming from the back removes the buckets below 1% of the
  // largest. Their triangles join no group, as groupOf stays -1.
  while (order.size() > 1 && buckets[size_t(order.back())].area < 0.01 * buckets[size_t(order[0])].area) {
    order.pop_back();
  }
  std::vector<direction> groups;
  std::vector<int> groupOf(buckets.size(), -1);
  for (int b : order) {
    const direction& bk = buckets[size_t(b)];
    Vec3 d = bk.sum.Unit();
    int taken = -1;
    // The first group within 1.5 degrees takes the bucket, larger buckets having come first. A
    // group's direction shifts as buckets join it, and this joins up a side that rounding split
    // between neighbouring buckets.
    for (size_t g = 0; g < groups.size(); g++) {
      if (groups[g].sum.Unit().Dot(d) >= cos15) {
        taken = int(g);
        break;
      }
    }
    if (taken < 0) {
      taken = int(groups.size());
      groups.push_back({bk.sum, bk.area, {}});
    } else {
      groups[size_t(taken)].sum = groups[size_t(taken)].sum.Add(bk.sum);
      groups[size_t(taken)].area += bk.area;
    }
    groupOf[size_t(b)] = taken;
  }
  for (size_t i = 0; i < ts.size(); i++) {
    if (bucketOf[i] >= 0 && groupOf[size_t(bucketOf[i])] >= 0) groups[size_t(groupOf[size_t(bucketOf[i])])].tris.push_back(int(i));
  }
  // Merging may have changed which group is largest, so they are sorted again.
  std::stable_sort(groups.begin(), groups.end(), dirBefore);

  std::vector<Face> faces;
  // Groups are tried eight at a time, and a further batch runs only while fewer than 16 faces have
  // been found.
  for (size_t start = 0; start < groups.size() && faces.size() < 16; start += 8) {
    size_t end = std::min(groups.size(), start + 8);
    std::vector<look> looks(end - start);
    together(end - start, [&](size_t k) {
      const direction& g = groups[start + k];
      look& l = looks[k];
      l.n = g.sum.Unit();
      double own = -inf;
      for (int t : g.tris) {
        for (const Vec3& p : ts[size_t(t)]) own = std::max(own, p.Dot(l.n));
      }
      extentResult e = extent(l.n, own);
      if (!e.ok) return;
      l.top = e.top;
      l.low = e.low;
      l.supporting = true;
      for (int t : g.tris) {
        const Triangle& tr = ts[size_t(t)];
        // Only triangles with all three corners within 0.05 of the lowest point touch the plate;
        // the rest of the group adds no contact area.
        if (tr[0].Dot(l.n) >= e.top - 0.05 && tr[1].Dot(l.n) >= e.top - 0.05 && tr[2].Dot(l.n) >= e.top - 0.05) {
          l.contact.push_back(t);
          l.area += area[size_t(t)];
        }
      }
    });
    for (look& l : looks) {
      if (!l.supporting || !(l.area > 1e-6)) continue;
      Face f;
      f.Normal = l.n;
      f.Area = l.area;
      f.Rotation = Turn(l.n, {0, 0, -1});
      f.Height = l.top - l.low;
      f.contact = std::move(l.contact);
      f.top = l.top;
      faces.push_back(std::move(f));
      if (faces.size() == 16) break;
    }
  }
  sortFaces(faces);
  return faces;
}

// Thins out points before the hull is built. A point goes only if it lies strictly left of all
// eight edges joining the extremes, taken counterclockwise, so it can't be a hull corner. The
// extremes are appended again; hull2D copes with repeats.
std::vector<Vec2> outermost(const std::vector<Vec2>& pts) {
  if (pts.size() < 64) return pts;
  static constexpr double dirs[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
  Vec2 ext[8];
  for (int k = 0; k < 8; k++) {
    double best = -inf;
    for (const Vec2& p : pts) {
      double d = p.x * dirs[k][0] + p.y * dirs[k][1];
      if (d > best) {
        best = d;
        ext[k] = p;
      }
    }
  }
  std::vector<Vec2> out;
  for (const Vec2& p : pts) {
    bool keep = false;
    for (int k = 0; k < 8 && !keep; k++) {
      Vec2 a = ext[k], b = ext[(k + 1) % 8];
      if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) <= 0) keep = true;
    }
    if (keep) out.push_back(p);
  }
  for (const Vec2& e : ext) out.push_back(e);
  return out;
}

// Monotone chain: sorted by x then y, the lower chain is built left to right and the upper one
// back. Popping on a cross product of 0 drops repeats and points along an edge. Points all on one
// line leave fewer than three corners, which base() checks for.
std::vector<Vec2> hull2D(std::vector<Vec2> pts) {
  if (pts.size() < 3) return {};
  pts = outermost(pts);
  std::sort(pts.begin(), pts.end(), [](Vec2 a, Vec2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  auto cross = [](Vec2 o, Vec2 a, Vec2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
  std::vector<Vec2> h;
  for (const Vec2& p : pts) {
    while (h.size() >= 2 && cross(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  // Keeps the way back from popping corners of the finished lower chain.
  size_t lower = h.size() + 1;
  for (size_t i = pts.size() - 1; i-- > 0;) {
    while (h.size() >= lower && cross(h[h.size() - 2], h.back(), pts[i]) <= 0) h.pop_back();
    h.push_back(pts[i]);
  }
  // The way back ends on the starting point, which is already first.
  h.pop_back();
  return h;
}

// Fills in the face's Width, Stands and Reach from the outline of its contact triangles.
void shape::base(Face& f, Vec3 u, Vec3 v, double top) const {
  const auto& ts = m->Triangles;
  double lu = inf, lv = inf;
  for (int t : f.contact) {
    for (const Vec3& p : ts[size_t(t)]) {
      lu = std::min(lu, p.Dot(u));
      lv = std::min(lv, p.Dot(v));
    }
  }
  std::unordered_map<uint64_t, uint8_t> edges;
  struct ip {
    int32_t u, v;
  };
  // Corners snap to hundredths of a millimetre from the contact's lowest u and v, so neighbours
  // sharing an edge agree on it and the numbers are not negative.
  auto point = [&](const Vec3& p) {
    return ip{int32_t(std::round((p.Dot(u) - lu) * 100)), int32_t(std::round((p.Dot(v) - lv) * 100))};
  };
  for (int t : f.contact) {
    ip c[3] = {point(ts[size_t(t)][0]), point(ts[size_t(t)][1]), point(ts[size_t(t)][2])};
    for (int k = 0; k < 3; k++) {
      ip a = c[k], b = c[(k + 1) % 3];
      // Neighbouring triangles run along a shared edge in opposite senses; ordering its ends gives
      // both the same key.
      if (b.u < a.u || (b.u == a.u && b.v < a.v)) std::swap(a, b);
      uint64_t key = uint64_t(uint16_t(a.u)) << 48 | uint64_t(uint16_t(a.v)) << 32 | uint64_t(uint16_t(b.u)) << 16 |
                     uint64_t(uint16_t(b.v));
      // Only odd or even matters later, so the 8-bit count may wrap at 256 without harm.
      edges[key]++;
    }
  }
  std::vector<Vec2> boundary;
  double perimeter = 0;
  // Keys in a fixed order so that the perimeter's sum does not depend on the map.
  std::vector<uint64_t> odd;
  // An edge inside the contact is counted twice and cancels; those with an odd count form the
  // outline.
  for (const auto& [key, count] : edges) {
    if (count % 2 == 1) odd.push_back(key);
  }
  std::sort(odd.begin(), odd.end());
  for (uint64_t key : odd) {
    Vec2 a{double(uint16_t(key >> 48)) / 100, double(uint16_t(key >> 32)) / 100};
    Vec2 b{double(uint16_t(key >> 16)) / 100, double(uint16_t(key)) / 100};
    boundary.push_back(a);
    boundary.push_back(b);
    perimeter += std::hypot(b.x - a.x, b.y - a.y);
  }
  // For a long strip this is close to its width: 100 by 2 gives 400 / 204, about 1.96. A 10 by 10
  // square gives 200 / 40 = 5.
  f.Width = perimeter > 0 ? 2 * f.Area / perimeter : 0;
  std::vector<Vec2> hull = hull2D(boundary);
  // Height of the centre of mass above the plate.
  f.Stands = top - center.Dot(f.Normal);
  // Reach is the signed distance from the centre of mass, seen from above, to the nearest hull
  // edge line: positive inside, negative when the part would tip. Without a real hull it stays at
  // -1000.
  f.Reach = -1000;
  if (hull.size() >= 3) {
    Vec2 c{center.Dot(u) - lu, center.Dot(v) - lv};
    double reach = inf;
    for (size_t i = 0; i < hull.size(); i++) {
      Vec2 g = hull[i], h = hull[(i + 1) % hull.size()];
      double len = std::hypot(h.x - g.x, h.y - g.y);
      if (len == 0) continue;
      reach = std::min(reach, ((h.x - g.x) * (c.y - g.y) - (h.y - g.y) * (c.x - g.x)) / len);
    }
    f.Reach = reach;
  }
}

std::pair<double, double> shape::ceilings(Vec3 n, double top) const {
  const auto& ts = m->Triangles;
  double a = 0, mom = 0;
  for (size_t i = 0; i < ts.size(); i++) {
    if (!(n.Dot(normal[i]) > -overhangCos)) continue;
    const Triangle& t = ts[i];
    Vec3 c{(t[0].X + t[1].X + t[2].X) / 3, (t[0].Y + t[1].Y + t[2].Y) / 3, (t[0].Z + t[1].Z + t[2].Z) / 3};
    double h = top - n.Dot(c);
    if (h > 0.3) {
      a += area[i];
      mom += area[i] * h;
    }
  }
  return {a, mom};
}

// Tells whether a ceiling over column (c, r) can be bridged: along one of eight lines, solid
// material at height z must stand on both sides with at most 10 mm between.
bool columnGrid::bridged(int c, int r, float z) const {
  static constexpr int dirs[8][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}, {2, 1}, {1, 2}, {2, -1}, {1, -2}};
  for (const auto& d : dirs) {
    double step = std::hypot(double(d[0]), double(d[1])) * cell;
    double dist[2];
    bool ok = true;
    for (int si = 0; si < 2 && ok; si++) {
      int sense = si == 0 ? 1 : -1;
      int x = c, y = r;
      double travelled = 0;
      bool found = false;
      while (true) {
        x += sense * d[0];
        y += sense * d[1];
        travelled += step;
        if (x < 0 || y < 0 || x >= nu || y >= nv) break;
        size_t i = size_t(x) + size_t(y) * size_t(nu);
        int count = 0;
        // Entries count +1 and exits -1 up to height z, so a positive sum means z is inside the
        // solid there.
        for (int32_t k = first[i]; k < first[i + 1]; k++) {
          if (height[size_t(k)] <= z) count += kind[size_t(k)] == 0 ? -1 : 1;
        }
        if (count > 0) {
          found = true;
          break;
        }
        if (!(travelled < 10)) break;
      }
      if (!found) ok = false;
      dist[si] = travelled;
    }
    // Subtracting one step leaves the open span: with steps of 0.5 and solid 4 columns one way and
    // 5 the other, 2 + 2.5 - 0.5 = 4, the 8 open columns between.
    if (ok && dist[0] + dist[1] - step <= 10) return true;
  }
  return false;
}

// Sends a grid of vertical lines through the part, records where each enters and leaves it, and
// sums the unsupported area and the volume beneath it. Heights count up from plane, against n.
std::pair<double, double> shape::columns(Vec3 n, Vec3 u, Vec3 v, double plane) const {
  const auto& ts = m->Triangles;
  double umin = inf, umax = -inf, vmin = inf, vmax = -inf;
  for (const Triangle& t : ts) {
    for (const Vec3& p : t) {
      double a = p.Dot(u), b = p.Dot(v);
      umin = std::min(umin, a), umax = std::max(umax, a);
      vmin = std::min(vmin, b), vmax = std::max(vmax, b);
    }
  }
  // Must come before the cell size, as the limits are still infinite for an empty mesh.
  if (ts.empty()) return {0, 0};
  columnGrid g;
  // About 150 cells along the longer side, within limits: 90 mm gives 0.6, 30 mm gives 0.4 and 300
  // mm gives 1.5.
  g.cell = std::clamp(std::max(umax - umin, vmax - vmin) / 150, 0.4, 1.5);
  double cell = g.cell;
  // The uneven offsets put the first column centres slightly inside the part's edges, not right on
  // them.
  double ou = umin - 0.4137 * cell, ov = vmin - 0.3719 * cell;
  g.nu = int(std::trunc((umax - ou) / cell)) + 1;
  g.nv = int(std::trunc((vmax - ov) / cell)) + 1;
  size_t cells = size_t(g.nu) * size_t(g.nv);
  struct crossing {
    int32_t cell;
    float h;
    uint8_t kind;
  };
  std::vector<crossing> xs;
  for (size_t i = 0; i < ts.size(); i++) {
    double nt = n.Dot(normal[i]);
    // Slivers and upright walls have no area seen from above, so they give no crossing.
    if (!(area[i] > 1e-9) || !(std::abs(nt) >= 1e-6)) continue;
    const Triangle& t = ts[i];
    double hA = plane - n.Dot(t[0]), hB = plane - n.Dot(t[1]), hC = plane - n.Dot(t[2]);
    double Au = t[0].Dot(u), Av = t[0].Dot(v), Bu = t[1].Dot(u), Bv = t[1].Dot(v), Cu = t[2].Dot(u),
           Cv = t[2].Dot(v);
    double D = (Bu - Au) * (Cv - Av) - (Cu - Au) * (Bv - Av);
    if (std::abs(D) < 1e-12) continue;
    // 0 leaves the solid, 1 enters it through an underside that needs no support, 2 through one
    // that may.
    uint8_t kind = nt <= 0 ? 0 : (nt > -overhangCos ? 2 : 1);
    double lowV = std::min({Av, Bv, Cv}), highV = std::max({Av, Bv, Cv});
    // Rows whose centres lie within the triangle: with ov 0, cell 0.5 and v from 1.1 to 2.0, rows
    // 2 and 3, centred at 1.25 and 1.75.
    int r0 = std::max(0, int(std::ceil((lowV - ov) / cell - 0.5)));
    int r1 = std::min(g.nv - 1, int(std::floor((highV - ov) / cell - 0.5)));
    double pu[3] = {Au, Bu, Cu}, pv[3] = {Av, Bv, Cv};
    for (int r = r0; r <= r1; r++) {
      double y = ov + cell * (r + 0.5);
      double s0 = inf, s1 = -inf;
      for (int k = 0; k < 3; k++) {
        int q = (k + 1) % 3;
        // Only an edge with its ends on different sides of y is cut, so a level edge never divides
        // by zero.
        if ((pv[k] <= y) == (pv[q] <= y)) continue;
        double x = pu[k] + (y - pv[k]) / (pv[q] - pv[k]) * (pu[q] - pu[k]);
        s0 = std::min(s0, x), s1 = std::max(s1, x);
      }
      if (s0 > s1) continue;
      int c0 = std::max(0, int(std::ceil((s0 - ou) / cell - 0.5)));
      int c1 = std::min(g.nu - 1, int(std::floor((s1 - ou) / cell - 0.5)));
      for (int c = c0; c <= c1; c++) {
        double x = ou + cell * (c + 0.5);
        // Barycentric weights of the centre; the height is blended from the corners by them.
        double wA = ((Bu - x) * (Cv - y) - (Cu - x) * (Bv - y)) / D;
        double wB = ((Av - y) * (Cu - x) - (Au - x) * (Cv - y)) / D;
        double h = wA * hA + wB * hB + (1 - wA - wB) * hC;
        xs.push_back({int32_t(c + r * g.nu), float(h), kind});
      }
    }
  }
  // Counting sort by cell keeps each cell's crossings in triangle order, then by height.
  g.first.assign(cells + 1, 0);
  // Counting one place ahead makes the running sum leave each cell's start in first[i] and its end
  // in first[i + 1].
  for (const crossing& x : xs) g.first[size_t(x.cell) + 1]++;
  for (size_t i = 0; i < cells; i++) g.first[i + 1] += g.first[i];
  std::vector<crossing> sorted(xs.size());
  {
    std::vector<int32_t> at(g.first.begin(), g.first.end() - 1);
    for (const crossing& x : xs) sorted[size_t(at[size_t(x.cell)]++)] = x;
  }
  for (size_t i = 0; i < cells; i++) {
    std::stable_sort(sorted.begin() + g.first[i], sorted.begin() + g.first[i + 1],
                     [](const crossing& a, const crossing& b) { return a.h < b.h; });
  }
  g.height.resize(sorted.size());
  g.kind.resize(sorted.size());
  for (size_t i = 0; i < sorted.size(); i++) g.height[i] = sorted[i].h, g.kind[i] = sorted[i].kind;

  // Only every second row and column is sampled, so each sample stands for 2 by 2 cells; bridged()
  // still looks at all the columns.
  double overhang = 0, support = 0, plate = 4 * cell * cell;
  for (int r = 0; r < g.nv; r += 2) {
    for (int c = 0; c < g.nu; c += 2) {
      size_t i = size_t(c) + size_t(r) * size_t(g.nu);
      int depth = 0;
      double floor = 0;
      for (int32_t k = g.first[i]; k < g.first[i + 1]; k++) {
        double h = g.height[size_t(k)];
        if (g.kind[size_t(k)] != 0) {
          double gap = h - floor;
          // Only the outermost entry counts, and gaps too thin to matter are passed over. Bridging
          // is tested just below the ceiling, since at its own height the neighbouring ceiling
          // would pass for solid. With cell 0.5, a ceiling at 20 over a floor at 5 adds 1 to
          // overhang and 15 to support.
          if (depth == 0 && g.kind[size_t(k)] == 2 && h > 0.3 && gap >= 0.35 &&
              !g.bridged(c, r, float(h - std::min(0.15, gap * 0.5)))) {
            overhang += plate;
            support += gap * plate;
          }
          depth++;
        } else {
          // An exit without an entry, as in an open mesh, must not push the depth below zero.
          depth = std::max(depth - 1, 0);
          if (depth == 0) floor = h;
        }
      }
    }
  }
  return {overhang, support};
}

// Contact area, cut down for narrow, tall or tipping stances, less the cost of support. Width
// counts squared up to what is needed. An area of 100 with the centre at 22 gives r = 22 / 11 = 2.
// The result can be negative.
double weighing::score(double maxWidth, const Face& f) const {
  double need = std::min(minWidth, widthShare * maxWidth);
  double w = std::min(1.0, f.Width / need);
  double s = f.Area * (w * w);
  double r = f.Stands / (std::sqrt(f.Area) + 1);
  if (tallLimit < r) s = s * tallLimit / r;
  if (f.Reach < 0) s = s * tipFactor;
  return s - supportCost * f.Support;
}

void shape::rate(std::vector<Face>& faces, bool onlyBest) const {
  size_t n = faces.size();
  std::vector<Vec3> us(n), vs(n);
  std::vector<double> ceilArea(n), ceilMoment(n);
  together(n, [&](size_t i) {
    auto [u, v] = planeBasis(faces[i].Normal);
    us[i] = u, vs[i] = v;
    base(faces[i], u, v, faces[i].top);
    std::tie(ceilArea[i], ceilMoment[i]) = ceilings(faces[i].Normal, faces[i].top);
  });
  double maxWidth = 0;
  for (const Face& f : faces) maxWidth = std::max(maxWidth, f.Width);
  std::vector<double> s(n);
  double best = -inf;
  for (size_t i = 0; i < n; i++) {
    s[i] = weights.score(maxWidth, faces[i]);
    // A pessimistic score that charges the ceilings' whole moment as support.
    best = std::max(best, s[i] - weights.supportCost * ceilMoment[i]);
  }
  std::vector<size_t> todo;
  for (size_t i = 0; i < n; i++) {
    // Even with no support charged, this face falls short of the best pessimistic score by more
    // than a tie, so the costly columns are skipped. Its support stays unmeasured, which is why
    // this is done only when a single face is wanted.
    if (onlyBest && s[i] < best - weights.tie * std::abs(best)) continue;
    if (ceilArea[i] < 1) continue;
    todo.push_back(i);
  }
  std::counting_semaphore<> slots{std::ptrdiff_t(processors())};
  {
    std::vector<std::jthread> ts;
    for (size_t i : todo) {
      // Taken before the thread starts, so no more columns() run at once than there are
      // processors. The threads join at the end of the block, while slots still exists.
      slots.acquire();
      ts.emplace_back([&, i] {
        Face& f = faces[i];
        // sides() keeps only faces with contact area, so contact[0] exists; its corner is within
        // 0.05 of top.
        double plane = m->Triangles[size_t(f.contact[0])][0].Dot(f.Normal);
        std::tie(f.Overhang, f.Support) = columns(f.Normal, us[i], vs[i], plane);
        slots.release();
      });
    }
  }
}

// Scores are worked out once. Each round then takes the faces nearly tied with the best one left
// and picks the lowest lying among those with little support.
void weighing::rank(std::vector<Face>& faces) const {
  double maxWidth = 0;
  for (const Face& f : faces) maxWidth = std::max(maxWidth, f.Width);
  std::vector<double> s(faces.size());
  for (size_t i = 0; i < faces.size(); i++) s[i] = score(maxWidth, faces[i]);
  std::vector<size_t> order(faces.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s[a] > s[b]; });
  std::vector<Face> out;
  out.reserve(faces.size());
  while (!order.empty()) {
    double top = s[order[0]];
    size_t group = 0;
    while (group < order.size() && s[order[group]] >= top - tie * std::abs(top)) group++;
    double least = inf;
    for (size_t k = 0; k < group; k++) least = std::min(least, faces[order[k]].Support);
    // A least support of 100 allows 110 plus supportSlack.
    double limit = 1.1 * least + supportSlack;
    size_t pick = 0;
    for (size_t k = 0; k < group; k++) {
      const Face& cand = faces[order[k]];
      const Face& p = faces[order[pick]];
      if (cand.Support > limit) continue;
      // The first pick may itself be over the limit and then yields to any face within it;
      // otherwise a face must be lower by more than 0.01 to win.
      if (p.Support > limit || cand.Height < p.Height - 0.01) pick = k;
    }
    out.push_back(std::move(faces[order[pick]]));
    order.erase(order.begin() + std::ptrdiff_t(pick));
  }
  faces = std::move(out);
}

// Returns the best n faces, or all that were found when n is 0 or less. With n = 1 rating takes
// its shortcut, as the order of the others is not needed.
base::Result<std::vector<Face>> Faces(const Mesh& m, int n) {
  TARVO_TRY(checkExtent(m));
  shape s = newShape(m);
  std::vector<Face> faces = s.sides();
  s.rate(faces, n == 1);
  weights.rank(faces);
  if (n > 0 && size_t(n) < faces.size()) faces.resize(size_t(n));
  return faces;
}

// Gives an empty optional, not an error, when the part has no side to stand on.
base::Result<std::optional<Face>> BestFace(const Mesh& m) {
  std::vector<Face> faces = TARVO_TRY(Faces(m, 1));
  if (faces.empty()) return std::optional<Face>{};
  return std::optional<Face>{std::move(faces[0])};
}

// Area needing support with the part as turned, down being in the part's own coordinates; the
// plate is set at the farthest corner that way.
base::Result<double> Overhang(const Mesh& m, Vec3 down) {
  TARVO_TRY(checkExtent(m));
  down = down.Unit();
  auto [u, v] = planeBasis(down);
  double plane = -inf;
  for (const Triangle& t : m.Triangles) {
    for (const Vec3& p : t) plane = std::max(plane, p.Dot(down));
  }
  shape s = newShape(m);
  return s.columns(down, u, v, plane).first;
}

}  // namespace tarvo::mesh
