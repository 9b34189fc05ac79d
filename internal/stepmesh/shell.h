// One solid of a STEP file cut into triangles: its shells, faces, bounds, loops, edges
// and vertices walked from the top down over one shared vertex list, so that
// neighbouring faces meet exactly along their common edges; every shell is turned to
// enclose a positive volume, every void a negative one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/stepmesh/builder.h"
#include "internal/stepmesh/store.h"

namespace tarvo::stepmesh {

// Oriented shells wrapping oriented shells deeper than this are refused, so a shell
// that orients itself ends the read.
inline constexpr int kMaxShellNesting = 32;

class ShellMesher {
 public:
  ShellMesher(File& f, Builder& b, Budget& budget) : f_(f), b_(b), st_(budget) {}

  // Cuts the solid: its outer shell, then its voids.
  void solid(int64_t id);
  void meshShell(int64_t id, bool isVoid);
  // The shell's faces and whether the shell is reversed.
  std::pair<std::vector<int64_t>, bool> shellFaces(int64_t id, int depth = 0);
  // The signed volume of the triangles from the first'th on.
  double volume(size_t first) const;
  void face(int64_t id, bool reversed);
  std::vector<uint32_t> loop(int64_t id);
  const std::vector<uint32_t>& edge(int64_t id);
  uint32_t vertex(int64_t id);
  uint32_t polyPoint(int64_t id);

  Store& store() { return st_; }
  CutSolid take() { return {std::move(st_.verts), std::move(st_.tris)}; }

 private:
  void cutFace(int64_t id, bool reversed, std::string& kind);
  void wholeSurface(const Surface& s, bool sense);
  // The faces of one shell and where each one's triangles lie in the store.
  struct FaceTris {
    int64_t id = 0;
    size_t first = 0, last = 0;  // offsets into tris
  };
  // Turns whole faces until neighbours agree, then checks that every edge is used once
  // each way: a shell that is open, or whose faces cannot agree, fails naming a face.
  void settleFaces(const std::vector<FaceTris>& faces);

  File& f_;
  Builder& b_;
  Store st_;
  std::unordered_map<int64_t, uint32_t> vertices_;
  std::unordered_map<int64_t, std::vector<uint32_t>> edges_;
  std::map<std::tuple<double, double, double>, uint32_t> polyPoints_;
};

// A frame whose z axis is the normal of the polygon by Newell's sum, counter-clockwise
// round it; origin at the points' average.
Placement newellPlane(const std::vector<Vec3>& pts);

}  // namespace tarvo::stepmesh
