/*
 * Holds the geometry the package rests on: vectors, unit quaternions, poses and triangle meshes in
 * millimetres. Operations on a mesh build a new one and leave the original as it was. Placement
 * runs in one direction: a turn is applied to a temporary mesh, its bounds give the move, and the
 * resulting Pose is applied once to the original triangles. The squaring turn comes from the
 * convex hull of the footprint. Both the hull and the watertight check first merge corners through
 * open-addressing hash tables that share one seed and one mixing function.
 */
#include "internal/mesh/mesh.h"

#include "internal/mesh/big.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <chrono>
#include <unordered_map>

namespace tarvo::mesh {

// Millimetres per unit, so a coordinate is multiplied by its entry: 2 inches give 50.8. The
// transparent comparator allows lookups without building a std::string.
const std::map<std::string, double, std::less<>> units = {
    {"micron", 0.001}, {"millimeter", 1},  {"centimeter", 10},
    {"inch", 25.4},    {"foot", 304.8},    {"meter", 1000},
};

double Vec3::Len() const { return std::sqrt(Dot(*this)); }

// A zero vector comes back unchanged instead of as NaN, so a triangle without area has a zero
// normal.
Vec3 Vec3::Unit() const {
  double l = Len();
  if (l == 0) return *this;
  return {X / l, Y / l, Z / l};
}

// The corner order decides the side: seen from the tip of the normal, the corners run
// counter-clockwise.
Vec3 Triangle::Normal() const {
  const auto& t = *this;
  return t[1].Sub(t[0]).Cross(t[2].Sub(t[0])).Unit();
}

double Triangle::Area() const {
  const auto& t = *this;
  return t[1].Sub(t[0]).Cross(t[2].Sub(t[0])).Len() / 2;
}

namespace {

double quatLen(const Quat& q) { return std::sqrt(q.X * q.X + q.Y * q.Y + q.Z * q.Z + q.W * q.W); }

}  // namespace

Quat Quat::Normalized() const {
  double l = quatLen(*this);
  if (l < 1e-12) return {};
  return {X / l, Y / l, Z / l, W / l};
}

// Conjugate divided by the length, not by its square: the result is the reverse turn as a unit
// quaternion, even when this one is not of unit length.
Quat Quat::Inverse() const {
  double l = quatLen(*this);
  if (l < 1e-12) return {};
  return {-X / l, -Y / l, -Z / l, W / l};
}

// Computes v + 2W(u × v) + 2u × (u × v), which is a pure rotation only for a unit quaternion.
// Nothing is normalised here, so loops over a mesh normalise once beforehand.
Vec3 Quat::Rotate(Vec3 v) const {
  Vec3 u{X, Y, Z};
  Vec3 t = u.Cross(v).Mul(2);
  return v.Add(t.Mul(W)).Add(u.Cross(t));
}

// The product r·q, which turns by this quaternion first and by r second; swapping the factors
// gives a different turn. Normalising the result keeps rounding from building up along a chain of
// turns.
Quat Quat::Then(Quat r) const {
  const Quat& q = *this;
  Quat p;
  p.W = r.W * q.W - r.X * q.X - r.Y * q.Y - r.Z * q.Z;
  p.X = r.W * q.X + r.X * q.W + r.Y * q.Z - r.Z * q.Y;
  p.Y = r.W * q.Y - r.X * q.Z + r.Y * q.W + r.Z * q.X;
  p.Z = r.W * q.Z + r.X * q.Y - r.Y * q.X + r.Z * q.W;
  return p.Normalized();
}

// Takes the matrix row by row, for column vectors. Each branch takes the root for a component that
// is well away from zero and divides by it, since a small divisor would magnify rounding. A half
// turn about Z, diag(-1, -1, 1), has trace -1 and reaches the last branch: s = 4 and q = (0, 0, 1,
// 0).
Quat QuatOf(double m00, double m01, double m02, double m10, double m11, double m12, double m20,
            double m21, double m22) {
  double t = m00 + m11 + m22;
  Quat q;
  if (t > 0) {
    double s = 2 * std::sqrt(t + 1);
    q = {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, s / 4};
  } else if (m00 > m11 && m00 > m22) {
    double s = 2 * std::sqrt(1 + m00 - m11 - m22);
    q = {s / 4, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
  } else if (m11 > m22) {
    double s = 2 * std::sqrt(1 + m11 - m00 - m22);
    q = {(m01 + m10) / s, s / 4, (m12 + m21) / s, (m02 - m20) / s};
  } else {
    double s = 2 * std::sqrt(1 + m22 - m00 - m11);
    q = {(m02 + m20) / s, (m12 + m21) / s, s / 4, (m10 - m01) / s};
  }
  return q.Normalized();
}

// Rotated, then Translated, in one pass over one new array.
Mesh Pose::Apply(const Mesh& m) const {
  Quat u = Turn.Normalized();
  Mesh out;
  big::reserve(out.Triangles, m.Triangles.size());
  for (const Triangle& t : m.Triangles) {
    out.Triangles.push_back(Triangle{u.Rotate(t[0]).Add(Move), u.Rotate(t[1]).Add(Move), u.Rotate(t[2]).Add(Move)});
  }
  return out;
}
Vec3 Pose::Point(Vec3 p) const { return Turn.Rotate(p).Add(Move); }
Vec3 Pose::Direction(Vec3 d) const { return Turn.Rotate(d); }

// Undoing p' = R·p + Move gives p = R⁻¹·p' - R⁻¹·Move, so the move has to be turned back as well
// as negated.
Pose Pose::Inverse() const {
  Quat t = Turn.Inverse();
  return {t, t.Rotate(Move).Mul(-1)};
}

// An empty mesh yields lo = +inf and hi = -inf, so callers that need a real size must test for
// that first. A NaN coordinate is skipped, because std::min and std::max return their first
// argument when the comparison fails; the running bound must stay first.
std::pair<Vec3, Vec3> Mesh::Bounds() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  Vec3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
  for (const Triangle& t : Triangles) {
    for (const Vec3& p : t) {
      lo = {std::min(lo.X, p.X), std::min(lo.Y, p.Y), std::min(lo.Z, p.Z)};
      hi = {std::max(hi.X, p.X), std::max(hi.Y, p.Y), std::max(hi.Z, p.Z)};
    }
  }
  return {lo, hi};
}

// Sums signed tetrahedra from the origin to each triangle. On a closed mesh the parts outside
// cancel, wherever the origin lies. The sign follows the winding, negative when the normals point
// inward, which is why Info takes the absolute value.
double Mesh::Volume() const {
  double v = 0;
  for (const Triangle& t : Triangles) v += t[0].Dot(t[1].Cross(t[2])) / 6;
  return v;
}

double Mesh::SurfaceArea() const {
  double a = 0;
  for (const Triangle& t : Triangles) a += t.Area();
  return a;
}

mesh::Info Mesh::Info() const {
  mesh::Info info;
  if (Triangles.empty()) return info;
  auto [lo, hi] = Bounds();
  info.Size = hi.Sub(lo);
  info.Triangles = int64_t(Triangles.size());
  info.Volume = std::abs(Volume());
  info.Watertight = watertight(*this);
  return info;
}

namespace {

// A 0.1 µm grid cell, rounded half away from zero.
struct Key {
  int64_t x, y, z;
  bool operator==(const Key&) const = default;
};

int64_t cell(double v) {
  // Corners that differ only by rounding usually share a cell: 0.00008 and 0.00012 both give 1.
  double r = std::round(v / 1e-4);
  // Out-of-range or NaN coordinates still need some stable key.
  if (!(r > -9.2e18 && r < 9.2e18)) return r > 0 ? INT64_MAX : (r < 0 ? INT64_MIN : INT64_MIN + 1);
  return int64_t(r);
}

// Mixes with a seed fixed per process, so that no file can be made to collide on purpose.
const uint64_t hashSeed = [] {
  static const int anchor = 0;
  // The seed affects only which slot a key lands in. Corner numbers and the order of distinct
  // points follow the order met, so results do not change from run to run.
  return uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
         uint64_t(reinterpret_cast<uintptr_t>(&anchor));
}();

// Each step is reversible, so different inputs stay different until the mask is applied. The
// shifts bring high bits down, which matters because the tables index by the low bits alone.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// A power of two, so that "& (cap - 1)" can stand in for a modulo, and at least twice the expected
// entries: 100 gives 256.
size_t tableSize(size_t expected) {
  size_t cap = 16;
  while (cap < 2 * expected) cap <<= 1;
  return cap;
}

// Open addressing in flat arrays: no allocation per corner or edge.
class CornerIds {
 public:
  explicit CornerIds(size_t expected) { resize(tableSize(expected)); }

