// The vertices and triangles of one solid while it is cut, and the file's triangle
// budget that every solid of one read draws on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/stepmesh/geom.h"

namespace tarvo::stepmesh {

inline constexpr int64_t kTriangleBudget = 6'000'000;

struct Looked;  // cut.h

// The triangles one read may still cut; shared by the solids of that read.
struct Budget {
  int64_t left = kTriangleBudget;
};

// A cut solid in the coordinates of its representation: triangles counter-clockwise
// seen from outside, three vertex indices each.
struct CutSolid {
  std::vector<Vec3> verts;
  std::vector<uint32_t> tris;
  // Where in tris a body of its own begins: a void its writer put outside the solid.
  std::vector<size_t> apart;
};

class Store {
 public:
  explicit Store(Budget& b) : budget_(b) {}

  // Never merges: a caller that wants a shared vertex keeps its index.
  uint32_t addVert(Vec3 p);
  // Drops a triangle with a repeated corner; fails the read past the budget.
  void emit(uint32_t a, uint32_t b, uint32_t c);
  // Fails the read at once when n more triangles would pass the budget: for a cut
  // that knows its size before it allocates for it.
  void expect(int64_t n) const;
  // Fails the read at once when the solid's points and n more would pass the budget:
  // a closed surface has about two triangles for each of its points, so sampling that
  // would pass it is refused before the points are made.
  void expectPoints(int64_t n) const { expect(2 * (static_cast<int64_t>(verts.size()) + n)); }
  // Whether the solid's points and n more stay within the budget.
  bool holdsPoints(int64_t n) const { return 2 * (static_cast<int64_t>(verts.size()) + n) <= budget_.left; }

  std::vector<Vec3> verts;
  std::vector<uint32_t> tris;
  // Set while the first look runs over a solid's faces: each face is measured for the
  // points it needs, not cut, and one too large for them is refused before any is cut.
  bool look = false;
  // What the first look at the solid's faces found that their cuts would find again.
  std::shared_ptr<Looked> looked;
  // How far the file holds two points for one (its uncertainty, in millimetres): a
  // point of a face's outline may lie that far off the face's surface.
  double uncertainty = 0;

 private:
  Budget& budget_;
};

}  // namespace tarvo::stepmesh
