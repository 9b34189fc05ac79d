// Our curves and surfaces against OCCT's, built from the same definitions: OCCT
// evaluates the same parameters, and every point, inversion, normal and sampled
// polyline of ours is measured against its geometry. The largest distances are printed.
#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include <Geom_BSplineCurve.hxx>
#include <Geom_BSplineSurface.hxx>
#include <Geom_Circle.hxx>
#include <Geom_ConicalSurface.hxx>
#include <Geom_CylindricalSurface.hxx>
#include <Geom_Ellipse.hxx>
#include <Geom_Hyperbola.hxx>
#include <Geom_Line.hxx>
#include <Geom_Parabola.hxx>
#include <Geom_Plane.hxx>
#include <Geom_SphericalSurface.hxx>
#include <Geom_SurfaceOfLinearExtrusion.hxx>
#include <Geom_SurfaceOfRevolution.hxx>
#include <Geom_ToroidalSurface.hxx>
#include <TColStd_Array1OfInteger.hxx>
#include <TColStd_Array1OfReal.hxx>
#include <TColStd_Array2OfReal.hxx>
#include <TColgp_Array1OfPnt.hxx>
#include <TColgp_Array2OfPnt.hxx>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gp_Ax2.hxx>
#include <gp_Ax3.hxx>

#include "internal/stepmesh/splineface.h"
#include "internal/stepmesh/swept.h"

