// Where a mark can go: flat faces of a part, a clear rectangle on each, the wall behind
// it and a ranking of the places found.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "internal/engrave/engrave.h"

namespace tarvo::engrave {

namespace {

// Serves both as the side of a grid cell and as the joining distance in weld(). Because the two
// are equal, a matching vertex can lie no further away than a neighbouring cell.
constexpr double kWeld = 0.00001;
// Triangles with less area than this neither start nor join a face, since the normal of such a
// sliver is unreliable.
constexpr double kMinTri = 1e-9;
// Cosine of about 1.8 degrees, the most a triangle may lean from the seed triangle of its face.
constexpr double kCos = 0.9995;
// The furthest, in mm, that a corner may lie from the seed's plane.
constexpr double kPlane = 0.02;
constexpr double kLeave = 0.6;
constexpr double kMinDepth = 0.2;
constexpr double kLargeFace = 600;
constexpr std::string_view kShallow = ", shallow pocket";

// Positive when b points counter-clockwise from a, zero when the two are parallel.
double cross2(Vec2 a, Vec2 b) { return a.X * b.Y - a.Y * b.X; }
Vec2 sub2(Vec2 a, Vec2 b) { return {a.X - b.X, a.Y - b.Y}; }

struct Cell {
  int64_t x, y, z;
  bool operator==(const Cell&) const = default;
};
struct CellHash {
  // Coordinates become unsigned before the multiplication, so negative cells and overflow wrap in
  // a defined way.
  size_t operator()(const Cell& c) const {
    uint64_t h = static_cast<uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(c.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= static_cast<uint64_t>(c.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// One face flattened to 2D, with coordinates that are dot products with the reading and up
// directions, measured from the world origin. The bounds start inverted at infinity, so the first
// corner sets them and a face without triangles leaves no room in find().
struct FaceFit {
  std::vector<std::array<Vec2, 3>> tris2;
  std::vector<std::pair<Vec2, Vec2>> boundary;
  Vec2 bbMin{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  Vec2 bbMax{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};

  // Takes the low corner of the text box and grows the box by the margin. If the centre lies on
  // the face and no boundary edge reaches into the rectangle, the whole rectangle is on the face.
  // Both tests are needed: a rectangle entirely off the face meets no edge either, and a hole
  // inside it is noticed only by its edges.
  bool fits(double x, double y, double w, double h, double margin) const {
    Vec2 lo{x - margin, y - margin}, hi{x + w + margin, y + h + margin};
    Vec2 c{(lo.X + hi.X) / 2, (lo.Y + hi.Y) / 2};
    bool on = false;
    for (const auto& t : tris2) {
      if (pointInTri2(c, t[0], t[1], t[2])) {
        on = true;
        break;
      }
    }
    if (!on) return false;
    for (const auto& [p, q] : boundary) {
      if (segIntersectsRect(p, q, lo, hi)) return false;
    }
    return true;
  }

  // Tries the four extreme corners and the middle, then scans a grid row by row from low y, and
  // returns the first spot that fits. The result is where the text's own origin goes, not the
  // corner of its box: a box corner at y = 5 with o.Min.Y = -1 gives 6.
  std::optional<Vec2> find(const TextOutline& o, double margin) const {
    double w = o.Max.X - o.Min.X, h = o.Max.Y - o.Min.Y;
    double xmin = bbMin.X + margin, xmax = bbMax.X - margin - w;
    double ymin = bbMin.Y + margin, ymax = bbMax.Y - margin - h;
    // The bounding box of the face is already too small for the text and its margins.
    if (xmax < xmin || ymax < ymin) return std::nullopt;
    auto at = [&](double x, double y) { return Vec2{x - o.Min.X, y - o.Min.Y}; };
    const Vec2 quick[] = {{xmin, ymin}, {xmax, ymin}, {xmin, ymax}, {xmax, ymax}, {(xmin + xmax) / 2, (ymin + ymax) / 2}};
    for (const Vec2& s : quick) {
      if (fits(s.X, s.Y, w, h, margin)) return at(s.X, s.Y);
    }
    double step = 0.5;
    double span = std::max(xmax - xmin, ymax - ymin);
    // Keeps the scan to about 200 steps a side: a span of 300 mm is searched every 1.5 mm instead
    // of every 0.5.
    if (span > 100) step = span / 200;
    auto rows = static_cast<int64_t>((ymax - ymin) / step);
    auto cols = static_cast<int64_t>((xmax - xmin) / step);
    for (int64_t j = 0; j <= rows; j++) {
      double y = ymin + static_cast<double>(j) * step;
      for (int64_t k = 0; k <= cols; k++) {
        double x = xmin + static_cast<double>(k) * step;
        if (fits(x, y, w, h, margin)) return at(x, y);
      }
    }
    return std::nullopt;
  }
};

// Works in two passes, because an edge can be called a boundary only after the whole face has been
// counted. It needs the shared vertex numbers from weld(); with separate corners every edge would
// look like a boundary.
FaceFit newFaceFit(const std::vector<Vec3>& verts, const std::vector<Corners>& corners, const Facet& f, Vec3 u,
                   Vec3 v) {
  FaceFit ff;
  std::unordered_map<int, Vec2> proj;
  std::map<std::pair<int, int>, int> uses;
  for (int t : f.tris) {
    const Corners& c = corners[static_cast<size_t>(t)];
    for (int j = 0; j < 3; j++) {
      int a = c[static_cast<size_t>(j)], b = c[static_cast<size_t>((j + 1) % 3)];
      uses[{std::min(a, b), std::max(a, b)}]++;
      if (!proj.contains(a)) {
        const Vec3& p = verts[static_cast<size_t>(a)];
        proj[a] = {p.Dot(u), p.Dot(v)};
      }
    }
  }
  for (int t : f.tris) {
    const Corners& c = corners[static_cast<size_t>(t)];
    std::array<Vec2, 3> t2{proj[c[0]], proj[c[1]], proj[c[2]]};
    for (int j = 0; j < 3; j++) {
      int a = c[static_cast<size_t>(j)], b = c[static_cast<size_t>((j + 1) % 3)];
      // An edge used once has no neighbour within this face, so it borders the outside or a hole.
      // A square of two triangles has five edges: the diagonal counts 2 and is dropped, the four
      // sides stay.
      if (uses[{std::min(a, b), std::max(a, b)}] == 1) ff.boundary.push_back({proj[a], proj[b]});
      const Vec2& p = t2[static_cast<size_t>(j)];
      ff.bbMin = {std::min(ff.bbMin.X, p.X), std::min(ff.bbMin.Y, p.Y)};
      ff.bbMax = {std::max(ff.bbMax.X, p.X), std::max(ff.bbMax.Y, p.Y)};
    }
    ff.tris2.push_back(t2);
  }
  return ff;
}

}  // namespace

// Needs the origin, axes and normal of p already set, as the wall is measured from them. The
// limits sit 0.01 below 1.6 and 1.0, so a wall that rounding leaves a hair short still passes. A
// wall of 1.2 gets a 0.4 mm pocket and keeps 0.8; one of 0.98 is turned down, though p.Wall has
// been written by then.
bool pocketIn(const mesh::Mesh& m, Placement& p, const TextOutline& o, const std::string& label) {
  p.Wall = wallThickness(m, p, o);
  if (p.Wall >= 1.59) {
    p.Depth = 0.6;
  } else if (p.Wall >= 0.99) {
    p.Depth = 0.4;
  } else {
    return false;
  }
  p.Note = label;
  return true;
}

// Tries 3.5 mm straight, 3.5 mm turned, 2.5 mm straight, 2.5 mm turned, in that order, so large
// turned text wins over small straight text. The outlines must come in the same order as caps. The
// wall is measured only at the first spot found; if it is too thin there, the face yields nothing.
std::optional<Placement> firstFit(const mesh::Mesh& m, const std::vector<Vec3>& verts,
                                  const std::vector<Corners>& corners, const Facet& f,
                                  const std::array<const TextOutline*, 2>& outlines) {
  auto [u, v] = faceFrame(f.normal);
  const double caps[] = {3.5, 2.5};
  std::optional<Placement> found;
  const TextOutline* used = nullptr;
  for (int opt = 0; opt < 4 && !found; opt++) {
    double cap = caps[opt / 2];
    bool turned = opt % 2 == 1;
    Vec3 U = turned ? v : u;
    // With U = v, the up direction has to be -u to keep U x V equal to the normal; +u would mirror
    // the letters.
    Vec3 V = turned ? u.Mul(-1) : v;
    const TextOutline& o = *outlines[static_cast<size_t>(opt / 2)];
    FaceFit ff = newFaceFit(verts, corners, f, U, V);
    // The clear margin grows with the letters: 1.375 mm at 3.5 and 1.125 mm at 2.5.
    auto ab = ff.find(o, 0.5 + 0.25 * cap);
    if (!ab) continue;
    Placement p;
    // The normal times the offset is the point of the plane nearest the world origin. Since find()
    // answers in coordinates measured from that origin, adding them along U and V gives the 3D
    // point.
    p.Origin = f.normal.Mul(f.offset).Add(U.Mul(ab->X)).Add(V.Mul(ab->Y));
    p.U = U;
    p.V = V;
    p.Normal = f.normal;
    p.CapHeight = cap;
    p.Width = o.Max.X - o.Min.X;
    p.Height = o.Max.Y - o.Min.Y;
    p.Offset = o.Min;
    p.Area = f.area;
    p.tris = f.tris;
    found = std::move(p);
    used = &o;
  }
  if (!found) return std::nullopt;
  if (!pocketIn(m, *found, *used, f.label)) return std::nullopt;
  if (found->CapHeight < 3.5) found->Note += ", smaller text";
  // Has to be the last suffix, because WithDepth removes it only from the end of the note.
  if (found->Depth < 0.6) found->Note += kShallow;
  return found;
}

// Here x and y are the low corner of the text box in the u, v coordinates of the face, not the
// text's origin that find() returns.
bool fitsOnFace(const std::vector<Vec3>& verts, const std::vector<Corners>& corners, const Facet& f, Vec3 u, Vec3 v,
                double x, double y, double w, double h, double margin) {
  return newFaceFit(verts, corners, f, u, v).fits(x, y, w, h, margin);
}

// Gives corners closer than kWeld one shared number, so that neighbouring triangles can be
// recognised by their edges. The first position seen is kept and not averaged, and corners[i]
// belongs to tris[i]. For example, x = 1.000004 joins an earlier vertex at x = 1.
std::pair<std::vector<Vec3>, std::vector<Corners>> weld(const std::vector<mesh::Triangle>& tris) {
  std::vector<Vec3> verts;
  std::vector<Corners> corners;
  corners.reserve(tris.size());
  std::unordered_map<Cell, std::vector<int>, CellHash> grid;
  grid.reserve(tris.size() * 2);
  for (const mesh::Triangle& t : tris) {
    Corners c{};
    for (size_t k = 0; k < 3; k++) {
      const Vec3& p = t[k];
      // floor() keeps cells equally wide on both sides of zero; a plain cast would merge the two
      // cells next to it.
      Cell own{static_cast<int64_t>(std::floor(p.X / kWeld)), static_cast<int64_t>(std::floor(p.Y / kWeld)),
               static_cast<int64_t>(std::floor(p.Z / kWeld))};
      int found = -1;
      // Two points within kWeld can still fall on either side of a cell border, so all 27 cells
      // around the point are searched.
      for (int dx = -1; dx <= 1 && found < 0; dx++) {
        for (int dy = -1; dy <= 1 && found < 0; dy++) {
          for (int dz = -1; dz <= 1 && found < 0; dz++) {
            auto it = grid.find({own.x + dx, own.y + dy, own.z + dz});
            if (it == grid.end()) continue;
            for (int i : it->second) {
              if (verts[static_cast<size_t>(i)].Sub(p).Len() <= kWeld) {
                found = i;
                break;
              }
            }
          }
        }
      }
      if (found < 0) {
        found = static_cast<int>(verts.size());
        verts.push_back(p);
        grid[own].push_back(found);
      }
      c[k] = found;
    }
    corners.push_back(c);
  }
  return {std::move(verts), std::move(corners)};
}

std::string faceLabel(bool isBed, Vec3 n) {
  // Must come first: a bed face also points straight down and would otherwise be called a bottom
  // face.
  if (isBed) return "bed face";
  if (n.Z > 0.95) return "top face";
  if (n.Z < -0.95) return "bottom face";
  if (std::abs(n.X) > 0.95) return fmt::format("{}x wall", n.X > 0 ? '+' : '-');
  if (std::abs(n.Y) > 0.95) return fmt::format("{}y wall", n.Y > 0 ? '+' : '-');
  return "angled face";
}

// Grows flat faces across shared edges, starting from the largest free triangle, then gives each
// an averaged plane and a label. Triangles, corners and results are tied together by index, so
// tris must be the list that was welded.
std::vector<Facet> facets(const std::vector<mesh::Triangle>& tris, const std::vector<Vec3>& verts,
                          const std::vector<Corners>& corners, int limit) {
  (void)verts;  // kept in the signature for the callers
  size_t n = tris.size();
  std::vector<Vec3> normal(n);
  std::vector<double> area(n);
  double lowZ = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; i++) {
    normal[i] = tris[i].Normal();
    area[i] = tris[i].Area();
    for (const Vec3& p : tris[i]) lowZ = std::min(lowZ, p.Z);
  }
  std::unordered_map<uint64_t, std::vector<int>> edges;
  // Puts the smaller vertex number in the high half, so edge 5-3 of one triangle and 3-5 of its
  // neighbour give the same key.
  auto key = [](int a, int b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(std::min(a, b))) << 32) |
           static_cast<uint32_t>(std::max(a, b));
  };
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < 3; j++) edges[key(corners[i][j], corners[i][(j + 1) % 3])].push_back(static_cast<int>(i));
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // The seed's plane decides what may join, so the largest triangles go first. Equal areas keep
  // mesh order, which makes the result repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return area[static_cast<size_t>(a)] > area[static_cast<size_t>(b)]; });
  std::vector<char> taken(n, 0);
  std::vector<Facet> out;
  for (int seed : order) {
    auto s = static_cast<size_t>(seed);
    if (taken[s] || area[s] < kMinTri) continue;
    Vec3 sn = normal[s];
    double g = sn.Dot(tris[s][0].Add(tris[s][1]).Add(tris[s][2])) / 3;
    std::vector<int> region{seed};
    taken[s] = 1;
    // The region doubles as the work queue and grows during the loop, so it is walked by index;
    // push_back would invalidate iterators.
    for (size_t q = 0; q < region.size(); q++) {
      auto t = static_cast<size_t>(region[q]);
      for (size_t j = 0; j < 3; j++) {
        for (int o : edges[key(corners[t][j], corners[t][(j + 1) % 3])]) {
          auto oi = static_cast<size_t>(o);
          // Compares with the seed and not with the triangle just crossed. On a curved wall that
          // bends 1 degree per strip, the second strip away is already 2 degrees off and stays
          // out.
          if (taken[oi] || area[oi] < kMinTri || normal[oi].Dot(sn) < kCos) continue;
          bool flat = true;
          for (const Vec3& p : tris[oi]) flat = flat && std::abs(sn.Dot(p) - g) <= kPlane;
          if (!flat) continue;
          taken[oi] = 1;
          region.push_back(o);
        }
      }
    }
    // Makes tris.front() the lowest triangle number, which settles ties in the sort below.
    std::sort(region.begin(), region.end());
    Facet f;
    f.tris = region;
    Vec3 sum;
    for (int t : region) {
      // Weighting by area keeps small triangles from tilting the normal of the face.
      sum = sum.Add(normal[static_cast<size_t>(t)].Mul(area[static_cast<size_t>(t)]));
      f.area += area[static_cast<size_t>(t)];
    }
    f.normal = sum.Len() > 0 ? sum.Mul(1 / sum.Len()) : sum;
    double off = 0;
    for (int t : region) {
      const mesh::Triangle& tr = tris[static_cast<size_t>(t)];
      Vec3 c = tr[0].Add(tr[1]).Add(tr[2]).Mul(1.0 / 3);
      off += area[static_cast<size_t>(t)] * c.Dot(f.normal);
    }
    f.offset = f.area > 0 ? off / f.area : 0;
    // For a face pointing down the offset is minus its height, so the sum is near zero only at the
    // lowest point of the part. With the lowest point at z = 5, a face at 5 gives 5 - 5 = 0, but
    // one at 12 gives -7.
    f.isBed = f.normal.Z < -0.9995 && std::abs(lowZ + f.offset) < 0.02;
    f.label = faceLabel(f.isBed, f.normal);
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const Facet& a, const Facet& b) {
    if (a.area != b.area) return a.area > b.area;
    return a.tris.front() < b.tris.front();
  });
  // Cuts after sorting, so the largest faces remain; a limit of 0 or less keeps them all.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

// Picks the up direction as +y on nearly level faces and +z on the others, so ref is never
// parallel to a unit normal. It is flattened into the face and crossed with n: for n = (0, 0, 1)
// this gives v = (0, 1, 0) and u = (1, 0, 0), with u x v = n.
std::pair<Vec3, Vec3> faceFrame(Vec3 n) {
  Vec3 ref = std::abs(n.Z) >= 0.9 ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
  Vec3 v = ref.Sub(n.Mul(ref.Dot(n)));
  double l = v.Len();
  if (l > 0) v = v.Mul(1 / l);
  return {v.Cross(n), v};
}

// Accepts either winding, and counts the edges as inside, so a point on the diagonal between two
// triangles is not lost.
bool pointInTri2(Vec2 p, Vec2 a, Vec2 b, Vec2 c) {
  double d1 = cross2(sub2(b, a), sub2(p, a));
  double d2 = cross2(sub2(c, b), sub2(p, b));
  double d3 = cross2(sub2(a, c), sub2(p, c));
  return (d1 >= -1e-9 && d2 >= -1e-9 && d3 >= -1e-9) || (d1 <= 1e-9 && d2 <= 1e-9 && d3 <= 1e-9);
}

// Clips the segment against the four sides in turn; t0 to t1 is the stretch still inside. From (0,
// 0) to (10, 0) with a rectangle from x = 2 to 4, t0 becomes 0.2 and t1 0.4. A segment wholly
// inside, or one that only touches the border, returns true as well.
bool segIntersectsRect(Vec2 p, Vec2 q, Vec2 min, Vec2 max) {
  double t0 = 0, t1 = 1;
  Vec2 d = sub2(q, p);
  const double pk[] = {-d.X, d.X, -d.Y, d.Y};
  const double qk[] = {p.X - min.X, max.X - p.X, p.Y - min.Y, max.Y - p.Y};
  for (int i = 0; i < 4; i++) {
    if (pk[i] == 0) {
      if (qk[i] < 0) return false;
    } else if (pk[i] < 0) {
      double r = qk[i] / pk[i];
      if (r > t1) return false;
      t0 = std::max(t0, r);
    } else {
      double r = qk[i] / pk[i];
      if (r < t0) return false;
      t1 = std::min(t1, r);
    }
  }
  return t0 <= t1;
}

// Intersects the ray with every triangle, from either side, and keeps the nearest. The distance
// counts in lengths of dir, so dir must be a unit vector to get mm. Without a hit the distance is
// infinity.
std::pair<bool, double> nearestHit(const mesh::Mesh& m, Vec3 origin, Vec3 dir) {
  bool hit = false;
  double best = std::numeric_limits<double>::infinity();
  for (const mesh::Triangle& t : m.Triangles) {
    Vec3 e1 = t[1].Sub(t[0]), e2 = t[2].Sub(t[0]);
    Vec3 pv = dir.Cross(e2);
    double det = e1.Dot(pv);
    if (std::abs(det) < 1e-9) continue;
    double inv = 1 / det;
    Vec3 tv = origin.Sub(t[0]);
    double u = tv.Dot(pv) * inv;
    if (u < -1e-9 || u > 1.000000001) continue;
    Vec3 qv = tv.Cross(e1);
    double v = dir.Dot(qv) * inv;
    if (v < -1e-9 || u + v > 1.000000001) continue;
    double d = e2.Dot(qv) * inv;
    if (d > 1e-6 && d < best) {
      best = d;
      hit = true;
    }
  }
  return {hit, best};
}

// Probes the middle and the four corners of the text box and returns the thinnest wall. Each ray
// starts 0.05 mm under the surface so that it does not hit the marked face itself, and the 0.05 is
// added back: on a 10 mm box 9.95 + 0.05 = 10. A ray that hits nothing gives 0, which pocketIn
// turns down.
double wallThickness(const mesh::Mesh& m, const Placement& p, const TextOutline& o) {
  const Vec2 probes[] = {{(o.Min.X + o.Max.X) / 2, (o.Min.Y + o.Max.Y) / 2},
                         {o.Min.X, o.Min.Y},
                         {o.Max.X, o.Min.Y},
                         {o.Min.X, o.Max.Y},
                         {o.Max.X, o.Max.Y}};
  double wall = std::numeric_limits<double>::infinity();
  for (const Vec2& q : probes) {
    Vec3 start = p.Origin.Add(p.U.Mul(q.X)).Add(p.V.Mul(q.Y)).Sub(p.Normal.Mul(0.05));
    auto [hit, t] = nearestHit(m, start, p.Normal.Mul(-1));
    if (!hit) return 0;
    wall = std::min(wall, t + 0.05);
  }
  return wall;
}

// Offers at most one place for each of the 24 largest faces, best first. An unusable part gives an
// empty list, not an error.
base::Result<std::vector<Placement>> Placements(const mesh::Mesh& m, std::string_view text, const Font* font,
                                                int limit) {
  if (!font) return base::fail("engrave: nil font");
  TextOutline big = TARVO_TRY(font->Outlines(text, 3.5));
  TextOutline small = TARVO_TRY(font->Outlines(text, 2.5));
  auto [verts, corners] = weld(m.Triangles);
  auto fs = facets(m.Triangles, verts, corners, 24);
  struct Candidate {
    Placement p;
    int rank, small, tier, facetIdx;
  };
  std::vector<Candidate> cands;
  for (size_t i = 0; i < fs.size(); i++) {
    auto p = firstFit(m, verts, corners, fs[i], {&big, &small});
    if (!p) continue;
    // The bed comes first, then faces that look up, sideways or slightly down, then those that
    // look further down.
    int rank = fs[i].isBed ? 0 : (fs[i].normal.Z >= -0.2 ? 1 : 2);
    int sm = p->CapHeight < 3.5 ? 1 : 0;
    int tier = fs[i].area >= kLargeFace ? 0 : 2;
    cands.push_back({std::move(*p), rank, sm, tier, static_cast<int>(i)});
  }
  // Letter size goes before area, so full-size text on a small wall beats smaller text on a large
  // face of the same rank. The face index settles what is left.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.small != b.small) return a.small < b.small;
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.p.Area != b.p.Area) return a.p.Area > b.p.Area;
    return a.facetIdx < b.facetIdx;
  });
  std::vector<Placement> out;
  for (auto& c : cands) {
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    out.push_back(std::move(c.p));
  }
  return out;
}

