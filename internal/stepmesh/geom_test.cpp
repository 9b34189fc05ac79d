// Units, frames and transforms; curve sampling.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "internal/stepmesh/bspline.h"
#include "internal/stepmesh/curve.h"
#include "internal/stepmesh/geom.h"
#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {
namespace {

std::string stepFile(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + std::string(data) + "\nENDSEC;\nEND-ISO-10303-21;\n";
}

TEST(Units, Contexts) {
  const std::string units =
      "#1=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.MILLI.,.METRE.));\n"
      "#2=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT($,.METRE.));\n"
      "#3=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.CENTI.,.METRE.));\n"
      "#4=(LENGTH_UNIT()NAMED_UNIT(*)SI_UNIT(.NOPE.,.METRE.));\n"
      "#5=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#1);\n"
      "#6=(CONVERSION_BASED_UNIT('INCH',#5)LENGTH_UNIT()NAMED_UNIT(*));\n"
      "#7=(NAMED_UNIT(*)PLANE_ANGLE_UNIT()SI_UNIT($,.RADIAN.));\n"
      "#8=PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.01745329252),#7);\n"
      "#9=(CONVERSION_BASED_UNIT('DEGREE',#8)NAMED_UNIT(*));\n"
      "#10=(NAMED_UNIT(*)SOLID_ANGLE_UNIT()SI_UNIT($,.STERADIAN.));\n"
      "#11=LENGTH_MEASURE_WITH_UNIT('not a number',#1);\n"
      "#12=(CONVERSION_BASED_UNIT('BAD',#11)LENGTH_UNIT()NAMED_UNIT(*));\n"
      "#13=UNCERTAINTY_MEASURE_WITH_UNIT(LENGTH_MEASURE(0.002),#6,'distance_accuracy_value','');\n"
      "#14=UNCERTAINTY_MEASURE_WITH_UNIT(LENGTH_MEASURE(0.01),#1,'distance_accuracy_value','');\n"
      "#15=UNCERTAINTY_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.5),#9,'angle','');\n"
      "#16=UNCERTAINTY_MEASURE_WITH_UNIT('not a number',#1,'','');\n";
  // A chain of conversions 10 deep: the ninth level counts as 1.
  std::string chain;
  for (int i = 0; i < 10; ++i) {
    int unit = 100 + 2 * i, measure = 101 + 2 * i, inner = i == 9 ? 2 : 102 + 2 * i;
    chain += fmt::format("#{}=(CONVERSION_BASED_UNIT('X',#{})LENGTH_UNIT()NAMED_UNIT(*));\n", unit, measure);
    chain += fmt::format("#{}=LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(2.),#{});\n", measure, inner);
  }
  struct Case {
    std::string ctx;
    double length, angle;
    double uncertainty = 0;  // millimetres
  };
  std::vector<Case> cases = {
      {"GEOMETRIC_REPRESENTATION_CONTEXT(3)", 1, 1},
      {"(GLOBAL_UNIT_ASSIGNED_CONTEXT((#1,#7,#10))REPRESENTATION_CONTEXT('',''))", 1, 1},
      {"(GLOBAL_UNIT_ASSIGNED_CONTEXT((#2))REPRESENTATION_CONTEXT('',''))", 1000, 1},
      {"(GLOBAL_UNIT_ASSIGNED_CONTEXT((#3))REPRESENTATION_CONTEXT('',''))", 10, 1},
      {"(GLOBAL_UNIT_ASSIGNED_CONTEXT((#4))REPRESENTATION_CONTEXT('',''))", 1000, 1},
      {"(GLOBAL_UNIT_ASSIGNED_CONTEXT((#6,#9))REPRESENTATION_CONTEXT('',''))", 25.4, 0.01745329252},
      {"(GLOBAL_UNIT_ASSIGNED_CONTEXT((#2,#1))REPRESENTATION_CONTEXT('',''))", 1, 1},  // the later wins
      {"(GLOBAL_UNIT_ASSIGNED_CONTEXT((#100))REPRESENTATION_CONTEXT('',''))", 512, 1},
      // The largest length uncertainty, each in its own unit; an angle's, or one that is
      // no number, is left out.
      {"(GLOBAL_UNCERTAINTY_ASSIGNED_CONTEXT((#14,#13,#15,#16))GLOBAL_UNIT_ASSIGNED_CONTEXT((#1))"
       "REPRESENTATION_CONTEXT('',''))",
       1, 1, 0.0508},
      {"(GLOBAL_UNCERTAINTY_ASSIGNED_CONTEXT((#14,#15,#16,#99))GLOBAL_UNIT_ASSIGNED_CONTEXT((#6))"
       "REPRESENTATION_CONTEXT('',''))",
       25.4, 1, 0.01},
  };
  for (const auto& c : cases) {
    File f = scan(stepFile(units + chain + "#50=" + c.ctx + ";"));
    Units u = contextUnits(f, 50);
    EXPECT_DOUBLE_EQ(u.length, c.length) << c.ctx;
    EXPECT_DOUBLE_EQ(u.angle, c.angle) << c.ctx;
    EXPECT_DOUBLE_EQ(u.uncertainty, c.uncertainty) << c.ctx;
  }
  File none = scan(stepFile(units));
  EXPECT_EQ(contextUnits(none, 0).length, 1);
  EXPECT_EQ(contextUnits(none, 999).angle, 1);

  File bad = scan(stepFile(units + "#50=(GLOBAL_UNIT_ASSIGNED_CONTEXT((#12))REPRESENTATION_CONTEXT('',''));\n"
                                   "#51=(GLOBAL_UNIT_ASSIGNED_CONTEXT(#1)REPRESENTATION_CONTEXT('',''));"));
  auto r = guard([&] { return contextUnits(bad, 50); });
  EXPECT_EQ(r.error().text(), "the STEP file is damaged (a unit conversion factor should be a number)");
  r = guard([&] { return contextUnits(bad, 51); });
  EXPECT_EQ(r.error().text(), "the STEP file is damaged (a unit list should be a list)");
}

void expectFrame(const Placement& p) {
  EXPECT_NEAR(p.x.Len(), 1, 1e-12);
  EXPECT_NEAR(p.y.Len(), 1, 1e-12);
  EXPECT_NEAR(p.z.Len(), 1, 1e-12);
  EXPECT_NEAR(p.x.Dot(p.z), 0, 1e-12);
  EXPECT_NEAR(p.x.Dot(p.y), 0, 1e-12);
  EXPECT_NEAR(p.x.Cross(p.y).Sub(p.z).Len(), 0, 1e-12);  // right-handed
}

TEST(Geom, PlacementsAndTransforms) {
  expectFrame(makePlacement(std::nullopt, std::nullopt, {}));
  expectFrame(makePlacement(Vec3{0, 0, 2}, Vec3{0, 0, 5}, {}));  // reference along the axis
  expectFrame(makePlacement(Vec3{1, 0, 0}, std::nullopt, {}));
  expectFrame(makePlacement(Vec3{0, 0, 0}, Vec3{1, 1, 0}, {}));
  Placement p = makePlacement(Vec3{0, 0, 1}, Vec3{1, 1, 0}, {1, 2, 3});
  EXPECT_NEAR(p.x.Sub(Vec3{1, 1, 0}.Unit()).Len(), 0, 1e-15);
  Vec3 q{4, -5, 6};
  EXPECT_NEAR(p.world(p.local(q)).Sub(q).Len(), 0, 1e-12);

  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-10, 10);
  for (int i = 0; i < 100; ++i) {
    Placement pl = makePlacement(Vec3{u(rng), u(rng), u(rng)}, Vec3{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)});
    expectFrame(pl);
    Xform x = fromPlacement(pl);
    EXPECT_NEAR(x.det(), 1, 1e-12);
    Xform id = then(x, x.inverse());
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(id.m[static_cast<size_t>(k)], k % 4 == 0 ? 1 : 0, 1e-12);
    EXPECT_NEAR(id.t.Len(), 0, 1e-12);
    Vec3 pt{u(rng), u(rng), u(rng)};
    EXPECT_NEAR(x.apply(pt).Sub(pl.world(pt)).Len(), 0, 1e-12);
    Xform y = fromPlacement(makePlacement(Vec3{u(rng), u(rng), u(rng)}, std::nullopt, {u(rng), 0, 0}));
    EXPECT_NEAR(then(x, y).apply(pt).Sub(y.apply(x.apply(pt))).Len(), 0, 1e-12);
  }

  EXPECT_NEAR(wrap(3 * kPi / 2), -kPi / 2, 1e-15);
  EXPECT_EQ(wrap(-kPi), kPi);
  EXPECT_EQ(wrap(kPi), kPi);
  EXPECT_EQ(angleBetween({1, 0, 0}, {}), 0);
  EXPECT_NEAR(angleBetween({1, 0, 0}, {-1, 0, 0}), kPi, 1e-15);
  EXPECT_NEAR(angleBetween({1, 0, 0}, {0, 3, 0}), kPi / 2, 1e-15);
}

