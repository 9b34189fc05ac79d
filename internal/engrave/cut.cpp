// Sinking a placed text into a mesh: the face's triangles around the text are removed and
// the area tiled again, with the letters as pockets Depth deep and walls along every contour.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>

#include "internal/engrave/engrave.h"

namespace tarvo::engrave {

namespace {

// Side of a square in the lookup grid. It must not be smaller than kMerge, or a point within reach
// could lie beyond the neighbouring cells that Pool::add looks through.
constexpr double kCell = 0.00001;
constexpr double kMerge = 0.000001;

// Positive when b points to the left of a, which is what tells left turns from right ones on the
// rim.
double cross2(Vec2 a, Vec2 b) { return a.X * b.Y - a.Y * b.X; }
Vec2 sub2(Vec2 a, Vec2 b) { return {a.X - b.X, a.Y - b.Y}; }

// The standard library has no hash for a pair. The second number is mixed with shifts of the
// first, so that swapped coordinates do not simply give the same value.
struct CellHash {
  size_t operator()(const std::pair<int64_t, int64_t>& c) const {
    uint64_t h = static_cast<uint64_t>(c.first) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(c.second) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// Plane points the new triangles are built from; a point within kMerge of another is it.
struct Pool {
  // pt, pos and has run in parallel: one index names a point's plane coordinates, its position in
  // space and whether that position was given by the mesh.
  std::vector<Vec2> pt;
  std::vector<Vec3> pos;
  std::vector<char> has;
  std::unordered_map<std::pair<int64_t, int64_t>, std::vector<int>, CellHash> cells;

  // Returns the index of a point already within kMerge, or else of a new one. The first match is
  // taken, and the stored plane coordinates stay those of the first point added.
  int add(const std::optional<Vec3>& p, double x, double y) {
    int64_t cx = static_cast<int64_t>(std::floor(x / kCell)), cy = static_cast<int64_t>(std::floor(y / kCell));
    for (int dx = -1; dx <= 1; dx++) {
      for (int dy = -1; dy <= 1; dy++) {
        auto it = cells.find({cx + dx, cy + dy});
        if (it == cells.end()) continue;
        for (int i : it->second) {
          auto u = static_cast<size_t>(i);
          if (std::hypot(pt[u].X - x, pt[u].Y - y) <= kMerge) {
            // A point first added without a position takes one over when a mesh corner lands on
            // it, so the exact corner is kept.
            if (!has[u] && p) {
              pos[u] = *p;
              has[u] = 1;
            }
            return i;
          }
        }
      }
    }
    int i = static_cast<int>(pt.size());
    pt.push_back({x, y});
    pos.push_back(p.value_or(Vec3{}));
    has.push_back(p ? 1 : 0);
    cells[{cx, cy}].push_back(i);
    return i;
  }
};

struct Rect {
  double minX, minY, maxX, maxY;
};

// The foot of the perpendicular is clamped to the segment. For p (5, 3) and a segment from (0, 0)
// to (4, 0), t is 20/16, held to 1, so the distance runs to the end point: about 3.16. A segment
// of no length counts as a point.
double distPointSeg(Vec2 p, Vec2 a, Vec2 b) {
  Vec2 d = sub2(b, a);
  double l2 = d.X * d.X + d.Y * d.Y;
  double t = l2 == 0 ? 0 : std::clamp(((p.X - a.X) * d.X + (p.Y - a.Y) * d.Y) / l2, 0.0, 1.0);
  return std::hypot(p.X - (a.X + t * d.X), p.Y - (a.Y + t * d.Y));
}

// Starts with a margin around the text and pushes sides outward until none runs close to a face
// corner and no corner of the rectangle lies on a face edge; such near misses would give sliver
// triangles. With a cap height of 4, m is 1.5 and each side starts 0.75 outside the text. Sides
// only move outward, so the text stays inside.
base::Result<Rect> placeRect(const Pool& pool, const std::vector<Corners>& face, const TextOutline& o, double cap) {
  double m = 0.5 + 0.25 * cap;
  Rect r{o.Min.X - m / 2, o.Min.Y - m / 2, o.Max.X + m / 2, o.Max.Y + m / 2};
  std::vector<int> pts;
  std::vector<char> seen(pool.pt.size(), 0);
  std::vector<std::pair<Vec2, Vec2>> edges;
  // An edge shared by two triangles is met in both directions; the sorted pair lets it in once.
  std::map<std::pair<int, int>, bool> edgeSeen;
  for (const Corners& t : face) {
    for (int c : t) seen[static_cast<size_t>(c)] = 1;
    for (size_t j = 0; j < 3; j++) {
      int a = t[j], b = t[(j + 1) % 3];
      if (edgeSeen.emplace(std::pair{std::min(a, b), std::max(a, b)}, true).second) {
        edges.push_back({pool.pt[static_cast<size_t>(a)], pool.pt[static_cast<size_t>(b)]});
      }
    }
  }
  for (size_t i = 0; i < seen.size(); i++) {
    if (seen[i]) pts.push_back(static_cast<int>(i));
  }
  // A push of 0.003 clears the 0.001 tolerance for one point but may bring the side near another,
  // so passes repeat until one changes nothing.
  for (int pass = 0; pass < 40; pass++) {
    bool changed = false;
    for (int i : pts) {
      Vec2 p = pool.pt[static_cast<size_t>(i)];
      if (r.minY - 0.1 < p.Y && p.Y < r.maxY + 0.1) {
        if (std::abs(p.X - r.minX) < 0.001) r.minX -= 0.003, changed = true;
        if (std::abs(p.X - r.maxX) < 0.001) r.maxX += 0.003, changed = true;
      }
      if (r.minX - 0.1 < p.X && p.X < r.maxX + 0.1) {
        if (std::abs(p.Y - r.minY) < 0.001) r.minY -= 0.003, changed = true;
        if (std::abs(p.Y - r.maxY) < 0.001) r.maxY += 0.003, changed = true;
      }
    }
    // These are copies taken after the sides have moved in this pass; a push made in the loop
    // below is seen in the next pass.
    const Vec2 corners[] = {{r.minX, r.minY}, {r.maxX, r.minY}, {r.maxX, r.maxY}, {r.minX, r.maxY}};
    for (int k = 0; k < 4; k++) {
      for (const auto& [a, b] : edges) {
        if (distPointSeg(corners[k], a, b) < 0.001) {
          // Move the side across the edge: moving along a steep edge would never
          // clear a corner lying on it.
          bool steep = std::abs(b.X - a.X) < std::abs(b.Y - a.Y);
          if (steep) {
            // The corners run counterclockwise from the lower left: 0 and 3 are on the left side,
            // 0 and 1 on the bottom.
            if (k == 0 || k == 3) {
              r.minX -= 0.003;
            } else {
              r.maxX += 0.003;
            }
          } else if (k < 2) {
            r.minY -= 0.003;
          } else {
            r.maxY += 0.003;
          }
          changed = true;
          break;
        }
      }
    }
    if (!changed) return r;
  }
  return base::fail("engrave: rectangle placement did not settle");
}

bool triTouchesRect(const Pool& pool, int i, int j, int k, const Rect& r) {
  constexpr double g = 0.0000001;
  Vec2 lo{r.minX - g, r.minY - g}, hi{r.maxX + g, r.maxY + g};
  Vec2 a = pool.pt[static_cast<size_t>(i)], b = pool.pt[static_cast<size_t>(j)], c = pool.pt[static_cast<size_t>(k)];
  if (segIntersectsRect(a, b, lo, hi) || segIntersectsRect(b, c, lo, hi) || segIntersectsRect(c, a, lo, hi)) {
    return true;
  }
  // When no edge meets the rectangle, it is either wholly inside the triangle or wholly outside,
  // so testing one corner settles it.
  return pointInTri2({r.minX, r.minY}, a, b, c);
}

// Finds the outline of the removed triangles. An edge between two of them occurs once in each
// direction and drops out; what remains is the rim, which is walked into closed rings.
// Counterclockwise rings have positive area and bound the region, clockwise ones are its holes.
// Exactly one outer ring is accepted.
base::Result<std::pair<std::vector<int>, std::vector<std::vector<int>>>> unionBoundary(
    const Pool& pool, const std::vector<Corners>& face, const std::vector<size_t>& removed) {
  std::map<std::pair<int, int>, int> count;
  std::vector<std::pair<int, int>> order;
  for (size_t t : removed) {
    for (size_t j = 0; j < 3; j++) {
      std::pair e{face[t][j], face[t][(j + 1) % 3]};
      if (count[e]++ == 0) order.push_back(e);
    }
  }
  std::vector<std::pair<int, int>> rim;
  for (const auto& e : order) {
    // Triangles wound alike never share an edge in the same direction unless they overlap.
    if (count[e] > 1) return base::fail("engrave: face triangles overlap");
    auto rev = count.find({e.second, e.first});
    if (rev == count.end() || rev->second == 0) rim.push_back(e);
  }
  std::unordered_map<int, std::vector<size_t>> leaving;
  for (size_t i = 0; i < rim.size(); i++) leaving[rim[i].first].push_back(i);
  std::vector<char> taken(rim.size(), 0);
  std::vector<std::vector<int>> rings;
  for (size_t s = 0; s < rim.size(); s++) {
    if (taken[s]) continue;
    taken[s] = 1;
    std::vector<int> ring{rim[s].first};
    size_t cur = s;
    while (rim[cur].second != ring.front()) {
      ring.push_back(rim[cur].second);
      // Each rim edge can be used once, so a ring longer than the rim cannot be a proper one; this
      // ends the walk.
      if (ring.size() > rim.size()) return base::fail("engrave: boundary does not close");
      Vec2 in = sub2(pool.pt[static_cast<size_t>(rim[cur].second)], pool.pt[static_cast<size_t>(rim[cur].first)]);
      std::optional<size_t> best;
      double bestTurn = 0;
      // Several rim edges may leave a point where parts of the region touch. The one turning
      // furthest left is followed: coming in eastward, an edge to the north (+90 degrees) beats
      // one to the south (-90).
      for (size_t e : leaving[rim[cur].second]) {
        if (taken[e]) continue;
        Vec2 out = sub2(pool.pt[static_cast<size_t>(rim[e].second)], pool.pt[static_cast<size_t>(rim[e].first)]);
        double turn = std::atan2(cross2(in, out), in.X * out.X + in.Y * out.Y);
        if (!best || turn > bestTurn) {
          best = e;
          bestTurn = turn;
        }
      }
      if (!best) return base::fail("engrave: boundary does not close");
      taken[*best] = 1;
      cur = *best;
    }
    rings.push_back(std::move(ring));
  }
  std::optional<std::vector<int>> outer;
  std::vector<std::vector<int>> holes;
  for (auto& ring : rings) {
    std::vector<Vec2> pts;
    for (int i : ring) pts.push_back(pool.pt[static_cast<size_t>(i)]);
    if (signedArea(pts) > 0) {
      if (outer) return base::fail("engrave: removed region is not connected");
      outer = std::move(ring);
    } else {
      holes.push_back(std::move(ring));
    }
  }
  if (!outer) return base::fail("engrave: removed region has no outer boundary");
  return std::pair{std::move(*outer), std::move(holes)};
}

std::vector<int> reversed(std::vector<int> r) {
  std::reverse(r.begin(), r.end());
  return r;
}

}  // namespace

// Works in the plane of the face: checks the placement, clears the triangles the text's rectangle
// touches, tiles the gap in separate regions and lifts the result back into space. The input mesh
// is not changed, and a step that cannot be done cleanly returns an error instead of a damaged
// mesh.
base::Result<mesh::Mesh> Cut(const mesh::Mesh& m, std::string_view text, const Font* font, const Placement& pl) {
  if (!font) return base::fail("engrave: nil font");
  // Written as negated comparisons so that NaN is refused too.
  if (pl.tris.empty() || !(pl.Depth > 0) || !(pl.CapHeight > 0)) {
    return base::fail("engrave: placement was not produced by Placements");
  }
  for (int t : pl.tris) {
    if (t < 0 || static_cast<size_t>(t) >= m.Triangles.size()) {
      return base::fail("engrave: placement does not belong to this mesh");
    }
  }
  TextOutline o = TARVO_TRY(font->Outlines(text, pl.CapHeight));
  // The placement stores no text to compare, so its size is compared instead; a different text or
  // font usually measures differently.
  if (std::abs((o.Max.X - o.Min.X) - pl.Width) > 0.000001 || std::abs((o.Max.Y - o.Min.Y) - pl.Height) > 0.000001) {
    return base::fail("engrave: text does not measure as placed; Cut needs the text Placements saw");
  }

  auto [verts, corners] = weld(m.Triangles);
  std::vector<int> used;
  for (int t : pl.tris) {
    for (int c : corners[static_cast<size_t>(t)]) used.push_back(c);
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  Pool pool;
  std::unordered_map<int, int> toPool;
  for (int v : used) {
    Vec3 p = verts[static_cast<size_t>(v)];
    Vec3 d = p.Sub(pl.Origin);
    // The mesh corners enter the pool first and with their positions, so letter or rectangle
    // points that merge with them later take over the exact corner.
    toPool[v] = pool.add(p, d.Dot(pl.U), d.Dot(pl.V));
  }
  std::vector<Corners> face;
  for (int t : pl.tris) {
    const Corners& c = corners[static_cast<size_t>(t)];
    Corners f{toPool[c[0]], toPool[c[1]], toPool[c[2]]};
    // Corners closer together than kMerge have become one point, and such a triangle has no area
    // left to tile.
    if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) {
      return base::fail("engrave: face has a degenerate triangle at the weld tolerance");
    }
    face.push_back(f);
  }

  Rect r = TARVO_TRY(placeRect(pool, face, o, pl.CapHeight));
  std::vector<size_t> removed;
  for (size_t i = 0; i < face.size(); i++) {
    if (triTouchesRect(pool, face[i][0], face[i][1], face[i][2], r)) removed.push_back(i);
  }
  if (removed.empty()) return base::fail("engrave: rectangle touches no face triangle");
  auto [outer, holes] = TARVO_TRY(unionBoundary(pool, face, removed));
  {
    Vec2 lo{r.minX - 1e-9, r.minY - 1e-9}, hi{r.maxX + 1e-9, r.maxY + 1e-9};
    for (size_t i = 0; i < outer.size(); i++) {
      // The ring between rectangle and outer boundary needs some width everywhere; an outer edge
      // touching the rectangle would pinch it.
      if (segIntersectsRect(pool.pt[static_cast<size_t>(outer[i])],
                            pool.pt[static_cast<size_t>(outer[(i + 1) % outer.size()])], lo, hi)) {
        return base::fail("engrave: rectangle reaches the edge of the removed region");
      }
    }
    const Vec2 rc[] = {{r.minX, r.minY}, {r.maxX, r.minY}, {r.maxX, r.maxY}, {r.minX, r.maxY}};
    // A rectangle lying entirely beyond the outer boundary would pass the edge test, so its
    // corners must also lie in removed triangles.
    for (const Vec2& c : rc) {
      bool in = false;
      for (size_t t : removed) {
        const Corners& f = face[t];
        if (pointInTri2(c, pool.pt[static_cast<size_t>(f[0])], pool.pt[static_cast<size_t>(f[1])],
                        pool.pt[static_cast<size_t>(f[2])])) {
          in = true;
          break;
        }
      }
      if (!in) return base::fail("engrave: rectangle corner outside the removed region");
    }
  }

  std::vector<std::vector<int>> loops;
  std::vector<std::vector<size_t>> children(o.Loops.size());
  for (size_t li = 0; li < o.Loops.size(); li++) {
    std::vector<int> ring;
    for (const Vec2& p : o.Loops[li].Pts) {
      int i = pool.add(std::nullopt, p.X, p.Y);
      // Neighbouring outline points may merge in the pool; repeats are dropped, and the loop after
      // this does the same where the ring closes.
      if (ring.empty() || ring.back() != i) ring.push_back(i);
    }
    while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
    if (ring.size() < 3) return base::fail("engrave: glyph contour collapsed in the pool");
    // Each contour adds one ring or ends the call, so loops keeps the indices of o.Loops, on which
    // children and Depth rely.
    loops.push_back(std::move(ring));
    if (int p = o.Loops[li].Parent; p >= 0) children[static_cast<size_t>(p)].push_back(li);
  }
  std::vector<int> rect{pool.add(std::nullopt, r.minX, r.minY), pool.add(std::nullopt, r.maxX, r.minY),
                        pool.add(std::nullopt, r.maxX, r.maxY), pool.add(std::nullopt, r.minX, r.maxY)};

  At at = [&pool](int i) { return pool.pt[static_cast<size_t>(i)]; };
  auto region = [&](std::string_view what, const std::vector<int>& ring,
                    const std::vector<std::vector<int>>& hs) -> base::Result<std::vector<Tri>> {
    auto t = triangulateWithHoles(ring, hs, at);
    if (!t) return base::fail(base::wrap(t.error(), "engrave: {}", what));
    return t;
  };
  std::vector<std::vector<int>> annHoles = holes;
  // Holes must run clockwise. Those from unionBoundary already do, while rect is built
  // counterclockwise and has to be turned round.
  annHoles.push_back(reversed(rect));
  auto annulus = TARVO_TRY(region("annulus", outer, annHoles));
  std::vector<std::vector<int>> fillHoles;
  for (size_t li = 0; li < loops.size(); li++) {
    // Contours of Depth 0 are the outer edges of the letters; the face between them and the
    // rectangle stays level.
    if (o.Loops[li].Depth == 0) fillHoles.push_back(reversed(loops[li]));
  }
  auto fill = TARVO_TRY(region("rectangle fill", rect, fillHoles));
  std::vector<Tri> islands, floors;
  for (size_t li = 0; li < loops.size(); li++) {
    std::vector<std::vector<int>> kids;
    // Even depths enclose pocket floor, odd depths enclose face left standing. For an O, the outer
    // contour (0) gives a floor with the inner one (1) as its hole, and the inner one gives an
    // island. Odd contours run clockwise, so they are reversed when they serve as an outer ring.
    bool odd = o.Loops[li].Depth % 2 == 1;
    for (size_t k : children[li]) kids.push_back(odd ? reversed(loops[k]) : loops[k]);
    if (odd) {
      auto t = TARVO_TRY(region("island", reversed(loops[li]), kids));
      islands.insert(islands.end(), t.begin(), t.end());
    } else {
      auto t = TARVO_TRY(region("floor", loops[li], kids));
      floors.insert(floors.end(), t.begin(), t.end());
    }
  }

  auto atFace = [&](int i) {
    auto u = static_cast<size_t>(i);
    // Corners known from the mesh return their original position, not one recomputed from the
    // plane, so the new tiles meet the kept triangles without cracks.
    if (pool.has[u]) return pool.pos[u];
    return pl.Origin.Add(pl.U.Mul(pool.pt[u].X)).Add(pl.V.Mul(pool.pt[u].Y));
  };
  // The floor is always computed from the plane coordinates, Depth below the face along the
  // normal.
  auto atFloor = [&](int i) {
    auto u = static_cast<size_t>(i);
    return pl.Origin.Add(pl.U.Mul(pool.pt[u].X)).Add(pl.V.Mul(pool.pt[u].Y)).Sub(pl.Normal.Mul(pl.Depth));
  };
  mesh::Mesh out;
  std::vector<char> gone(m.Triangles.size(), 0);
  // removed holds indices into the face; pl.tris turns them into indices of the mesh.
  for (size_t t : removed) gone[static_cast<size_t>(pl.tris[t])] = 1;
  size_t walls = 0;
  // Each contour edge gets a wall of two triangles, so a contour of 4 points adds 8.
  for (const auto& l : loops) walls += 2 * l.size();
  out.Triangles.reserve(m.Triangles.size() - removed.size() + annulus.size() + fill.size() + islands.size() +
                        floors.size() + walls);
  for (size_t i = 0; i < m.Triangles.size(); i++) {
    if (!gone[i]) out.Triangles.push_back(m.Triangles[i]);
  }
  for (const auto* set : {&annulus, &fill, &islands}) {
    for (const Tri& t : *set) out.Triangles.push_back({atFace(t[0]), atFace(t[1]), atFace(t[2])});
  }
  for (const Tri& t : floors) out.Triangles.push_back({atFloor(t[0]), atFloor(t[1]), atFloor(t[2])});
  for (const auto& l : loops) {
    for (size_t k = 0; k < l.size(); k++) {
      int a = l[k], b = l[(k + 1) % l.size()];
      // The pocket lies to the left of outer and inner contours alike, as they run opposite ways,
      // so one corner order makes the walls of both face into the pocket.
      out.Triangles.push_back({atFace(a), atFace(b), atFloor(b)});
      out.Triangles.push_back({atFace(a), atFloor(b), atFloor(a)});
    }
  }
  return out;
}

}  // namespace tarvo::engrave
