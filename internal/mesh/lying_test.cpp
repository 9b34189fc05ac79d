#include "internal/mesh/lying.h"

#include <gtest/gtest.h>

#include "internal/mesh/shapes_test.h"

namespace tarvo::mesh {
namespace {

using namespace testparts;

TEST(LyingFaces, EmptyMeshHasNone) {
  auto faces = Faces(Mesh{}, 0);
  ASSERT_TRUE(faces) << faces.error().text();
  EXPECT_TRUE(faces->empty());
  auto best = BestFace(Mesh{});
  ASSERT_TRUE(best);
  EXPECT_FALSE(best->has_value());
}

TEST(LyingFaces, CubeHasSixEqualFacesInFixedOrder) {
  auto faces = Faces(Box({0, 0, 0}, {10, 10, 10}), 0);
  ASSERT_TRUE(faces) << faces.error().text();
  ASSERT_EQ(faces->size(), 6u);
  const Vec3 order[] = {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (size_t i = 0; i < 6; i++) {
    const Face& f = (*faces)[i];
    SCOPED_TRACE(i);
    EXPECT_NEAR(f.Normal.X, order[i].X, 1e-12);
    EXPECT_NEAR(f.Normal.Y, order[i].Y, 1e-12);
    EXPECT_NEAR(f.Normal.Z, order[i].Z, 1e-12);
    EXPECT_NEAR(f.Area, 100, 1e-9);
    EXPECT_NEAR(f.Height, 10, 1e-9);
    EXPECT_NEAR(f.Width, 5, 1e-9);
    EXPECT_NEAR(f.Reach, 5, 1e-9);
    EXPECT_NEAR(f.Stands, 5, 1e-9);
    EXPECT_EQ(f.Overhang, 0);
    EXPECT_EQ(f.Support, 0);
    EXPECT_NEAR(weights.score(5, f), 100, 1e-9);
    // The turn brings the face's normal straight down.
    Vec3 down = f.Rotation.Rotate(f.Normal);
    EXPECT_NEAR(down.Z, -1, 1e-12);
  }
  auto best = BestFace(Box({0, 0, 0}, {10, 10, 10}));
  ASSERT_TRUE(best && best->has_value());
  EXPECT_NEAR((*best)->Normal.Z, -1, 1e-12);
}

TEST(LyingFaces, AtMostSixteenOfTheLargestSides) {
  // 40 sides and two caps: the caps are the largest, then 14 of the sides.
  auto faces = Faces(cylinder(10, 20, 40), 0);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 16u);
  int caps = 0;
  for (const Face& f : *faces) caps += std::abs(f.Normal.Z) > 0.99;
  EXPECT_EQ(caps, 2);
  // n cuts the list; n beyond the count or <= 0 gives them all.
  EXPECT_EQ(Faces(cylinder(10, 20, 40), 3)->size(), 3u);
  EXPECT_EQ(Faces(Box({0, 0, 0}, {1, 2, 3}), 50)->size(), 6u);
  EXPECT_EQ(Faces(Box({0, 0, 0}, {1, 2, 3}), -1)->size(), 6u);
}

TEST(LyingFaces, SlightlyCurvedBaseIsOneFace) {
  // A base of two triangles tilted 0.5° from each other around a ridge that lies
  // lower than both outer edges, so that the part rests on the whole base within
  // 0.05 mm; their normals differ by less than 1.5°.
  double dz = 10 * std::tan(0.25 * std::numbers::pi / 180);  // ~0.044 mm
  Mesh m = prism({{0, dz}, {10, 0}, {20, dz}, {20, 10}, {0, 10}}, 10);
  auto faces = Faces(m, 0);
  ASSERT_TRUE(faces);
  ASSERT_FALSE(faces->empty());
  const Face& bottom = faces->front();
  EXPECT_LT(bottom.Normal.Z, -0.999);
  EXPECT_NEAR(bottom.Area, 200, 0.01);
  EXPECT_EQ(bottom.contact.size(), 4u);
}

TEST(LyingFaces, NoFaceWithAVertexBeyondItsPlane) {
  // A valley 1 mm deep on top: neither of its slopes can carry the part.
  Mesh m = prism({{0, 0}, {20, 0}, {20, 11}, {10, 10}, {0, 11}}, 10);
  auto faces = Faces(m, 0);
  ASSERT_TRUE(faces);
  for (const Face& f : *faces) EXPECT_FALSE(f.Normal.Z > 0.01 && std::abs(f.Normal.X) > 0.01);
}

TEST(LyingFaces, TippingPartIsPenalised) {
  // A narrow foot under a long arm: standing on the foot, the centre of mass lies far
  // outside the contact hull.
  Mesh m = join({Box({0, 0, 0}, {2, 10, 2}), Box({0, 0, 2}, {30, 10, 4})});
  auto faces = Faces(m, 0);
  ASSERT_TRUE(faces);
  const Face* foot = nullptr;
  for (const Face& f : *faces) {
    if (f.Normal.Z < -0.999 && f.Area < 21) foot = &f;
  }
  ASSERT_NE(foot, nullptr);
  EXPECT_LT(foot->Reach, -10);
  Face upright = *foot;
  upright.Reach = 1;
  EXPECT_NEAR(weights.score(10, *foot) + weights.supportCost * foot->Support,
              0.6 * (weights.score(10, upright) + weights.supportCost * upright.Support), 1e-9);
}

TEST(LyingFaces, OverhangsNeedSupportUnlessShallowOrBridged) {
  Vec3 down{0, 0, -1};
  struct Case {
    const char* name;
    Mesh m;
    double lo, hi;  // expected overhang area, mm²
  };
  Case cases[] = {
      {"cube", Box({0, 0, 0}, {10, 10, 10}), 0, 0},
      {"45 degree chamfer", prism({{0, 0}, {10, 10}, {0, 10}}, 10), 0, 0},
      {"shallow slope", prism({{0, 0}, {20, 10}, {0, 10}}, 10), 150, 220},
      {"cantilever arm", join({Box({0, 0, 0}, {10, 10, 20}), Box({10, 0, 15}, {30, 10, 20})}), 180, 220},
      {"bridge of 8 mm", join({Box({0, 0, 0}, {5, 10, 10}), Box({13, 0, 0}, {18, 10, 10}), Box({0, 0, 10}, {18, 10, 12})}),
       0, 0},
      {"step 0.2 mm up", join({Box({0, 0, 0}, {10, 10, 10}), Box({10, 0, 0.2}, {20, 10, 10})}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Overhang(c.m, down);
    ASSERT_TRUE(got);
    EXPECT_GE(*got, c.lo);
    EXPECT_LE(*got, c.hi);
  }
}

TEST(LyingFaces, CantileverPrefersItsSide) {
  // Lying on its back (the arm's long side down) needs no support; standing on the
  // pillar's foot needs support under the arm, so the side comes first.
  Mesh m = join({Box({0, 0, 0}, {10, 10, 20}), Box({10, 0, 15}, {30, 10, 20})});
  auto faces = Faces(m, 0);
  ASSERT_TRUE(faces);
  ASSERT_FALSE(faces->empty());
  const Face& best = faces->front();
  EXPECT_EQ(best.Support, 0);
  for (const Face& f : *faces) {
    if (f.Normal.Z < -0.999) {
      EXPECT_GT(f.Support, 1000);
    }
  }
}

TEST(LyingFaces, OnlyTheBestMeasuresSupportWhereItCanStillWin) {
  // Standing on the pillar's foot the arm needs support; that face cannot come first, so
  // asking for the best face alone leaves it unmeasured.
  Mesh m = join({Box({0, 0, 0}, {10, 10, 20}), Box({10, 0, 15}, {30, 10, 20})});
  shape s = newShape(m);
  std::vector<Face> all = s.sides(), best = all;
  s.rate(all, false);
  s.rate(best, true);
  int pruned = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].Support > 0 && best[i].Support == 0) pruned++;
    if (best[i].Support > 0) {
      EXPECT_EQ(best[i].Support, all[i].Support);
    }
  }
  EXPECT_GT(pruned, 0);
  auto one = Faces(m, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().Support, 0);
}

TEST(LyingFaces, RefusesPartsInTheWrongUnit) {
  auto got = Faces(Box({0, 0, 0}, {10000, 10000, 10000}), 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mesh: the part is 10000 mm across, more than 2000 mm: check the file's unit");
  Mesh nan = Box({0, 0, 0}, {1, 1, 1});
  nan.Triangles[0][0].X = std::nan("");
  EXPECT_FALSE(Faces(nan, 0));
  EXPECT_FALSE(Overhang(nan, {0, 0, -1}));
}

Face rated(double area, double support, double height) {
  Face f;
  f.Area = area;
  f.Width = 10;
  f.Reach = 1;
  f.Support = support;
  f.Height = height;
  return f;
}

TEST(FaceRanking, NearTiesAreToldApartBySupportThenHeight) {
  struct Case {
    const char* name;
    std::vector<Face> faces;
    std::vector<double> heights;  // expected order, by height
  };
  Case cases[] = {
      // 1012.5 and 997.5 are within 5%; 300 mm³ is beyond 1.1 × 100 + 50.
      {"less support wins", {rated(1020, 300, 1), rated(1000, 100, 2)}, {2, 1}},
      {"support within the limit: lower wins", {rated(1000, 100, 10), rated(990, 150, 9.98)}, {9.98, 10}},
      {"lower by only 0.01 does not count", {rated(1000, 100, 10), rated(990, 150, 9.995)}, {10, 9.995}},
      {"not tied: score rules", {rated(2000, 3000, 1), rated(1000, 0, 2)}, {1, 2}},
      {"equal scores keep their order", {rated(100, 0, 5), rated(100, 0, 5.001)}, {5, 5.001}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    weights.rank(c.faces);
    ASSERT_EQ(c.faces.size(), c.heights.size());
    for (size_t i = 0; i < c.heights.size(); i++) EXPECT_EQ(c.faces[i].Height, c.heights[i]);
  }
}

TEST(FaceRanking, HullAndOutermost) {
  std::vector<Vec2> pts;
  for (int x = 0; x <= 10; x++) {
    for (int y = 0; y <= 10; y++) pts.push_back({double(x), double(y)});
  }
  EXPECT_EQ(hull2D(pts), (std::vector<Vec2>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
  EXPECT_TRUE(hull2D({{0, 0}, {1, 1}}).empty());
}

}  // namespace
}  // namespace tarvo::mesh
