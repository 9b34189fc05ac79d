/*
 * Turns the units named by a representation context into millimetre and radian factors, and builds
 * orthonormal frames and the rigid transforms made from them. unitFactor follows a conversion from
 * unit to unit until it meets an SI unit, and contextUnits gathers the results, unit factors first
 * because an uncertainty may need the length factor. newellPlane gets its frame through
 * makePlacement, and Xform::inverse relies on the orthonormal axes such a frame gives a transform.
 */
#include "internal/stepmesh/geom.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {
namespace {

// An absent or unknown prefix counts as 1, so a metre with prefix .NOPE. is still 1000 mm.
double prefixFactor(const Value& v) {
  static constexpr std::pair<std::string_view, double> prefixes[] = {
      {"EXA", 1e18},  {"PETA", 1e15}, {"TERA", 1e12},  {"GIGA", 1e9},    {"MEGA", 1e6},   {"KILO", 1e3},
      {"HECTO", 100}, {"DECA", 10},   {"DECI", 0.1},   {"CENTI", 0.01},  {"MILLI", 0.001}, {"MICRO", 1e-6},
      {"NANO", 1e-9}, {"PICO", 1e-12}, {"FEMTO", 1e-15}, {"ATTO", 1e-18}};
  if (v.k != Kind::Enumeration) return 1;
  for (auto [name, f] : prefixes) {
    if (v.str == name) return f;
  }
  return 1;
}

}  // namespace

UnitFactor unitFactor(File& f, int64_t unit, int depth) {
  // The depth limit ends conversions that lead back to themselves; past it the unit counts as
  // factor 1 and of no kind.
  if (depth > 8 || !f.has(unit)) return {};
  const Entity& e = f.entity(unit);
  bool isLength = e.is("LENGTH_UNIT"), isAngle = e.is("PLANE_ANGLE_UNIT");

  const Part* cbu = e.part("CONVERSION_BASED_UNIT");
  if (cbu && cbu->args.size() >= 2 && cbu->args[1].k == Kind::Reference) {
    int64_t mid = cbu->args[1].ref("a unit conversion factor");
    if (f.has(mid)) {
      const Entity& me = f.entity(mid);
      if (!me.parts.empty() && me.parts[0].args.size() >= 2) {
        double factor = me.parts[0].args[0].number("a unit conversion factor");
        const Value& of = me.parts[0].args[1];
        // Factors multiply down the chain: an inch is 25.4 times the factor of millimetre, 0.001 *
        // 1000 = 1, so 25.4. The inner unit's kind is dropped.
        if (of.k == Kind::Reference) factor *= unitFactor(f, of.ref("a unit"), depth + 1).factor;
        if (isLength || isAngle) return {isLength, isAngle, factor};
        // A conversion unit that doesn't say its own kind takes it from the type of its measure.
        return {me.is("LENGTH_MEASURE_WITH_UNIT"), me.is("PLANE_ANGLE_MEASURE_WITH_UNIT"), factor};
      }
    }
  }

  const Part* si = e.part("SI_UNIT");
  if (si && si->args.size() >= 2) {
    double prefix = prefixFactor(si->args[0]);
    const Value& name = si->args[1];
    if (name.k == Kind::Enumeration && name.str == "METRE") return {true, false, prefix * 1000};
    if (name.k == Kind::Enumeration && name.str == "RADIAN") return {false, true, prefix};
  }
  return {isLength, isAngle, 1};
}

Units contextUnits(File& f, int64_t context) {
  Units u;
  if (context == 0 || !f.has(context)) return u;
  const Part* g = f.entity(context).part("GLOBAL_UNIT_ASSIGNED_CONTEXT");
  if (!g || g->args.empty()) return u;
  for (const Value& item : g->args[0].items("a unit list")) {
    if (item.k != Kind::Reference) continue;
    UnitFactor uf = unitFactor(f, item.ref("a unit"), 0);
    if (uf.length) {
      u.length = uf.factor;
    } else if (uf.angle) {
      u.angle = uf.factor;
    }
  }
  // The largest length uncertainty. One written in a way it cannot be read is left out:
  // the file's geometry does not depend on it.
  const Part* gu = f.entity(context).part("GLOBAL_UNCERTAINTY_ASSIGNED_CONTEXT");
  if (!gu || gu->args.empty() || gu->args[0].k != Kind::List) return u;
  // The unit loop must be done by now: an uncertainty without a unit reference is scaled by
  // u.length. 0.002 inch gives 0.0508 mm and beats 0.01 mm.
  for (const Value& item : gu->args[0].list) {
    try {
      if (item.k != Kind::Reference || !f.has(static_cast<int64_t>(item.num))) continue;
      const Part* m = f.entity(static_cast<int64_t>(item.num)).part("UNCERTAINTY_MEASURE_WITH_UNIT");
      if (!m || m->args.size() < 2) continue;
      double d = m->args[0].number("an uncertainty");
      double factor = u.length;
      if (m->args[1].k == Kind::Reference) {
        UnitFactor uf = unitFactor(f, static_cast<int64_t>(m->args[1].num), 0);
        if (!uf.length) continue;
        factor = uf.factor;
      }
      if (std::isfinite(d * factor) && d * factor > u.uncertainty) u.uncertainty = d * factor;
    } catch (const Problem&) {
    }
  }
  return u;
}

