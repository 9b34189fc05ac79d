// A B-spline surface under the surface contract: whether it closes on itself, where it
// has poles and how fast its parameters run are found by sampling it once, the first
// time any of them is needed; interior points come from a grid refined until it
// follows the surface within the chord tolerance.
#pragma once

#include <array>
#include <memory>

#include "internal/stepmesh/bspline.h"
#include "internal/stepmesh/surface.h"

namespace tarvo::stepmesh {

class SplineFace final : public Surface {
 public:
  explicit SplineFace(std::shared_ptr<const BSplineSurface> s) : s(std::move(s)) {}
  // Beyond its domain a surface that closes on itself repeats with its periods (an
  // outline unwrapped across the seam reaches past the domain's edge).
  Vec3 at(double u, double v) const override {
    wrapIn(u, v);
    return s->at(u, v);
  }
  int bridgePieces(UV a, UV b) const override;
  Pt2 flat(double u, double v, double sq) const override;
  std::vector<UV> interior(Box b) const override;
  UV invert(Vec3 p, std::optional<UV> hint) const override;
  UV project(Vec3 p, UV near) const override;
  int meridianPieces(double d) const override;
  std::string_view name() const override { return "B_SPLINE_SURFACE"; }
  Vec3 normal(double u, double v) const override {
    wrapIn(u, v);
    return s->normal(u, v);
  }
  std::pair<double, double> periods() const override;
  std::optional<double> poleAt(Vec3 p) const override;
  std::vector<double> poleVs() const override;
  std::optional<double> poleAtU(Vec3 p) const override;
  std::vector<double> poleUs() const override;
  double squash(Box) const override { return 1; }
  std::optional<Box> domain() const override { return Box{s->u.lo(), s->u.hi(), s->v.lo(), s->v.hi()}; }

  std::shared_ptr<const BSplineSurface> s;

 private:
  void analyze() const;
  // Brings a parameter pair into the domain by whole periods, where the surface closes.
  void wrapIn(double& u, double& v) const;
  mutable bool analyzed_ = false;
  mutable double pu_ = 0, pv_ = 0;
  mutable std::vector<double> pole_, poleU_;
  mutable std::array<double, 33> speedU_{};
  mutable double speedV_ = 1e-9;
};

}  // namespace tarvo::stepmesh