namespace tarvo::stepmesh {
namespace {

// Largest deviation in mm the tests accept for a chord, on edges and on surface samples alike. The
// surface test also uses it as the bound on inversion.
constexpr double kTol = 0.01;
// Rounding allowance on top of kTol, so that a chord lying right at the tolerance does not fail on
// the last digits.
constexpr double kSlack = 1e-9;

Vec3 ours(const gp_Pnt& p) { return {p.X(), p.Y(), p.Z()}; }
Vec3 ours(const gp_Vec& v) { return {v.X(), v.Y(), v.Z()}; }
gp_Pnt occt(Vec3 p) { return {p.X, p.Y, p.Z}; }
// gp_Dir normalises what it gets, so length is lost here. Lines and sweep directions are therefore
// made unit length on our side too, or the parameters along them would differ from OCCT's.
gp_Dir dir(Vec3 p) { return {p.X, p.Y, p.Z}; }
// gp_Ax2 takes the main direction first and the x direction second; its y axis follows as z cross
// x.
gp_Ax2 ax2(const Placement& p) { return gp_Ax2(occt(p.o), dir(p.z), dir(p.x)); }

Placement frame(Vec3 axis, Vec3 ref, Vec3 o) { return makePlacement(axis, ref, o); }

// Our flat knot vector as OCCT's distinct knots and multiplicities.
void knotsOf(const SplineAxis& ax, TColStd_Array1OfReal& knots, TColStd_Array1OfInteger& mults) {
  // The knots {0,0,0,0,0.2,0.5,0.7,1,1,1,1} of wavyCurve become 0, 0.2, 0.5, 0.7, 1 with
  // multiplicities 4, 1, 1, 1, 4. Their sum, 11, is 7 poles + degree 3 + 1, which OCCT demands of
  // a spline that is not periodic.
  std::vector<double> k;
  std::vector<int> m;
  for (double x : ax.knots) {
    // Equality is exact: knots that differ in the last bit would count as two, so repeated knots
    // must be given as the same number.
    if (!k.empty() && k.back() == x) {
      ++m.back();
    } else {
      k.push_back(x);
      m.push_back(1);
    }
  }
  // Callers pass arrays of one element as placeholders. They are resized here without keeping the
  // contents, and indexed from 1 as OCCT's arrays are.
  knots.Resize(1, static_cast<int>(k.size()), false);
  mults.Resize(1, static_cast<int>(k.size()), false);
  for (size_t i = 0; i < k.size(); ++i) {
    knots.SetValue(static_cast<int>(i) + 1, k[i]);
    mults.SetValue(static_cast<int>(i) + 1, m[i]);
  }
}

Handle(Geom_BSplineCurve) occtCurve(const BSplineCurve& c) {
  TColgp_Array1OfPnt poles(1, static_cast<int>(c.pts.size()));
  TColStd_Array1OfReal weights(1, static_cast<int>(c.pts.size()));
  for (size_t i = 0; i < c.pts.size(); ++i) {
    poles.SetValue(static_cast<int>(i) + 1, occt(c.pts[i]));
    // An empty weight list means a spline without weights; OCCT then gets 1 for each pole.
    weights.SetValue(static_cast<int>(i) + 1, c.w.empty() ? 1.0 : c.w[i]);
  }
  TColStd_Array1OfReal knots(1, 1);
  TColStd_Array1OfInteger mults(1, 1);
  knotsOf(c.ax, knots, mults);
  return new Geom_BSplineCurve(poles, weights, knots, mults, c.ax.deg);
}

Handle(Geom_BSplineSurface) occtSurface(const BSplineSurface& s) {
  TColgp_Array2OfPnt poles(1, s.u.n, 1, s.v.n);
  TColStd_Array2OfReal weights(1, s.u.n, 1, s.v.n);
  for (int i = 0; i < s.u.n; ++i) {
    for (int j = 0; j < s.v.n; ++j) {
      // Poles lie row by row with v running fastest: in a net of 5 by 6, i = 2 and j = 3 give
      // index 15. wavySurface fills its list in the same order, and the weights share the index.
      size_t k = static_cast<size_t>(i) * static_cast<size_t>(s.v.n) + static_cast<size_t>(j);
      poles.SetValue(i + 1, j + 1, occt(s.pts[k]));
      weights.SetValue(i + 1, j + 1, s.w.empty() ? 1.0 : s.w[k]);
    }
  }
  TColStd_Array1OfReal uk(1, 1), vk(1, 1);
  TColStd_Array1OfInteger um(1, 1), vm(1, 1);
  knotsOf(s.u, uk, um);
  knotsOf(s.v, vk, vm);
  return new Geom_BSplineSurface(poles, weights, uk, vk, um, vm, s.u.deg, s.v.deg);
}

std::shared_ptr<BSplineCurve> wavyCurve() {
  return std::make_shared<BSplineCurve>(
      makeAxis(3, 7, {0, 0, 0, 0, 0.2, 0.5, 0.7, 1, 1, 1, 1}),
      std::vector<Vec3>{{0, 0, 0}, {10, 25, 3}, {30, -5, 8}, {45, 30, -2}, {60, 0, 5}, {75, 20, 0}, {90, 5, 1}},
      std::vector<double>{1, 1.5, 0.7, 2, 1, 0.8, 1});
}

// One curve in both forms, with the run to test. With sense false the parameter falls from t0 to
// t1. A closed case has t0 = t1 = 0, which only marks where the edge starts and ends.
struct CurveCase {
  const char* name;
  std::shared_ptr<Curve> c;
  Handle(Geom_Curve) g;
  std::function<double(double)> map;  // our parameter to OCCT's
  double t0, t1;
  bool sense, closed;
};

std::vector<CurveCase> curveCases() {
  // The reference direction is not perpendicular to the axis (their dot product is 0.2), so
  // makePlacement has to square it up. OCCT then gets the finished axes.
  Placement pl = frame({0.3, -0.2, 1}, {1, 0.5, 0}, {5, -3, 2});
  auto id = [](double t) { return t; };
  std::vector<CurveCase> cases;
  auto line = std::make_shared<Line>(Vec3{1, 2, 3}, Vec3{1, -2, 0.5}.Unit());
  cases.push_back({"line", line, new Geom_Line(occt(line->o), dir(line->d)), id, -5, 40, true, false});
  // The radii lie on both sides of the point where the limiting rule changes. A 5 degree chord has
  // a sagitta of r(1 - cos 2.5°), about 0.00095 r: 0.0095 mm at r = 10, where the turn limits the
  // step, but 0.095 mm at r = 100, where the 0.01 mm tolerance does.
  for (double r : {0.5, 10.0, 100.0, 2500.0}) {
    auto c = std::make_shared<Circle>(pl, r);
    cases.push_back({"circle", c, new Geom_Circle(ax2(pl), r), id, 0, 0, true, true});
    // Runs backwards from 2.5 to -2.0, that is 4.5 rad through zero, more than half a turn.
    cases.push_back({"circle arc", c, new Geom_Circle(ax2(pl), r), id, 2.5, -2.0, false, false});
  }
  // The slim ellipse needs both limits in one edge: its radius of curvature is b²/a = 1.33 mm at
  // the tips and a²/b = 4500 mm on the flat sides.
  for (auto [a, b] : {std::pair{10.0, 5.0}, std::pair{300.0, 20.0}}) {
    auto e = std::make_shared<Ellipse>(pl, a, b);
    cases.push_back({"ellipse", e, new Geom_Ellipse(ax2(pl), a, b), id, 0, 0, true, true});
    cases.push_back({"ellipse arc", e, new Geom_Ellipse(ax2(pl), a, b), id, -0.5, 2.0, true, false});
  }
  auto h = std::make_shared<Hyperbola>(pl, 8, 3);
  cases.push_back({"hyperbola", h, new Geom_Hyperbola(ax2(pl), 8, 3), id, -2, 1.5, true, false});
  auto p = std::make_shared<Parabola>(pl, 2.5);
  // OCCT's parabola is U²/(4f) along x and U along y, ours f t² and 2 f t, hence U = 2 f t. At t =
  // 3 with f = 2.5, U is 15 and both give x = 22.5, y = 15.
  cases.push_back({"parabola", p, new Geom_Parabola(ax2(pl), 2.5), [](double t) { return 2 * 2.5 * t; }, -4, 3,
                   true, false});
  auto w = wavyCurve();
  cases.push_back({"B-spline", w, occtCurve(*w), id, 0, 1, true, false});
  // Backwards over the knots 0.7, 0.5 and 0.2, with both ends between knots.
  cases.push_back({"B-spline part", w, occtCurve(*w), id, 0.83, 0.13, false, false});
  // A polyline with corners at the knots 1 and 2. A chord cutting across a corner would show in
  // both the chord error and the turn, so the sampler must put points there. It also covers the
  // empty weight list.
  auto lin = std::make_shared<BSplineCurve>(makeAxis(1, 4, {0, 0, 1, 2, 3, 3}),
                                            std::vector<Vec3>{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 5}},
                                            std::vector<double>{});
  cases.push_back({"B-spline degree 1", lin, occtCurve(*lin), id, 0, 3, true, false});
  return cases;
}

TEST(Occt, Curves) {
  for (const auto& c : curveCases()) {
    SCOPED_TRACE(c.name);
    // Evaluation and inversion over the whole run.
    double evalErr = 0, invErr = 0;
    for (int i = 0; i <= 200; ++i) {
      double t = c.t0 + (c.t1 - c.t0) * i / 200;
      // The stored range of a closed case is empty, so the whole turn is walked instead.
      if (c.closed) t = -kPi + 2 * kPi * i / 200;
      Vec3 g = ours(c.g->Value(c.map(t)));
      evalErr = std::max(evalErr, c.c->at(t).Sub(g).Len());
      // Compared as points, not as parameters: at the seam -pi and pi are equally right answers.
      invErr = std::max(invErr, c.c->at(c.c->param(g)).Sub(g).Len());
    }
    // The sampled edge: every point on OCCT's curve, every chord within the tolerance
    // of it, and at most 5 degrees of turn along each chord.
    Vec3 start = c.c->at(c.t0), end = c.c->at(c.t1);
    std::vector<Vec3> poly{start};
    auto inner = edgeInterior(*c.c, c.sense, c.closed, start, end);
    poly.insert(poly.end(), inner.begin(), inner.end());
    poly.push_back(end);
    std::vector<double> ts;
    // edgeInterior gives points only, so their parameters are found again by inversion.
    for (const Vec3& p : poly) ts.push_back(c.c->param(p));
    // Unwrap angles in the edge's direction.
    if (c.c->kind() == CurveKind::Circle || c.c->kind() == CurveKind::Ellipse) {
      // Each angle is moved by whole turns until it lies strictly beyond the one before. On a
      // closed circle the last point equals the first, so its 0 becomes 2 pi, or -2 pi when the
      // sense is false. Without this the chord over the seam would be measured against the long
      // way round.
      for (size_t i = 1; i < ts.size(); ++i) {
        while (c.sense && ts[i] <= ts[i - 1]) ts[i] += 2 * kPi;
        while (!c.sense && ts[i] >= ts[i - 1]) ts[i] -= 2 * kPi;
      }
    }
    double onErr = 0, chordErr = 0, turn = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
      onErr = std::max(onErr, ours(c.g->Value(c.map(ts[i]))).Sub(poly[i]).Len());
      // The last point is still checked for lying on the curve, but no chord starts from it.
      if (i + 1 == poly.size()) break;
      for (int k = 1; k < 32; ++k) {
        double t = ts[i] + (ts[i + 1] - ts[i]) * k / 32;
        chordErr = std::max(chordErr, distToSegment(ours(c.g->Value(c.map(t))), poly[i], poly[i + 1]));
      }
      // Tangents just inside the chord's ends: at a knot of a spline the two sides differ.
      gp_Pnt p;
      gp_Vec da, db;
      // Negative on an edge that runs backwards, so both tangents are still taken inside the
      // chord. Both then point against the travel, which leaves the angle between them unchanged.
      double in = (ts[i + 1] - ts[i]) * 1e-7;
      c.g->D1(c.map(ts[i] + in), p, da);
      c.g->D1(c.map(ts[i + 1] - in), p, db);
      turn = std::max(turn, angleBetween(ours(da), ours(db)));
    }
    // Printed before the checks, so the figures appear for failing cases too; the EXPECT macros
    // let the remaining cases run on.
    fmt::print("{:<20} points {:5}  eval {:.2e}  invert {:.2e}  on curve {:.2e}  chord {:.5f} mm  turn {:.3f} deg\n",
               c.name, poly.size(), evalErr, invErr, onErr, chordErr, turn * 180 / kPi);
    EXPECT_LT(evalErr, 1e-9);
    EXPECT_LT(invErr, 1e-6);
    EXPECT_LT(onErr, 1e-6);
    EXPECT_LE(chordErr, kTol + kSlack);
    EXPECT_LE(turn, kMaxStep + 1e-9);
  }
}

