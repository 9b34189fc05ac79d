/*
 * Checks mesh measurements, quaternion and pose arithmetic, and placing on the bed against values
 * worked out by hand. Small closed solids of known size feed the tests, which build on one
 * another: turned squares made with a quaternion serve to test the squaring yaw, and the same
 * squares then test the placing that uses it. Rotations are mostly judged by where they send
 * vectors. Exact equality is kept for results that must come out unchanged or at a fixed value;
 * the rest is compared within a tolerance.
 */
#include "internal/mesh/mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "internal/mesh/lying.h"

namespace tarvo::mesh {
namespace {

constexpr double pi = std::numbers::pi;

void expectNear(Vec3 got, Vec3 want, double tol = 1e-9) {
  EXPECT_NEAR(got.X, want.X, tol);
  EXPECT_NEAR(got.Y, want.Y, tol);
  EXPECT_NEAR(got.Z, want.Z, tol);
}

// Each of the six edges runs once in each direction over the four triangles (ab in the second, ba
// in the first), which makes the solid closed. They face outward when a, b, c, d are placed like
// the origin and the ends of the X, Y and Z axes; the watertight tests index these triangles, so
// their order matters.
Mesh tetra(Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
  Mesh m;
  m.Triangles = {Triangle{a, c, b}, Triangle{a, b, d}, Triangle{b, c, d}, Triangle{c, a, d}};
  return m;
}

TEST(MeshFacts, EmptyAndSingleTriangle) {
  // An empty mesh's bounds run from +inf to -inf, so a size taken straight from them would be
  // -inf; Info has to give zero instead.
  EXPECT_EQ(Mesh{}.Info(), Info{});
  Mesh one;
  one.Triangles = {Triangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  Info info = one.Info();
  EXPECT_EQ(info.Triangles, 1);
  EXPECT_FALSE(info.Watertight);
  EXPECT_EQ(info.Size, (Vec3{1, 1, 0}));
  auto [lo, hi] = Mesh{}.Bounds();
  EXPECT_TRUE(std::isinf(lo.X) && lo.X > 0 && std::isinf(hi.Z) && hi.Z < 0);
}

TEST(MeshFacts, Box) {
  struct Case {
    Vec3 lo, hi;
    // Signed, the product of hi - lo over the axes: swapping the corners gives (0-1)·(0-2)·(0-3) =
    // -6, a box turned inside out. Info reports 6 for both.
    double volume;
  } cases[] = {
      {{0, 0, 0}, {1, 2, 3}, 6},
      {{1, 2, 3}, {0, 0, 0}, -6},
  };
  for (const Case& c : cases) {
    Mesh b = Box(c.lo, c.hi);
    EXPECT_EQ(b.Triangles.size(), 12u);
    EXPECT_NEAR(b.Volume(), c.volume, 1e-12);
    // 2·(1·2 + 2·3 + 1·3) = 22, whichever way the sides face.
    EXPECT_NEAR(b.SurfaceArea(), 22, 1e-12);
    Info info = b.Info();
    EXPECT_TRUE(info.Watertight);
    EXPECT_NEAR(info.Volume, 6, 1e-12);
    expectNear(info.Size, {1, 2, 3});
  }
  // Every side faces outward: its normal points away from the centre.
  for (const Triangle& t : Box({0, 0, 0}, {1, 2, 3}).Triangles) {
    // The vector from the box's middle (0.5, 1, 1.5) to the triangle's centroid. The box is
    // convex, so an outward normal has a positive dot product with it.
    Vec3 centre = t[0].Add(t[1]).Add(t[2]).Mul(1.0 / 3).Sub({0.5, 1, 1.5});
    EXPECT_GT(t.Normal().Dot(centre), 0);
  }
}

TEST(MeshFacts, WatertightGrid) {
  // One corner of a closed tetrahedron is written slightly differently in one triangle.
  struct Case {
    double x, moved;
    bool closed;
  } cases[] = {
      {0.00001, 0.00004, true},   // same 0.1 µm cell
      {0.00004, 0.00006, false},  // 0.4 rounds down, 0.6 up
      {0.0, 0.0002, false},       // 0.2 µm apart never share
      {-0.00004, 0.00004, true},  // both round to zero
      {5.00005, 5.00014, true},   // halves away from zero: 50000.5 and 50001.4 both 50001
  };
  for (const Case& c : cases) {
    // Three triangles hold the first corner, and only the second one gets the moved copy. If the
    // two X values fall in different grid cells, its edges ab and da lose their partners and the
    // solid counts as open.
    Mesh m = tetra({c.x, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    m.Triangles[1][0].X = c.moved;
    EXPECT_EQ(watertight(m), c.closed) << c.x << " " << c.moved;
  }
  Mesh open = Box({0, 0, 0}, {1, 1, 1});
  open.Triangles.pop_back();
  EXPECT_FALSE(open.Info().Watertight);
  // Closed, but one triangle is there twice: its three edges are now used three times each, and
  // that must not pass as watertight.
  Mesh doubled = Box({0, 0, 0}, {1, 1, 1});
  doubled.Triangles.push_back(doubled.Triangles[0]);
  EXPECT_FALSE(watertight(doubled));
}

TEST(MeshFacts, WatertightManyParts) {
  // Thousands of separate closed parts, and as many loose triangles: the tables grow.
  Mesh parts, loose;
  for (int i = 0; i < 5000; i++) {
    // Each part is 1 wide and starts 2 after the last, so no two parts share a corner. The loose
    // triangles lie at Y 5 to 6, clear of the parts.
    double x = i * 2.0;
    Mesh t = tetra({x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}, {x, 0, 1});
    parts.Triangles.insert(parts.Triangles.end(), t.Triangles.begin(), t.Triangles.end());
    loose.Triangles.push_back(Triangle{{x, 5, 0}, {x + 1, 5, 0}, {x, 6, 0}});
  }
  EXPECT_TRUE(watertight(parts));
  EXPECT_FALSE(watertight(loose));
  // Open triangles spoil the answer for the whole mesh, however many closed parts stand beside
  // them.
  parts.Triangles.insert(parts.Triangles.end(), loose.Triangles.begin(), loose.Triangles.end());
  EXPECT_FALSE(watertight(parts));
}

TEST(Vectors, UnitAndNormal) {
  EXPECT_EQ(Vec3{}.Unit(), Vec3{});
  expectNear(Vec3{3, 0, 4}.Unit(), {0.6, 0, 0.8});
  // Corners on one line give a zero cross product, which must stay zero and not become NaN through
  // a division by its length.
  EXPECT_EQ((Triangle{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}).Normal(), Vec3{});
  expectNear((Triangle{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}).Normal(), {0, 0, 1});
  EXPECT_DOUBLE_EQ((Triangle{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}).Area(), 2);
  EXPECT_NEAR(view.Len(), 1, 1e-15);
  expectNear(view, {-0.3865006, -0.7027284, 0.5973191}, 1e-7);
  expectNear(light, {-0.5570860, -0.3713907, 0.7427814}, 1e-7);
  EXPECT_NEAR(overhangCos, -0.70716849, 1e-8);
  EXPECT_DOUBLE_EQ(overhangCos, -std::cos(44.995 * pi / 180));
  // Guards the written-out divisors in the header: 11² + 20² + 17² = 810, and 3² + 2² + 4² = 29
  // for the light.
  expectNear(view, Vec3{-11, -20, 17}.Unit(), 1e-16);
  expectNear(light, Vec3{-3, -2, 4}.Unit(), 1e-16);
  EXPECT_EQ(units.at("inch"), 25.4);
}

TEST(Quats, ZeroAndNonUnit) {
  Quat zero{0, 0, 0, 0};
  EXPECT_EQ(zero.Normalized(), Quat{});
  EXPECT_EQ(zero.Inverse(), Quat{});
  Mesh b = Box({0, 0, 0}, {1, 2, 3});
  // A zero quaternion counts as no turn, and the corners come back exactly equal, not merely near.
  EXPECT_EQ(b.Rotated(zero).Triangles, b.Triangles);
  // Rotate does not normalise: a quaternion of length √2 doubles lengths.
  expectNear(Quat{0, 0, 1, 1}.Rotate({1, 0, 0}), {-1, 2, 0});
  expectNear(Quat{0, 0, 1, 1}.Normalized().Rotate({1, 0, 0}), {0, 1, 0});
  Quat q = Quat{1, 2, 3, 4};
  Quat inv = q.Inverse();
  // q has length √30; Inverse is of unit length, so it undoes the normalised turn and not q's raw
  // Rotate.
  expectNear(inv.Rotate(q.Normalized().Rotate({1, 2, 3})), {1, 2, 3});
}

TEST(Quats, ThenComposes) {
  Quat qs[] = {Quat{0.1, 0.2, 0.3, 0.9}.Normalized(), Quat{0, 0, std::sin(pi / 4), std::cos(pi / 4)},
               Quat{1, 0, 0, 0}, Quat{}};
  Vec3 v{1, -2, 0.5};
  for (Quat q : qs) {
    // The order matters: a quarter about Z and then a half about X sends (1, 0, 0) to (0, -1, 0),
    // the other way round to (0, 1, 0).
    for (Quat r : qs) expectNear(q.Then(r).Rotate(v), r.Rotate(q.Rotate(v)));
  }
}

TEST(Quats, QuatOfEveryBranch) {
  // For a rotation matrix 4W² is 1 plus the trace. Every half turn here has trace -1 and so W = 0,
  // which rules out finding X, Y and Z by dividing by W; the axis has to come from the other
  // entries.
  struct Case {
    const char* name;
    double m[9];
  } cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"quarter about z", {0, -1, 0, 1, 0, 0, 0, 0, 1}},
      {"half about x", {1, 0, 0, 0, -1, 0, 0, 0, -1}},
      {"half about y", {-1, 0, 0, 0, 1, 0, 0, 0, -1}},
      {"half about z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}},
      {"half about x+y", {0, 1, 0, 1, 0, 0, 0, 0, -1}},
  };
  Vec3 probes[] = {{1, 0, 0}, {0, 1, 0}, {0.3, -0.2, 0.9}};
  for (const Case& c : cases) {
    const double* m = c.m;
    Quat q = QuatOf(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    // Compares turned vectors because q and -q are the same turn. The three probes are linearly
    // independent, so together they settle the whole matrix.
    for (Vec3 p : probes) {
      Vec3 want{m[0] * p.X + m[1] * p.Y + m[2] * p.Z, m[3] * p.X + m[4] * p.Y + m[5] * p.Z,
                m[6] * p.X + m[7] * p.Y + m[8] * p.Z};
      SCOPED_TRACE(c.name);
      expectNear(q.Rotate(p), want);
    }
  }
}

TEST(Poses, InverseAndDirection) {
  Pose p{Quat{0.3, -0.1, 0.5, 0.8}.Normalized(), {10, -4, 2}};
  Vec3 v{1.5, 2.5, -3};
  // A pose turns before it moves, so the inverse's Move can't be just the negated one: it must be
  // turned back as well.
  expectNear(p.Inverse().Point(p.Point(v)), v);
  expectNear(p.Direction(v), p.Turn.Rotate(v));
  Mesh b = Box({0, 0, 0}, {1, 2, 3});
  Mesh moved = p.Apply(b);
  expectNear(moved.Triangles[5][1], p.Point(b.Triangles[5][1]));
}

TEST(Poses, Turn) {
  // Includes opposite directions, whose cross product is zero and gives no axis, and vectors that
  // are not of unit length, since only direction counts.
  struct Case {
    Vec3 from, to;
  } cases[] = {
      {{0, 0, 1}, {0, 0, -1}}, {{1, 0, 0}, {-1, 0, 0}}, {{0, 0, 3}, {0, 0, 1}},
      {{1, 0, 0}, {0, 1, 0}},  {{1, 2, 3}, {-3, 0.5, 2}}, {{0, 1, 0}, {0, -1, 0}},
  };
  for (const Case& c : cases) {
    Quat q = Turn(c.from, c.to);
    EXPECT_NEAR(std::sqrt(q.X * q.X + q.Y * q.Y + q.Z * q.Z + q.W * q.W), 1, 1e-12);
    expectNear(q.Rotate(c.from.Unit()), c.to.Unit());
  }
  EXPECT_EQ(Turn({0, 0, 2}, {0, 0, 1}), Quat{});
  // Any axis in the XY plane would do for this half turn; the test pins the one chosen, sign
  // included.
  Quat half = Turn({0, 0, 1}, {0, 0, -1});
  EXPECT_EQ(half.W, 0);
  expectNear({half.X, half.Y, half.Z}, {0, -1, 0});
}

Mesh square(double side, double yawDeg) {
  Mesh b = Box({-side / 2, -side / 2, 0}, {side / 2, side / 2, 1});
  // Half the angle in radians, as a quaternion needs: 30° gives the sine and cosine of 15°.
  double h = yawDeg * pi / 360;
  return b.Rotated({0, 0, std::sin(h), std::cos(h)});
}

TEST(Placing, SquareYaw) {
  EXPECT_EQ(Box({0, 0, 0}, {4, 2, 1}).SquareYaw(), 0);
  Mesh turned = square(10, 30);
  // A square looks the same every 90°, so +60° would fit too, but the yaw must stay within ±45°.
  EXPECT_NEAR(turned.SquareYaw(), -pi / 6, 1e-9);
  auto [lo, hi] = turned.Squared().Bounds();
  EXPECT_NEAR(hi.X - lo.X, 10, 1e-9);
  EXPECT_NEAR(hi.Y - lo.Y, 10, 1e-9);
  EXPECT_NEAR(square(10, -20).SquareYaw(), pi / 9, 1e-9);
  // Turned by 45° the unturned rectangle is twice the square: an eighth turn back wins.
  EXPECT_NEAR(std::abs(square(10, 45).SquareYaw()), pi / 4, 1e-9);
  // Seen from above this is only two distinct points, so the yaw is 0 although the line runs
  // diagonally.
  Mesh line;
  line.Triangles = {Triangle{{0, 0, 0}, {1, 1, 0}, {1, 1, 5}}};
  EXPECT_EQ(line.SquareYaw(), 0);
}

TEST(Placing, FootprintHull) {
  Mesh spike;
  spike.Triangles = {Triangle{{2, 3, 0}, {2, 3, 1}, {2, 3, 2}}};
  EXPECT_EQ(spike.FootprintHull(), (std::vector<Point2>{{2, 3}}));
  Mesh pts;
  // A square with a point on its bottom edge and one inside.
  pts.Triangles = {Triangle{{2, 2, 0}, {0, 0, 0}, {1, 0, 0}}, Triangle{{2, 0, 0}, {0, 2, 0}, {1, 1, 0}}};
  // (1, 0) and (1, 1) drop out. (0, 0) and (0, 2) tie for the least X, and the lower Y comes
  // first.
  EXPECT_EQ(pts.FootprintHull(), (std::vector<Point2>{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));

  // -0 and 0 are one point; fewer than three come back in the order met.
  Mesh flat;
  flat.Triangles = {Triangle{{1, 0, 0}, {-0.0, 0, 1}, {0, -0.0, 2}}};
  EXPECT_EQ(flat.FootprintHull(), (std::vector<Point2>{{1, 0}, {0, 0}}));

  // A fan of 720 slices around a centre: every rim point is on the hull, counter-clockwise
  // from the one with the least X.
  Mesh fan;
  const int n = 720;
  // The i % n makes rim(720) exactly rim(0); the sine of 2π is not quite zero in floating point
  // and would add a stray point.
  auto rim = [&](int i) { return Vec3{std::cos(2 * pi * (i % n) / n), std::sin(2 * pi * (i % n) / n), 0}; };
  for (int i = 0; i < n; i++) fan.Triangles.push_back(Triangle{{0, 0, 0}, rim(i), rim(i + 1)});
  std::vector<Point2> hull = fan.FootprintHull();
  ASSERT_EQ(hull.size(), size_t(n));
  EXPECT_NEAR(hull[0].X, -1, 1e-12);
  for (size_t i = 0; i < hull.size(); i++) {
    const Point2 &a = hull[i], &b = hull[(i + 1) % hull.size()];
    EXPECT_GT(a.X * b.Y - a.Y * b.X, 0);  // each step turns counter-clockwise about the centre
  }
}

TEST(Placing, Poses) {
  Mesh b = Box({3, 4, 5}, {5, 5, 9});
  Quat tilt = Quat{0.2, 0.4, 0.1, 0.9}.Normalized();
  for (Mesh placed : {b.OnBed(tilt, 100, 50), b.AsSupplied(tilt, 100, 50), square(7, 30).OnBed({}, 100, 50)}) {
    auto [lo, hi] = placed.Bounds();
    EXPECT_NEAR(lo.Z, 0, 1e-9);
    EXPECT_NEAR((lo.X + hi.X) / 2, 100, 1e-9);
    EXPECT_NEAR((lo.Y + hi.Y) / 2, 50, 1e-9);
  }
  // Squared on the bed: the turned square comes out axis-aligned.
  auto [slo, shi] = square(7, 30).OnBed({}, 0, 0).Bounds();
  // Left unsquared, the bounds would be 7·(cos 30° + sin 30°), about 9.56 wide.
  EXPECT_NEAR(shi.X - slo.X, 7, 1e-9);
  // AsSuppliedPose keeps the turn exactly as given.
  Quat raw{0, 0, 2, 2};
  EXPECT_EQ(b.AsSuppliedPose(raw, 0, 0).Turn, raw);

  // A quarter turn counter-clockwise with the low corner at the origin.
  Mesh bar = Box({0, 0, 0}, {2, 1, 1});
  Pose p = bar.PlacedAtPose({}, 90, 0, 0);
  // The turn takes (2, 0) to (0, 2) and the bar's low corner to (-1, 0); moving that corner to the
  // origin adds 1 in X. Here x and y place the low corner, not the middle as OnBed does.
  expectNear(p.Point({2, 0, 0}), {1, 2, 0});
  auto [lo, hi] = bar.PlacedAt({}, 90, 0, 0).Bounds();
  expectNear(lo, {0, 0, 0});
  expectNear(hi, {1, 2, 1});
}

}  // namespace
}  // namespace tarvo::mesh
