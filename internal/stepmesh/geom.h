// Units of a STEP file's representation contexts, and the frames and rigid transforms
// that the curves, surfaces and assemblies of the reader stand on. Everything after
// the units is in millimetres and radians.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/mesh/mesh.h"
#include "internal/stepmesh/step.h"

namespace tarvo::stepmesh {

using mesh::Vec3;

inline constexpr double kPi = 3.141592653589793;

// Millimetres per length unit and radians per angle unit, and the context's uncertainty
// in millimetres: how far apart it holds two points for one (0 when it gives none).
struct Units {
  double length = 1;
  double angle = 1;
  double uncertainty = 0;
};

struct UnitFactor {
  bool length = false;
  bool angle = false;
  double factor = 1;
};

// The units of a representation context (0: none, millimetres and radians).
Units contextUnits(File& f, int64_t context);
// Whether a unit is a length or a plane angle unit, and its factor.
UnitFactor unitFactor(File& f, int64_t unit, int depth);

// A right-handed orthonormal frame in millimetres: y = z x x.
struct Placement {
  Vec3 o, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};

  Vec3 local(Vec3 p) const {
    Vec3 d = p.Sub(o);
    return {d.Dot(x), d.Dot(y), d.Dot(z)};
  }
  Vec3 world(Vec3 l) const { return o.Add(x.Mul(l.X)).Add(y.Mul(l.Y)).Add(z.Mul(l.Z)); }
};

Placement makePlacement(std::optional<Vec3> axis, std::optional<Vec3> ref, Vec3 origin);
// A unit vector at right angles to the unit vector v.
Vec3 perpendicular(Vec3 v);
// A frame whose z axis is the normal of the polygon by Newell's sum, counter-clockwise
// round it; origin at the points' average.
Placement newellPlane(const std::vector<Vec3>& pts);

// p goes to m p + t; m row by row.
struct Xform {
  std::array<double, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};
  Vec3 t;

  Vec3 linear(Vec3 p) const {
    return {m[0] * p.X + m[1] * p.Y + m[2] * p.Z, m[3] * p.X + m[4] * p.Y + m[5] * p.Z,
            m[6] * p.X + m[7] * p.Y + m[8] * p.Z};
  }
  Vec3 apply(Vec3 p) const { return linear(p).Add(t); }
  double det() const;
  Xform inverse() const;
};

// Local coordinates of the frame to its parent's.
Xform fromPlacement(const Placement& p);
// a followed by b.
Xform then(const Xform& a, const Xform& b);

// The angle between two vectors, 0 to pi; 0 when either is zero.
double angleBetween(Vec3 a, Vec3 b);
// The same angle in (-pi, pi].
double wrap(double a);

}  // namespace tarvo::stepmesh