  // The corner's number, new ones numbered in the order first met.
  uint32_t id(const Key& k) {
    // Keeps the table at most half full, so a probe is sure to meet an empty slot and stop. This
    // must precede slot(), since growing changes the mask.
    if (2 * (count_ + 1) > ids_.size()) grow();
    size_t i = slot(k);
    while (ids_[i] != empty && !(keys_[i] == k)) i = (i + 1) & mask_;
    if (ids_[i] == empty) {
      keys_[i] = k;
      ids_[i] = count_++;
    }
    return ids_[i];
  }

 private:
  static constexpr uint32_t empty = UINT32_MAX;
  size_t slot(const Key& k) const {
    return size_t(mix(mix(mix(uint64_t(k.x) ^ hashSeed) ^ uint64_t(k.y)) ^ uint64_t(k.z))) & mask_;
  }
  void resize(size_t cap) {
    keys_.clear();
    ids_.clear();
    big::reserve(keys_, cap);
    big::reserve(ids_, cap);
    keys_.resize(cap);
    ids_.assign(cap, empty);
    mask_ = cap - 1;
  }
  // The new mask moves entries, so each is placed afresh but keeps its number. The keys are known
  // to be distinct and need no comparison.
  void grow() {
    std::vector<Key> keys = std::move(keys_);
    std::vector<uint32_t> ids = std::move(ids_);
    resize(ids.size() * 2);
    for (size_t j = 0; j < ids.size(); j++) {
      if (ids[j] == empty) continue;
      size_t i = slot(keys[j]);
      while (ids_[i] != empty) i = (i + 1) & mask_;
      keys_[i] = keys[j];
      ids_[i] = ids[j];
    }
  }

