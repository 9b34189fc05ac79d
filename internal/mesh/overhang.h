// The overhang review of a part standing on the plate: the regions of its underside
// that nothing holds (neither the plate, nor its own material one layer below, nor what
// the caller's test says holds them), large enough to matter.
#pragma once

#include <functional>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

namespace tarvo::mesh {

// One connected unsupported region.
struct OverhangRegion {
  double AreaMM2 = 0;    // distinct grid columns × spacing²
  double MaxSpanMM = 0;  // 2 × spacing × the largest distance, in cells, from the region's edge
  double MinZMM = 0, MaxZMM = 0;
  Vec3 Min, Max;              // box: sample X and Y ± half a spacing, Z from MinZMM to MaxZMM
  std::vector<Vec3> Samples;  // in discovery order
};

struct OverhangReview {
  std::vector<OverhangRegion> Regions;
  double Spacing = 0, Layer = 0;  // as used
};

// Answers true when something outside the mesh holds the point.
using HeldTest = std::function<bool(Vec3)>;

// limit: the most grid columns and unsupported samples (0: 750,000); spacing 0.1 to 1 mm
// (0: 0.5); layer above 0 up to 1 mm (0: 0.2). The mesh is in plate coordinates.
base::Result<OverhangReview> AnalyzeOverhangs(const Mesh& m, int64_t limit, const HeldTest& held, double spacing,
                                              double layer);

// ---- Internal steps, exposed for tests ------------------------------------------------

bool overhangMeshClosed(const Mesh& m);
struct heightAt {
  bool inside = false;
  double z = 0;
};
heightAt triangleHeight(double x, double y, const Triangle& t);
bool materialAt(const Mesh& m, const std::vector<int>& tris, double x, double y, double z);

}  // namespace tarvo::mesh
