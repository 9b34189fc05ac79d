#include "internal/slicer/placement.h"

#include <gtest/gtest.h>

namespace tarvo::slicer {
namespace {

Footprint box(std::string name, double x0, double y0, double x1, double y1) {
  Footprint f;
  f.Name = std::move(name);
  f.MinX = x0;
  f.MinY = y0;
  f.MaxX = x1;
  f.MaxY = y1;
  return f;
}

Footprint measured(std::string name, const mesh::Mesh& m) {
  auto f = MeasureFootprint(name, m);
  EXPECT_TRUE(f) << f.error().text();
  return f ? *f : Footprint{};
}

std::string problems(const std::vector<Area>& areas, const std::vector<Footprint>& parts) {
  auto st = CheckPlaced(areas, parts, 256, 256);
  return st ? "" : st.error().text();
}

TEST(CheckPlaced, Refusals) {
  const Area corner{{0, 0}, {20, 0}, {20, 20}, {0, 20}};
  struct Case {
    std::string name;
    std::vector<Area> areas;
    std::vector<Footprint> parts;
    std::string want;
  };
  std::vector<Case> cases = {
      {"on the edge", {}, {box("a.stl", 200, 0, 256, 10)}, ""},
      {"past the edge", {}, {box("a.stl", 200, 0, 256.001, 10)},
       "the placed parts do not fit: a covers X 200 to 256, Y 0 to 10 on a 256 × 256 mm plate"},
      {"touching sides", {}, {box("a.stl", 50, 50, 60, 60), box("b.stl", 60, 50, 70, 60)}, ""},
      {"a bare box in a keep-out", {corner}, {box("a.stl", 19, 19, 30, 30)},
       "the placed parts do not fit: a covers X 19 to 30, Y 19 to 30, in an area the plate keeps clear"},
      {"an area of two corners", {{{0, 0}, {100, 100}}}, {box("a.stl", 10, 10, 30, 30)}, ""},
      {"three problems in order", {corner}, {box("Big Part - v2.stl", -5, 5, 30, 30), box("b.stl", 25, 25, 40, 40)},
       "the placed parts do not fit: Big Part covers X -5 to 30, Y 5 to 30 on a 256 × 256 mm plate; "
       "Big Part covers X -5 to 30, Y 5 to 30, in an area the plate keeps clear; "
       "Big Part (X -5 to 30, Y 5 to 30) is on b (X 25 to 40, Y 25 to 40)"},
      {"three stacked", {}, {box("1.stl", 100, 100, 110, 110), box("2.stl", 101, 101, 111, 111), box("3.stl", 102, 102, 112, 112)},
       "the placed parts do not fit: 1 (X 100 to 110, Y 100 to 110) is on 2 (X 101 to 111, Y 101 to 111); "
       "1 (X 100 to 110, Y 100 to 110) is on 3 (X 102 to 112, Y 102 to 112); "
       "2 (X 101 to 111, Y 101 to 111) is on 3 (X 102 to 112, Y 102 to 112)"},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(c.areas, c.parts), c.want) << c.name;
}

TEST(CheckPlaced, CoversDecide) {
  // An L of two arms and a block in its notch: the hulls overlap, the covers do not.
  mesh::Mesh l = mesh::Box({0, 0, 0}, {40, 10, 5});
  auto arm = mesh::Box({0, 10, 0}, {10, 40, 5});
  l.Triangles.insert(l.Triangles.end(), arm.Triangles.begin(), arm.Triangles.end());
  auto notch = measured("notch.stl", mesh::Box({15, 15, 0}, {35, 35, 5}));
  EXPECT_EQ(problems({}, {measured("l.stl", l), notch}), "");
  // A block reaching 1 mm into it shares more than 5 cells.
  EXPECT_NE(problems({}, {measured("l.stl", l), measured("b.stl", mesh::Box({9, 15, 0}, {30, 30, 5}))}), "");

  // A box reaching a keep-out with 4 of its cells: passes; with many: refused.
  const Area area{{0, 0}, {20, 0}, {20, 20}, {0, 20}};
  EXPECT_EQ(problems({area}, {measured("a.stl", mesh::Box({19, 19, 0}, {30, 30, 5}))}), "");
  EXPECT_EQ(problems({area}, {measured("a.stl", mesh::Box({15, 15, 0}, {30, 30, 5}))}),
            "the placed parts do not fit: a covers X 15 to 30, Y 15 to 30, in an area the plate keeps clear");
}

TEST(FitsAlone, Positions) {
  EXPECT_TRUE(FitsAlone({}, 256, 256, 256, 256));
  EXPECT_TRUE(FitsAlone({}, 256, 256, 256.0000005, 10));
  EXPECT_FALSE(FitsAlone({}, 256, 256, 256.001, 10));
  // A keep-out corner inside the plate takes the whole plate away.
  EXPECT_FALSE(FitsAlone({{{0, 0}, {18, 0}, {18, 28}, {0, 28}}}, 256, 256, 256, 256));
  // Beside it there is room for a box against its corner.
  EXPECT_TRUE(FitsAlone({{{0, 0}, {18, 0}, {18, 28}, {0, 28}}}, 256, 256, 238, 256));
  EXPECT_FALSE(FitsAlone({{{0, 0}, {18, 0}, {18, 28}, {0, 28}}}, 256, 256, 239, 256));
}

TEST(Geometry, Predicates) {
  EXPECT_FALSE(segmentsCross({0, 0}, {10, 0}, {10, 0}, {10, 10}));  // end on each other
  EXPECT_FALSE(segmentsCross({0, 0}, {10, 0}, {5, 0}, {15, 0}));    // on one line
  EXPECT_TRUE(segmentsCross({0, 0}, {10, 10}, {0, 10}, {10, 0}));
  EXPECT_TRUE(pointInPolygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 5, 5));
  EXPECT_FALSE(pointInPolygon({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 15, 5));
  EXPECT_FALSE(hullsOverlap({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{10, 0}, {20, 0}, {20, 10}, {10, 10}}));
  EXPECT_TRUE(hullsOverlap({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{9, 0}, {20, 0}, {20, 10}, {9, 10}}));
  // A thin keep-out crossing the box without a corner or probe inside it.
  EXPECT_TRUE(rectHitsPolygon(box("", 0, 0, 10, 10), {{-5, 2}, {15, 2}, {15, 2.5}, {-5, 2.5}}));
}

}  // namespace
}  // namespace tarvo::slicer
