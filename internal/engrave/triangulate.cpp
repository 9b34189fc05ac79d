// Polygons with holes tiled with triangles: holes bridged to the outer ring, then ears
// clipped. Works on point indices so that regions sharing points share them exactly.
#include <algorithm>
#include <fmt/format.h>
#include <numeric>

#include "internal/engrave/engrave.h"

namespace tarvo::engrave {

namespace {

double cross(Vec2 a, Vec2 b) { return a.X * b.Y - a.Y * b.X; }
Vec2 sub(Vec2 a, Vec2 b) { return {a.X - b.X, a.Y - b.Y}; }

constexpr double kTouch = 1e-12;

bool onSeg(double d, Vec2 p, Vec2 a, Vec2 b) {
  return std::abs(d) <= kTouch && p.X >= std::min(a.X, b.X) - kTouch && p.X <= std::max(a.X, b.X) + kTouch &&
         p.Y >= std::min(a.Y, b.Y) - kTouch && p.Y <= std::max(a.Y, b.Y) + kTouch;
}

// A value within kTouch of zero is on neither side, so a segment that just reaches the other's
// line is left to onSeg.
bool opposite(double a, double b) { return (a > kTouch && b < -kTouch) || (a < -kTouch && b > kTouch); }

}  // namespace

bool segsTouch(Vec2 p1, Vec2 p2, Vec2 q1, Vec2 q2) {
  // For (0,0)-(2,2) against (0,2)-(2,0) the four are 4, -4, -4 and 4: each segment has the other's
  // ends on opposite sides, so they cross.
  double d1 = cross(sub(p2, p1), sub(q1, p1));
  double d2 = cross(sub(p2, p1), sub(q2, p1));
  double d3 = cross(sub(q2, q1), sub(p1, q1));
  double d4 = cross(sub(q2, q1), sub(p2, q1));
  if (opposite(d1, d2) && opposite(d3, d4)) return true;
  return onSeg(d1, q1, p1, p2) || onSeg(d2, q2, p1, p2) || onSeg(d3, p1, q1, q2) || onSeg(d4, p2, q1, q2);
}

bool visible(const std::vector<Seg>& segments, Vec2 p, Vec2 q) {
  constexpr double e = 0.0000001;
  Vec2 d = sub(q, p);
  // Both ends are drawn in by a ten-millionth of the length, so obstacles that merely meet the
  // line at p or q, as the edges at a bridge's ends do, don't hide it.
  Vec2 a{p.X + e * d.X, p.Y + e * d.Y};
  Vec2 b{q.X - e * d.X, q.Y - e * d.Y};
  for (const Seg& s : segments) {
    if (segsTouch(a, b, s.first, s.second)) return false;
  }
  return true;
}

// The inside must lie left of the path prev, v, next. A straight corner counts as convex, and a p
// on the line of an edge is not left of it.
bool locallyInside(Vec2 prev, Vec2 v, Vec2 next, Vec2 p) {
  bool leftIn = cross(sub(v, prev), sub(p, v)) > 0;
  bool leftOut = cross(sub(next, v), sub(p, v)) > 0;
  if (cross(sub(v, prev), sub(next, v)) >= 0) return leftIn && leftOut;
  return leftIn || leftOut;
}

base::Result<std::pair<std::vector<int>, Seg>> bridgeHole(const std::vector<int>& ring, const std::vector<int>& hole,
                                                          const std::vector<Seg>& segments, const At& at) {
  if (hole.size() < 3) return base::fail("engrave: degenerate hole");
  struct Pair {
    size_t h, r;
    double d2;
  };
  size_t nr = ring.size(), nh = hole.size();
  std::vector<Vec2> rp(nr), hp(nh);
  for (size_t i = 0; i < nr; i++) rp[i] = at(ring[i]);
  for (size_t i = 0; i < nh; i++) hp[i] = at(hole[i]);
  std::vector<Pair> pairs;
  pairs.reserve(nr * nh);
  for (size_t h = 0; h < nh; h++) {
    for (size_t r = 0; r < nr; r++) {
      Vec2 d = sub(hp[h], rp[r]);
      pairs.push_back({h, r, d.X * d.X + d.Y * d.Y});
    }
  }
  // Ties in length go by index, so the chosen bridge does not depend on how std::sort leaves equal
  // elements.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.d2 != b.d2) return a.d2 < b.d2;
    if (a.h != b.h) return a.h < b.h;
    return a.r < b.r;
  });
  for (const Pair& pr : pairs) {
    Vec2 H = hp[pr.h], R = rp[pr.r];
    if (H == R) continue;
    // After an earlier bridge the ring holds some points twice with different neighbours; these
    // tests pick a copy whose corner opens towards the other end.
    if (!locallyInside(rp[(pr.r + nr - 1) % nr], R, rp[(pr.r + 1) % nr], H)) continue;
    if (!locallyInside(hp[(pr.h + nh - 1) % nh], H, hp[(pr.h + 1) % nh], R)) continue;
    if (!visible(segments, H, R)) continue;
    std::vector<int> out;
    out.reserve(nr + nh + 2);
    out.insert(out.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(pr.r) + 1);
    // k runs up to nh, so the hole ends on the vertex it began with, and the ring's vertex follows
    // again. Ring 0 1 2 3 and hole 4 5 6 7 joined from 1 to 4 give 0 1 4 5 6 7 4 1 2 3.
    for (size_t k = 0; k <= nh; k++) out.push_back(hole[(pr.h + k) % nh]);
    out.insert(out.end(), ring.begin() + static_cast<std::ptrdiff_t>(pr.r), ring.end());
    return std::pair{std::move(out), Seg{H, R}};
  }
  return base::fail("engrave: no visible bridge for hole");
}