  std::vector<Key> keys_;
  std::vector<uint32_t> ids_;
  size_t mask_ = 0;
  uint32_t count_ = 0;
};

// How often each edge occurs, counting to 3 at most (only "exactly twice" matters).
class EdgeCounts {
 public:
  explicit EdgeCounts(size_t expected) { resize(tableSize(expected)); }

  void add(uint64_t key) {
    if (2 * (count_ + 1) > keys_.size()) grow();
    size_t i = size_t(mix(key ^ hashSeed)) & mask_;
    while (keys_[i] != empty && keys_[i] != key) i = (i + 1) & mask_;
    if (keys_[i] == empty) {
      keys_[i] = key;
      count_++;
    }
    // Stopping at 3 also keeps the byte from wrapping: an edge met 258 times would otherwise read
    // as 2.
    if (counts_[i] < 3) counts_[i]++;
  }

  bool allTwice() const {
    // A mesh without edges does not count as closed.
    if (count_ == 0) return false;
    for (size_t i = 0; i < keys_.size(); i++) {
      if (keys_[i] != empty && counts_[i] != 2) return false;
    }
    return true;
  }

 private:
  static constexpr uint64_t empty = UINT64_MAX;  // no edge joins corner 2^32 - 1 to itself
  void resize(size_t cap) {
    keys_.clear();
    counts_.clear();
    big::reserve(keys_, cap);
    big::reserve(counts_, cap);
    keys_.assign(cap, empty);
    counts_.assign(cap, 0);
    mask_ = cap - 1;
  }
  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint8_t> counts = std::move(counts_);
    resize(keys.size() * 2);
    for (size_t j = 0; j < keys.size(); j++) {
      if (keys[j] == empty) continue;
      size_t i = size_t(mix(keys[j] ^ hashSeed)) & mask_;
      while (keys_[i] != empty) i = (i + 1) & mask_;
      keys_[i] = keys[j];
      counts_[i] = counts[j];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint8_t> counts_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace

// Closed here means that each edge, between corners merged by cell, belongs to exactly two
// triangles. A box has 12 triangles, so 36 edge uses on 18 edges. The direction of the edges is
// not compared, so inconsistent winding goes unnoticed.
bool watertight(const Mesh& m) {
  // Sized for the triangle count and for 1.5 times it; both grow if a mesh needs more.
  CornerIds ids(m.Triangles.size());
  EdgeCounts edges(m.Triangles.size() * 3 / 2);
  auto id = [&](const Vec3& p) { return uint64_t(ids.id(Key{cell(p.X), cell(p.Y), cell(p.Z)})); };
  for (const Triangle& t : m.Triangles) {
    uint64_t a = id(t[0]), b = id(t[1]), c = id(t[2]);
    for (auto [u, v] : {std::pair{a, b}, {b, c}, {c, a}}) {
      // Neighbours usually run along a shared edge in opposite directions; putting the smaller
      // number first gives 7→3 and 3→7 the same key.
      if (u > v) std::swap(u, v);
      edges.add((u << 32) | v);
    }
  }
  return edges.allTwice();
}

Mesh Mesh::Rotated(Quat q) const {
  Quat u = q.Normalized();
  Mesh out;
  big::reserve(out.Triangles, Triangles.size());
  for (const Triangle& t : Triangles) out.Triangles.push_back(Triangle{u.Rotate(t[0]), u.Rotate(t[1]), u.Rotate(t[2])});
  return out;
}

Mesh Mesh::Translated(Vec3 v) const {
  Mesh out;
  big::reserve(out.Triangles, Triangles.size());
  for (const Triangle& t : Triangles) out.Triangles.push_back(Triangle{t[0].Add(v), t[1].Add(v), t[2].Add(v)});
  return out;
}

namespace {

// The distinct points in the order first met, by exact equality (so -0 equals 0 and
// NaN equals nothing), in a flat open-addressing table.
std::vector<Point2> distinctPoints(const std::vector<Triangle>& tris) {
  // Zeros of either sign compare equal and so must hash alike, yet their bits differ; both are
  // mapped to +0.
  auto bits = [](double v) { return std::bit_cast<uint64_t>(v == 0 ? 0.0 : v); };
  size_t cap = tableSize(tris.size());
  std::vector<uint32_t> slots;  // index into pts plus one; 0 is empty
  big::reserve(slots, cap);
  slots.assign(cap, 0);
  std::vector<Point2> pts;
  for (const Triangle& t : tris) {
    for (const Vec3& c : t) {
      if (2 * (pts.size() + 1) > slots.size()) {
        // Grow: every point already kept is distinct, so each takes the first free slot.
        slots.clear();
        cap *= 2;
        big::reserve(slots, cap);
        slots.assign(cap, 0);
        for (size_t k = 0; k < pts.size(); k++) {
          size_t i = size_t(mix(mix(bits(pts[k].X) ^ hashSeed) ^ bits(pts[k].Y))) & (cap - 1);
          while (slots[i] != 0) i = (i + 1) & (cap - 1);
          slots[i] = uint32_t(k + 1);
        }
      }
      size_t i = size_t(mix(mix(bits(c.X) ^ hashSeed) ^ bits(c.Y))) & (cap - 1);
      for (;; i = (i + 1) & (cap - 1)) {
        if (slots[i] == 0) {
          big::push(pts, Point2{c.X, c.Y});
          slots[i] = uint32_t(pts.size());
          break;
        }
        const Point2& q = pts[slots[i] - 1];
        if (q.X == c.X && q.Y == c.Y) break;
      }
    }
  }
  return pts;
}

}  // namespace

// The convex hull of the mesh projected onto XY, by the monotone chain: a sweep to the right
// builds the lower side, one back to the left the upper. It runs counter-clockwise from the
// leftmost point, without points lying along an edge. Fewer than three points come back when the
// footprint is a point or a line.
std::vector<Point2> Mesh::FootprintHull() const {
  std::vector<Point2> pts = distinctPoints(Triangles);
  if (pts.size() < 3) return pts;
  // NaN sorts last so that the order stays strict even for broken coordinates.
  auto less = [](double a, double b) { return std::isnan(a) ? false : (std::isnan(b) || a < b); };
  std::sort(pts.begin(), pts.end(), [&](const Point2& a, const Point2& b) {
    return less(a.X, b.X) || (!less(b.X, a.X) && less(a.Y, b.Y));
  });
  // Positive when o, a, b turn left; popping at zero as well is what drops collinear points.
  auto cross = [](Point2 o, Point2 a, Point2 b) {
    return (a.X - o.X) * (b.Y - o.Y) - (a.Y - o.Y) * (b.X - o.X);
  };
  std::vector<Point2> h;
  h.reserve(pts.size() + 1);
  for (const Point2& p : pts) {
    while (h.size() >= 2 && cross(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  // The least size at which the way back may pop, so that it cannot eat into the finished lower
  // side.
  size_t lower = h.size() + 1;
  // Starts at the last but one, as the last sorted point already ends the lower side, and runs
  // down to index 0.
  for (size_t i = pts.size() - 1; i-- > 0;) {
    const Point2& p = pts[i];
    while (h.size() >= lower && cross(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  // The way back ended on the starting point, which is already first in the list.
  h.pop_back();
  return h;
}

// The turn about Z, in radians within ±45°, that gives the footprint its smallest bounding
// rectangle. Such a rectangle has a side along some hull edge, so only the edge directions need
// trying.
double Mesh::SquareYaw() const {
  std::vector<Point2> h = FootprintHull();
  if (h.size() < 3) return 0;
  auto area = [&](double th) {
    double c = std::cos(th), s = std::sin(th);
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Point2& p : h) {
      double x = p.X * c - p.Y * s, y = p.X * s + p.Y * c;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    return (x1 - x0) * (y1 - y0);
  };
  constexpr double quarter = std::numbers::pi / 2, eighth = std::numbers::pi / 4;
  double best = area(0), yaw = 0;
  for (size_t i = 0; i < h.size(); i++) {
    const Point2& a = h[i];
    const Point2& b = h[(i + 1) % h.size()];
    // The turn that lays this edge along an axis. Quarter turns leave the rectangle's area alone,
    // so it is reduced to the smallest equivalent: an edge at 60° gives -60°, then 30°, which
    // stands it along Y.
    double c = std::fmod(-std::atan2(b.Y - a.Y, b.X - a.X), quarter);
    if (c > eighth) {
      c -= quarter;
    } else if (c < -eighth) {
      c += quarter;
    }
    double a2 = area(c);
    // Areas within a millionth count as equal and the smaller turn wins. Otherwise rounding could
    // turn a part that already sits square.
    if (a2 < best * 0.999999 || (a2 <= best * 1.000001 && std::abs(c) < std::abs(yaw))) {
      best = a2;
      yaw = c;
    }
  }
  return yaw;
}

namespace {

Quat yawTurn(double yaw) {
  if (std::abs(yaw) < 1e-9) return {};
  return {0, 0, std::sin(yaw / 2), std::cos(yaw / 2)};
}

}  // namespace

Quat squareTurn(const Mesh& m) { return yawTurn(m.SquareYaw()); }

Mesh Mesh::Squared() const { return Rotated(squareTurn(*this)); }

// Expects the mesh already turned by turn, and only derives the move: the middle of the bounds
// goes to (x, y) and the lowest point to Z = 0. Bounds of 0 to 20 in X with x = 100 give a move of
// 90.
Pose centredOn(const Mesh& turned, Quat turn, double x, double y) {
  auto [lo, hi] = turned.Bounds();
  return {turn, {x - (lo.X + hi.X) / 2, y - (lo.Y + hi.Y) / 2, -lo.Z}};
}

Pose Mesh::OnBedPose(Quat q, double x, double y) const {
  // The footprint depends on how the part lies, so the squaring turn is measured after q and
  // chained behind it.
  Mesh r = Rotated(q);
  Quat s = squareTurn(r);
  return centredOn(r.Rotated(s), q.Then(s), x, y);
}

Pose Mesh::AsSuppliedPose(Quat q, double x, double y) const { return centredOn(Rotated(q), q, x, y); }

Pose Mesh::PlacedAtPose(Quat q, double yawDegrees, double x, double y) const {
  // Half the yaw in radians, as a quaternion needs: 90° gives π/4.
  double half = yawDegrees * std::numbers::pi / 360;
  Quat turn = q.Then(Quat{0, 0, std::sin(half), std::cos(half)});
  auto [lo, hi] = Rotated(turn).Bounds();
  // Here x and y fix the low corner of the bounds, not their middle.
  return {turn, {x - lo.X, y - lo.Y, -lo.Z}};
}

Mesh Mesh::OnBed(Quat q, double x, double y) const { return OnBedPose(q, x, y).Apply(*this); }
Mesh Mesh::AsSupplied(Quat q, double x, double y) const { return AsSuppliedPose(q, x, y).Apply(*this); }
Mesh Mesh::PlacedAt(Quat q, double yawDegrees, double x, double y) const {
  return PlacedAtPose(q, yawDegrees, x, y).Apply(*this);
}

Mesh Box(Vec3 lo, Vec3 hi) {
  Vec3 c[8] = {{lo.X, lo.Y, lo.Z}, {hi.X, lo.Y, lo.Z}, {hi.X, hi.Y, lo.Z}, {lo.X, hi.Y, lo.Z},
               {lo.X, lo.Y, hi.Z}, {hi.X, lo.Y, hi.Z}, {hi.X, hi.Y, hi.Z}, {lo.X, hi.Y, hi.Z}};
  // Corners run counter-clockwise seen from outside, so that normals point outward and the volume
  // is positive. This holds while lo is below hi on each axis.
  const int sides[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                           {2, 3, 7, 6}, {3, 0, 4, 7}, {1, 2, 6, 5}};
  Mesh m;
  m.Triangles.reserve(12);
  for (const auto& s : sides) {
    m.Triangles.push_back(Triangle{c[s[0]], c[s[1]], c[s[2]]});
    m.Triangles.push_back(Triangle{c[s[0]], c[s[2]], c[s[3]]});
  }
  return m;
}

}  // namespace tarvo::mesh
