/*
 * Pins down the overhang review on small hand-made geometry, without a slicer or any files.
 * Presets go in as plain keys and come out as support numbers, then support paths go through the
 * index, the grouping of findings and the sharing out to parts. The last test also follows the
 * review when no meshes are given, which must end in an error message and not in an empty success.
 */
#include "internal/worker/review.h"

#include <gtest/gtest.h>

namespace tarvo::worker {
namespace {

slicer::Preset preset(std::map<std::string, std::string> keys) {
  slicer::Preset p;
  for (const auto& [k, v] : keys) p.Set(k, v);
  return p;
}

TEST(ReadSupports, NumbersWithFallbacksAndTheirBounds) {
  struct {
    std::map<std::string, std::string> keys;
    bool tree;
    double layer, top, reach;
  } cases[] = {
      {{}, false, 0.2, 0.2, 2.02},
      {{{"layer_height", "0"}, {"support_top_z_distance", "nan"}}, false, 0.2, 0.2, 2.02},
      {{{"layer_height", "-1"}}, false, 0.2, 0.2, 2.02},
      {{{"support_type", "tree(auto)"}}, false, 0.2, 0.2, 3.27},
      {{{"support_type", "normal(auto)"}}, true, 0.2, 0.2, 3.27},
      {{{"support_base_pattern_spacing", "100"}}, false, 0.2, 0.2, 4},
      {{{"support_base_pattern_spacing", "0.01"}, {"support_object_xy_distance", "0.01"}, {"support_line_width", "0.01"}},
       false, 0.2, 0.2, 0.6},
  };
  // The reach stays between 0.6 and 4 in these cases, however extreme the spacing. Either the flag
  // or a tree support_type gives the wider 3.27, and the flag wins over "normal(auto)".
  for (const auto& c : cases) {
    auto n = readSupports(preset(c.keys), c.tree);
    EXPECT_DOUBLE_EQ(n.layer, c.layer);
    EXPECT_DOUBLE_EQ(n.topDistance, c.top);
    EXPECT_NEAR(n.reach, c.reach, 1e-9);
  }
}

TEST(Supports, WhatALevelPathHolds) {
  std::vector<slicer::SupportPath> paths = {{{0, 0, 5}, {10, 0, 5}}, {{20, 0, 1}, {20, 0, 9}}};
  auto idx = IndexedSupports::of(paths);
  ASSERT_TRUE(idx);
  struct {
    mesh::Vec3 p;
    bool held;
  } cases[] = {
      {{5, 0, 4.998}, false},  // just below the path's end
      {{5, 0, 5.4}, true},
      {{5, 0, 5.6}, false},
      {{5, 2, 5.2}, true},
      {{5, 2.1, 5.2}, false},  // beyond the reach
      {{20, 0, 9.2}, false},   // a climbing path holds nothing
  };
  // With a tolerance of 0.5, z 5.4 is 0.4 above the path and held, while 5.6 is 0.6 above and not.
  for (const auto& c : cases) EXPECT_EQ(idx->holds(c.p, 0.5, 2.02), c.held) << c.p.X << " " << c.p.Y << " " << c.p.Z;
  EXPECT_FALSE(idx->holds({5, 0, 5.2}, 0, 2));

  // At 1 mm a cell this one path would cross about five million cells, so the index must refuse it
  // with an error.
  std::vector<slicer::SupportPath> huge = {{{0, 0, 1}, {5e6, 0, 1}}};
  auto refused = IndexedSupports::of(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Support paths exceed the analysis limit");
}

TEST(Findings, LikeRegionsOfOneItemAreOneFinding) {
  ReviewObject item{"i1", "r1", "Bracket"};
  auto region = [](double area, double z) {
    mesh::OverhangRegion r;
    r.AreaMM2 = area;
    r.MinZMM = z;
    r.Samples = {{1, 2, z}};
    return r;
  };
  std::vector<Finding> f;
  addPatch(f, item, region(100, 3.0), 0.5);
  addPatch(f, item, region(105, 3.2), 0.5);
  // Areas 100 and 105 at nearly the same height merge. Six floats are two samples of three
  // coordinates.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].count, 2);
  EXPECT_EQ(f[0].cells.size(), 6u);
  addPatch(f, item, region(115, 3.0), 0.5);
  addPatch(f, ReviewObject{"i2", "r1", "Bracket"}, region(100, 3.0), 0.5);
  // Area 115 stands apart, and so does another item even with the same revision and name.
  EXPECT_EQ(f.size(), 3u);
}

TEST(Supports, GivenToTheNearestPartWithinTenMillimetres) {
  std::vector<mesh::Mesh> meshes = {mesh::Box({0, 0, 0}, {10, 10, 10}), mesh::Box({100, 0, 0}, {110, 10, 10})};
  std::map<std::string, ReviewObject> objects = {{"a", {"i1", "r1", "A"}}, {"b", {"i2", "r2", "B"}}};
  std::vector<slicer::SupportPath> paths = {
      {{19.9, 5, 1}, {19.9, 5, 1}},   // 9.9 mm from a
      {{120.5, 5, 1}, {120.5, 5, 1}},  // 10.5 mm from b
      {{5, 5, 2}, {6, 5, 3}},
  };
  auto items = supportsByPart(meshes, {"a", "b"}, objects, paths);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].object_id(), "i1");
  EXPECT_EQ(items[0].moves(), 2);
  EXPECT_DOUBLE_EQ(items[0].max_x_mm(), 19.9);
  EXPECT_DOUBLE_EQ(items[0].max_z_mm(), 3);

  auto lines = supportLines(paths);
  EXPECT_EQ(lines.size(), 3u);
  // Objects without any meshes cannot be matched, so no geometry comes back either.
  auto [review, geometry] = reviewOverhangs({}, {}, objects, paths, {});
  EXPECT_FALSE(review.complete());
  EXPECT_EQ(review.error(), "The sliced objects could not be matched to their geometry");
  EXPECT_FALSE(geometry);
}

}  // namespace
}  // namespace tarvo::worker
