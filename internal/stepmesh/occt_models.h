// Test-time STEP files made with OCCT: many kinds of solid written in both schemas and
// several length units, each with OCCT's exact volume and area. Linked only into the
// tests and the comparison benchmark, never into the program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/mesh/mesh.h"

class TopoDS_Shape;

namespace tarvo::stepmesh::occt {

// A shape's volume and area from OCCT's exact B-rep. OCCT integrates two ways,
// adaptively and by a fixed Gauss rule, and each strays on some faces (the fixed rule
// on rational splines, the adaptive one on some extrusions and closed spline profiles):
// where the two differ by more than 0.05 %, the one nearer OCCT's own fine
// triangulation (0.001 mm) is taken.
struct Exact {
  double volume = 0, area = 0;
};
Exact exact(const TopoDS_Shape& s);

// The faces of the solids OCCT reads from a STEP file, to measure how far a point lies
// from them: against OCCT's triangulation at 0.002 mm, and a point farther than
// 0.012 mm from it against the exact surface of the face it is nearest (OCCT's
// triangulation does not keep its deflection on every face).
class Faces {
 public:
  explicit Faces(const std::string& path);
  ~Faces();
  double operator()(mesh::Vec3 p) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Written {
  std::string name;
  std::string path;
  double volume = 0;  // mm^3, exact from OCCT's B-rep
  double area = 0;    // mm^2
  int solids = 0;     // placed solids
  int shells = 0;     // placed shells, voids included
};

// Writes every model into dir (made if missing) and gives what each file holds.
std::vector<Written> writeAll(const std::string& dir);
// Features small beside the reader's looseness of edges: a 50 mm box with every edge
// filleted at 0.05 and at 0.1 mm, and a half ball of 0.1 mm turned from a rational
// quarter circle.
std::vector<Written> writeSmall(const std::string& dir);
// A pipe along a spline, its radius a twentieth of its length, 200 mm and 2 m long.
std::vector<Written> writePipes(const std::string& dir);
// A large file: n filleted boxes, each a solid of its own (26 faces each).
Written writeLarge(const std::string& dir, int n);

}  // namespace tarvo::stepmesh::occt
