// The surface contract of every kind: points and their inversion, normals, periods,
// poles, flattening and interior samples.
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/stepmesh/builder.h"
#include "internal/stepmesh/splineface.h"
#include "internal/stepmesh/swept.h"

namespace tarvo::stepmesh {
namespace {

Placement tilted() { return makePlacement(Vec3{0.2, -0.3, 1}, Vec3{1, 0.4, 0}, {3, -2, 7}); }

// The full circle as a rational quadratic B-spline: 9 points, weights 1 and sqrt(1/2).
SplineAxis circleAxis() { return makeAxis(2, 9, {0, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1}); }
std::vector<std::pair<Vec3, double>> circlePoints(double r, double z) {
  double s = std::sqrt(0.5);
  return {{{r, 0, z}, 1},   {{r, r, z}, s},   {{0, r, z}, 1},   {{-r, r, z}, s}, {{-r, 0, z}, 1},
          {{-r, -r, z}, s}, {{0, -r, z}, 1}, {{r, -r, z}, s}, {{r, 0, z}, 1}};
}

// Rows of control points (u index outer), each row a list over v.
std::shared_ptr<BSplineSurface> surfaceOf(SplineAxis u, SplineAxis v,
                                          const std::vector<std::vector<std::pair<Vec3, double>>>& rows) {
  std::vector<Vec3> pts;
  std::vector<double> w;
  for (const auto& row : rows) {
    for (auto [p, wt] : row) {
      pts.push_back(p);
      w.push_back(wt);
    }
  }
  return std::make_shared<BSplineSurface>(std::move(u), std::move(v), std::move(pts), std::move(w));
}

// A surface of revolution as a B-spline: u round the circle, v along the rows given
// as (radius, height) of a degree-1 profile.
std::shared_ptr<BSplineSurface> revolvedSpline(const std::vector<std::pair<double, double>>& profile) {
  std::vector<std::vector<std::pair<Vec3, double>>> rows(9);
  for (auto [r, z] : profile) {
    auto ring = circlePoints(r, z);
    for (size_t i = 0; i < 9; ++i) rows[i].push_back(ring[i]);
  }
  std::vector<double> knots{0};
  for (size_t i = 0; i < profile.size(); ++i) knots.push_back(static_cast<double>(i));
  knots.push_back(static_cast<double>(profile.size() - 1));
  return surfaceOf(circleAxis(), makeAxis(1, static_cast<int>(profile.size()), knots), rows);
}

struct Named {
  const char* name;
  std::shared_ptr<Surface> s;
  Box box;  // where to sample
};

std::vector<Named> allSurfaces() {
  Placement pl = tilted();
  auto circle = std::make_shared<Circle>(makePlacement(Vec3{0, 1, 0}, Vec3{1, 0, 0}, {20, 0, 0}), 5);
  auto spline = std::make_shared<BSplineCurve>(makeAxis(3, 5, {0, 0, 0, 0, 0.5, 1, 1, 1, 1}),
                                               std::vector<Vec3>{{10, 0, 0}, {12, 0, 3}, {9, 0, 6}, {14, 0, 9}, {11, 0, 12}},
                                               std::vector<double>{});
  auto wavy = surfaceOf(makeAxis(2, 3, {0, 0, 0, 1, 1, 1}), makeAxis(2, 3, {0, 0, 0, 1, 1, 1}),
                        {{{{0, 0, 0}, 1}, {{0, 5, 2}, 1}, {{0, 10, 0}, 1}},
                         {{{5, 0, 3}, 1}, {{5, 5, -4}, 2}, {{5, 10, 3}, 1}},
                         {{{10, 0, 0}, 1}, {{10, 5, 2}, 1}, {{10, 10, 0}, 1}}});
  return {
      {"plane", std::make_shared<Plane>(pl), {-5, 5, -5, 5}},
      {"cylinder", std::make_shared<Cylinder>(pl, 4), {-3, 3, -5, 5}},
      {"cone", std::make_shared<Cone>(pl, 4, 0.4), {-3, 3, -5, 5}},
      {"sphere", std::make_shared<Sphere>(pl, 6), {-3, 3, -1.5, 1.5}},
      {"torus", std::make_shared<Torus>(pl, 10, 3), {-3, 3, -3, 3}},
      // Past its apex, and on the inner sheet of a spindle, the normal turns with the
      // cross of the partials: towards the axis.
      {"cone past its apex", std::make_shared<Cone>(pl, 4, 0.4), {-3, 3, -20, -12}},
      {"spindle torus", std::make_shared<Torus>(pl, 2, 3), {-3, 3, 2.4, 3.1}},
      {"extrusion of a circle", std::make_shared<Extrusion>(circle, Vec3{0.6, 0, 0.8}), {-3, 3, -5, 5}},
      {"extrusion of a spline", std::make_shared<Extrusion>(spline, Vec3{0, 1, 0}), {0, 1, -5, 5}},
      {"revolution of a spline", std::make_shared<Revolution>(spline, pl), {-3, 3, 0, 1}},
      {"revolution of a circle", std::make_shared<Revolution>(circle, makePlacement(std::nullopt, std::nullopt, {})),
       {-3, 3, -3, 3}},
      {"spline", std::make_shared<SplineFace>(wavy), {0, 1, 0, 1}},
  };
}

TEST(Surfaces, PointsInvertAndNormals) {
  for (const auto& [name, s, box] : allSurfaces()) {
    SCOPED_TRACE(name);
    int bad = 0, badNormal = 0;
    for (int i = 0; i <= 10; ++i) {
      for (int j = 0; j <= 10; ++j) {
        double u = box.u0 + (box.u1 - box.u0) * (i + 0.05) / 10.1, v = box.v0 + (box.v1 - box.v0) * (j + 0.05) / 10.1;
        Vec3 p = s->at(u, v);
        UV back = s->invert(p, std::nullopt);
        if (s->at(back.u, back.v).Sub(p).Len() > 1e-6) ++bad;
        Vec3 n = s->normal(u, v);
        double h = 1e-5;
        Vec3 su = s->at(u + h, v).Sub(s->at(u - h, v)), sv = s->at(u, v + h).Sub(s->at(u, v - h));
        Vec3 want = su.Cross(sv).Unit();
        if (std::fabs(n.Len() - 1) > 1e-9 || angleBetween(n, want) > 1e-3) ++badNormal;
      }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(badNormal, 0);
    // Points repeat exactly with the declared periods.
    auto [pu, pv] = s->periods();
    if (pu != 0) {
      EXPECT_LT(s->at(box.u0 + pu, box.v0).Sub(s->at(box.u0, box.v0)).Len(), 1e-9);
    }
    if (pv != 0) {
      EXPECT_LT(s->at(box.u0, box.v0 + pv).Sub(s->at(box.u0, box.v0)).Len(), 1e-9);
    }
    // Counts are never below 1.
    EXPECT_GE(s->bridgePieces({1, 1}, {1, 1}), 1);
    EXPECT_GE(s->meridianPieces(0), 1);
    double sq = s->squash(box);
    EXPECT_GT(sq, 0);
    EXPECT_LE(sq, 1);
  }
}

TEST(Surfaces, Analytic) {
  Placement pl = tilted();
  Sphere sp(pl, 6);
  UV c = sp.invert(pl.o, std::nullopt);
  EXPECT_EQ(c.u, 0);
  EXPECT_EQ(c.v, 0);
  EXPECT_EQ(sp.poleAt(pl.world({0, 0, 6})), kPi / 2);
  EXPECT_EQ(sp.poleAt(pl.world({0, 0, -6})), -kPi / 2);
  EXPECT_EQ(sp.poleAt(pl.world({0, 1e-8, 6})), kPi / 2);
  // Written to eleven digits a pole may stand a few tenths of a micrometre off the axis.
  EXPECT_EQ(sp.poleAt(pl.world({0, 4e-7, 6})), kPi / 2);
  EXPECT_FALSE(sp.poleAt(pl.world({0, 1e-5, 6})));
  for (double u : {-3.0, 0.5, 2.0}) {
    EXPECT_EQ(sp.flat(u, kPi / 2, 1).x, 0);
    EXPECT_EQ(sp.flat(u, -kPi / 2, 1).x, 0);
  }
  // Near a pole a row holds one point, in the middle of the box.
  auto pts = sp.interior({0, 0.01, 1.5, 1.57});
  ASSERT_FALSE(pts.empty());
  for (const UV& p : pts) EXPECT_DOUBLE_EQ(p.u, 0.005);
  // A huge box is coarsened to about 160000 points; an empty one still gives one.
  Sphere big(pl, 1e5);
  size_t n = big.interior({-kPi, kPi, -1.5, 1.5}).size();
  EXPECT_GT(n, 100000u);
  EXPECT_LT(n, 170000u);
  EXPECT_EQ(sp.interior({1, 1, 0.2, 0.2}).size(), 1u);
  Torus to(pl, 1e5, 1e4);
  n = to.interior({-kPi, kPi, -kPi, kPi}).size();
  EXPECT_GT(n, 100000u);
  EXPECT_LT(n, 170000u);

  Cone nearCyl(pl, 4, 5e-5);
  EXPECT_TRUE(nearCyl.poleVs().empty());
  EXPECT_FALSE(nearCyl.poleAt(pl.o));
  Cone cone(pl, 4, 0.4);
  ASSERT_EQ(cone.poleVs().size(), 1u);
  Vec3 apex = cone.at(0, cone.apexV());
  auto pole = cone.poleAt(apex);
  ASSERT_TRUE(pole);
  EXPECT_NEAR(*pole, pl.local(apex).Z, 1e-12);
  EXPECT_EQ(cone.flat(1.0, cone.apexV(), 1).x, 0);
  // Past the apex a point's parameters still give it back: its u is half a turn from
  // its own angle there.
  for (double u : {-2.5, 0.3, 3.0}) {
    Vec3 p = cone.at(u, cone.apexV() - 7);
    UV q = cone.invert(p, std::nullopt);
    EXPECT_NEAR(cone.at(q.u, q.v).Sub(p).Len(), 0, 1e-9) << u;
    EXPECT_NEAR(std::fabs(wrap(q.u - u)), 0, 1e-9) << u;
  }
  // A torus whose minor radius passes its major one crosses the axis onto an inner sheet,
  // where R + r cos v is negative: its points there stand half a turn from their u, and
  // give their parameters back as well as those of the outer sheet.
  Torus crossing(pl, 3, 10);
  for (double u : {-2.5, 0.3, 3.0}) {
    for (double v : {-3.0, -2.2, -1.0, 0.0, 1.5, 2.0, 2.8}) {
      Vec3 p = crossing.at(u, v);
      UV q = crossing.invert(p, std::nullopt);
      EXPECT_NEAR(crossing.at(q.u, q.v).Sub(p).Len(), 0, 1e-9) << u << " " << v;
    }
  }
  Cylinder cyl(pl, 4);
  EXPECT_EQ(cyl.squash({0, 1, 3, 3}), 1);
  EXPECT_EQ(cyl.squash({0, 1, 3, 1}), 1);
  EXPECT_NEAR(cyl.squash({0, 1, 0, 100}), 0.02 * kMaxStep * 4 / 100, 1e-15);
}

TEST(Surfaces, Swept) {
  auto circle = std::make_shared<Circle>(makePlacement(std::nullopt, std::nullopt, {}), 10);
  Extrusion ex(circle, {0, 0, 1});
  EXPECT_EQ(ex.periods().first, 2 * kPi);
  double turn = ex.flat(kPi, 0, 1).x - ex.flat(-kPi, 0, 1).x;
  EXPECT_NEAR(turn, 2 * 256 * 10 * std::sin(kPi / 256), 1e-9);
  EXPECT_NEAR(ex.pr.arc(kPi + 0.1) - ex.pr.arc(kPi), 0.1 * 256 * 10 * 2 * std::sin(kPi / 256) / (2 * kPi), 1e-9);

  auto across = std::make_shared<Line>(Vec3{1, 2, 0}, Vec3{1, 0, 0});
  Extrusion plane(across, {0, 0, 1});
  UV uv = plane.invert({7.25, 2, -3.5}, std::nullopt);
  EXPECT_EQ(uv.u, 6.25);
  EXPECT_EQ(uv.v, -3.5);
  Extrusion parallel(std::make_shared<Line>(Vec3{}, Vec3{0, 0, 1}), {0, 0, 1});
  EXPECT_EQ(parallel.invert({1, 2, 3}, std::nullopt).u, 0);
  EXPECT_EQ(plane.pr.arc(12.5), 12.5);

  Placement zaxis = makePlacement(std::nullopt, std::nullopt, {});
  Revolution cyl(std::make_shared<Line>(Vec3{5, 0, 0}, Vec3{0, 0, 1}), zaxis);
  EXPECT_TRUE(cyl.poleVs().empty());
  EXPECT_EQ(cyl.meridianPieces(3), 1);
  EXPECT_TRUE(cyl.interior({0, 1, 0, 1}).empty());
  Revolution cone(std::make_shared<Line>(Vec3{5, 0, -5}, Vec3{-1, 0, 1}.Unit()), zaxis);
  auto poles = cone.poleVs();
  ASSERT_EQ(poles.size(), 1u);
  EXPECT_NEAR(cone.at(0, poles[0]).Sub({0, 0, 0}).Len(), 0, 1e-9);

  // A sphere as a revolved circle: the profile meets the axis twice, a pole at each.
  auto meridian = std::make_shared<Circle>(makePlacement(Vec3{0, -1, 0}, Vec3{1, 0, 0}, {}), 8);
  Revolution sphere(meridian, zaxis);
  const auto both = sphere.poleVs();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NEAR(sphere.at(0, both[0]).Sub({0, 0, -8}).Len(), 0, 1e-6);
  EXPECT_NEAR(sphere.at(0, both[1]).Sub({0, 0, 8}).Len(), 0, 1e-6);
  auto top = sphere.poleAt({0, 0, 8}), bottom = sphere.poleAt({0, 0, -8});
  ASSERT_TRUE(top && bottom);
  EXPECT_NEAR(sphere.at(0, *top).Sub({0, 0, 8}).Len(), 0, 1e-6);
  EXPECT_NEAR(sphere.at(0, *bottom).Sub({0, 0, -8}).Len(), 0, 1e-6);
  // A bounded profile met once by each half-plane inverts to the parameters themselves.
  auto spline = std::make_shared<BSplineCurve>(makeAxis(3, 5, {0, 0, 0, 0, 0.5, 1, 1, 1, 1}),
                                               std::vector<Vec3>{{10, 0, 0}, {12, 0, 3}, {9, 0, 6}, {14, 0, 9}, {11, 0, 12}},
                                               std::vector<double>{});
  Revolution vase(spline, zaxis);
  for (double v : {0.1, 0.45, 0.8}) {
    UV back = vase.invert(vase.at(0.3, v), std::nullopt);
    EXPECT_NEAR(back.u, 0.3, 1e-9);
    EXPECT_NEAR(back.v, v, 1e-9);
  }

  // Open conics: swept obliquely out of their plane, or revolved with their own axis
  // along the axis of revolution, a point still inverts to its own parameters.
  Placement along = makePlacement(Vec3{0, 1, 0}, Vec3{0, 0, 1}, {5, 0, 0});
  auto hyp = std::make_shared<Hyperbola>(along, 4, 3);
  auto par = std::make_shared<Parabola>(along, 1.5);
  Extrusion oblique(hyp, Vec3{0.3, 0.6, 0.5}.Unit());
  Revolution turnedHyp(hyp, zaxis), turnedPar(par, zaxis);
  for (auto [u, v] : {std::pair{0.4, -2.0}, std::pair{-0.9, 0.5}, std::pair{1.2, 3.0}}) {
    UV e = oblique.invert(oblique.at(u, v), std::nullopt);
    EXPECT_NEAR(e.u, u, 1e-9);
    EXPECT_NEAR(e.v, v, 1e-9);
    double t = v / 4;
    for (const Revolution* r : {&turnedHyp, &turnedPar}) {
      UV b = r->invert(r->at(u, t), std::nullopt);
      EXPECT_NEAR(b.u, u, 1e-9);
      EXPECT_NEAR(b.v, t, 1e-9);
    }
  }

  // A profile needing every row: columns are halved until columns x rows <= 160000.
  auto wiggle = std::make_shared<BSplineCurve>(
      makeAxis(1, 4001, [] {
        std::vector<double> k{0};
        for (int i = 0; i <= 4000; ++i) k.push_back(i);
        k.push_back(4000);
        return k;
      }()),
      [] {
        std::vector<Vec3> p;
        for (int i = 0; i <= 4000; ++i) p.push_back({5000.0 + 3 * std::sin(i * 0.7), 0, i * 0.5});
        return p;
      }(),
      std::vector<double>{});
  Revolution rough(wiggle, zaxis);
  auto inner = rough.interior({0, 2 * kPi, 0, 4000});
  EXPECT_LE(inner.size(), 160000u);
  EXPECT_GE(inner.size(), 1024u * 64);
}

TEST(Surfaces, SplineFaces) {
  struct Case {
    const char* name;
    std::shared_ptr<BSplineSurface> s;
    double pu, pv;
    std::vector<double> poles;
  };
  auto flat = surfaceOf(makeAxis(1, 2, {0, 0, 1, 1}), makeAxis(1, 2, {0, 0, 2, 2}),
                        {{{{0, 0, 0}, 1}, {{0, 10, 0}, 1}}, {{{10, 0, 0}, 1}, {{10, 10, 0}, 1}}});
  auto tube = revolvedSpline({{5, 0}, {5, 10}});
  auto cone = revolvedSpline({{0, 0}, {5, 10}});
  auto spindle = revolvedSpline({{0, -5}, {5, 0}, {0, 5}});
  // The tube with u and v swapped closes in v only.
  std::vector<std::vector<std::pair<Vec3, double>>> rows(2);
  for (auto [p, w] : circlePoints(5, 0)) rows[0].push_back({p, w});
  for (auto [p, w] : circlePoints(5, 10)) rows[1].push_back({p, w});
  auto vtube = surfaceOf(makeAxis(1, 2, {0, 0, 1, 1}), circleAxis(), rows);
  std::vector<Case> cases = {
      {"open patch", flat, 0, 0, {}},
      {"tube", tube, 1, 0, {}},
      {"closed in v", vtube, 0, 1, {}},
      {"cone", cone, 1, 0, {0}},
      {"spindle", spindle, 1, 0, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplineFace f(c.s);
    auto [pu, pv] = f.periods();
    EXPECT_EQ(pu, c.pu);
    EXPECT_EQ(pv, c.pv);
    EXPECT_EQ(f.poleVs(), c.poles);
    for (double v : c.poles) {
      EXPECT_TRUE(f.poleAt(c.s->at(0.3, v)));
      EXPECT_EQ(f.flat(0.7, v, 1).x, 0);
    }
    // Past its domain it repeats with its periods, as an outline unwrapped across its
    // seam needs; an open patch stays at its edge.
    for (double k : {-1.0, 1.0}) {
      EXPECT_NEAR(f.at(0.3 + k * pu, 0.4 + k * pv).Sub(c.s->at(0.3, 0.4)).Len(), 0, 1e-9);
    }
  }
  SplineFace patch(flat);
  auto one = patch.interior({-1, 2, -1, 3});  // reaches past the domain: cut at its edge
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].u, 0.5);
  EXPECT_DOUBLE_EQ(one[0].v, 1);
  EXPECT_TRUE(patch.interior({2, 3, 0, 1}).empty());
  EXPECT_EQ(patch.flat(0.5, 7, 1).x, patch.flat(0.5, 2, 1).x);  // the speed of the nearest end line

  // A pole's normal comes from just inside the edge.
  Vec3 n = cone->normal(0.1, 0);
  EXPECT_NEAR(n.Len(), 1, 1e-12);
  EXPECT_GT(std::fabs(n.Z), 0.3);

  // Interior points of a curved face follow the surface: the refined grid's cells are
  // at most about 5 degrees of the tube's turn.
  SplineFace tubeFace(tube);
  auto inner = tubeFace.interior({0, 1, 0, 1});
  EXPECT_GE(inner.size(), 64u);

  // Inversion with a good hint, and far from the surface.
  auto [u, v] = tube->invert(tube->at(0.3, 0.4), std::pair{0.3 + 1e-6, 0.4});
  EXPECT_NEAR(tube->at(u, v).Sub(tube->at(0.3, 0.4)).Len(), 0, 1e-7);
  auto [fu, fv] = tube->invert({100, 0, 5}, std::nullopt);
  EXPECT_NEAR(tube->at(fu, fv).Sub({5, 0, 5}).Len(), 0, 1e-4);
}

// A sheet 2 m long that waves along u (20 mm up and down every 47 mm) needs more than
// 512 steps along it, and its samples follow it within the tolerance; one folded sharp
// every 27 mm turns at its creases however fine its grid, and stops at 512 steps, the
// cut's refinement putting points there.
TEST(Surfaces, SplineGridFollowsALongBendButNotACrease) {
  auto sheet = [](int deg, int n, double step, const std::function<double(int)>& z) {
    std::vector<double> knots(static_cast<size_t>(deg), 0);
    for (int i = 0; i <= n - deg; ++i) knots.push_back(i);
    knots.insert(knots.end(), static_cast<size_t>(deg), n - deg);
    std::vector<std::vector<std::pair<Vec3, double>>> rows;
    for (int i = 0; i < n; ++i) rows.push_back({{{i * step, 0, z(i)}, 1}, {{i * step, 1, z(i)}, 1}});
    return surfaceOf(makeAxis(deg, n, knots), makeAxis(1, 2, {0, 0, 1, 1}), rows);
  };
  const double kLong = 2000;
  struct Case {
    const char* name;
    std::shared_ptr<BSplineSurface> s;
    bool smooth;
  };
  const std::vector<Case> cases = {
      {"waves", sheet(3, 1001, kLong / 1000, [](int i) { return 10 * std::sin(i * 2 * kPi / 23.5); }), true},
      {"creases", sheet(1, 76, kLong / 75, [](int i) { return (i % 2 ? -10.0 : 10.0) + 0.01 * i * i; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplineFace f(c.s);
    const double u1 = c.s->u.hi();
    auto row = f.interior({0, u1, 0, 1});
    if (!c.smooth) {
      EXPECT_EQ(row.size(), 512u);
      continue;
    }
    ASSERT_GT(row.size(), 512u);
    double worst = 0;
    for (size_t k = 0; k + 1 < row.size(); ++k) {
      const Vec3 m = f.at((row[k].u + row[k + 1].u) / 2, 0.5);
      worst = std::max(worst, distToSegment(m, f.at(row[k].u, 0.5), f.at(row[k + 1].u, 0.5)));
    }
    EXPECT_LE(worst, kChordTol);
  }
}

// A surface keeps its searches for a point: asked again, soon or after many other
// points, with and without a hint, on and off the surface, each answers as a surface
// that never searched before.
TEST(Surfaces, SplineSearchesKeptAnswerAsFresh) {
  auto make = [] {
    return surfaceOf(makeAxis(2, 3, {0, 0, 0, 1, 1, 1}), makeAxis(2, 3, {0, 0, 0, 1, 1, 1}),
                     {{{{0, 0, 0}, 1}, {{0, 5, 2}, 1}, {{0, 10, 0}, 1}},
                      {{{5, 0, 3}, 1}, {{5, 5, -4}, 2}, {{5, 10, 3}, 1}},
                      {{{10, 0, 0}, 1}, {{10, 5, 2}, 1}, {{10, 10, 0}, 1}}});
  };
  auto shared = make();
  std::vector<Vec3> qs;
  for (int k = 0; k < 13; ++k) {
    Vec3 on = shared->at(0.07 * k, 1 - 0.06 * k);
    qs.push_back(k % 3 == 0 ? Vec3{on.X, on.Y, on.Z + 4 + k} : on);  // some far off it
  }
  // Each point again three points later, and at the end the first ones.
  std::vector<size_t> order;
  for (size_t k = 0; k < qs.size(); ++k) {
    order.push_back(k);
    if (k >= 3) order.push_back(k - 3);
  }
  for (size_t k = 0; k < 3; ++k) order.push_back(k);
  for (size_t n = 0; n < order.size(); ++n) {
    const size_t k = order[n];
    SCOPED_TRACE("ask " + std::to_string(n) + " point " + std::to_string(k));
    // A hint from the far corner misleads, and the search goes on past it.
    std::optional<std::pair<double, double>> hint;
    if (n % 2 == 1) hint = std::pair{1.0, 0.0};
    auto got = shared->invert(qs[k], hint);
    auto want = make()->invert(qs[k], hint);
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.second, want.second);
  }
}

// A point beside a pole, on the far side of it from the point before: an outline runs
// up one meridian of a dome to its pole and down another. The descent from the hint
// stops at the pole, and the pole's samples, all one place, lead only down the first
// one's meridian: the samples beside the pole find the point. The dome of a real file,
// a rational spline closed along v that pinches to its pole at its last u.
TEST(Surfaces, SplinePointAcrossAPoleInverts) {
  auto bytes = base::readFile(std::string(TARVO_TESTDATA) + "/fixtures/trj5_s1-in-214.stp");
  ASSERT_TRUE(bytes) << bytes.error().text();
  File f = scan(std::move(*bytes));
  Builder b(f, {});
  auto face = std::dynamic_pointer_cast<const SplineFace>(b.surface(1211).first);
  ASSERT_TRUE(face);
  const BSplineSurface& dome = *face->s;
  ASSERT_EQ(face->poleUs(), std::vector<double>{dome.u.hi()});
  for (double down : {0.01, 0.036, 0.1}) {
    Vec3 q = dome.at(dome.u.hi() - down, kPi);
    auto [u, v] = dome.invert(q, std::pair{dome.u.hi() - down, 0.0});
    EXPECT_NEAR(dome.at(u, v).Sub(q).Len(), 0, 1e-9) << down;
  }
}

}  // namespace
}  // namespace tarvo::stepmesh
