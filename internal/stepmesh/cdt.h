// Constrained Delaunay triangulation of a face in its plane: boundary points are
// inserted inside a super triangle, outline segments are forced in as edges, the
// Delaunay property is restored around them, and triangles are classed inside or
// outside by the parity of the outlines crossed from outside. Every decision rests on
// the exact predicates, so the same input gives the same triangles on every run.
//
// Failures raise a Problem (the face's outline crosses itself, lies outside the space
// it is cut in, ...); non-finite coordinates are refused before any predicate sees them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/stepmesh/predicates.h"

namespace tarvo::stepmesh {

struct CdtTri {
  std::array<int32_t, 3> v{};  // corners, counter-clockwise
  std::array<int32_t, 3> n{};  // n[i]: the triangle across the edge opposite v[i], or -1
  std::array<bool, 3> c{};     // c[i]: the edge opposite v[i] is constrained
  bool in = false;             // inside the face (set by markInside)

  // Position of point p among the corners, or -1.
  int index(int32_t p) const { return v[0] == p ? 0 : v[1] == p ? 1 : v[2] == p ? 2 : -1; }
  // Position of triangle t among the neighbours, or -1.
  int back(int32_t t) const { return n[0] == t ? 0 : n[1] == t ? 1 : n[2] == t ? 2 : -1; }
};

class Cdt {
 public:
  // A triangulation for about n points within the box (newCDT).
  Cdt(size_t n, double xmin, double ymin, double xmax, double ymax);

  // Adds a point, or gives the index of an existing point at exactly that place.
  int32_t insertBoundary(double x, double y);
  // Makes the segment from point a to point b a chain of constrained edges.
  void constrain(int32_t a, int32_t b);
  // Flips every unconstrained edge that breaks the Delaunay property.
  void restore();
  // Sets `in` on every triangle.
  void markInside();
  // A triangle holding (x, y) and where: -1 strictly inside, 0..2 on the edge opposite
  // that corner, 3..5 on corner where - 3.
  std::pair<int32_t, int> locate(double x, double y);
  // The next locate starts its walk at triangle t: a point known to be at or near t is
  // found in a step or two, where a walk from the last one found crosses the face.
  void startAt(int32_t t) {
    if (t >= 0 && static_cast<size_t>(t) < tris_.size()) hint_ = t;
  }
  // Adds a point strictly inside triangle t.
  int32_t splitInside(int32_t t, double x, double y);

  // From now on notes every triangle made or changed; changed() gives those noted since
  // the last call (or since watch), each once, and starts the note afresh.
  void watch() {
    watching_ = true;
    changed_.clear();
  }
  std::vector<int32_t> changed();

  // Points 0..2 are the super triangle's corners.
  const std::vector<Pt2>& pts() const { return pts_; }
  const std::vector<CdtTri>& tris() const { return tris_; }

 private:
  int32_t splitEdge(int32_t t, int k, double x, double y);
  void flip(int32_t t, int k);
  void legalize(int32_t p, std::vector<int32_t> stack);
  // A triangle having the edge a-b and the position of the corner opposite it.
  std::pair<int32_t, int> edgeOf(int32_t a, int32_t b) const;
  void touch(int32_t t);
  void setConstrained(int32_t t, int k);
  // One segment; pushes the two halves instead when it passes through a point.
  void constrainOne(int32_t a, int32_t b, std::vector<std::pair<int32_t, int32_t>>& todo);
  int32_t addPoint(double x, double y);
  int32_t addTri();

  std::vector<Pt2> pts_;
  std::vector<CdtTri> tris_;
  std::vector<int32_t> vtri_;
  int32_t hint_ = 0;
  bool watching_ = false;
  std::vector<int32_t> changed_;
};

}  // namespace tarvo::stepmesh
