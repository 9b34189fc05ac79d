// The two swept surfaces, over any curve the builder can make: the surface of linear
// extrusion and the surface of revolution. Both keep their curve in a Profile, which
// adds its parameter bounds, an arc-length table and a nearest-parameter search.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/stepmesh/surface.h"

namespace tarvo::stepmesh {

// The share of a profile's parameter range that a search near a known parameter spans
// on either side.
inline constexpr double kNearShare = 64;

class Profile {
 public:
  explicit Profile(std::shared_ptr<const Curve> c);
  // The curve's point, at any parameter of a curve that closes on itself (a spline's is
  // brought into its domain by whole periods, as an outline unwrapped past its seam
  // asks for).
  Vec3 at(double t) const;
  // The arc length from lo to x (x itself for a line or an unbounded curve); on a curve
  // that closes on itself it runs on past the seam.
  double arc(double x) const;
  // The parameter in [a, b] minimising f.
  double nearest(const std::function<double(double)>& f, double a, double b) const;
  // Profile parameters of the rows of interior points between a and b.
  std::vector<double> rows(double a, double b) const;

  std::shared_ptr<const Curve> c;
  double lo = 0, hi = 0;
  bool bounded = false;
  double period = 0;
  bool isLine = false;

 private:
  mutable std::vector<double> arcTable_;
};

// u: the profile's parameter; v: the distance along d.
class Extrusion final : public Surface {
 public:
  Extrusion(std::shared_ptr<const Curve> c, Vec3 d) : pr(std::move(c)), d(d) {}
  Vec3 at(double u, double v) const override { return pr.at(u).Add(d.Mul(v)); }
  int bridgePieces(UV a, UV b) const override;
  Pt2 flat(double u, double v, double s) const override { return {pr.arc(u), s * v}; }
  std::vector<UV> interior(Box) const override { return {}; }
  UV invert(Vec3 p, std::optional<UV>) const override;
  UV project(Vec3 p, UV near) const override;
  int meridianPieces(double) const override { return 1; }
  std::string_view name() const override { return "SURFACE_OF_LINEAR_EXTRUSION"; }
  Vec3 normal(double u, double v) const override;
  std::pair<double, double> periods() const override { return {pr.period, 0}; }
  std::optional<double> poleAt(Vec3) const override { return std::nullopt; }
  std::vector<double> poleVs() const override { return {}; }
  double squash(Box b) const override;
  bool mayNeed(double) const override { return false; }
  Profile pr;
  Vec3 d;
};

// u: the angle about the axis from the profile curve itself; v: the profile's parameter.
class Revolution final : public Surface {
 public:
  Revolution(std::shared_ptr<const Curve> c, Placement axis) : pr(std::move(c)), axis(axis) {}
  Vec3 at(double u, double v) const override;
  int bridgePieces(UV a, UV b) const override;
  Pt2 flat(double u, double v, double s) const override;
  std::vector<UV> interior(Box b) const override;
  UV invert(Vec3 p, std::optional<UV>) const override;
  UV project(Vec3 p, UV near) const override;
  int meridianPieces(double x) const override;
  std::string_view name() const override { return "SURFACE_OF_REVOLUTION"; }
  Vec3 normal(double u, double v) const override;
  std::pair<double, double> periods() const override { return {2 * kPi, pr.period}; }
  std::optional<double> poleAt(Vec3 p) const override;
  std::vector<double> poleVs() const override;
  double squash(Box b) const override;
  // A line turned about the axis bends one way only.
  bool mayNeed(double) const override { return !pr.isLine; }

  // The axial coordinate and the radial vector of a point.
  std::pair<double, Vec3> split(Vec3 p) const;
  double angle(Vec3 w) const { return std::atan2(w.Dot(axis.y), w.Dot(axis.x)); }
  double radius(double v) const { return split(pr.at(v)).second.Len(); }
  double maxRadius(Box b) const;

  Profile pr;
  Placement axis;

 private:
  mutable std::optional<std::vector<double>> poles_;  // where the profile meets the axis, once found
};

}  // namespace tarvo::stepmesh
