#include "internal/nest/nest.h"

#include <gtest/gtest.h>

namespace tarvo::nest {
namespace {

mesh::Mesh flat(std::vector<mesh::Triangle> ts) { return mesh::Mesh{std::move(ts)}; }

std::shared_ptr<const Base> rect(double w, double h) {
  mesh::Mesh m = mesh::Box({0, 0, 0}, {w, h, 1});
  auto b = BaseOf(m, m.FootprintHull());
  EXPECT_TRUE(b);
  return *b;
}

Shape square(int64_t n) {
  Shape s;
  s.W = s.H = n;
  s.rows.assign(size_t(n), row{{0, int32_t(n)}});
  s.Cells = n * n;
  s.order = widestFirst(s.rows);
  return s;
}

std::vector<int64_t> widths(const Shape& s) {
  std::vector<int64_t> out;
  for (const row& r : s.rows) {
    int64_t w = 0;
    for (const run& u : r) w += u.x1 - u.x0;
    out.push_back(w);
  }
  return out;
}

TEST(Raster, CoverAndCentreRules) {
  // A sliver 0.1 mm high along a 10 mm edge touches row 0 without holding its centres.
  mesh::Mesh sliver = flat({mesh::Triangle{{0, 0, 0}, {10, 0.1, 0}, {10, 0, 0}}});
  auto cover = BaseOf(sliver, {});
  auto centre = CoverOf(sliver, {});
  ASSERT_TRUE(cover && centre);
  EXPECT_GT((*cover)->Area, 0);
  EXPECT_EQ((*centre)->Area, 0);
  // A small triangle sets its whole box of at most 2 × 2 cells.
  auto small = BaseOf(flat({mesh::Triangle{{0, 0, 0}, {0.6, 0, 0}, {0, 0.6, 0}}}), {});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->Area, 4 * 0.25);
  // Degenerate triangles add nothing, and an empty base turns into the empty shape.
  auto none = BaseOf(flat({mesh::Triangle{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}}), {});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Area, 0);
  Shape empty = (*none)->Turned(30);
  EXPECT_EQ(empty.W, 0);
  EXPECT_EQ(empty.Cells, 0);
  auto nothing = BaseOf(mesh::Mesh{}, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ((*nothing)->Turned(0).Cells, 0);
}

TEST(Raster, RefusesHugeFootprints) {
  mesh::Mesh m = mesh::Box({0, 0, 0}, {1e6, 1e6, 1});
  auto b = BaseOf(m, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "nest: the footprint is 1000000 × 1000000 mm, too large to lay out");
  m.Triangles[0][0].X = std::nan("");
  EXPECT_FALSE(CoverOf(m, {}));
}

TEST(Raster, TurnAndGrow) {
  auto b = rect(10, 4);
  EXPECT_EQ(b->Area, 21 * 9 * 0.25);  // every touched cell: the edge at 10 mm touches one more
  Shape s0 = b->Turned(0);
  EXPECT_EQ(s0.W, 21);
  EXPECT_EQ(s0.H, 9);
  Shape s90 = b->Turned(90);
  EXPECT_EQ(s90.W, 9);
  EXPECT_EQ(s90.H, 21);
  EXPECT_EQ(s90.Cells, s0.Cells);
  EXPECT_NEAR(s90.Off[0], 0.5, 1e-9);  // the raster reaches 4.5 mm, the hull 4
  Shape s45 = b->Turned(45);
  EXPECT_GT(s45.Cells, s0.Cells);
  EXPECT_TRUE(s0.Padded(0).Same(s0));

  Shape one = square(1);
  Shape grown = one.Padded(2);
  EXPECT_EQ(grown.W, 5);
  EXPECT_EQ(grown.H, 5);
  EXPECT_EQ(grown.Pad, 2);
  EXPECT_EQ(widths(grown), (std::vector<int64_t>{1, 5, 5, 5, 1}));
  EXPECT_EQ(grown.Cells, 17);
}

TEST(Raster, RowsMergeAndOrder) {
  EXPECT_EQ(merged({{5, 7}, {2, 5}}), (row{{2, 7}}));
  EXPECT_EQ(merged({{0, 2}, {3, 4}, {1, 3}}), (row{{0, 4}}));
  EXPECT_EQ(merged({{6, 8}, {0, 2}}), (row{{0, 2}, {6, 8}}));
  rows eight(8, row{{0, 1}});
  EXPECT_EQ(widestFirst(eight), (std::vector<int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
  rows mixed{{{0, 1}}, {}, {{0, 3}}};
  EXPECT_EQ(widestFirst(mixed), (std::vector<int32_t>{2, 0}));
}

TEST(Sheet, FitsClearAndFreeArea) {
  Sheet sh(10, 10);
  Shape s = square(3);
  EXPECT_FALSE(sh.Fits(-1, 0, s));
  EXPECT_FALSE(sh.Fits(8, 0, s));
  EXPECT_TRUE(sh.Fits(7, 7, s));
  sh.Block(2, 2, 4, 4);
  EXPECT_FALSE(sh.Fits(0, 0, s));
  EXPECT_TRUE(sh.Fits(4, 0, s));
  EXPECT_FALSE(sh.Clear(3, 3, 5, 5));
  EXPECT_TRUE(sh.Clear(4, 0, 10, 10));
  EXPECT_EQ(sh.FreeArea(), 96);
  // A shape put partly off the sheet counts only what lies on it.
  sh.Put(-2, 8, square(3));
  EXPECT_EQ(sh.FreeArea(), 96 - 2);
  Sheet c = sh.Clone();
  c.Block(0, 0, 10, 10);
  EXPECT_EQ(sh.FreeArea(), 94);
  // Between cells: the union of four positions.
  Sheet near(10, 10);
  near.PutNear(1, 1, square(2));
  EXPECT_EQ(near.FreeArea(), 100 - 9);
  EXPECT_EQ(near.Box().x1, 4);
}

TEST(Sheet, BestSpots) {
  Sheet sh(10, 10);
  EXPECT_FALSE(sh.Best(square(11)));
  auto a = sh.Best(square(4));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->X, 0);
  EXPECT_EQ(a->Y, 0);
  sh.Put(a->X, a->Y, square(4));
  auto b = sh.Best(square(4));
  ASSERT_TRUE(b);
  // (4, 0) and (0, 4) make the same box; the lower top wins.
  EXPECT_EQ(b->X, 4);
  EXPECT_EQ(b->Y, 0);
  sh.Put(b->X, b->Y, square(4));
  auto c = sh.Best(square(4));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->X, 0);
  EXPECT_EQ(c->Y, 4);
  EXPECT_FALSE(sh.Beats(*c, square(4)));
  EXPECT_TRUE(sh.Beats(Spot{6, 6, 1000, 1000, 10}, square(4)));

  // In a row whose start is blocked the shape goes against the block.
  Sheet walled(10, 3);
  walled.Block(0, 0, 3, 3);
  auto w = walled.Best(square(3));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->X, 3);
  EXPECT_TRUE((Spot{1, 0, 5, 5, 5}.Better(Spot{2, 0, 5, 5, 5})));
  EXPECT_FALSE((Spot{2, 0, 5, 5, 5}.Better(Spot{1, 0, 5, 5, 5})));
}

