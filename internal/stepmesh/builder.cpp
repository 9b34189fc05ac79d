/*
 * Turns the entities of a STEP file into points, placements, curves and surfaces. Each reader
 * looks an entity up by number, finds the part with the expected name, follows the references in
 * its arguments and reports a mismatch through fail, which the code after it relies on not to
 * return. Points, curves and surfaces are kept by entity number, so a shared entity is built once.
 * Coordinates are scaled by the builder's length unit as they are read, which ties the kept
 * results to that one set of units. Spline entities pass through buildAxis, which settles the knot
 * vector before the curve or surface is made.
 */
#include "internal/stepmesh/builder.h"

#include <algorithm>
#include <cmath>

#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/splineface.h"
#include "internal/stepmesh/swept.h"

namespace tarvo::stepmesh {

namespace {

// A count or degree written as a number, truncated; far out of range stays far out of
// range without overflowing the conversion.
int64_t truncated(double x) {
  // Clamping lets a NaN through, and converting one to an integer is undefined, so it becomes 0
  // here. Otherwise 3.9 gives 3, -2.5 gives -2 and 1e300 gives 1e12.
  if (std::isnan(x)) return 0;
  return static_cast<int64_t>(std::clamp(x, -1e12, 1e12));
}

int degreeOf(const Value& v) {
  // The range fits an int and still lies far outside the degrees buildAxis accepts, so an absurd
  // degree is refused there rather than wrapped into a plausible one.
  return static_cast<int>(std::clamp<int64_t>(truncated(v.number("a B-spline's degree")), -1'000'000, 1'000'000));
}

const Part& firstPart(const Entity& e) {
  (void)e.head();  // an instance without parts fails here
  return e.parts.front();
}

// Returns the first match in the order the instance lists its parts. Null tells curveAt to go on
// to the next kind.
const Part* surfaceCurvePart(const Entity& e) {
  for (const auto& part : e.parts) {
    if (part.name == "SURFACE_CURVE" || part.name == "SEAM_CURVE" || part.name == "INTERSECTION_CURVE" ||
        part.name == "BOUNDED_SURFACE_CURVE") {
      return &part;
    }
  }
  return nullptr;
}

}  // namespace

// Two coordinates are enough and leave Z at 0, and any past the third are ignored: (1, 2) at a
// scale of 25.4 becomes (25.4, 50.8, 0). Points pass the length unit as the scale, directions pass
// 1.
Vec3 vecOf(const Value& v, std::string_view label, double scale) {
  const auto& it = v.items(label);
  if (it.size() < 2) fail("the STEP file is damaged ({} has too few coordinates)", label);
  Vec3 r{it[0].number(label) * scale, it[1].number(label) * scale, 0};
  if (it.size() > 2) r.Z = it[2].number(label) * scale;
  return r;
}

std::vector<double> floats(const Value& v, std::string_view label) {
  const auto& it = v.items(label);
  std::vector<double> out;
  out.reserve(it.size());
  for (const auto& x : it) out.push_back(x.number(label));
  return out;
}

// Only "UNIFORM" changes what buildAxis does; the other answers, the empty one included, lead to
// the same clamped knots.
std::string_view splineForm(const Entity& e) {
  if (e.is("UNIFORM_CURVE") || e.is("UNIFORM_SURFACE")) return "UNIFORM";
  if (e.is("QUASI_UNIFORM_CURVE") || e.is("QUASI_UNIFORM_SURFACE")) return "QUASI";
  if (e.is("BEZIER_CURVE") || e.is("BEZIER_SURFACE")) return "BEZIER";
  return "";
}

// Knots given by the file win over the form. For degree 2 and 5 control points, multiplicities 3 1
// 1 3 on knots 0 1 2 3 expand to 0 0 0 1 2 3 3 3, the same vector the clamped default produces.
// UNIFORM gives 0 to 7 instead, with a domain from knots[2] = 2 to knots[5] = 5.
SplineAxis buildAxis(int deg, int n, const std::vector<double>* mults, const std::vector<double>* knots,
                     std::string_view form) {
  if (deg < 1 || deg > kMaxDegree) fail("a B-spline of degree {} is not something tarvo can read", deg);
  if (n < deg + 1) fail("a B-spline of degree {} has only {} control points", deg, n);
  // Computed in 64 bits because n may be as large as an int can hold.
  const uint64_t want = static_cast<uint64_t>(n) + static_cast<uint64_t>(deg) + 1;
  std::vector<double> k;
  if (mults != nullptr) {
    size_t nk = knots == nullptr ? 0 : knots->size();
    if (mults->size() != nk) fail("a B-spline has {} knot multiplicities for {} knots", mults->size(), nk);
    // Add the multiplicities up before expanding them: a file may claim a knot repeated
    // a billion times, which must be refused by its count, not by running out of memory.
    uint64_t total = 0;
    for (double m : *mults) {
      int64_t c = truncated(m);
      // One count is at most 1e12 and the total is held at 2^50, so the sum cannot wrap round to a
      // number that happens to equal want. Counts of zero or less add nothing here and expand to
      // nothing below, which keeps the total equal to the number of knots pushed.
      if (c > 0) total = std::min<uint64_t>(total + static_cast<uint64_t>(c), uint64_t{1} << 50);
    }
    if (total != want) fail("a B-spline has {} knots where {} control points of degree {} need {}", total, n, deg, want);
    k.reserve(want);
    for (size_t i = 0; i < mults->size(); ++i) {
      for (int64_t c = truncated((*mults)[i]); c > 0; --c) k.push_back((*knots)[i]);
    }
  } else if (form == "UNIFORM") {
    for (uint64_t i = 0; i < want; ++i) k.push_back(static_cast<double>(i));
  } else {
    // The first and last knots are repeated deg + 1 times with whole numbers between. With n = deg
    // + 1 the middle loop does nothing and the domain is 0 to 1.
    for (int i = 0; i <= deg; ++i) k.push_back(0);
    for (int i = 1; i <= n - deg - 1; ++i) k.push_back(i);
    for (int i = 0; i <= deg; ++i) k.push_back(n - deg);
  }
  return makeAxis(deg, n, std::move(k));
}

// One name is enough: a complex instance spreads the curve over several parts, while a simple one
// carries a single name.
bool isSplineCurve(const Entity& e) {
  for (auto name : {"B_SPLINE_CURVE", "B_SPLINE_CURVE_WITH_KNOTS", "QUASI_UNIFORM_CURVE", "UNIFORM_CURVE",
                    "BEZIER_CURVE", "RATIONAL_B_SPLINE_CURVE"}) {
    if (e.is(name)) return true;
  }
  return false;
}

bool isSplineSurface(const Entity& e) {
  for (auto name : {"B_SPLINE_SURFACE", "B_SPLINE_SURFACE_WITH_KNOTS", "QUASI_UNIFORM_SURFACE", "UNIFORM_SURFACE",
                    "BEZIER_SURFACE", "RATIONAL_B_SPLINE_SURFACE"}) {
    if (e.is(name)) return true;
  }
  return false;
}

Vec3 Builder::point(int64_t id) {
  // The kept value is already scaled, so the length unit is applied once however many entities
  // share the point.
  if (auto it = pts_.find(id); it != pts_.end()) return it->second;
  const Entity& e = f_.entity(id);
  const Part* p = e.part("CARTESIAN_POINT");
  if (p == nullptr) fail("the STEP file has a {} where a point should be (#{})", e.head(), id);
  Vec3 v = vecOf(p->arg(1, "its coordinates"), "a point", u_.length);
  pts_.emplace(id, v);
  return v;
}

// The ratios come back at the length the file gives them: (0, 0, 2) stays 2 long. A caller that
// needs a unit vector has to normalise it, as vectorDirection does.
Vec3 Builder::direction(int64_t id) {
  const Entity& e = f_.entity(id);
  const Part* p = e.part("DIRECTION");
  if (p == nullptr) fail("the STEP file has a {} where a direction should be (#{})", e.head(), id);
  return vecOf(p->arg(1, "its ratios"), "a direction", 1);
}

Placement Builder::placement(int64_t id) {
  const Entity& e = f_.entity(id);
  const Part* p = e.part("AXIS2_PLACEMENT_3D");
  if (p == nullptr) fail("the STEP file has a {} where a 3D placement should be (#{})", e.head(), id);
  Vec3 o = point(p->arg(1, "its location").ref("a placement's location"));
  // The axis and the reference direction may both be left out in the file; an absent one reaches
  // makePlacement as an empty optional.
  std::optional<Vec3> axis, ref;
  if (const Value& a = p->arg(2, "its axis"); !a.null()) axis = direction(a.ref("a placement's axis"));
  if (const Value& r = p->arg(3, "its reference direction"); !r.null()) {
    ref = direction(r.ref("a placement's reference direction"));
  }
  return makePlacement(axis, ref, o);
}

// Only the orientation is used, and the vector's magnitude is not read. The refused text is a
// format string given the entity's kind first and its number second; one with a single placeholder
// shows the kind alone.
Vec3 Builder::vectorDirection(int64_t id, std::string_view refused) {
  const Entity& e = f_.entity(id);
  const Part* p = e.part("VECTOR");
  if (p == nullptr) fail(fmt::runtime(refused), e.head(), id);
  return direction(p->arg(1, "its direction").ref("a vector's direction")).Unit();
}

std::shared_ptr<const Curve> Builder::curve(int64_t id) { return curveAt(id, 0); }

// Surface curves and trimmed curves refer to other curves, and each such step adds one to depth. A
// curve is kept only once it is complete, so the lookup cannot stop a loop: a trimmed curve naming
// itself as its basis would come back here until the depth limit refuses it.
std::shared_ptr<const Curve> Builder::curveAt(int64_t id, int depth) {
  if (auto it = curves_.find(id); it != curves_.end()) return it->second;
  if (depth > kMaxCurveNesting) fail("the STEP file has curves that refer to one another in a loop (#{})", id);
  const Entity& e = f_.entity(id);
  std::shared_ptr<const Curve> c;
  const Part* p = nullptr;
  if ((p = e.part("LINE")) != nullptr) {
    Vec3 o = point(p->arg(1, "its point").ref("a line's point"));
    int64_t vec = p->arg(2, "its direction").ref("a line's direction");
    c = std::make_shared<Line>(o, vectorDirection(vec, "the STEP file has a {} where a line's vector should be"));
  } else if ((p = e.part("CIRCLE")) != nullptr) {
    Placement pl = placement(p->arg(1, "its position").ref("a circle's position"));
    c = std::make_shared<Circle>(pl, length(p->arg(2, "its radius"), "a circle's radius"));
  } else if ((p = e.part("ELLIPSE")) != nullptr) {
    Placement pl = placement(p->arg(1, "its position").ref("an ellipse's position"));
    double a = length(p->arg(2, "its first axis"), "an ellipse's axis");
    double b = length(p->arg(3, "its second axis"), "an ellipse's axis");
    c = std::make_shared<Ellipse>(pl, a, b);
  } else if ((p = surfaceCurvePart(e)) != nullptr) {
    // The 3D curve is kept under its own number and again under this one, so both numbers share
    // one object.
    c = curveAt(p->arg(1, "its 3D curve").ref("a surface curve's 3D curve"), depth + 1);
  } else if ((p = e.part("HYPERBOLA")) != nullptr) {
    Placement pl = placement(p->arg(1, "its position").ref("a hyperbola's position"));
    double a = length(p->arg(2, "its first axis"), "a hyperbola's axis");
    double b = length(p->arg(3, "its second axis"), "a hyperbola's axis");
    c = std::make_shared<Hyperbola>(pl, a, b);
  } else if ((p = e.part("PARABOLA")) != nullptr) {
    Placement pl = placement(p->arg(1, "its position").ref("a parabola's position"));
    c = std::make_shared<Parabola>(pl, length(p->arg(2, "its focal distance"), "a parabola's focus"));
  } else if ((p = e.part("TRIMMED_CURVE")) != nullptr) {
    if (!p->arg(4, "its sense").truth()) {
      fail("an edge runs along a trimmed curve against its basis curve, which tarvo cannot read yet");
    }
    // The result is the whole basis curve, since the trimming arguments are not read.
    c = curveAt(p->arg(1, "its basis curve").ref("a trimmed curve's basis"), depth + 1);
  } else if (isSplineCurve(e)) {
    c = splineCurve(e);
  } else {
    fail("an edge runs along a {}, a curve of a kind tarvo cannot read yet", e.head());
  }
  curves_.emplace(id, c);
  return c;
}

// Reads two layouts. With a B_SPLINE_CURVE part, that part's arguments begin at the degree, and
// knots and weights sit in parts of their own. Otherwise the first part holds everything in one
// list: the name at 0, the curve's arguments at 1 to 5, and the knots or weights from 6 on. In
// B_SPLINE_CURVE_WITH_KNOTS('', 3, points, form, closed, self-intersecting, (4,4), (0.,1.), spec)
// the degree is argument 1, the multiplicities 6 and the knots 7.
std::shared_ptr<const Curve> Builder::splineCurve(const Entity& e) {
  const std::vector<Value>* curveArgs = nullptr;
  std::vector<Value> own;
  const Value* knotArgs = nullptr;  // first of the knot arguments
  size_t nKnotArgs = 0;
  const Value* weightArgs = nullptr;
  size_t nWeightArgs = 0;
  if (const Part* b = e.part("B_SPLINE_CURVE")) {
    curveArgs = &b->args;
    if (const Part* k = e.part("B_SPLINE_CURVE_WITH_KNOTS"); k != nullptr && !k->args.empty()) {
      knotArgs = k->args.data();
      nKnotArgs = k->args.size();
    }
    if (const Part* w = e.part("RATIONAL_B_SPLINE_CURVE"); w != nullptr && !w->args.empty()) {
      weightArgs = w->args.data();
      nWeightArgs = w->args.size();
    }
  } else {
    const Part& p = firstPart(e);
    if (p.args.size() < 6) fail("the STEP file is damaged (a B-spline curve is missing arguments)");
    // Copied so that both layouts can be read through one pointer to a vector starting at the
    // degree; own is declared outside the branch because curveArgs still points to it afterwards.
    own.assign(p.args.begin() + 1, p.args.begin() + 6);
    curveArgs = &own;
    if (p.args.size() > 6) {
      if (p.name == "B_SPLINE_CURVE_WITH_KNOTS") {
        knotArgs = p.args.data() + 6;
        nKnotArgs = p.args.size() - 6;
      } else if (p.name == "RATIONAL_B_SPLINE_CURVE") {
        weightArgs = p.args.data() + 6;
        nWeightArgs = p.args.size() - 6;
      }
    }
  }
  if (curveArgs->size() < 2) fail("the STEP file is damaged (a B-spline curve is missing arguments)");
  int deg = degreeOf((*curveArgs)[0]);
  std::vector<Vec3> pts;
  for (const auto& v : (*curveArgs)[1].items("a B-spline's control points")) pts.push_back(point(v.ref("a control point")));
  std::optional<std::vector<double>> mults, knots;
  // Multiplicities and knots are taken together or not at all; without them buildAxis receives
  // null pointers and makes the knots from the form.
  if (nKnotArgs >= 2) {
    mults = floats(knotArgs[0], "knot multiplicities");
    knots = floats(knotArgs[1], "knots");
  }
  int n = static_cast<int>(std::min<size_t>(pts.size(), INT32_MAX));
  SplineAxis ax = buildAxis(deg, n, mults ? &*mults : nullptr, knots ? &*knots : nullptr, splineForm(e));
  std::vector<double> w;
  if (nWeightArgs >= 1) {
    w = floats(weightArgs[0], "weights");
    if (w.size() != pts.size()) fail("a rational B-spline has {} weights for {} control points", w.size(), pts.size());
  }
  return std::make_shared<BSplineCurve>(std::move(ax), std::move(pts), std::move(w));
}

// Returns the surface with the entity's kind. A kind that no branch handles is no failure here:
// the pointer is null, and the caller must test it and can name the kind in its own message. That
// answer is kept too, so the entity is not examined again.
std::pair<std::shared_ptr<const Surface>, std::string> Builder::surface(int64_t id) {
  if (auto it = kinds_.find(id); it != kinds_.end()) return {surfs_[id], it->second};
  const Entity& e = f_.entity(id);
  std::shared_ptr<const Surface> s;
  const Part* p = nullptr;
  if ((p = e.part("PLANE")) != nullptr) {
    s = std::make_shared<Plane>(placement(p->arg(1, "its position").ref("a plane's position")));
  } else if ((p = e.part("CYLINDRICAL_SURFACE")) != nullptr) {
    Placement pl = placement(p->arg(1, "its position").ref("a cylinder's position"));
    s = std::make_shared<Cylinder>(pl, length(p->arg(2, "its radius"), "a cylinder's radius"));
  } else if ((p = e.part("CONICAL_SURFACE")) != nullptr) {
    // The half angle is scaled by the angle unit, not the length unit that the radius goes
    // through.
    double angle = p->arg(3, "its half angle").number("a cone's half angle") * u_.angle;
    Placement pl = placement(p->arg(1, "its position").ref("a cone's position"));
    s = std::make_shared<Cone>(pl, length(p->arg(2, "its radius"), "a cone's radius"), angle);
  } else if ((p = e.part("SPHERICAL_SURFACE")) != nullptr) {
    Placement pl = placement(p->arg(1, "its position").ref("a sphere's position"));
    s = std::make_shared<Sphere>(pl, length(p->arg(2, "its radius"), "a sphere's radius"));
  } else if (e.is("TOROIDAL_SURFACE") || e.is("DEGENERATE_TOROIDAL_SURFACE")) {
    // Either name is accepted, so the arguments come from the first part rather than from a lookup
    // by name.
    const Part& tp = firstPart(e);
    Placement pl = placement(tp.arg(1, "its position").ref("a torus's position"));
    double R = length(tp.arg(2, "its major radius"), "a torus's radius");
    // The sign of the minor radius is dropped, while the major radius keeps its own.
    double r = std::fabs(length(tp.arg(3, "its minor radius"), "a torus's radius"));
    s = std::make_shared<Torus>(pl, R, r);
  } else if ((p = e.part("SURFACE_OF_REVOLUTION")) != nullptr) {
    auto c = curve(p->arg(1, "its curve").ref("a revolution's curve"));
    int64_t axisId = p->arg(2, "its axis").ref("a revolution's axis");
    const Entity& ae = f_.entity(axisId);
    const Part* ap = ae.part("AXIS1_PLACEMENT");
    if (ap == nullptr) fail("the STEP file has a {} as the axis of a revolution (#{})", ae.head(), axisId);
    Vec3 o = point(ap->arg(1, "its location").ref("an axis's location"));
    Vec3 d = direction(ap->arg(2, "its direction").ref("an axis's direction"));
    auto rev = std::make_shared<Revolution>(c, makePlacement(d, std::nullopt, o));
    // The revolution is the answer for every profile but the circle handled below; rev keeps its
    // concrete type because that case still asks it for a point and a normal.
    s = rev;
    // A circle turned about its diameter is a sphere, and is cut as one (the profile,
    // closed through the axis, would sweep it twice), its normal the way the
    // revolution's points.
    if (c->kind() == CurveKind::Circle) {
      // The cast relies on Circle being the one class that reports CurveKind::Circle.
      const auto& circle = static_cast<const Circle&>(*c);
      const Vec3 off = circle.pl.o.Sub(o);
      const double r = circle.r;
      if (off.Sub(d.Mul(off.Dot(d))).Len() <= kPoleNear + kPoleShare * r && std::fabs(circle.pl.z.Dot(d)) <= 1e-9) {
        // Where the profile lies farthest from the axis, square to it from the centre.
        const double t = circle.param(circle.pl.o.Add(circle.pl.z.Cross(d).Mul(r)));
        const Vec3 out = rev->at(0, t).Sub(circle.pl.o);
        // out runs from the circle's centre to a point on the revolution, so a negative product
        // means that the normal there points inward, towards the centre.
        auto sphere = std::make_shared<Sphere>(makePlacement(d, std::nullopt, circle.pl.o), r, rev->normal(0, t).Dot(out) < 0);
        sphere->profile = Sphere::Profile{circle.pl.z, circle.pl.z.Cross(d)};
        s = sphere;
      }
    }
  } else if ((p = e.part("SURFACE_OF_LINEAR_EXTRUSION")) != nullptr) {
    auto c = curve(p->arg(1, "its curve").ref("an extrusion's curve"));
    int64_t vec = p->arg(2, "its direction").ref("an extrusion's direction");
    Vec3 d = vectorDirection(vec, "the STEP file has a {} as the direction of an extrusion (#{})");
    s = std::make_shared<Extrusion>(std::move(c), d);
  } else if (isSplineSurface(e)) {
    s = splineSurface(e);
  }
  // Stored after the branches, so a surface whose reading fails leaves no entry behind.
  surfs_[id] = s;
  auto& kind = kinds_[id] = e.head();
  return {s, kind};
}

// Follows the two layouts of splineCurve with other positions. In a single list the name is
// argument 0, the degrees are 1 and 2, the rows of points 3, and the surface's own arguments end
// at 7. For B_SPLINE_SURFACE_WITH_KNOTS the multiplicities in u and v are then 8 and 9, and the
// knots in u and v 10 and 11.
std::shared_ptr<const Surface> Builder::splineSurface(const Entity& e) {
  const Value* surfArgs = nullptr;
  size_t nSurfArgs = 0;
  const Value* knotArgs = nullptr;
  size_t nKnotArgs = 0;
  const Value* weightArgs = nullptr;
  size_t nWeightArgs = 0;
  if (const Part* b = e.part("B_SPLINE_SURFACE")) {
    surfArgs = b->args.data();
    nSurfArgs = b->args.size();
    if (const Part* k = e.part("B_SPLINE_SURFACE_WITH_KNOTS")) {
      knotArgs = k->args.data();
      nKnotArgs = k->args.size();
    }
    if (const Part* w = e.part("RATIONAL_B_SPLINE_SURFACE")) {
      weightArgs = w->args.data();
      nWeightArgs = w->args.size();
    }
  } else {
    const Part& p = firstPart(e);
    // With exactly 8 arguments the pointers taken below stand one past the end and their counts
    // are 0, so nothing is read through them.
    if (p.args.size() < 8) fail("the STEP file is damaged (a B-spline surface is missing arguments)");
    surfArgs = p.args.data() + 1;
    nSurfArgs = 7;
    if (p.name == "RATIONAL_B_SPLINE_SURFACE") {
      weightArgs = p.args.data() + 8;
      nWeightArgs = p.args.size() - 8;
    } else if (p.name == "B_SPLINE_SURFACE_WITH_KNOTS") {
      knotArgs = p.args.data() + 8;
      nKnotArgs = p.args.size() - 8;
    }
  }
  if (nSurfArgs < 3) fail("the STEP file is damaged (a B-spline surface is missing arguments)");
  int du = degreeOf(surfArgs[0]);
  int dv = degreeOf(surfArgs[1]);
  const auto& rows = surfArgs[2].items("a B-spline surface's control points");
  // Has to come before rows[0] is read for the row length.
  if (rows.empty()) fail("a B-spline surface has no control points");
  size_t perRow = rows[0].items("a row of control points").size();
  std::vector<Vec3> pts;
  // The rows run along u and the entries of a row along v, which puts point (i, j) at i * nv + j
  // as BSplineSurface expects. In 3 rows of 4, point (2, 1) lands at 9. Rows of unequal length
  // would shift every point after them, so they are refused.
  for (const auto& row : rows) {
    const auto& items = row.items("a row of control points");
    if (items.size() != perRow) fail("a B-spline surface's control points are not a grid");
    for (const auto& v : items) pts.push_back(point(v.ref("a control point")));
  }
  std::optional<std::vector<double>> mu, mv, ku, kv;
  // Both multiplicity lists come before both knot lists. With fewer than four arguments all four
  // stay empty, and both axes get their knots from the form.
  if (nKnotArgs >= 4) {
    mu = floats(knotArgs[0], "knot multiplicities");
    mv = floats(knotArgs[1], "knot multiplicities");
    ku = floats(knotArgs[2], "knots");
    kv = floats(knotArgs[3], "knots");
  }
  std::string_view form = splineForm(e);
  int nu = static_cast<int>(std::min<size_t>(rows.size(), INT32_MAX));
  int nv = static_cast<int>(std::min<size_t>(perRow, INT32_MAX));
  SplineAxis au = buildAxis(du, nu, mu ? &*mu : nullptr, ku ? &*ku : nullptr, form);
  SplineAxis av = buildAxis(dv, nv, mv ? &*mv : nullptr, kv ? &*kv : nullptr, form);
  std::vector<double> w;
  if (nWeightArgs >= 1) {
    // Flattened row by row like the points, so that each weight shares the index of its control
    // point.
    for (const auto& row : weightArgs[0].items("weights")) {
      auto r = floats(row, "weights");
      w.insert(w.end(), r.begin(), r.end());
    }
    if (w.size() != pts.size()) {
      fail("a rational B-spline surface has {} weights for {} control points", w.size(), pts.size());
    }
  }
  auto bs = std::make_shared<const BSplineSurface>(std::move(au), std::move(av), std::move(pts), std::move(w));
  return std::make_shared<SplineFace>(std::move(bs));
}

}  // namespace tarvo::stepmesh