Placement xy() { return makePlacement(std::nullopt, std::nullopt, {}); }

TEST(Curves, Sampling) {
  EXPECT_EQ(arcStep(0.001), kMaxStep);
  EXPECT_EQ(arcStep(-3), kMaxStep);
  EXPECT_EQ(arcStep(10), kMaxStep);
  EXPECT_NEAR(arcStep(100), 0.028284506955023936, 1e-15);

  Circle c10(xy(), 10);
  Vec3 v = c10.at(0);
  auto ccw = edgeInterior(c10, true, true, v, v);
  ASSERT_EQ(ccw.size(), 71u);  // 72 segments of 5 degrees
  EXPECT_NEAR(ccw[0].Sub(c10.at(kMaxStep)).Len(), 0, 1e-12);
  auto cw = edgeInterior(c10, false, true, v, v);
  ASSERT_EQ(cw.size(), 71u);
  EXPECT_NEAR(cw[0].Sub(c10.at(-kMaxStep)).Len(), 0, 1e-12);

  Circle c100(xy(), 100);
  EXPECT_EQ(edgeInterior(c100, true, false, c100.at(0), c100.at(kPi / 2)).size(), 55u);  // 56 segments
  // Ends less than 1e-9 rad apart but not the same vertex: a full turn.
  EXPECT_EQ(edgeInterior(c10, true, false, c10.at(0), c10.at(5e-10)).size(), 71u);
  Line line({0, 0, 0}, {1, 0, 0});
  EXPECT_TRUE(edgeInterior(line, true, false, {0, 0, 0}, {5, 0, 0}).empty());

  // An ellipse's polyline stays within the tolerance and turns at most 2.5 degrees.
  Ellipse e(xy(), 10, 5);
  auto pts = edgeInterior(e, true, true, e.at(0), e.at(0));
  pts.insert(pts.begin(), e.at(0));
  pts.push_back(e.at(0));
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    double t0 = e.param(pts[i]), t1 = e.param(pts[i + 1]);
    if (t1 < t0) t1 += 2 * kPi;
    EXPECT_LE(distToSegment(e.at((t0 + t1) / 2), pts[i], pts[i + 1]), 0.0101);
  }

  // Degree 1 over three knot spans: both interior knots are among the points.
  BSplineCurve poly(makeAxis(1, 4, {0, 0, 1, 2, 3, 3}), {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {});
  auto bp = edgeInterior(poly, true, false, {0, 0, 0}, {0, 10, 0});
  // Each span: its midpoint (two starting pieces), then the knot that ends it.
  ASSERT_EQ(bp.size(), 5u);
  EXPECT_NEAR(bp[0].Sub({5, 0, 0}).Len(), 0, 1e-9);
  EXPECT_NEAR(bp[1].Sub({10, 0, 0}).Len(), 0, 1e-9);
  EXPECT_NEAR(bp[3].Sub({10, 10, 0}).Len(), 0, 1e-9);
  auto back = edgeInterior(poly, false, false, {0, 10, 0}, {0, 0, 0});
  ASSERT_EQ(back.size(), 5u);
  EXPECT_NEAR(back[1].Sub({10, 10, 0}).Len(), 0, 1e-9);
  // A closed edge runs over the whole interval in its sense.
  BSplineCurve loop(makeAxis(1, 5, {0, 0, 1, 2, 3, 4, 4}), {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0, 0, 0}}, {});
  auto lp = edgeInterior(loop, false, true, {0, 0, 0}, {0, 0, 0});
  ASSERT_EQ(lp.size(), 7u);
  EXPECT_NEAR(lp[1].Sub({0, 10, 0}).Len(), 0, 1e-9);

  // On a spline that closes on itself, two edges between the same two vertices take the
  // two halves, each running the way its sense says: an end at the seam has either
  // parameter, and an edge may cross the seam.
  Vec3 p1{10, 0, 0}, p3{0, 10, 0}, seam{0, 0, 0};
  {
    auto across = edgeInterior(loop, true, false, p3, p1);  // 3 over the seam to 1
    ASSERT_EQ(across.size(), 3u);
    EXPECT_NEAR(across[1].Sub(seam).Len(), 0, 1e-9);
    auto inside = edgeInterior(loop, true, false, p1, p3);  // 1 to 3
    ASSERT_EQ(inside.size(), 3u);
    EXPECT_NEAR(inside[1].Sub({10, 10, 0}).Len(), 0, 1e-9);
    for (bool sense : {true, false}) {
      // 3 to the seam at 4, or back from the seam at 4 to 3: never the long way round.
      auto toSeam = sense ? edgeInterior(loop, true, false, p3, seam) : edgeInterior(loop, false, false, seam, p3);
      ASSERT_EQ(toSeam.size(), 1u) << sense;
      EXPECT_NEAR(toSeam[0].Sub({0, 5, 0}).Len(), 0, 1e-9) << sense;
    }
  }

  // A curve that never settles stops at the depth and point limits.
  struct Wild final : Curve {
    Vec3 at(double t) const override { return {t, std::sin(t * 1e9) * 5, 0}; }
    double param(Vec3 p) const override { return p.X; }
    CurveKind kind() const override { return CurveKind::Hyperbola; }
  } wild;
  auto wp = adaptive(wild, 16, 0, 1, wild.at(0), wild.at(1));
  EXPECT_LE(wp.size(), kMaxRunPoints + 15);
}