double Placement::MaxDepth() const { return std::max(0.0, Wall - kLeave); }

// Returns a changed copy and leaves this placement alone. The shallow suffix comes off first, so
// that it appears neither in the error text nor twice in the new note.
base::Result<Placement> Placement::WithDepth(double depth) const {
  std::string note = Note;
  if (note.ends_with(kShallow)) note.resize(note.size() - kShallow.size());
  // Written as a negated range so that NaN fails too. The upper end has 0.01 mm of slack: a wall
  // of 1.5 allows 0.9 and accepts up to 0.91.
  if (!(depth >= kMinDepth && depth <= MaxDepth() + 0.01)) {
    return base::fail(depthError(DepthError{depth, Wall, note}));
  }
  Placement p = *this;
  p.Depth = depth;
  p.Note = note;
  if (depth < 0.6) p.Note += kShallow;
  return p;
}

mesh::Mesh Placement::Outline(double pad, double lift) const {
  auto P = [&](double x, double y) { return Origin.Add(U.Mul(x)).Add(V.Mul(y)).Add(Normal.Mul(lift)); };
  mesh::Mesh m;
  auto bar = [&](double x0, double y0, double x1, double y1) {
    m.Triangles.push_back({P(x0, y0), P(x1, y0), P(x1, y1)});
    m.Triangles.push_back({P(x0, y0), P(x1, y1), P(x0, y1)});
  };
  // The bottom and top bars run past both ends to cover the corners, and the side bars fill only
  // the height between them, so the four do not overlap.
  bar(-pad, -pad, Width + pad, 0);
  bar(-pad, CapHeight, Width + pad, CapHeight + pad);
  bar(-pad, 0, 0, CapHeight);
  bar(Width, 0, Width + pad, CapHeight);
  return m;
}