Vec3 perpendicular(Vec3 v) {
  // The helper axis is never near parallel to v: with |X| above 0.6, |Y| is below 0.8, so the
  // remainder keeps a length of at least 0.6.
  Vec3 a = std::fabs(v.X) > 0.6 ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  return a.Sub(v.Mul(a.Dot(v))).Unit();
}

Placement makePlacement(std::optional<Vec3> axis, std::optional<Vec3> ref, Vec3 origin) {
  Placement p;
  p.o = origin;
  p.z = axis && axis->Len() > 0 ? axis->Unit() : Vec3{0, 0, 1};
  // Only the part of ref at right angles to z counts; a missing ref, or one along the axis, leaves
  // about zero and gets an arbitrary perpendicular instead.
  Vec3 x = ref ? ref->Sub(p.z.Mul(ref->Dot(p.z))) : Vec3{};
  if (x.Len() < 1e-12) x = perpendicular(p.z);
  p.x = x.Unit();
  p.y = p.z.Cross(p.x);
  return p;
}

Xform fromPlacement(const Placement& p) {
  Xform x;
  // The frame's axes are the columns of m.
  x.m = {p.x.X, p.y.X, p.z.X, p.x.Y, p.y.Y, p.z.Y, p.x.Z, p.y.Z, p.z.Z};
  x.t = p.o;
  return x;
}

double Xform::det() const {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The transpose is the inverse only while m is a pure rotation; scale or shear would break this.
// r.m has to be set before r.linear turns t back.
Xform Xform::inverse() const {
  Xform r;
  r.m = {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
  r.t = r.linear(t).Mul(-1);
  return r;
}

Xform then(const Xform& a, const Xform& b) {
  Xform r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // The product is b.m times a.m, since a acts on the point first.
      r.m[i * 3 + j] = b.m[i * 3] * a.m[j] + b.m[i * 3 + 1] * a.m[3 + j] + b.m[i * 3 + 2] * a.m[6 + j];
    }
  }
  r.t = b.linear(a.t).Add(b.t);
  return r;
}

double angleBetween(Vec3 a, Vec3 b) {
  double la = a.Len(), lb = b.Len();
  if (la == 0 || lb == 0) return 0;
  // Rounding can push the cosine just past 1, where asin would give NaN.
  double c = std::clamp(a.Dot(b) / la / lb, -1.0, 1.0);
  return kPi / 2 - std::asin(c);
}

double wrap(double a) {
  // fmod keeps the sign of a, so one turn either way is enough: 3 pi / 2 becomes -pi / 2, and -pi
  // becomes pi.
  double r = std::fmod(a, 2 * kPi);
  if (r > kPi) r -= 2 * kPi;
  if (r <= -kPi) r += 2 * kPi;
  return r;
}

Placement newellPlane(const std::vector<Vec3>& pts) {
  Vec3 n, o;
  for (const Vec3& p : pts) o = o.Add(p);
  if (!pts.empty()) o = o.Mul(1.0 / static_cast<double>(pts.size()));
  // Summed about the average: far from the origin a small polygon's normal would
  // otherwise drown in the rounding of its coordinates.
  for (size_t i = 0; i < pts.size(); ++i) {
    Vec3 p = pts[i].Sub(o), q = pts[(i + 1) % pts.size()].Sub(o);
    n.X += (p.Y - q.Y) * (p.Z + q.Z);
    n.Y += (p.Z - q.Z) * (p.X + q.X);
    n.Z += (p.X - q.X) * (p.Y + q.Y);
  }
  // The sum's length is twice the polygon's area, which makePlacement scales away; with no points
  // or collinear ones it is zero and z falls back to 0, 0, 1.
  return makePlacement(n, std::nullopt, o);
}

}  // namespace tarvo::stepmesh
