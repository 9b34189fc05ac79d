#include "internal/slicer/presets.h"

#include <gtest/gtest.h>

#include "internal/slicer/install.h"
#include "internal/slicer/testutil.h"

namespace tarvo::slicer {
namespace {

TEST(RealTree, EveryPresetResolves) {
  auto p = LoadProfiles(testutil::realResources() / "profiles" / "BBL");
  ASSERT_TRUE(p) << p.error().text();
  for (auto k : kKinds) {
    ASSERT_FALSE(p->kind(k).empty()) << k;
    for (const auto& [name, raw] : p->kind(k)) {
      auto r = p->Load(k, name);
      EXPECT_TRUE(r) << k << " " << name << ": " << r.error().text();
    }
  }
}

}  // namespace
}  // namespace tarvo::slicer
