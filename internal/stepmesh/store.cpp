/*
 * Grows a solid's vertex and index lists, charging each triangle kept to the shared budget.
 */
#include "internal/stepmesh/store.h"

#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {

uint32_t Store::addVert(Vec3 p) {
  // Indices are 32-bit; the triangle budget keeps honest files far below this.
  if (verts.size() >= UINT32_MAX) fail("the part would need more vertices than tarvo can hold");
  verts.push_back(p);
  return static_cast<uint32_t>(verts.size() - 1);
}

void Store::emit(uint32_t a, uint32_t b, uint32_t c) {
  if (a == b || b == c || a == c) return;
  // Degenerate triangles returned above cost nothing; with 1 left this one still fits, with 0 the
  // count drops to -1 and fails.
  if (--budget_.left < 0) {
    fail("the part would need more than {} triangles; it is too detailed for tarvo to cut", kTriangleBudget);
  }
  tris.insert(tris.end(), {a, b, c});
}

void Store::expect(int64_t n) const {
  // Only compares and reserves nothing, so emit still charges each triangle; n equal to what is
  // left passes.
  if (n > budget_.left) {
    fail("the part would need more than {} triangles; it is too detailed for tarvo to cut", kTriangleBudget);
  }
}

}  // namespace tarvo::stepmesh