std::string ChoiceError::Error() const {
  return fmt::format("engrave choice {}: the part has {} places for the mark (0 to {})", Choice, Count, Count - 1);
}

// The order of the tests picks the reason. A wall of 0.7 leaves 0.1, less than the smallest
// pocket, so no depth is suggested; a wall of 1.5 names 0.9. NaN is not below the minimum and so
// gets one of the wall messages.
std::string DepthError::Error() const {
  if (Depth < kMinDepth) {
    return fmt::format("engrave depth {:.2g} mm: a mark is at least {:.2g} mm deep, one layer", Depth, kMinDepth);
  }
  if (Wall - kLeave < kMinDepth) {
    return fmt::format(
        "engrave depth {:.2g} mm: the {} is {:.2f} mm thick behind the mark, too thin for any pocket that leaves "
        "{:.1f} mm",
        Depth, Face, Wall, kLeave);
  }
  return fmt::format(
      "engrave depth {:.2g} mm: the {} is {:.2f} mm thick behind the mark, so at most {:.2g} mm deep there, to leave "
      "{:.1f} mm",
      Depth, Face, Wall, Wall - kLeave, kLeave);
}

base::Error choiceError(int choice, int count) {
  ChoiceError e{choice, count};
  std::string text = e.Error();
  return base::Error::typed(e, std::move(text));
}

base::Error depthError(DepthError e) {
  // The text is made before e is moved from, since the order in which call arguments are evaluated
  // is not fixed.
  std::string text = e.Error();
  return base::Error::typed(std::move(e), std::move(text));
}

}  // namespace tarvo::engrave
