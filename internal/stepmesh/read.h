// The STEP reader's entry: the bytes of a STEP file in, one triangle mesh in
// millimetres (in the axes of the file's top assembly) out, or one sentence saying why
// not. Every solid is cut once and placed as often as the assembly uses it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

// Whether a file's name says STEP: ".step" or ".stp", in any case.
bool IsStep(std::string_view name);
// The mesh of a part file chosen by its name: STEP files through Read, every other
// kind as mesh::LoadNamed reads it. What the slicing worker and the library load parts with.
base::Result<mesh::Mesh> LoadNamed(std::string_view name, std::string bytes);

// One mesh per placed solid (and per body a solid holds apart), in the order of placing;
// raises a Problem.
std::vector<mesh::Mesh> readParts(std::string bytes);
// The sentence for a file without solids.
std::string noSolids(const File& f);

}  // namespace tarvo::stepmesh
