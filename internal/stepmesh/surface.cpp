#include "internal/stepmesh/surface.h"

#include <algorithm>
#include <cmath>

namespace tarvo::stepmesh {
namespace {

// The unit radial direction at angle u.
Vec3 radial(const Placement& pl, double u) { return pl.x.Mul(std::cos(u)).Add(pl.y.Mul(std::sin(u))); }

// ceil(a) * ceil(b) grid cells over the limit scale both steps by sqrt(cells / limit);
// a step of zero (an arc step of a huge radius) or NaN is replaced by one that gives
// a bounded grid.
double coarsen(double h, double du, double dv) {
  double n = std::ceil(dv / h) * std::ceil(du / h);
  if (!std::isfinite(n)) return std::max({du, dv, 1e-9}) / 400;
  if (n > static_cast<double>(kMaxInteriorPoints)) h *= std::sqrt(n / static_cast<double>(kMaxInteriorPoints));
  return h;
}

constexpr int kMaxCells = static_cast<int>(kMaxInteriorPoints);

// Inside samples stand in rows, each row half a step along from the one before, so that
// the triangles between them are nearly equilateral: with sides of three quarters of
// the step whose chord strays the tolerance, the middle of every side and the centre of
// every triangle stay within the tolerance of a sphere, where a square grid's diagonals
// would not. Where 5 degrees is the tighter bound (a radius below about 10 mm) the step
// is only as short as keeps the diagonals between rows, half a step along and a step
// across, within 5 degrees: shorter, a fillet's corner of 2 mm takes a third more
// triangles for no gain, and a thousand filleted boxes pass the file's budget.
constexpr double kInsideStep = 0.75;
double insideStep(double r) { return std::min(kInsideStep * chordAngle(r), kMaxStep / std::sqrt(1.25)); }
double along(int row, int k, int n) { return n == 1 ? 0.5 : (k + (row % 2 ? 0.75 : 0.25)) / n; }

}  // namespace

int pieces(double x) { return countOf(x, 1, 1 << 24); }

double squashFor(double radius, double height) {
  double a = std::fabs(radius);
  if (height <= 0) return 1;
  return std::min(1.0, 0.02 * arcStep(a) * a / height);
}

UV Plane::invert(Vec3 p, std::optional<UV>) const {
  Vec3 l = pl.local(p);
  return {l.X, l.Y};
}

Vec3 Cylinder::at(double u, double v) const { return pl.o.Add(radial(pl, u).Mul(r)).Add(pl.z.Mul(v)); }

int Cylinder::bridgePieces(UV a, UV b) const { return pieces(std::fabs(b.u - a.u) / (0.85 * arcStep(r))); }

UV Cylinder::invert(Vec3 p, std::optional<UV>) const {
  Vec3 l = pl.local(p);
  return {std::atan2(l.Y, l.X), l.Z};
}

Vec3 Cylinder::normal(double u, double) const { return radial(pl, u); }

Cone::Cone(Placement p, double radius, double angle)
    : pl(p), r(radius), tan(std::tan(angle)), sin(std::sin(angle)), cs(std::cos(angle)) {}

Vec3 Cone::at(double u, double v) const { return pl.o.Add(radial(pl, u).Mul(r + v * tan)).Add(pl.z.Mul(v)); }

int Cone::bridgePieces(UV a, UV b) const {
  double rad = std::max({std::fabs(r + tan * a.v), std::fabs(r + tan * b.v), 1e-6});
  return pieces(std::fabs(b.u - a.u) / (0.85 * arcStep(rad)));
}

Pt2 Cone::flat(double u, double v, double s) const {
  double rho = r + tan * v;
  if (std::fabs(rho) < 1e-9 && !nearCylinder()) return {0, s * v};
  return {rho * u, s * v};
}

UV Cone::invert(Vec3 p, std::optional<UV>) const {
  Vec3 l = pl.local(p);
  // Past the apex the radius r + v tan is negative and at(u, v) lies half a turn from
  // u: a point there has the u half a turn from its own angle.
  if (r + l.Z * tan < 0) return {std::atan2(-l.Y, -l.X), l.Z};
  return {std::atan2(l.Y, l.X), l.Z};
}

// The normal is the cross of the partials, along u then v: past the apex, where the
// radius r + v tan runs negative, it points towards the axis.
Vec3 Cone::normal(double u, double v) const {
  const Vec3 n = radial(pl, u).Mul(cs).Sub(pl.z.Mul(sin));
  return r + v * tan < 0 ? n.Mul(-1) : n;
}

std::optional<double> Cone::poleAt(Vec3 p) const {
  if (nearCylinder()) return std::nullopt;
  Vec3 l = pl.local(p);
  if (std::hypot(l.X, l.Y) < kPoleNear + kPoleShare * std::fabs(r)) return l.Z;
  return std::nullopt;
}

std::vector<double> Cone::poleVs() const {
  if (nearCylinder()) return {};
  return {apexV()};
}

double Cone::squash(Box b) const {
  return squashFor(std::max(std::fabs(r + tan * b.v0), std::fabs(r + tan * b.v1)), b.v1 - b.v0);
}

Vec3 Sphere::at(double u, double v) const {
  return pl.o.Add(radial(pl, u).Mul(r * std::cos(v))).Add(pl.z.Mul(r * std::sin(v)));
}

int Sphere::bridgePieces(UV a, UV b) const {
  double d = std::max(std::cos(std::min(std::fabs(a.v), std::fabs(b.v))) * std::fabs(b.u - a.u), std::fabs(b.v - a.v));
  return pieces(d / (0.85 * arcStep(r)));
}

Pt2 Sphere::flat(double u, double v, double) const {
  double c = std::cos(v);
  if (c < 1e-9) c = 0;
  return {r * u * c, r * v};
}

std::vector<UV> Sphere::interior(Box b) const {
  double du = b.u1 - b.u0, dv = b.v1 - b.v0;
  double h = coarsen(insideStep(r), du, dv);
  int rows = countOf(dv / h, 1, kMaxCells);
  std::vector<UV> out;
  for (int i = 0; i < rows && out.size() < 4 * kMaxInteriorPoints; ++i) {
    double v = b.v0 + dv * (i + 0.5) / rows;
    int k = countOf(std::max(std::cos(v), 0.0) * du / h, 1, kMaxCells);
    for (int j = 0; j < k; ++j) out.push_back({b.u0 + du * along(i, j, k), v});
  }
  return out;
}

UV Sphere::invert(Vec3 p, std::optional<UV>) const {
  Vec3 l = pl.local(p);
  double len = l.Len();
  if (len == 0) return {0, 0};
  return {std::atan2(l.Y, l.X), std::asin(std::clamp(l.Z / len, -1.0, 1.0))};
}

int Sphere::meridianPieces(double d) const { return pieces(d / (0.85 * arcStep(r))); }

Vec3 Sphere::normal(double u, double v) const {
  const Vec3 out = radial(pl, u).Mul(std::cos(v)).Add(pl.z.Mul(std::sin(v)));
  return in ? out.Mul(-1) : out;
}

// A face needs at least the integral of the root of the Gaussian curvature over its area
// in triangles of 1.5 sqrt(3) times the tolerance (and its slack) over that root, and
// about half as many points: the whole sphere's 4 pi r, the whole torus's at most
// 4 pi^2 sqrt(r (R + r)).
namespace {
double pointsFor(double curvedArea) { return curvedArea / (1.5 * std::sqrt(3.0) * kChordTol * 1.05) / 2; }
}  // namespace

bool Sphere::mayNeed(double points) const { return pointsFor(4 * kPi * std::fabs(r)) > points; }

bool Torus::mayNeed(double points) const {
  return pointsFor(4 * kPi * kPi * std::sqrt(std::fabs(r) * (std::fabs(R) + std::fabs(r)))) > points;
}

std::optional<double> Sphere::poleAt(Vec3 p) const {
  Vec3 l = pl.local(p);
  if (std::hypot(l.X, l.Y) < kPoleNear + kPoleShare * r) return l.Z >= 0 ? kPi / 2 : -kPi / 2;
  return std::nullopt;
}

Vec3 Torus::at(double u, double v) const {
  return pl.o.Add(radial(pl, u).Mul(R + r * std::cos(v))).Add(pl.z.Mul(r * std::sin(v)));
}

int Torus::bridgePieces(UV a, UV b) const {
  return pieces(std::max(std::fabs(b.u - a.u) / arcStep(R + r), std::fabs(b.v - a.v) / arcStep(r)) / 0.85);
}

std::vector<UV> Torus::interior(Box b) const {
  double du = b.u1 - b.u0, dv = b.v1 - b.v0;
  double hu = insideStep(R + r), hv = insideStep(r);
  double n = std::ceil(dv / hv) * std::ceil(du / hu);
  if (!std::isfinite(n)) {
    hu = hv = std::max({du, dv, 1e-9}) / 400;
  } else if (n > static_cast<double>(kMaxInteriorPoints)) {
    double f = std::sqrt(n / static_cast<double>(kMaxInteriorPoints));
    hu *= f;
    hv *= f;
  }
  int nu = countOf(du / hu, 1, kMaxCells), nv = countOf(dv / hv, 1, kMaxCells);
  std::vector<UV> out;
  for (int i = 0; i < nv && out.size() < 4 * kMaxInteriorPoints; ++i) {
    for (int k = 0; k < nu; ++k) out.push_back({b.u0 + du * along(i, k, nu), b.v0 + dv * (i + 0.5) / nv});
  }
  return out;
}

UV Torus::invert(Vec3 p, std::optional<UV>) const {
  Vec3 l = pl.local(p);
  const double rho = std::hypot(l.X, l.Y);
  // A torus whose minor radius passes its major one crosses itself: past the axis, where
  // R + r cos v is negative, it has an inner sheet whose points stand half a turn from
  // their u. A point is read on the sheet it lies nearer.
  if (R < r && std::fabs(std::hypot(rho + R, l.Z) - r) < std::fabs(std::hypot(rho - R, l.Z) - r)) {
    return {std::atan2(-l.Y, -l.X), std::atan2(l.Z, -rho - R)};
  }
  return {std::atan2(l.Y, l.X), std::atan2(l.Z, rho - R)};
}

int Torus::meridianPieces(double d) const { return pieces(d / arcStep(r)); }

// The cross of the partials, as a cone's: on the inner sheet of a torus whose tube is
// wider than its hole (a spindle), where R + r cos v runs negative, towards the axis.
Vec3 Torus::normal(double u, double v) const {
  const Vec3 n = radial(pl, u).Mul(std::cos(v)).Add(pl.z.Mul(std::sin(v)));
  return R + r * std::cos(v) < 0 ? n.Mul(-1) : n;
}

}  // namespace tarvo::stepmesh
