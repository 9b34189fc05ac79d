// The surface contract that the face cutter triangulates on, and the five analytic
// surfaces. A face is cut in its surface's parameter plane: the contract gives points,
// the inverse map, periods, poles, a flattening in which Delaunay triangles are well
// shaped, and sample points for the inside of doubly curved faces.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/stepmesh/curve.h"
#include "internal/stepmesh/predicates.h"

namespace tarvo::stepmesh {

inline constexpr size_t kMaxInteriorPoints = 160000;
// A point this close to a cone's or sphere's axis is its apex or pole: files write
// their vertices to eleven or twelve digits, so a pole may stand a share of the radius
// off the axis.
inline constexpr double kPoleNear = 1e-7;
inline constexpr double kPoleShare = 1e-6;

struct UV {
  double u = 0, v = 0;
};

// A rectangle of the parameter plane.
struct Box {
  double u0 = 0, u1 = 0, v0 = 0, v1 = 0;
};

class Surface {
 public:
  virtual ~Surface() = default;
  virtual Vec3 at(double u, double v) const = 0;
  // Pieces of the parameter segment a-b when two outlines round the surface are joined.
  virtual int bridgePieces(UV a, UV b) const = 0;
  // The point of the triangulation plane for (u, v); s is the face's squash factor.
  virtual Pt2 flat(double u, double v, double s) const = 0;
  // Sample points for the inside of a face filling the box (none for ruled surfaces).
  virtual std::vector<UV> interior(Box b) const = 0;
  // The parameters of a point on the surface; hint: the previous point's parameters.
  virtual UV invert(Vec3 p, std::optional<UV> hint) const = 0;
  // Pieces of a meridian of parameter length d closed at a pole.
  virtual int meridianPieces(double d) const = 0;
  virtual std::string_view name() const = 0;
  virtual Vec3 normal(double u, double v) const = 0;
  // Periods of u and v; 0 means not periodic.
  virtual std::pair<double, double> periods() const = 0;
  // The v of the pole p lies on, if any.
  virtual std::optional<double> poleAt(Vec3 p) const = 0;
  virtual std::vector<double> poleVs() const = 0;
  // The same along the other parameter: the u of a pole where the surface pinches to a
  // point along v (a spline closed along v), for a face cut with u and v swapped.
  virtual std::optional<double> poleAtU(Vec3) const { return std::nullopt; }
  virtual std::vector<double> poleUs() const { return {}; }
  // The factor in (0, 1] by which flat shrinks v for a face filling the box.
  virtual double squash(Box b) const = 0;
  // The parameters over which the surface is defined, when it is not defined for any.
  virtual std::optional<Box> domain() const { return std::nullopt; }
  // The parameters of the surface point nearest p, searched from near: for a point a
  // little off the surface (a triangle's centre) whose neighbourhood is known.
  virtual UV project(Vec3 p, UV near) const { return invert(p, near); }
  // Whether a face on the surface may need more than the given points: how much a
  // surface curves both ways over its area sets the fewest points a face needs, so one
  // that bends one way only, or a sphere or torus too small, never does.
  virtual bool mayNeed(double) const { return true; }
};

// x rounded up, 1 below 2 (bounded, so that no count overflows).
int pieces(double x);
double squashFor(double radius, double height);

class Plane final : public Surface {
 public:
  explicit Plane(Placement pl) : pl(pl) {}
  Vec3 at(double u, double v) const override { return pl.o.Add(pl.x.Mul(u)).Add(pl.y.Mul(v)); }
  int bridgePieces(UV, UV) const override { return 1; }
  Pt2 flat(double u, double v, double) const override { return {u, v}; }
  std::vector<UV> interior(Box) const override { return {}; }
  UV invert(Vec3 p, std::optional<UV>) const override;
  int meridianPieces(double) const override { return 1; }
  std::string_view name() const override { return "PLANE"; }
  Vec3 normal(double, double) const override { return pl.z; }
  std::pair<double, double> periods() const override { return {0, 0}; }
  std::optional<double> poleAt(Vec3) const override { return std::nullopt; }
  std::vector<double> poleVs() const override { return {}; }
  double squash(Box) const override { return 1; }
  bool mayNeed(double) const override { return false; }
  Placement pl;
};

class Cylinder final : public Surface {
 public:
  Cylinder(Placement pl, double r) : pl(pl), r(r) {}
  Vec3 at(double u, double v) const override;
  int bridgePieces(UV a, UV b) const override;
  Pt2 flat(double u, double v, double s) const override { return {r * u, s * v}; }
  std::vector<UV> interior(Box) const override { return {}; }
  UV invert(Vec3 p, std::optional<UV>) const override;
  int meridianPieces(double) const override { return 1; }
  std::string_view name() const override { return "CYLINDRICAL_SURFACE"; }
  Vec3 normal(double u, double v) const override;
  std::pair<double, double> periods() const override { return {2 * kPi, 0}; }
  std::optional<double> poleAt(Vec3) const override { return std::nullopt; }
  std::vector<double> poleVs() const override { return {}; }
  double squash(Box b) const override { return squashFor(r, b.v1 - b.v0); }
  bool mayNeed(double) const override { return false; }
  Placement pl;
  double r;
};

class Cone final : public Surface {
 public:
  // angle: the half angle in radians.
  Cone(Placement pl, double r, double angle);
  Vec3 at(double u, double v) const override;
  int bridgePieces(UV a, UV b) const override;
  Pt2 flat(double u, double v, double s) const override;
  std::vector<UV> interior(Box) const override { return {}; }
  UV invert(Vec3 p, std::optional<UV>) const override;
  int meridianPieces(double) const override { return 1; }
  std::string_view name() const override { return "CONICAL_SURFACE"; }
  Vec3 normal(double u, double v) const override;
  std::pair<double, double> periods() const override { return {2 * kPi, 0}; }
  std::optional<double> poleAt(Vec3 p) const override;
  std::vector<double> poleVs() const override;
  double squash(Box b) const override;
  bool mayNeed(double) const override { return false; }
  // Nearly a cylinder: no apex for the cutter.
  bool nearCylinder() const { return std::fabs(tan) < 1e-4; }
  double apexV() const { return -r / tan; }
  Placement pl;
  double r, tan, sin, cs;
};

class Sphere final : public Surface {
 public:
  // in: the normal points to the centre (a sphere written as a circle turned about its
  // diameter, its profile running down the outside).
  Sphere(Placement pl, double r, bool in = false) : pl(pl), r(r), in(in) {}
  Vec3 at(double u, double v) const override;
  int bridgePieces(UV a, UV b) const override;
  Pt2 flat(double u, double v, double s) const override;
  std::vector<UV> interior(Box b) const override;
  UV invert(Vec3 p, std::optional<UV>) const override;
  int meridianPieces(double d) const override;
  std::string_view name() const override { return "SPHERICAL_SURFACE"; }
  Vec3 normal(double u, double v) const override;
  std::pair<double, double> periods() const override { return {2 * kPi, 0}; }
  std::optional<double> poleAt(Vec3 p) const override;
  std::vector<double> poleVs() const override { return {-kPi / 2, kPi / 2}; }
  double squash(Box) const override { return 1; }
  bool mayNeed(double points) const override;
  Placement pl;
  double r;
  bool in = false;
  // For a sphere turned from a circle about its diameter, which the circle sweeps twice,
  // its halves facing opposite ways: the normal of the circle's plane, and the side of
  // the axis in that plane of the half `in` was taken from.
  struct Profile {
    Vec3 plane, side;
  };
  std::optional<Profile> profile;
};

class Torus final : public Surface {
 public:
  Torus(Placement pl, double R, double r) : pl(pl), R(R), r(r) {}
  Vec3 at(double u, double v) const override;
  int bridgePieces(UV a, UV b) const override;
  // On the inner sheet of a torus that crosses itself R + r cos v is negative: u is
  // measured by its length there, so that the plane keeps the parameters' turn.
  Pt2 flat(double u, double v, double) const override { return {std::fabs(R + r * std::cos(v)) * u, r * v}; }
  std::vector<UV> interior(Box b) const override;
  UV invert(Vec3 p, std::optional<UV>) const override;
  int meridianPieces(double d) const override;
  std::string_view name() const override { return "TOROIDAL_SURFACE"; }
  Vec3 normal(double u, double v) const override;
  std::pair<double, double> periods() const override { return {2 * kPi, 2 * kPi}; }
  std::optional<double> poleAt(Vec3) const override { return std::nullopt; }
  std::vector<double> poleVs() const override { return {}; }
  double squash(Box) const override { return 1; }
  bool mayNeed(double points) const override;
  Placement pl;
  double R, r;
};

}  // namespace tarvo::stepmesh
