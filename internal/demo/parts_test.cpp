// The parts the demo ships in demo/parts, as the slicing worker's overhang review
// reads them: every one a closed mesh wound outward, or each of its prints would carry
// a review error instead of its overhangs.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/overhang.h"
#include "internal/store/records.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::demo {
namespace {

namespace fs = std::filesystem;

TEST(DemoParts, EveryShippedPartIsClosedAndWoundOutward) {
  const fs::path folder = fs::path(TARVO_SOURCE_DIR) / "demo" / "parts";
  std::set<std::string> jobs;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const auto kind = store::FileKindOf(name);
    if (kind == v1::FILE_KIND_UNSPECIFIED || kind == v1::FILE_KIND_SLICED) continue;
    SCOPED_TRACE(e.path().string());
    auto bytes = base::readFile(e.path());
    ASSERT_TRUE(bytes) << bytes.error().text();
    // A 3MF file is read item by item, as the worker reads a sliced plate.
    std::vector<mesh::Mesh> meshes;
    if (e.path().extension() == ".3mf") {
      auto items = mesh::Load3MF(*bytes);
      ASSERT_TRUE(items) << items.error().text();
      meshes = std::move(*items);
    } else {
      auto m = mesh::LoadNamed(name, *bytes);
      ASSERT_TRUE(m) << m.error().text();
      meshes.push_back(std::move(*m));
    }
    ASSERT_FALSE(meshes.empty());
    for (const auto& m : meshes) {
      // The review reads a part standing on the plate.
      const auto low = m.Bounds().first;
      auto review = mesh::AnalyzeOverhangs(m.Translated({0, 0, -low.Z}), 0, nullptr, 0, 0);
      EXPECT_TRUE(review) << review.error().text();
      EXPECT_GT(m.Volume(), 0);
    }
    jobs.insert(fs::relative(e.path(), folder).begin()->string());
  }
  EXPECT_EQ(jobs, (std::set<std::string>{"boxes", "brackets", "clips", "nameplate", "samples"}));
}

}  // namespace
}  // namespace tarvo::demo
