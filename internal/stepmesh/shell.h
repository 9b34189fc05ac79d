// One solid of a STEP file cut into triangles: its shells, faces, bounds, loops, edges
// and vertices walked from the top down over one shared vertex list, so that
// neighbouring faces meet exactly along their common edges; every shell is turned to
// enclose a positive volume, every void a negative one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
// Halvings of an edge's chord to follow it in a face's parameters.
inline constexpr int kMaxFollowDepth = 10;
// Points of an edge closer than this (in millimetres) are one.
inline constexpr double kSamePoint = 1e-7;

class ShellMesher {
 public:
  ShellMesher(File& f, Builder& b, Budget& budget) : f_(f), b_(b), st_(budget) {
    st_.uncertainty = b.units().uncertainty;
  }

  // Reads the solid's shells, follows their edges and takes the first look at every face,
  // which refuses a face too large for the tolerance before any is cut.
  void prepare(int64_t id);
  // Cuts the solid (prepared first, if it is not): its outer shell, then its voids.
  void solid(int64_t id);
  // Reads, looks at and cuts one shell.
  void meshShell(int64_t id, bool isVoid);
  // The shell's faces and whether the shell is reversed.
  std::pair<std::vector<int64_t>, bool> shellFaces(int64_t id, int depth = 0);
  // The signed volume of the triangles from the first'th on.
  double volume(size_t first) const;
  // The centre of the triangle whose corners start at tris[tri].
  Vec3 centroid(size_t tri) const;
  // How many times the closed shell of tris[first, last) turns round p: 1 inside a shell
  // facing out, -1 inside one facing in, 0 outside.
  double winding(size_t first, size_t last, Vec3 p) const;
  // Reads, follows and cuts one face (the three steps of meshShell for a face alone).
  void face(int64_t id, bool reversed);
  std::vector<uint32_t> loop(int64_t id);
  const std::vector<uint32_t>& edge(int64_t id);
  uint32_t vertex(int64_t id);
  uint32_t polyPoint(int64_t id);

  Store& store() { return st_; }
  CutSolid take() { return {std::move(st_.verts), std::move(st_.tris), std::move(apart_)}; }

  // The faces cut so far, shell after shell, and where each one's triangles lie in the
  // store.
  struct FaceTris {
    int64_t id = 0;
    size_t first = 0, last = 0;  // offsets into tris
    // Whether its sense and its bounds agree on the way it faces: its triangles, faced
    // by its sense, run along each of its bounds the way the bound runs.
    bool sure = false;
  };
  const std::vector<FaceTris>& faces() const { return faces_; }

 private:
  // One bound of a face as written: its edges and their directions, its points, or the
  // one vertex of a vertex loop.
  struct Bound {
    std::vector<std::pair<int64_t, bool>> edges;
    std::vector<uint32_t> points;
    std::optional<uint32_t> vertex;
    bool orientation = true;
  };
  // A face read but not yet cut.
  struct FaceSpec {
    int64_t id = 0;
    std::string kind;                    // the surface's kind, empty for a FACE
    std::shared_ptr<const Surface> surf;  // none for a FACE: a plane through its outline
    bool sense = true;                   // with the shell's reversal
    std::vector<Bound> bounds;
  };
  // A shell read, its edges followed, not yet cut.
  struct Shell {
    std::vector<FaceSpec> specs;
    bool isVoid = false;
  };
  Shell readShell(int64_t id, bool isVoid);
  // The first look at every face of the shell (cutFace measuring, not cutting).
  void look(const Shell& sh);
  void cutShell(const Shell& sh);
  FaceSpec readFace(int64_t id, bool reversed);
  Bound readBound(int64_t id);
  std::vector<uint32_t> indices(const Bound& b);
  // Splits the face's edges where a chord of theirs, drawn straight in the surface's
  // parameters, would stray from the edge: the face is cut in those parameters.
  void follow(const FaceSpec& f);
  // Moves the ends of the shell's edges at a vertex that stands for two corners (a
  // spline edge from it back to it that does not close) to the corner each one's curve
  // ends at.
  void settleCorners(const std::vector<FaceSpec>& specs);
  void followEdge(const Surface& s, int64_t id);
  // Whether the face's sense and bounds agree on its facing (see FaceTris::sure).
  bool cutFace(const FaceSpec& f);
  // On a sphere turned from a circle about its diameter: +1 where the face's seam lies
  // on the half of the circle its normal was taken from, -1 on the other, 0 unknown.
  int profileHalf(const FaceSpec& f, const Sphere& s) const;
  // Runs one step for a face, prefixing a failure with the face and its surface.
  template <class F>
  void inFace(int64_t id, const std::string& kind, F&& step);
  void wholeSurface(const Surface& s, bool sense);
  // Turns whole faces until neighbours agree, then checks that every edge is used once
  // each way: a shell that is open, or whose faces cannot agree, fails naming a face.
  // Only a face whose sense and bounds disagree is turned; one whose sense and bounds
  // agree against the faces around it fails naming it.
  void settleFaces(const std::vector<FaceTris>& faces);
  // Checks that no edge of the whole solid, its corners taken by where they stand, has
  // more than two triangles: faces that lie on each other (a face used twice, two faces
  // of one plane back to back) fail naming them.
  void checkManifold() const;

  File& f_;
  Builder& b_;
  Store st_;
  std::unordered_map<int64_t, uint32_t> vertices_;
  std::unordered_map<int64_t, std::vector<uint32_t>> edges_;
  std::unordered_map<int64_t, std::shared_ptr<const Curve>> edgeCurves_;
  // Where a spline edge's curve begins and ends, for those that end off their vertices.
  std::unordered_map<int64_t, std::pair<Vec3, Vec3>> curveEnds_;
  std::map<std::tuple<double, double, double>, uint32_t> polyPoints_;
  std::vector<FaceTris> faces_;
  std::vector<size_t> apart_;
  // The solid's shells once prepared: the outer one first.
  std::vector<Shell> shells_;
  bool prepared_ = false;
};


}  // namespace tarvo::stepmesh
