#include "internal/mesh/lying.h"

namespace tarvo::mesh {

Quat Turn(Vec3 from, Vec3 to) {
  from = from.Unit();
  to = to.Unit();
  double d = from.Dot(to);
  if (d > 0.999999999999) return {};
  if (d < -0.999999999999) {
    Vec3 axis{0, -from.Z, from.Y};
    if (axis.Len() < 1e-6) axis = {from.Z, 0, -from.X};
    axis = axis.Unit();
    return {axis.X, axis.Y, axis.Z, 0};
  }
  Vec3 c = from.Cross(to);
  return Quat{c.X, c.Y, c.Z, 1 + d}.Normalized();
}

}  // namespace tarvo::mesh