TEST(Sheet, Nearest) {
  Sheet sh(20, 20);
  sh.Block(8, 8, 12, 12);
  // The centre is taken: of the four spots at equal distance the lowest row wins, then
  // the leftmost range.
  auto f = sh.Nearest(0, 0, 20, 20, 10, 10, square(2));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->spot.Y, 6);
  EXPECT_EQ(f->spot.X, 9);
  EXPECT_DOUBLE_EQ(f->d2, 9);
  EXPECT_FALSE(sh.Nearest(0, 0, 20, 20, 10, 10, square(21)));
  auto limited = sh.Nearest(0, 15, 5, 20, 10, 10, square(2));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->spot.X, 5);
  EXPECT_EQ(limited->spot.Y, 15);
}

TEST(Sheet, OverlapCounts) {
  Shape a = square(4);
  EXPECT_EQ(a.Shares(a, 0, 0, 100), 16);
  EXPECT_EQ(a.Shares(a, 2, 3, 100), 2);
  EXPECT_EQ(a.Shares(a, 4, 0, 100), 0);
  EXPECT_GE(a.Shares(a, 0, 0, 6), 6);
  EXPECT_EQ(a.Within(1, 1, 3, 3, 100), 4);
  EXPECT_EQ(a.Within(-5, -5, 50, 50, 100), 16);
  auto r1 = rect(10, 10), r2 = rect(10, 10);
  EXPECT_EQ(r1->Shares(*r2, 1000), int64_t(r1->Area * 4));
  mesh::Mesh moved = mesh::Box({9, 0, 0}, {19, 10, 1});
  auto r3 = BaseOf(moved, {});
  ASSERT_TRUE(r3);
  EXPECT_EQ(r1->Shares(**r3, 1000), 3 * 21);
  Hull tri{{0, 0}, {10, 0}, {0, 10}};
  auto c = CoverOf(mesh::Box({0, 0, 0}, {10, 10, 1}), {});
  ASSERT_TRUE(c);
  EXPECT_NEAR(double((*c)->Inside(tri, 1000000)), 200, 25);
  EXPECT_EQ((*c)->Inside({{0, 0}, {1, 1}}, 100), 0);
}

}  // namespace
}  // namespace tarvo::nest
