// The faces a part can lie on: found, measured, scored and ranked best first.
//
// Everything here is pure computation on a mesh in millimetres; the same mesh always
// gives the same faces, measures and order (the build keeps multiply-adds uncontracted
// in this package so that the sums come out alike on every machine).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

namespace tarvo::mesh {

// The shortest turn bringing direction from onto direction to: the identity when they
// agree, a half turn when they are opposite.
Quat Turn(Vec3 from, Vec3 to);

// One face a part can lie on.
struct Face {
  Vec3 Normal;        // unit, outward: points straight down when the part lies on it
  double Area = 0;    // contact area, mm²
  Quat Rotation;      // Turn(Normal, (0, 0, -1))
  double Height = 0;  // extent along Normal
  double Overhang = 0;  // unsupported overhanging area, mm²; 0 when not measured
  double Support = 0;   // support volume, mm³; 0 when not measured
  double Width = 0;     // 2 × Area / contact boundary length
  double Reach = 0;     // centre of mass to the contact hull's nearest edge; -1000 without a hull
  double Stands = 0;    // height of the centre of mass above the face
  std::vector<int> contact;  // triangles resting on the plate
  double top = 0;            // the face plane's offset along Normal
};

// The weights of a face's score.
struct weighing {
  double minWidth, widthShare, tallLimit, tipFactor, supportCost, tie, supportSlack;

  double score(double maxWidth, const Face& f) const;
  // Best first: by score, near ties told apart by support and then by height.
  void rank(std::vector<Face>& faces) const;
};
inline constexpr weighing weights{2.5, 0.2, 1.5, 0.6, 0.025, 0.05, 50};

// A part larger than this along any axis is refused before anything is allocated for
// it: at desk-printer scale it is a mesh drawn in the wrong unit or a hostile file.
inline constexpr double maxPartExtent = 2000;
// Refuses a mesh with coordinates that are not finite or an extent beyond maxPartExtent.
base::Status checkExtent(const Mesh& m);

// The faces the part can lie on, best first: at most n when 0 < n, else all. n = 1
// measures support only on the faces that can still come first.
base::Result<std::vector<Face>> Faces(const Mesh& m, int n);
// The first of Faces(m, 1); none when the mesh has no face.
base::Result<std::optional<Face>> BestFace(const Mesh& m);
// Overhang area, mm², when the part stands with down pointing at the plate.
base::Result<double> Overhang(const Mesh& m, Vec3 down);

// ---- Internal steps, exposed for tests ------------------------------------------------

struct Vec2 {
  double x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

// The mesh under rating with its per-triangle data; read-only once built.
struct shape {
  const Mesh* m = nullptr;
  std::vector<Vec3> normal;
  std::vector<double> area;
  Vec3 center;

  // Candidate faces, measured for contact, unscored, ordered by contact area.
  std::vector<Face> sides() const;
  struct extentResult {
    bool ok = false;
    double top = 0, low = 0;
  };
  extentResult extent(Vec3 n, double own) const;
  void base(Face& f, Vec3 u, Vec3 v, double top) const;
  std::pair<double, double> ceilings(Vec3 n, double top) const;  // area, moment
  std::pair<double, double> columns(Vec3 n, Vec3 u, Vec3 v, double plane) const;  // overhang, support
  void rate(std::vector<Face>& faces, bool onlyBest) const;
};
shape newShape(const Mesh& m);

bool before(const Face& a, const Face& b);
void sortFaces(std::vector<Face>& faces);
std::pair<Vec3, Vec3> planeBasis(Vec3 n);
std::vector<Vec2> hull2D(std::vector<Vec2> pts);
std::vector<Vec2> outermost(const std::vector<Vec2>& pts);

// Surface crossings on a grid laid in a face's plane.
struct columnGrid {
  int nu = 0, nv = 0;
  double cell = 0;
  std::vector<int32_t> first;
  std::vector<float> height;
  std::vector<uint8_t> kind;  // 0 faces up, 1 faces down, 2 overhangs

  bool bridged(int c, int r, float z) const;
};

}  // namespace tarvo::mesh