// One surface in both forms. map turns our (u, v) into OCCT's, and box holds the tested range in
// our parameters, in the order u0, u1, v0, v1.
struct SurfaceCase {
  const char* name;
  std::shared_ptr<Surface> s;
  Handle(Geom_Surface) g;
  std::function<std::pair<double, double>(double, double)> map;
  Box box;
};

std::shared_ptr<BSplineSurface> wavySurface() {
  std::vector<Vec3> pts;
  std::vector<double> w;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The outer loop is u and the inner one v, the order occtSurface reads. The weights below
      // cycle through 1, 1.3 and 1.6, so the surface is truly rational.
      pts.push_back({i * 20.0, j * 15.0, 8 * std::sin(i * 1.3 + j * 0.7)});
      w.push_back(1 + 0.3 * ((i + j) % 3));
    }
  }
  return std::make_shared<BSplineSurface>(makeAxis(3, 5, {0, 0, 0, 0, 0.4, 1, 1, 1, 1}),
                                          makeAxis(2, 6, {0, 0, 0, 1, 2, 3, 4, 4, 4}), pts, w);
}

std::vector<SurfaceCase> surfaceCases() {
  Placement pl = frame({0.3, -0.2, 1}, {1, 0.5, 0}, {5, -3, 2});
  gp_Ax3 ax(ax2(pl));
  auto id = [](double u, double v) { return std::pair{u, v}; };
  std::vector<SurfaceCase> cases;
  cases.push_back({"plane", std::make_shared<Plane>(pl), new Geom_Plane(ax), id, {-50, 50, -20, 30}});
  cases.push_back({"cylinder", std::make_shared<Cylinder>(pl, 12), new Geom_CylindricalSurface(ax, 12), id,
                   {-kPi, kPi, -10, 40}});
  double ang = 0.35;
  // Our v is the height along the axis, OCCT's the length along the slanted line: v = 30 becomes
  // 30 / cos 0.35 = 31.94. The apex lies near v = -32.9, outside the box.
  cases.push_back({"cone", std::make_shared<Cone>(pl, 12, ang), new Geom_ConicalSurface(ax, ang, 12),
                   [ang](double u, double v) { return std::pair{u, v / std::cos(ang)}; }, {-kPi, kPi, -20, 30}});
  // The box stops short of the poles at ±1.571, where the derivative in u vanishes. At v = 1.5 the
  // circle still has a radius of 1.77 mm.
  cases.push_back({"sphere", std::make_shared<Sphere>(pl, 25), new Geom_SphericalSurface(ax, 25), id,
                   {-kPi, kPi, -1.5, 1.5}});
  cases.push_back({"torus", std::make_shared<Torus>(pl, 40, 8), new Geom_ToroidalSurface(ax, 40, 8), id,
                   {-kPi, kPi, -kPi, kPi}});
  auto circle = std::make_shared<Circle>(frame({0, 1, 0}, {1, 0, 0}, {30, 0, 0}), 6);
  auto wavy = wavyCurve();
  Vec3 d = Vec3{0.2, 0.3, 1}.Unit();
  cases.push_back({"extrusion (circle)", std::make_shared<Extrusion>(circle, d),
                   new Geom_SurfaceOfLinearExtrusion(new Geom_Circle(ax2(circle->pl), 6), dir(d)), id,
                   {-kPi, kPi, -10, 10}});
  cases.push_back({"extrusion (B-spline)", std::make_shared<Extrusion>(wavy, d),
                   new Geom_SurfaceOfLinearExtrusion(occtCurve(*wavy), dir(d)), id, {0, 1, -10, 10}});
  Placement zaxis = frame({0, 0, 1}, {1, 0, 0}, {0, 0, 0});
  // The circle lies in the x z plane, 30 mm from the axis, so this is a torus of radii 30 and 6
  // reached through the general revolution.
  cases.push_back({"revolution (circle)", std::make_shared<Revolution>(circle, zaxis),
                   new Geom_SurfaceOfRevolution(new Geom_Circle(ax2(circle->pl), 6), gp_Ax1(occt(zaxis.o), dir(zaxis.z))),
                   id, {-kPi, kPi, -kPi, kPi}});
  auto profile = std::make_shared<BSplineCurve>(
      makeAxis(3, 5, {0, 0, 0, 0, 0.5, 1, 1, 1, 1}),
      std::vector<Vec3>{{10, 0, 0}, {25, 0, 10}, {8, 0, 20}, {30, 0, 30}, {12, 0, 40}}, std::vector<double>{});
  // The axis is the tilted one of pl, and the profile does not lie in a plane through it, so the
  // profile is not a true meridian.
  cases.push_back({"revolution (B-spline)", std::make_shared<Revolution>(profile, pl),
                   new Geom_SurfaceOfRevolution(occtCurve(*profile), gp_Ax1(occt(pl.o), dir(pl.z))), id,
                   {-kPi, kPi, 0, 1}});
  auto line = std::make_shared<Line>(Vec3{1, 2, 3}, Vec3{1, 0.2, 0}.Unit());
  Vec3 up = Vec3{0, 0.3, 1}.Unit();
  cases.push_back({"extrusion (line)", std::make_shared<Extrusion>(line, up),
                   new Geom_SurfaceOfLinearExtrusion(new Geom_Line(occt(line->o), dir(line->d)), dir(up)), id,
                   {-20, 20, -10, 10}});
  auto ellipse = std::make_shared<Ellipse>(pl, 12, 5);
  cases.push_back({"extrusion (ellipse)", std::make_shared<Extrusion>(ellipse, pl.z),
                   new Geom_SurfaceOfLinearExtrusion(new Geom_Ellipse(ax2(pl), 12, 5), dir(pl.z)), id,
                   {-kPi, kPi, -10, 10}});
  auto hyperbola = std::make_shared<Hyperbola>(pl, 8, 3);
  // Leans within the hyperbola's own frame, so v is not the height above its plane: v = 10 rises
  // 8.94 mm and shifts 4.47 mm along y.
  Vec3 oblique = pl.z.Add(pl.y.Mul(0.5)).Unit();
  cases.push_back({"extrusion (hyperbola)", std::make_shared<Extrusion>(hyperbola, oblique),
                   new Geom_SurfaceOfLinearExtrusion(new Geom_Hyperbola(ax2(pl), 8, 3), dir(oblique)), id,
                   {-1.5, 1.5, -10, 10}});
  // Turned about z this is a cone whose radius falls from 10 mm at v = 0 to 1.38 mm at v = 30,
  // still short of the apex near v = 34.8.
  auto slanted = std::make_shared<Line>(Vec3{10, 0, 0}, Vec3{-0.3, 0, 1}.Unit());
  cases.push_back({"revolution (line)", std::make_shared<Revolution>(slanted, zaxis),
                   new Geom_SurfaceOfRevolution(new Geom_Line(occt(slanted->o), dir(slanted->d)),
                                                gp_Ax1(occt(zaxis.o), dir(zaxis.z))),
                   id, {-kPi, kPi, -10, 30}});
  // Conics in a plane through the axis (x z), revolved about z.
  Placement side = frame({0, 1, 0}, {1, 0, 0}, {5, 0, 0});
  auto parabola = std::make_shared<Parabola>(side, 2);
  cases.push_back({"revolution (parabola)", std::make_shared<Revolution>(parabola, zaxis),
                   new Geom_SurfaceOfRevolution(new Geom_Parabola(ax2(side), 2), gp_Ax1(occt(zaxis.o), dir(zaxis.z))),
                   [](double u, double v) { return std::pair{u, 2 * 2 * v}; }, {-kPi, kPi, -2, 2}});
  // Its x axis along the axis of revolution: the profile's own parameter of a turned
  // point is no longer that of the profile point it came from.
  Placement along = frame({0, 1, 0}, {0, 0, 1}, {5, 0, 0});
  // The distance from the axis is 5 + 3 sinh v, which reaches zero near v = -1.28. Starting the
  // box at -1 keeps the surface clear of the axis.
  auto hyp = std::make_shared<Hyperbola>(along, 4, 3);
  cases.push_back({"revolution (hyperbola)", std::make_shared<Revolution>(hyp, zaxis),
                   new Geom_SurfaceOfRevolution(new Geom_Hyperbola(ax2(along), 4, 3), gp_Ax1(occt(zaxis.o), dir(zaxis.z))),
                   id, {-kPi, kPi, -1, 1.5}});
  // Here the distance from the axis is 5 + 3 v, so it is 2 mm at the lower end of the box, v = -1.
  auto par2 = std::make_shared<Parabola>(along, 1.5);
  cases.push_back({"revolution (parabola 2)", std::make_shared<Revolution>(par2, zaxis),
                   new Geom_SurfaceOfRevolution(new Geom_Parabola(ax2(along), 1.5), gp_Ax1(occt(zaxis.o), dir(zaxis.z))),
                   [](double u, double v) { return std::pair{u, 2 * 1.5 * v}; }, {-kPi, kPi, -1, 2}});
  auto bs = wavySurface();
  cases.push_back({"B-spline surface", std::make_shared<SplineFace>(bs), occtSurface(*bs), id, {0, 1, 0, 4}});
  return cases;
}

