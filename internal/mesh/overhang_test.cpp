/*
 * Exercises the overhang analysis, and the finding, painting and carrying over of support faces,
 * on small meshes put together from boxes and prisms. Most tests run a table of named cases
 * through one call and compare counts, areas or the exact error text. Expected areas are worked
 * out by hand from the box sizes, so changing a shape means changing its numbers too.
 */
#include "internal/mesh/overhang.h"

#include <gtest/gtest.h>

#include "internal/mesh/shapes_test.h"
#include "internal/mesh/support.h"

namespace tarvo::mesh {
namespace {

using namespace testparts;

// A pillar 4 × 4 mm under one corner of a 10 × 10 mm shelf at z 10 (joined, so closed
// as a soup of two closed boxes is not: the shelf sits on top of the pillar).
Mesh shelf(double w, double d) {
  return join({Box({0, 0, 0}, {4, 4, 10}), Box({0, 0, 10}, {w, d, 12})});
}

TEST(Overhangs, Regions) {
  struct Case {
    const char* name;
    Mesh m;
    size_t regions;
    double area;  // of the first region, ±15%
  };
  // The small shelf leaves 25 - 16 = 9 mm² hanging, below the 25 mm² a region needs. The strip has
  // area enough but spans only 2 mm of the 3 needed. The last two cases sit on either side of the
  // one-layer probe: a gap of 0.15 is held by the material below, a gap of 0.4 is not.
  Case cases[] = {
      {"cube on the plate", Box({0, 0, 0}, {10, 10, 10}), 0, 0},
      {"45 degree chamfer", prism({{0, 0}, {10, 10}, {0, 10}}, 10), 0, 0},
      {"shelf 10 mm up", shelf(14, 14), 1, 14 * 14 - 16},
      {"shelf too small", shelf(5, 5), 0, 0},
      // 32 mm² beyond the pillar, but a strip only 4 columns wide.
      {"strip too narrow", join({Box({0, 0, 0}, {4, 4, 10}), Box({0, 1, 10}, {20, 3, 12})}), 0, 0},
      {"underside within a layer of the material below", join({Box({0, 0, 0}, {10, 10, 5}), Box({2, 1, 5.15}, {8, 9, 8})}), 0, 0},
      {"underside two layers above the material", join({Box({0, 0, 0}, {10, 10, 5}), Box({2, 1, 5.4}, {8, 9, 8})}), 1, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeros select the default limit, spacing and layer, which the next checks confirm, and a null
    // test means nothing outside the mesh holds a point.
    auto got = AnalyzeOverhangs(c.m, 0, nullptr, 0, 0);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Spacing, 0.5);
    EXPECT_EQ(got->Layer, 0.2);
    ASSERT_EQ(got->Regions.size(), c.regions);
    if (c.regions > 0) {
      const OverhangRegion& r = got->Regions[0];
      // Area is counted in whole columns, hence the tolerance. The 14 mm shelf has 28 × 28 columns
      // less 8 × 8 over the pillar: 720 × 0.25 = 180 mm².
      EXPECT_NEAR(r.AreaMM2, c.area, c.area * 0.15);
      // The undersides here are flat, so all samples of a region share one height, and 5.4 is the
      // lowest expected.
      EXPECT_NEAR(r.MinZMM, r.MaxZMM, 1e-9);
      EXPECT_GE(r.MinZMM, 5.4 - 1e-9);
      EXPECT_GE(r.MaxSpanMM, 3);
      // A flat region has one sample per column, so the count is the area over 0.5²; the added 0.5
      // rounds it to the nearest whole number.
      EXPECT_EQ(r.Samples.size(), size_t(r.AreaMM2 / 0.25 + 0.5));
    }
  }
}

TEST(Overhangs, HeldSamplesAreLeftOut) {
  // The same shelf gives one region without this test, so an empty result comes from the callback
  // alone.
  auto got = AnalyzeOverhangs(shelf(14, 14), 0, [](Vec3) { return true; }, 0, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Regions.empty());
}

TEST(Overhangs, Refusals) {
  Mesh cube = Box({0, 0, 0}, {10, 10, 10});
  Mesh flipped = cube;
  // Swapping two corners reverses one triangle, whose edges then run the same way as its
  // neighbours'. The mesh has no hole, and only the direction sums can show the fault.
  std::swap(flipped.Triangles[3][1], flipped.Triangles[3][2]);
  Mesh nan = cube;
  nan.Triangles[0][0].X = std::nan("");
  struct Case {
    const char* name;
    Mesh m;
    int64_t limit;
    double spacing, layer;
    std::string want;
  };
  const std::string bad = "overhang review: invalid sampling limits";
  // The checks run in a fixed order, so each mesh must pass the earlier ones to reach its own
  // message. The cube covers 20 × 20 = 400 columns, over the limit of 100. The 1e7 mm box would
  // need 4e14 columns, which must be refused before anything is allocated for them.
  Case cases[] = {
      {"spacing 0.05", cube, 0, 0.05, 0, bad},
      {"spacing 1.5", cube, 0, 1.5, 0, bad},
      {"layer -1", cube, 0, 0, -1, bad},
      {"layer 1.5", cube, 0, 0, 1.5, bad},
      {"negative limit", cube, -1, 0, 0, bad},
      {"empty", Mesh{}, 0, 0, 0, "overhang review: mesh exceeds the analysis limit or is empty"},
      {"not a number", nan, 0, 0, 0, "overhang review: mesh has non-finite coordinates"},
      {"one triangle turned", flipped, 0, 0, 0, "overhang review: mesh must be closed and wound outward"},
      {"lifted", Box({0, 0, 0.5}, {10, 10, 10}), 0, 0, 0.2, "overhang review: mesh does not rest on the plate"},
      {"footprint", cube, 100, 0, 0, "overhang review: footprint exceeds the analysis limit"},
      {"microns", Box({0, 0, 0}, {1e7, 1e7, 10}), 0, 0, 0, "overhang review: footprint exceeds the analysis limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AnalyzeOverhangs(c.m, c.limit, nullptr, c.spacing, c.layer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(SupportFaces, FoundAndChosen) {
  // Two shelves at different heights on one pillar: two support faces.
  Mesh m = join({Box({0, 0, 0}, {4, 4, 20}), Box({4, 0, 5}, {14, 4, 7}), Box({-6, 0, 10}, {0, 4, 12})});
  // The shelf at z 5 hangs over 10 × 4 = 40 mm² and the one at z 10 over 6 × 4 = 24. The lower one
  // is expected first, and the pillar's own bottom on the plate is not a face.
  std::vector<SupportFace> faces = SupportFaces(m);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_NEAR(faces[0].Area, 40, 1e-9);
  EXPECT_NEAR(faces[0].MinZ, 5, 1e-9);
  EXPECT_NEAR(faces[1].Area, 24, 1e-9);
  EXPECT_NEAR(faces[1].MinZ, 10, 1e-9);

  // Faces are numbered from 0, so 1 is the higher shelf, and no triangle outside it may be marked.
  auto paint = Painted(m, {.Faces = {1}});
  ASSERT_TRUE(paint);
  for (size_t i = 0; i < m.Triangles.size(); i++) {
    bool want = std::find(faces[1].Triangles.begin(), faces[1].Triangles.end(), int(i)) != faces[1].Triangles.end();
    EXPECT_EQ((*paint)[i], want ? 1 : 0);
  }
  // Below 5 takes only the lower shelf's underside.
  auto below = SupportMarks(m, {}, 5);
  ASSERT_TRUE(below);
  // This underside lies at exactly 5, so the height limit includes its own value.
  for (int t : faces[0].Triangles) EXPECT_TRUE((*below)[size_t(t)]);
  for (int t : faces[1].Triangles) EXPECT_FALSE((*below)[size_t(t)]);

  // A number past the last face is refused with an error that also carries the face count, so a
  // caller need not read it out of the text.
  auto three = Painted(m, {.Faces = {3}});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().text(), "support face 3: the part, lying so, has 2 overhangs (0 to 1)");
  ASSERT_NE(base::as<SupportFaceError>(three.error()), nullptr);
  EXPECT_EQ(base::as<SupportFaceError>(three.error())->Count, 2);
  auto none = Painted(Box({0, 0, 0}, {5, 5, 5}), {.Faces = {0}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "support face 0: the part, lying so, has no overhang");
}

TEST(SupportFaces, WhatCountsAsOverhanging) {
  // A step 0.3 mm up is not overhanging; a slope 31° off horizontal is not either.
  EXPECT_TRUE(SupportFaces(join({Box({0, 0, 0}, {4, 4, 4}), Box({4, 0, 0.3}, {10, 4, 4})})).empty());
  double t31 = std::tan(31 * std::numbers::pi / 180);
  EXPECT_TRUE(SupportFaces(prism({{0, 0}, {10, 0}, {10, 10}, {0, 10 - 10 * t31 + 2}, {0, 2}}, 10)).size() <= 1);
  // Triangles touching at a corner only are two faces.
  Mesh m;
  m.Triangles = {Triangle{{0, 0, 5}, {0, 2, 5}, {2, 0, 5}}, Triangle{{0, 0, 5}, {-2, 0, 5}, {0, -2, 5}},
                 Triangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  // The corners are listed without regard to winding; turning each upward triangle over makes them
  // all face down.
  for (auto& t : m.Triangles) {
    if (t.Normal().Z > 0) std::swap(t[1], t[2]);
  }
  EXPECT_EQ(SupportFaces(m).size(), 2u);
  // Triangles whose shared edge is 0.000001 mm apart are one.
  m.Triangles[1] = Triangle{{0, 2.000001, 5}, {0, 0, 5}, {-2, 0, 5}};
  // The replacement came after the loop above, so it has to be turned down separately.
  if (m.Triangles[1].Normal().Z > 0) std::swap(m.Triangles[1][1], m.Triangles[1][2]);
  EXPECT_EQ(SupportFaces(m).size(), 1u);
}

TEST(SupportPaint, ChoicesAndRefusals) {
  Mesh cube = Box({0, 0, 0}, {5, 5, 5});
  // The cube has no face 7, yet this succeeds: with triangles picked by hand, the face number is
  // not looked up. In the result 1 asks for support, 2 forbids it and 0 leaves the triangle
  // unmarked.
  auto hand = Painted(cube, {.Faces = {7}, .Triangles = {0, 3}, .Blocked = {5}});
  ASSERT_TRUE(hand);
  EXPECT_EQ((*hand)[0], 1);
  EXPECT_EQ((*hand)[3], 1);
  EXPECT_EQ((*hand)[5], 2);
  EXPECT_EQ((*hand)[1], 0);
  auto blockedOnly = Painted(cube, {.Blocked = {2}});
  ASSERT_TRUE(blockedOnly);
  EXPECT_EQ((*blockedOnly)[2], 2);
  struct Case {
    const char* name;
    SupportChoice c;
    std::string want;
  };
  // The cube has 12 triangles, numbered 0 to 11, so 12 is the first number out of range. Its only
  // underside rests on the plate, so a height limit finds nothing.
  Case cases[] = {
      {"nothing", {}, "nothing was chosen to have supports or none"},
      {"both", {.Triangles = {4}, .Blocked = {4}}, "triangle 4 is painted to have supports and to have none"},
      {"changed", {.Triangles = {12}}, "triangle 12 was painted, and the part has 12: it changed since it was painted"},
      {"below nothing", {.Below = 2.5}, "no overhang of the part, lying so, is below 2.5 mm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Painted(cube, c.c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(SupportPaint, CarriedToARemadeMesh) {
  Mesh old = Box({0, 0, 0}, {10, 10, 10});
  std::vector<Paint> paint(old.Triangles.size(), 0);
  int bottom = -1;
  for (size_t i = 0; i < old.Triangles.size(); i++) {
    if (old.Triangles[i].Normal().Z < -0.9) paint[i] = 1, bottom = int(i);
  }
  ASSERT_GE(bottom, 0);
  // Carrying marks to the very same mesh must change nothing.
  EXPECT_EQ(CarryMarks(old, paint, old), paint);
  // The bottom made again of four triangles around its centre.
  Mesh made;
  for (size_t i = 0; i < old.Triangles.size(); i++) {
    if (paint[i] == 0) made.Triangles.push_back(old.Triangles[i]);
  }
  Vec3 c{5, 5, 0};
  Vec3 q[4] = {{0, 0, 0}, {0, 10, 0}, {10, 10, 0}, {10, 0, 0}};
  // This order of corners winds the new triangles to face down, like the bottom they replace.
  for (int k = 0; k < 4; k++) made.Triangles.push_back(Triangle{c, q[k], q[(k + 1) % 4]});
  std::vector<Paint> got = CarryMarks(old, paint, made);
  // The four new triangles were added last, so only they should be marked. Adding 4 to i avoids
  // subtracting from an unsigned size.
  for (size_t i = 0; i < made.Triangles.size(); i++) EXPECT_EQ(got[i], i + 4 >= made.Triangles.size() ? 1 : 0);
}

}  // namespace
}  // namespace tarvo::mesh
