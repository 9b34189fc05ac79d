// Support faces and support paint: where a person chose supports on a part as it lies
// on the plate, turned into per-triangle paint for the slicer, and paint carried over
// to a re-made mesh of the same part.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

namespace tarvo::mesh {

// Per triangle: 0 none, 1 supports, 2 no supports.
using Paint = uint8_t;

struct SupportChoice {
  std::vector<int> Faces = {};  // indices into SupportFaces, largest first
  double Below = 0;            // > 0: every overhang whose top is at most this high
  std::vector<int> Triangles = {};  // painted by hand; when given, Faces and Below are not used
  std::vector<int> Blocked = {};  // painted to have no supports
};

// One connected patch of the underside.
struct SupportFace {
  std::vector<int> Triangles;  // ascending
  double Area = 0;
  double MinZ = 0, MaxZ = 0;  // above the part's lowest point
};

// A chosen support face that the part, lying so, does not have.
struct SupportFaceError {
  int Face = 0, Count = 0;
  std::string text() const;
};
base::Error supportFaceError(int face, int count);

std::vector<SupportFace> SupportFaces(const Mesh& m);
base::Result<std::vector<bool>> TriangleMarks(const Mesh& m, const std::vector<int>& indices);
base::Result<std::vector<bool>> SupportMarks(const Mesh& m, const std::vector<int>& faces, double below);
base::Result<std::vector<Paint>> Painting(const Mesh& m, const std::vector<bool>& supports,
                                          const std::vector<bool>& blocked);
SupportChoice ChoiceOf(const std::vector<int32_t>& faces, const std::vector<int32_t>& triangles,
                       const std::vector<int32_t>& blocked, double below);
base::Result<std::vector<Paint>> Painted(const Mesh& m, const SupportChoice& choice);
std::vector<Paint> CarryMarks(const Mesh& old, const std::vector<Paint>& paint, const Mesh& made);

// ---- Internal steps, exposed for tests ------------------------------------------------

struct overhangFlags {
  std::vector<bool> flags;
  double lowest = 0;
};
overhangFlags overhanging(const Mesh& m);
bool onTriangle(Vec3 p, const Triangle& t);

}  // namespace tarvo::mesh
