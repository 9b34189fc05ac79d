// The geometry of one representation context made evaluable: points, directions and
// placements, curves and surfaces, in millimetres and radians. Each curve, surface and
// point is built once and shared by every edge and face that names it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/stepmesh/bspline.h"
#include "internal/stepmesh/curve.h"
#include "internal/stepmesh/geom.h"
#include "internal/stepmesh/step.h"
#include "internal/stepmesh/surface.h"

namespace tarvo::stepmesh {

// Curves wrapping curves (trims, surface curves) deeper than this are refused, so a
// curve that names itself ends the read instead of the stack.
inline constexpr int kMaxCurveNesting = 32;

class Builder {
 public:
  Builder(File& f, Units u) : f_(f), u_(u) {}

  Vec3 point(int64_t id);
  // The ratios as written: neither scaled nor made unit length.
  Vec3 direction(int64_t id);
  Placement placement(int64_t id);
  std::shared_ptr<const Curve> curve(int64_t id);
  // The surface (none for a kind that cannot be read) and the entity's kind name.
  std::pair<std::shared_ptr<const Surface>, std::string> surface(int64_t id);

  const Units& units() const { return u_; }
  File& file() { return f_; }

 private:
  std::shared_ptr<const Curve> curveAt(int64_t id, int depth);
  std::shared_ptr<const Curve> splineCurve(const Entity& e);
  std::shared_ptr<const Surface> splineSurface(const Entity& e);
  double length(const Value& v, std::string_view label) const { return v.number(label) * u_.length; }
  // The direction that argument 1 of a VECTOR entity names, made unit length.
  Vec3 vectorDirection(int64_t id, std::string_view refused);

  File& f_;
  Units u_;
  std::unordered_map<int64_t, Vec3> pts_;
  std::unordered_map<int64_t, std::shared_ptr<const Curve>> curves_;
  std::unordered_map<int64_t, std::shared_ptr<const Surface>> surfs_;
  std::unordered_map<int64_t, std::string> kinds_;
};

// Items 0 to 2 of a coordinate list times scale (z is 0 when absent).
Vec3 vecOf(const Value& v, std::string_view label, double scale);
std::vector<double> floats(const Value& v, std::string_view label);
// "UNIFORM", "QUASI", "BEZIER" or empty.
std::string_view splineForm(const Entity& e);
// The knot vector of one direction: from the multiplicities and knots when given,
// else from the form.
SplineAxis buildAxis(int deg, int n, const std::vector<double>* mults, const std::vector<double>* knots,
                     std::string_view form);

bool isSplineCurve(const Entity& e);
bool isSplineSurface(const Entity& e);

}  // namespace tarvo::stepmesh