base::Result<std::vector<Tri>> earClip(const std::vector<int>& ring, const At& at) {
  size_t n = ring.size();
  if (n < 3) return base::failf("engrave: ring of {} vertices", n);
  std::vector<Vec2> pt(n);
  for (size_t i = 0; i < n; i++) pt[i] = at(ring[i]);
  // The links run over positions in ring, not point indices, because a bridged point has two
  // positions.
  std::vector<size_t> next(n), prev(n);
  for (size_t i = 0; i < n; i++) {
    next[i] = (i + 1) % n;
    prev[i] = (i + n - 1) % n;
  }
  std::vector<Tri> tris;
  tris.reserve(n - 2);
  size_t remain = n;
  size_t cur = 0;
  auto inside = [](Vec2 A, Vec2 B, Vec2 C, Vec2 P) {
    return cross(sub(B, A), sub(P, A)) >= -1e-9 && cross(sub(C, B), sub(P, B)) >= -1e-9 &&
           cross(sub(A, C), sub(P, C)) >= -1e-9;
  };
  while (remain > 3) {
    bool clipped = false;
    size_t b = cur;
    for (size_t step = 0; step < remain; step++) {
      size_t a = prev[b], c = next[b];
      Vec2 A = pt[a], B = pt[b], C = pt[c];
      bool ear = cross(sub(B, A), sub(C, A)) > 1e-9 && locallyInside(pt[prev[a]], A, B, C) &&
                 locallyInside(B, C, pt[next[c]], A);
      if (ear) {
        for (size_t p = next[c]; p != a; p = next[p]) {
          Vec2 P = pt[p];
          // A bridge's copy of a corner would otherwise block the ear; the corner tests above
          // cover those points.
          if (P == A || P == B || P == C) continue;
          if (inside(A, B, C, P)) {
            ear = false;
            break;
          }
        }
      }
      if (ear) {
        tris.push_back({ring[a], ring[b], ring[c]});
        next[a] = c;
        prev[c] = a;
        remain--;
        // a is still linked, so both the next round and the last triangle can start from it.
        cur = a;
        clipped = true;
        break;
      }
      b = c;
    }
    // A whole round found no ear: four collinear points end here, having no corner of positive
    // area.
    if (!clipped) return base::failf("engrave: ear clipping stuck with {} vertices left", remain);
  }
  size_t a = cur, b = next[a], c = next[b];
  // The last three get no area test, so three collinear points still yield one triangle.
  if (!(pt[a] == pt[b] || pt[b] == pt[c] || pt[a] == pt[c])) tris.push_back({ring[a], ring[b], ring[c]});
  return tris;
}

base::Result<std::vector<Tri>> triangulateWithHoles(const std::vector<int>& outer,
                                                    const std::vector<std::vector<int>>& holes, const At& at) {
  std::vector<int> ring = outer;
  std::vector<Seg> segs;
  auto addEdges = [&](const std::vector<int>& r) {
    for (size_t i = 0; i < r.size(); i++) segs.push_back({at(r[i]), at(r[(i + 1) % r.size()])});
  };
  addEdges(outer);
  for (const auto& h : holes) addEdges(h);
  // A hole without points keeps minus infinity, sorts last and is refused by bridgeHole.
  std::vector<double> maxX(holes.size(), -std::numeric_limits<double>::infinity());
  for (size_t i = 0; i < holes.size(); i++) {
    for (int p : holes[i]) maxX[i] = std::max(maxX[i], at(p).X);
  }
  std::vector<size_t> order(holes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return maxX[a] > maxX[b]; });
  for (size_t i : order) {
    auto [next, bridge] = TARVO_TRY(bridgeHole(ring, holes[i], segs, at));
    // Added before the next hole is joined, or a later bridge could cross this one.
    segs.push_back(bridge);
    ring = std::move(next);
  }
  return earClip(ring, at);
}

}  // namespace tarvo::engrave
