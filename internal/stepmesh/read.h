// The STEP reader's entry: the bytes of a STEP file in, one triangle mesh in
// millimetres (in the axes of the file's top assembly) out, or one sentence saying why
// not. Every solid is cut once and placed as often as the assembly uses it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"
#include "internal/stepmesh/step.h"

namespace tarvo::stepmesh {

// Copies do not count against the cutting budget, so the joined mesh is capped on its
// own: an assembly placing one detailed solid a million times would not fit in memory.
inline constexpr size_t kMaxPlacedTriangles = 20'000'000;

// Holds nothing between calls; calls may run at once on different files.
base::Result<mesh::Mesh> Read(std::string bytes);

// One mesh per placed solid, in the order of placing; raises a Problem.
std::vector<mesh::Mesh> readParts(std::string bytes);
// The sentence for a file without solids.
std::string noSolids(const File& f);

}  // namespace tarvo::stepmesh
