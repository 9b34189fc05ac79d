// Exact-sign orientation and in-circle tests of the plane, on which every decision of
// the face triangulation rests. A floating-point filter decides when its result lies
// outside a proven error bound; otherwise the sign is computed exactly, so decisions
// never contradict each other whatever the rounding of the coordinates.
//
// Coordinates must be finite (the reader refuses non-finite numbers before they reach
// here); for any finite doubles the sign is exact. An infinity or NaN gives no
// meaningful sign, but never undefined behaviour.
#pragma once

namespace tarvo::stepmesh {

struct Pt2 {
  double x = 0, y = 0;
  bool operator==(const Pt2&) const = default;
};

// Sign of (a.x - c.x)(b.y - c.y) - (a.y - c.y)(b.x - c.x): +1 when a, b, c run
// counter-clockwise, 0 when collinear.
int orient(Pt2 a, Pt2 b, Pt2 c);
// +1 when d lies inside the circle through a, b, c (given counter-clockwise), 0 on it.
int incircle(Pt2 a, Pt2 b, Pt2 c, Pt2 d);

// The same signs, always computed exactly (the filters' slow path).
int orientExact(Pt2 a, Pt2 b, Pt2 c);
int incircleExact(Pt2 a, Pt2 b, Pt2 c, Pt2 d);

}  // namespace tarvo::stepmesh
