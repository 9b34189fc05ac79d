#include "internal/stepmesh/swept.h"

#include <algorithm>
#include <cmath>

#include "internal/stepmesh/bspline.h"

namespace tarvo::stepmesh {
namespace {

// The frame of an open conic, in whose x-y plane the whole curve lies.
const Placement& conicFrame(const Curve& c) {
  if (c.kind() == CurveKind::Hyperbola) return static_cast<const Hyperbola&>(c).pl;
  return static_cast<const Parabola&>(c).pl;
}

}  // namespace

Profile::Profile(std::shared_ptr<const Curve> curve) : c(std::move(curve)) {
  switch (c->kind()) {
    case CurveKind::Circle:
    case CurveKind::Ellipse:
      lo = -kPi;
      hi = kPi;
      bounded = true;
      period = 2 * kPi;
      break;
    case CurveKind::BSpline: {
      const auto& bs = static_cast<const BSplineCurve&>(*c);
      auto [a, b] = bs.domain();
      lo = a;
      hi = b;
      bounded = true;
      // A profile that closes on itself sweeps a surface that closes the same way.
      if (bs.closes() && b > a) period = b - a;
      break;
    }
    case CurveKind::Line:
      isLine = true;
      break;
    case CurveKind::Hyperbola:
    case CurveKind::Parabola:
      break;
  }
}

Vec3 Profile::at(double t) const {
  if (period > 0 && c->kind() == CurveKind::BSpline && (t < lo || t > hi)) t -= period * std::floor((t - lo) / period);
  return c->at(t);
}

double Profile::arc(double x) const {
  if (isLine || !bounded) return x;
  if (period > 0 && (x < lo || x > lo + period)) {
    double turns = std::floor((x - lo) / period);
    return arc(x - turns * period) + turns * arc(lo + period);
  }
  if (arcTable_.empty()) {
    arcTable_.resize(257);
    Vec3 prev = c->at(lo);
    for (int i = 1; i <= 256; ++i) {
      Vec3 p = c->at(lo + i * (hi - lo) / 256);
      arcTable_[static_cast<size_t>(i)] = arcTable_[static_cast<size_t>(i) - 1] + p.Sub(prev).Len();
      prev = p;
    }
  }
  double s = (x - lo) / (hi - lo);
  double k = std::floor(256 * s);
  if (!(k >= 0)) k = 0;
  if (k > 255) k = 255;
  size_t ki = static_cast<size_t>(k);
  return arcTable_[ki] + (arcTable_[ki + 1] - arcTable_[ki]) * (256 * s - k);
}

double Profile::nearest(const std::function<double(double)>& f, double a, double b) const {
  int best = 0;
  double bv = 0;
  for (int i = 0; i <= 256; ++i) {
    double v = f(a + i * (b - a) / 256);
    if (i == 0 || v < bv) {
      best = i;
      bv = v;
    }
  }
  return golden(f, a + std::max(0, best - 1) * (b - a) / 256, a + std::min(256, best + 1) * (b - a) / 256);
}

std::vector<double> Profile::rows(double a, double b) const {
  int d = 1;
  for (int doublings = 0;; ++doublings) {
    if (doublings == 10) break;  // 1024 rows, taken without a further test
    std::vector<Vec3> ends(static_cast<size_t>(d) + 1);
    for (int j = 0; j <= d; ++j) ends[static_cast<size_t>(j)] = at(a + j * (b - a) / d);
    bool rough = false;
    for (int j = 1; j <= d && !rough; ++j) {
      Vec3 mid = at(a + (j - 0.5) * (b - a) / d);
      const Vec3 &p0 = ends[static_cast<size_t>(j) - 1], &p1 = ends[static_cast<size_t>(j)];
      if (distToSegment(mid, p0, p1) > kChordTol) rough = true;
      if (!rough && j >= 2 && angleBetween(p0.Sub(ends[static_cast<size_t>(j) - 2]), p1.Sub(p0)) > kMaxStep) rough = true;
    }
    if (!rough) break;
    d *= 2;
  }
  std::vector<double> out;
  out.reserve(static_cast<size_t>(d));
  for (int k = 0; k < d; ++k) out.push_back(a + (k + 0.5) * (b - a) / d);
  return out;
}

int Extrusion::bridgePieces(UV a, UV b) const {
  double du = std::fabs(b.u - a.u);
  switch (pr.c->kind()) {
    case CurveKind::Circle:
      return pieces(du / (0.85 * arcStep(static_cast<const Circle&>(*pr.c).r)));
    case CurveKind::Ellipse: {
      const auto& e = static_cast<const Ellipse&>(*pr.c);
      return pieces(du / (arcStep(std::min(e.a, e.b)) * 0.85));
    }
    case CurveKind::BSpline:
      return pieces(du / ((pr.hi - pr.lo) * 0.03125));
    default:
      return 1;
  }
}

Vec3 Extrusion::normal(double u, double) const {
  double h = 1e-6 * std::max(1.0, std::fabs(u));
  Vec3 t = pr.at(u + h).Sub(pr.at(u - h));
  Vec3 n = t.Cross(d);
  if (n.Len() == 0) return {0, 0, 1};
  return n.Unit();
}

UV Extrusion::invert(Vec3 p, std::optional<UV>) const {
  double u = 0;
  if (pr.isLine) {
    const auto& l = static_cast<const Line&>(*pr.c);
    Vec3 w = l.d.Sub(d.Mul(l.d.Dot(d)));
    if (w.Dot(w) > 1e-18) {
      Vec3 q = p.Sub(l.o);
      u = w.Dot(q.Sub(d.Mul(q.Dot(d)))) / w.Dot(w);
    }
  } else if (pr.bounded) {
    u = pr.nearest(
        [&](double t) {
          Vec3 e = p.Sub(pr.at(t));
          Vec3 across = e.Sub(d.Mul(e.Dot(d)));
          return across.Dot(across);
        },
        pr.lo, pr.hi);
  } else {
    // An open conic's own parameter is read in its plane: a point swept obliquely out of
    // that plane is slid back along d first, else its parameter would be another point's.
    const Placement& f = conicFrame(*pr.c);
    Vec3 q = p;
    double across = d.Dot(f.z);
    if (std::fabs(across) > 1e-12) q = p.Sub(d.Mul(p.Sub(f.o).Dot(f.z) / across));
    u = pr.c->param(q);
  }
  return {u, d.Dot(p.Sub(pr.at(u)))};
}

UV Extrusion::project(Vec3 p, UV near) const {
  if (!pr.bounded) return invert(p, near);
  // The profile parameter near the one given: a short search instead of the whole curve.
  const double w = (pr.hi - pr.lo) / kNearShare;
  double u = golden(
      [&](double t) {
        Vec3 e = p.Sub(pr.at(t));
        Vec3 across = e.Sub(d.Mul(e.Dot(d)));
        return across.Dot(across);
      },
      pr.period > 0 ? near.u - w : std::max(pr.lo, near.u - w), pr.period > 0 ? near.u + w : std::min(pr.hi, near.u + w));
  return {u, d.Dot(p.Sub(pr.at(u)))};
}

double Extrusion::squash(Box b) const {
  if (pr.isLine || b.v1 - b.v0 <= 0) return 1;
  return std::min(1.0, 0.02 * std::fabs(pr.arc(b.u1) - pr.arc(b.u0)) / 200 / (b.v1 - b.v0));
}

std::pair<double, Vec3> Revolution::split(Vec3 p) const {
  Vec3 q = p.Sub(axis.o);
  double h = q.Dot(axis.z);
  return {h, q.Sub(axis.z.Mul(h))};
}

Vec3 Revolution::at(double u, double v) const {
  auto [h, w] = split(pr.at(v));
  return axis.o.Add(axis.z.Mul(h)).Add(w.Mul(std::cos(u))).Add(axis.z.Cross(w).Mul(std::sin(u)));
}

Vec3 Revolution::normal(double u, double v) const {
  Vec3 U = at(u + 1e-6, v).Sub(at(u - 1e-6, v));
  double k = 1e-6 * std::max(1.0, std::fabs(v));
  Vec3 V = at(u, v + k).Sub(at(u, v - k));
  Vec3 n = U.Cross(V);
  if (n.Len() < 1e-18) {
    U = at(u + 0.001, v).Sub(at(u - 0.001, v));
    n = U.Cross(V);
  }
  if (n.Len() == 0) return {0, 0, 1};
  return n.Unit();
}

UV Revolution::invert(Vec3 p, std::optional<UV>) const {
  // Named copies, not a structured binding: the lambda below captures them.
  auto lw = split(p);
  double l = lw.first;
  Vec3 w = lw.second;
  double rho = w.Len();
  double t = 0;
  if (pr.isLine) {
    const auto& line = static_cast<const Line&>(*pr.c);
    Vec3 w0 = split(line.o).second;
    if (w0.Len() < 1e-12) w0 = split(line.o.Add(line.d)).second;
    double a0 = angle(w0);
    double th = rho < 1e-12 ? 0 : a0 - angle(w);
    Vec3 turned = axis.o.Add(axis.z.Mul(l)).Add(w.Mul(std::cos(th))).Add(axis.z.Cross(w).Mul(std::sin(th)));
    t = turned.Sub(line.o).Dot(line.d);
  } else if (pr.bounded) {
    auto off = [&](double s) {
      auto [hs, ws] = split(pr.at(s));
      double dr = ws.Len() - rho, dh = hs - l;
      return dr * dr + dh * dh;
    };
    t = pr.nearest(off, pr.lo, pr.hi);
    // A profile that meets the axis twice and closes on itself (an ellipse turned about
    // an axis of it) passes each circle of its surface from both sides of the axis, and
    // gives a point two parameters: the one between the first two poles is taken where
    // both fit, so that a face's points land on one sheet.
    if (const auto poles = poleVs(); pr.period > 0 && poles.size() >= 2) {
      const double first = pr.nearest(off, poles[0], poles[1]);
      if (std::sqrt(off(first)) <= std::sqrt(off(t)) + 1e-7) t = first;
    }
  } else {
    // An open conic in a plane through the axis: the point is turned into that plane, on
    // either side of the axis, and the side whose own parameter lands on the point wins.
    // Its own parameter of the point where it stands would belong to another point once
    // the point is turned away from the conic's plane.
    const Placement& f = conicFrame(*pr.c);
    Vec3 across = f.z.Cross(axis.z);
    bool throughAxis = std::fabs(f.z.Dot(axis.z)) < 1e-9 && std::fabs(axis.o.Sub(f.o).Dot(f.z)) < 1e-7 &&
                       across.Len() > 1e-12;
    if (throughAxis) {
      across = across.Unit();
      double best = 0;
      for (double side : {1.0, -1.0}) {
        Vec3 q = axis.o.Add(axis.z.Mul(l)).Add(across.Mul(side * rho));
        double tc = pr.c->param(q);
        double miss = pr.at(tc).Sub(q).Len();
        if (side > 0 || miss < best) {
          t = tc;
          best = miss;
        }
      }
    } else {
      t = pr.c->param(p);
    }
  }
  Vec3 wt = split(pr.at(t)).second;
  if (rho < 1e-9 || wt.Len() < 1e-9) return {0, t};
  return {wrap(angle(w) - angle(wt)), t};
}

UV Revolution::project(Vec3 p, UV near) const {
  if (!pr.bounded) return invert(p, near);
  // Not a structured binding: clang 14 (the fuzz build) cannot capture one.
  const auto lw = split(p);
  const double l = lw.first;
  const Vec3 w = lw.second;
  double rho = w.Len();
  // The profile parameter near the one given: a short search instead of the whole curve.
  const double span = (pr.hi - pr.lo) / kNearShare;
  double t = golden(
      [&](double s) {
        auto [hs, ws] = split(pr.at(s));
        double dr = ws.Len() - rho, dh = hs - l;
        return dr * dr + dh * dh;
      },
      pr.period > 0 ? near.v - span : std::max(pr.lo, near.v - span),
      pr.period > 0 ? near.v + span : std::min(pr.hi, near.v + span));
  Vec3 wt = split(pr.at(t)).second;
  if (rho < 1e-9 || wt.Len() < 1e-9) return {near.u, t};
  return {wrap(angle(w) - angle(wt)), t};
}

std::optional<double> Revolution::poleAt(Vec3 p) const {
  if (split(p).second.Len() < 1e-7) return invert(p, std::nullopt).v;
  return std::nullopt;
}

std::vector<double> Revolution::poleVs() const {
  if (pr.isLine) {
    const auto& line = static_cast<const Line&>(*pr.c);
    Vec3 w0 = split(line.o).second, w1 = split(line.o.Add(line.d)).second;
    Vec3 dl = w1.Sub(w0);
    if (dl.Dot(dl) > 1e-18) {
      double t = -w0.Dot(dl) / dl.Dot(dl);
      if (radius(t) < 1e-7) return {t};
    }
    return {};
  }
  if (!pr.bounded) return {};
  if (poles_) return *poles_;
  // Every place the profile meets the axis (a half circle from pole to pole meets it at
  // both ends): each sample no farther from the axis than its neighbours, refined.
  constexpr int kSamples = 256;
  std::vector<double> rad(kSamples + 1), out;
  for (int i = 0; i <= kSamples; ++i) rad[static_cast<size_t>(i)] = radius(pr.lo + i * (pr.hi - pr.lo) / kSamples);
  for (int i = 0; i <= kSamples; ++i) {
    const size_t k = static_cast<size_t>(i);
    if ((i > 0 && rad[k - 1] < rad[k]) || (i < kSamples && rad[k + 1] < rad[k])) continue;
    const double a = pr.lo + std::max(0, i - 1) * (pr.hi - pr.lo) / kSamples;
    const double b = pr.lo + std::min(kSamples, i + 1) * (pr.hi - pr.lo) / kSamples;
    const double t = golden([&](double x) { return radius(x); }, a, b);
    if (!(radius(t) < 1e-7)) continue;
    // One point once: the two ends of a profile that closes on itself, or a flat run.
    bool seen = false;
    for (double o : out) seen = seen || pr.at(o).Sub(pr.at(t)).Len() < 1e-6;
    if (!seen) out.push_back(t);
  }
  poles_ = out;
  return out;
}

Pt2 Revolution::flat(double u, double v, double s) const {
  double r = radius(v);
  return {r < 1e-9 ? 0 : u * r, pr.arc(v) * s};
}

double Revolution::maxRadius(Box b) const {
  double m = std::max(radius(b.v0), radius(b.v1));
  if (!pr.isLine) {
    for (int i = 0; i <= 16; ++i) m = std::max(m, radius(b.v0 + i * (b.v1 - b.v0) / 16));
  }
  return m;
}

double Revolution::squash(Box b) const {
  if (!pr.isLine) return 1;
  return squashFor(maxRadius(b), std::fabs(pr.arc(b.v1) - pr.arc(b.v0)));
}

int Revolution::bridgePieces(UV a, UV b) const {
  int n = pieces(std::fabs(b.u - a.u) / (arcStep(std::max({radius(a.v), radius(b.v), 1e-6})) * 0.85));
  if (pr.isLine) return n;
  return std::max(n, pieces(std::fabs(b.v - a.v) / 0.05));
}

int Revolution::meridianPieces(double x) const { return pr.isLine ? 1 : pieces(x / 0.05); }

std::vector<UV> Revolution::interior(Box b) const {
  if (pr.isLine) return {};
  double c = arcStep(std::max(maxRadius(b), 1e-6));
  std::vector<double> R = pr.rows(b.v0, b.v1);
  double du = b.u1 - b.u0;
  // Columns: one per 0.85 arc step, halved while the face would get too many points.
  double m = std::ceil(du / (0.85 * c));
  m = std::isnan(m) ? 1 : std::min(m, static_cast<double>(1 << 24));
  while (m * static_cast<double>(R.size()) > static_cast<double>(kMaxInteriorPoints) && m > 1) m = std::floor(m / 2);
  int n = countOf(du / (du / std::max(1.0, m)), 1, 1 << 24);
  std::vector<UV> out;
  out.reserve(static_cast<size_t>(n) * R.size());
  for (double r : R) {
    for (int k = 0; k < n; ++k) out.push_back({b.u0 + (k + 0.5) * du / n, r});
  }
  return out;
}

}  // namespace tarvo::stepmesh