TEST(Occt, Surfaces) {
  for (const auto& c : surfaceCases()) {
    SCOPED_TRACE(c.name);
    double evalErr = 0, invErr = 0, normalErr = 0;
    const Box& b = c.box;
    for (int i = 0; i <= 40; ++i) {
      for (int j = 0; j <= 40; ++j) {
        double u = b.u0 + (b.u1 - b.u0) * i / 40, v = b.v0 + (b.v1 - b.v0) * j / 40;
        auto [gu, gv] = c.map(u, v);
        gp_Pnt p;
        gp_Vec du, dv;
        c.g->D1(gu, gv, p, du, dv);
        Vec3 g = ours(p);
        evalErr = std::max(evalErr, c.s->at(u, v).Sub(g).Len());
        UV back = c.s->invert(g, std::nullopt);
        // As with curves, the point is compared and not the parameters, since a seam has more than
        // one valid pair.
        invErr = std::max(invErr, c.s->at(back.u, back.v).Sub(g).Len());
        Vec3 n = ours(du).Cross(ours(dv));
        // The length of the cross product is |du| |dv| times the sine of their angle, so this
        // skips points where the derivatives are parallel or one is zero and OCCT's normal is
        // undefined.
        if (n.Len() > 1e-9 * ours(du).Len() * ours(dv).Len()) {
          normalErr = std::max(normalErr, angleBetween(c.s->normal(u, v), n));
        }
      }
    }
    // Interior samples: within each row the chords between neighbours, and between
    // rows the meridian chords, stay within the tolerance of OCCT's surface.
    auto pts = c.s->interior(b);
    // Keyed by the exact v, so samples form a row only if their v is identical. The map also gives
    // the rows in rising v, which the column chords rely on.
    std::map<double, std::vector<double>> rows;
    for (const UV& p : pts) rows[p.v].push_back(p.u);
    double rowErr = 0, colErr = 0;
    // How far a chord between two samples strays from OCCT's surface: each point of it
    // against the nearest OCCT surface point found by Gauss-Newton steps on OCCT's own
    // derivatives, from the parameters interpolated along the chord.
    auto chordDev = [&](UV a, UV e) {
      double worst = 0;
      Vec3 pa = c.s->at(a.u, a.v), pe = c.s->at(e.u, e.v);
      for (int k = 1; k < 8; ++k) {
        Vec3 q = pa.Add(pe.Sub(pa).Mul(k / 8.0));
        auto [gu, gv] = c.map(a.u + (e.u - a.u) * k / 8, a.v + (e.v - a.v) * k / 8);
        double best = 1e300;
        for (int it = 0; it < 20; ++it) {
          gp_Pnt p;
          gp_Vec du, dv;
          c.g->D1(gu, gv, p, du, dv);
          Vec3 r = ours(p).Sub(q), su = ours(du), sv = ours(dv);
          // The smallest distance met is kept, so a step that overshoots does no harm. As each
          // candidate is a real point of the surface, the result can overstate the deviation but
          // not understate it.
          best = std::min(best, r.Len());
          // Normal equations of the least squares step, solved by Cramer's rule. Where du and dv
          // are perpendicular, C is 0 and the steps are simply x / A and y / B.
          double A = su.Dot(su), B = sv.Dot(sv), C = su.Dot(sv), det = A * B - C * C;
          // With parallel or vanishing derivatives there is no unique step; the best distance so
          // far stands.
          if (det <= 0) break;
          double x = su.Dot(r), y = sv.Dot(r);
          gu -= (B * x - C * y) / det;
          gv -= (A * y - C * x) / det;
        }
        worst = std::max(worst, best);
      }
      return worst;
    };
    // Up to about 50 rows and 50 chords a row are measured, spread over the box.
    double prevV = 0;
    // Integer division, held to at least 1 so that the remainder below is defined: 120 rows give a
    // stride of 2 and 60 measured rows.
    size_t r = 0, rowStride = std::max<size_t>(1, rows.size() / 50);
    for (auto& [v, us] : rows) {
      // Chords join neighbours in u, so each row must be in order first.
      std::sort(us.begin(), us.end());
      size_t stride = std::max<size_t>(1, us.size() / 50);
      if (r % rowStride == 0) {
        // The stride skips chords but does not lengthen them: each measured one still joins two
        // adjacent samples.
        for (size_t k = 0; k + 1 < us.size(); k += stride) rowErr = std::max(rowErr, chordDev({us[k], v}, {us[k + 1], v}));
      }
      // The lower end is evaluated at this row's u on the row before, whether or not that row has
      // a sample there.
      if (r > 0 && r % rowStride == 0) {
        for (size_t k = 0; k < us.size(); k += stride) colErr = std::max(colErr, chordDev({us[k], prevV}, {us[k], v}));
      }
      // Updated on skipped rows too, so a column chord spans adjacent rows and not a whole stride.
      prevV = v;
      ++r;
    }
    fmt::print("{:<22} eval {:.2e}  invert {:.2e}  normal {:.2e} deg  interior {:6}  rows {:.5f} mm  columns {:.5f} mm\n",
               c.name, evalErr, invErr, normalErr * 180 / kPi, pts.size(), rowErr, colErr);
    EXPECT_LT(evalErr, 1e-9);
    EXPECT_LT(invErr, kTol);
    EXPECT_LT(normalErr, kMaxStep);
    EXPECT_LE(rowErr, kTol + kSlack);
    EXPECT_LE(colErr, kTol + kSlack);
  }
}

}  // namespace
}  // namespace tarvo::stepmesh