TEST(Curves, BSplines) {
  // A clamped cubic gives its last control point at its last knot.
  std::vector<Vec3> cp{{0, 0, 0}, {1, 2, 0}, {3, -1, 1}, {4, 0, 2}};
  BSplineCurve cubic(makeAxis(3, 4, {0, 0, 0, 0, 1, 1, 1, 1}), cp, {});
  EXPECT_EQ(cubic.at(1).Sub(cp[3]).Len(), 0);
  EXPECT_EQ(cubic.at(0).Sub(cp[0]).Len(), 0);
  BSplineCurve weighted(makeAxis(3, 4, {0, 0, 0, 0, 1, 1, 1, 1}), cp, {2, 2, 2, 2});
  for (double t : {0.1, 0.37, 0.5, 0.93}) EXPECT_NEAR(weighted.at(t).Sub(cubic.at(t)).Len(), 0, 1e-14);
  EXPECT_NEAR(cubic.param(cp[0]), 0, 1e-9);
  for (double t : {0.1, 0.37, 0.5, 0.93}) EXPECT_NEAR(cubic.param(cubic.at(t)), t, 1e-9);

  // A rational quadratic quarter circle.
  double s = std::sqrt(0.5);
  BSplineCurve arc(makeAxis(2, 3, {0, 0, 0, 1, 1, 1}), {{10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {1, s, 1});
  for (double t = 0; t <= 1; t += 0.05) EXPECT_NEAR(arc.at(t).Len(), 10, 1e-12);

  struct Bad {
    int deg, n;
    std::vector<double> knots;
    const char* want;
  };
  for (const Bad& b : std::vector<Bad>{
           {0, 2, {0, 1}, "a B-spline of degree 0 is not something tarvo can read"},
           {24, 30, {}, "a B-spline of degree 24 is not something tarvo can read"},
           {3, 3, {0, 0, 0, 1, 1, 1}, "a B-spline of degree 3 has only 3 control points"},
           {1, 2, {0, 1, 2}, "a B-spline has 3 knots where 2 control points of degree 1 need 4"}}) {
    auto r = guard([&] { return makeAxis(b.deg, b.n, b.knots); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.want);
  }
  // Knots out of order are taken as they stand and never read outside the vector.
  BSplineCurve odd(makeAxis(2, 4, {0, 3, 1, 2, 0, 5, 4}), {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {});
  for (double t = -1; t < 6; t += 0.25) (void)odd.at(t);  // only that it does not crash
}

// A rational spline whose parameter runs unevenly: at the middle of a piece it may lie
// within the tolerance of the chord while elsewhere it strays farther. Every chord of the
// sampled edge stays within 0.01 mm of the curve all along.
TEST(Curves, UnevenSplineStaysWithinTolerance) {
  BSplineCurve c(makeAxis(3, 7, {0, 0, 0, 0, 0.2, 0.5, 0.7, 1, 1, 1, 1}),
                 {{0, 0, 0}, {10, 25, 3}, {30, -5, 8}, {45, 30, -2}, {60, 0, 5}, {75, 20, 0}, {90, 5, 1}},
                 {1, 1.5, 0.7, 2, 1, 0.8, 1});
  std::vector<Vec3> poly{c.at(0)};
  auto inner = edgeInterior(c, true, false, c.at(0), c.at(1));
  poly.insert(poly.end(), inner.begin(), inner.end());
  poly.push_back(c.at(1));
  double worst = 0;
  for (size_t i = 0; i + 1 < poly.size(); ++i) {
    double t0 = c.param(poly[i]), t1 = c.param(poly[i + 1]);
    for (int k = 1; k < 32; ++k) worst = std::max(worst, distToSegment(c.at(t0 + (t1 - t0) * k / 32), poly[i], poly[i + 1]));
  }
  EXPECT_LE(worst, kChordTol);
}

// Two splines of trj8_b1-ec-214.stp that run back over themselves for a stretch their
// samples cannot follow: one wiggles out past its start by a hundredth of a millimetre
// and back through it, the other folds back on itself for a few thousandths of a
// millimetre, its turns sampled a ten-thousandth of a micron apart. Taken into its
// faces' parameters, the first's outline crossed the edge beside it, and the second's
// landed several points on one. Their polylines go one way, no point within a micron of
// the one before it, and stay within the tolerance of their curves but for the run back
// they leave out.
TEST(Curves, SplinesRunningBackOverThemselves) {
  auto knots = [](std::vector<std::pair<double, int>> m) {
    std::vector<double> out;
    for (auto [k, n] : m) out.insert(out.end(), static_cast<size_t>(n), k);
    return out;
  };
  const std::vector<BSplineCurve> curves = {
      BSplineCurve(makeAxis(5, 25, knots({{0.543706306182, 6}, {0.908741258664, 4}, {0.999999996785, 4}, {1., 3},
                                          {1.045629365845, 4}, {1.091258734905, 4}, {1.273776211146, 6}})),
                   {{186.6622325727, -24.38445405959, 9.020431573281},  {186.66223255009, -24.38445404513, 9.020431738183},
                    {186.66223252749, -24.38445403067, 9.020431903084}, {186.66223250488, -24.38445401621, 9.020432067986},
                    {186.66223248228, -24.38445400175, 9.020432232887}, {186.66223245403, -24.38445398367, 9.020432439014},
                    {186.66223244838, -24.38445398006, 9.020432480239}, {186.66223244273, -24.38445397644, 9.020432521464},
                    {186.66223243707, -24.38445397283, 9.02043256269},  {186.66223243142, -24.38445396921, 9.020432603915},
                    {186.66223243142, -24.38445396921, 9.020432603915}, {186.66223243142, -24.38445396921, 9.020432603915},
                    {186.66223243261, -24.38445395562, 9.02043261177},  {186.66596304694, -24.38529066014, 8.962191487445},
                    {186.65416153537, -24.38264472946, 9.146480231303}, {186.66883743265, -24.38593294896, 8.917189826992},
                    {186.65211357793, -24.38219201457, 9.178807912384}, {186.64346100751, -24.38017228794, 9.309544540653},
                    {186.63451782218, -24.37802382808, 9.440208284921}, {186.62528404978, -24.37576716113, 9.570798680218},
                    {186.57766239176, -24.3640454216, 10.223381587021}, {186.53492550529, -24.35332671922, 10.744275373029},
                    {186.48751701052, -24.34234495632, 11.263975666442}, {186.4354048592, -24.33217838319, 11.782461514103},
                    {186.37855700305, -24.32390525007, 12.299711962854}},
                   {}),
      BSplineCurve(makeAxis(13, 14, knots({{0.701661458282, 14}, {1., 14}})),
                   {{222.0220194212, -37.01660318833, -16.50005658251}, {222.02325311093, -37.02031348742, -16.50010452298},
                    {222.02392201361, -37.02232490129, -16.5001060879},  {222.02411668324, -37.02290953008, -16.50007593126},
                    {222.0239658845, -37.02245458837, -16.50002827902},  {222.02361911237, -37.02140978237, -16.49997619293},
                    {222.02322911178, -37.02023468695, -16.4999308343},  {222.02293439729, -37.01934612281, -16.49990072771},
                    {222.02284177276, -37.01906553358, -16.49989102481}, {222.02300885092, -37.01956636291, -16.49990276803},
                    {222.02342657306, -37.02082143161, -16.4999321544},  {222.02400172895, -37.02255031478, -16.49996979926},
                    {222.02453947579, -37.02416671887, -16.50000000003}, {222.02472585882, -37.02472585882, -16.5}},
                   {})};
  for (size_t k = 0; k < curves.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& c = curves[k];
    auto [lo, hi] = c.domain();
    std::vector<Vec3> poly{c.at(lo)};
    auto inner = edgeInterior(c, true, false, c.at(lo), c.at(hi));
    poly.insert(poly.end(), inner.begin(), inner.end());
    poly.push_back(c.at(hi));
    for (size_t i = 1; i < poly.size(); ++i) {
      EXPECT_GT(poly[i].Sub(poly[i - 1]).Len(), 1e-3) << i;
      // Along the way the polyline goes: each point ahead of the one before it.
      EXPECT_GT(poly[i].Sub(poly[i - 1]).Dot(poly.back().Sub(poly.front())), 0) << i;
    }
    double farthest = 0;
    for (int i = 0; i <= 4000; ++i) {
      Vec3 p = c.at(lo + (hi - lo) * i / 4000);
      double near = INFINITY;
      for (size_t j = 0; j + 1 < poly.size(); ++j) near = std::min(near, distToSegment(p, poly[j], poly[j + 1]));
      farthest = std::max(farthest, near);
    }
    // But for the first one's turn past its start, the run back it leaves out.
    EXPECT_LE(farthest, k == 0 ? 0.0125 : kChordTol);
  }
}

TEST(Curves, Conics) {
  Placement pl = makePlacement(Vec3{0, 1, 1}, Vec3{1, 0, 0}, {1, 2, 3});
  Hyperbola h(pl, 3, 2);
  Parabola pb(pl, 1.5);
  for (double t : {-2.0, -0.5, 0.0, 0.7, 3.0}) {
    EXPECT_NEAR(h.param(h.at(t)), t, 1e-12);
    EXPECT_NEAR(pb.param(pb.at(t)), t, 1e-12);
  }
}

}  // namespace
}  // namespace tarvo::stepmesh
