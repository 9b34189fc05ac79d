// The overhang review of a sliced plate: which downward surfaces print in the air
// because no support path holds them, and where the supports lie, item by item.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/overhang.h"
#include "internal/slicer/outputs.h"
#include "internal/slicer/presets.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

class Worker;

// Who a sliced object is.
struct ReviewObject {
  std::string itemID, revisionID, name;
};

struct SupportNumbers {
  double layer = 0.2, topDistance = 0.2, reach = 0;
};

double processMillimetres(const slicer::Preset& p, std::string_view key, double fallback);
SupportNumbers readSupports(const slicer::Preset& process, bool tree);

// The level support paths in a grid of 1 × 1 × 0.2 mm cells.
class IndexedSupports {
 public:
  static base::Result<IndexedSupports> of(const std::vector<slicer::SupportPath>& paths);
  bool holds(mesh::Vec3 p, double tolerance, double reach) const;

 private:
  struct Key {
    int64_t x, y, z;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      return std::hash<int64_t>()(k.x * 73856093 ^ k.y * 19349663 ^ k.z * 83492791);
    }
  };
  const std::vector<slicer::SupportPath>* paths_ = nullptr;
  std::unordered_map<Key, std::vector<uint32_t>, Hash> cells_;
};

struct Finding {
  ReviewObject object;
  mesh::OverhangRegion region;
  int32_t count = 1;
  double cell = 0;
  std::vector<float> cells;
};
void addPatch(std::vector<Finding>& findings, const ReviewObject& o, const mesh::OverhangRegion& r, double cell);
std::vector<v1::Polyline> supportLines(const std::vector<slicer::SupportPath>& paths);
std::vector<v1::ItemSupport> supportsByPart(const std::vector<mesh::Mesh>& meshes, const std::vector<std::string>& names,
                                            const std::map<std::string, ReviewObject>& objects,
                                            const std::vector<slicer::SupportPath>& paths);

std::pair<v1::SliceReview, std::optional<v1::ReviewGeometry>> reviewOverhangs(
    const std::vector<mesh::Mesh>& meshes, const std::vector<std::string>& names,
    const std::map<std::string, ReviewObject>& objects, const std::vector<slicer::SupportPath>& paths,
    const SupportNumbers& n);

// Stores the geometry as "review.pb" and notes its digest in the review.
base::Status keepGeometry(Worker& w, const base::Context& ctx, v1::SliceReview& review,
                          const std::optional<v1::ReviewGeometry>& geometry);

}  // namespace tarvo::worker
