/*
 * Checks text outlines against the real default font: their size, nesting, direction, line breaks
 * and refusals, and that threads can share one Font. The outline tests all draw on a single Font
 * loaded on first use by font(), so they also exercise repeated calls on the same face.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "internal/engrave/engrave.h"

namespace tarvo::engrave {
namespace {

// The font from the default cache, where setup put it: no network.
const Font& font() {
  // A function static is initialised once even if several threads arrive together.
  static const Font f = [] {
    auto path = FetchFont("");
    EXPECT_TRUE(path) << path.error().text();
    auto loaded = LoadFont(*path);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return *loaded;
  }();
  return f;
}

TEST(Outlines, HSpansTheCapHeightOnTheBaseline) {
  for (double cap : {2.5, 3.5, 10.0}) {
    auto o = font().Outlines("H", cap);
    ASSERT_TRUE(o) << o.error().text();
    // Cap height is measured on H itself, so scaling must bring its top to cap with only rounding
    // left over.
    EXPECT_NEAR(o->Min.Y, 0, 1e-9) << cap;
    EXPECT_NEAR(o->Max.Y, cap, 1e-9) << cap;
    ASSERT_EQ(o->Loops.size(), 1u);
    EXPECT_GT(o->Area(), 0);
  }
}

TEST(Outlines, OHasAnOuterLoopAndAHole) {
  auto o = font().Outlines("O", 5);
  ASSERT_TRUE(o) << o.error().text();
  ASSERT_EQ(o->Loops.size(), 2u);
  // The order of the font's contours is not assumed; the counter-clockwise loop is the outer one.
  int outer = signedArea(o->Loops[0].Pts) > 0 ? 0 : 1;
  int inner = 1 - outer;
  EXPECT_EQ(o->Loops[outer].Depth, 0);
  EXPECT_EQ(o->Loops[outer].Parent, -1);
  EXPECT_GT(signedArea(o->Loops[outer].Pts), 0);
  EXPECT_EQ(o->Loops[inner].Depth, 1);
  EXPECT_EQ(o->Loops[inner].Parent, outer);
  EXPECT_LT(signedArea(o->Loops[inner].Pts), 0);
  EXPECT_LT(o->Area(), signedArea(o->Loops[outer].Pts));
}

// Every loop of every printable letter: no repeated closing point, no two neighbours
// closer than the dedupe distance, orientation matching its depth, and text areas that add
// up glyph by glyph.
TEST(Outlines, EveryPrintableLetterGivesCleanLoops) {
  double sum = 0;
  std::string all;
  for (char c = '!'; c <= '~'; c++) {
    all += c;
    auto o = font().Outlines(std::string(1, c), 3.5);
    ASSERT_TRUE(o) << c << ": " << o.error().text();
    for (const Loop& l : o->Loops) {
      ASSERT_GT(l.Pts.size(), 2u) << c;
      for (size_t i = 0; i < l.Pts.size(); i++) {
        const Vec2& a = l.Pts[i];
        // The modulo also pairs the last point with the first, which catches a repeated closing
        // point.
        const Vec2& b = l.Pts[(i + 1) % l.Pts.size()];
        EXPECT_GE(std::hypot(a.X - b.X, a.Y - b.Y), 1e-4) << c;
      }
      EXPECT_EQ(signedArea(l.Pts) > 0, l.Depth % 2 == 0) << c;
      if (l.Parent >= 0) {
        EXPECT_EQ(o->Loops[static_cast<size_t>(l.Parent)].Depth, l.Depth - 1) << c;
      }
    }
    EXPECT_GT(o->Area(), 0) << c;
    sum += o->Area();
  }
  auto o = font().Outlines(all, 3.5);
  ASSERT_TRUE(o) << o.error().text();
  // The tolerance is relative, because the same glyph further along the line has larger
  // coordinates and rounds differently.
  EXPECT_NEAR(o->Area(), sum, 1e-9 * sum);
}

TEST(Outlines, LineFeedStartsANewLineBelow) {
  double cap = 4;
  auto a = font().Outlines("A", cap);
  auto b = font().Outlines("B", cap);
  auto ab = font().Outlines("A\nB", cap);
  ASSERT_TRUE(a && b && ab);
  ASSERT_EQ(ab->Loops.size(), a->Loops.size() + b->Loops.size());
  // Loops keep the order of the text, so B's begin right after A's.
  const Loop& first = ab->Loops[a->Loops.size()];
  const Loop& alone = b->Loops[0];
  ASSERT_EQ(first.Pts.size(), alone.Pts.size());
  for (size_t i = 0; i < alone.Pts.size(); i++) {
    EXPECT_NEAR(first.Pts[i].X, alone.Pts[i].X, 1e-9);
    // At cap 4 the second line lies 6.8 lower.
    EXPECT_NEAR(first.Pts[i].Y, alone.Pts[i].Y - 1.7 * cap, 1e-9);
  }
  // Monospace: a letter after a narrow one starts where it does after a wide one.
  auto mh = font().Outlines("MH", cap);
  auto ih = font().Outlines("iH", cap);
  ASSERT_TRUE(mh && ih);
  // H has one loop and comes last in both texts, so its first point shows how far the letter
  // before it moved the pen, whatever that letter's own loop count.
  EXPECT_NEAR(mh->Loops.back().Pts[0].X, ih->Loops.back().Pts[0].X, 1e-9);
}

TEST(Outlines, Refusals) {
  struct Case {
    std::string text;
    double cap;
    std::string want;
  } cases[] = {
      {"", 3, "engrave: empty text"},
      {"AB", 0, "engrave: cap height 0"},
      {"AB", -1.5, "engrave: cap height -1.5"},
      {"  \n \n", 3, "engrave: text \"  \\n \\n\" has no visible outline"},
      {"A\u4e2d", 3, "engrave: font has no glyph for '\u4e2d'"},
  };
  // The text of spaces and line feeds gets past the empty check and is refused only at the end,
  // when no loop was made. The last case names the character that has no glyph.
  for (const Case& c : cases) {
    auto o = font().Outlines(c.text, c.cap);
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error().text(), c.want);
  }
}

TEST(Font, RefusesWhatIsNoFont) {
  auto f = ParseFont("not a font at all");
  ASSERT_FALSE(f);
  // Only the prefix is compared, as the rest of the message comes from FreeType.
  EXPECT_TRUE(f.error().text().starts_with("engrave: parsing font: ")) << f.error().text();
}

// One font serves many threads at once and gives each the same outlines.
TEST(Font, SharedBetweenThreads) {
  auto want = font().Outlines("Ab3#Q", 3.5);
  ASSERT_TRUE(want);
  std::vector<std::jthread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        auto o = font().Outlines("Ab3#Q", 3.5);
        // Compared exactly, without a tolerance: the same input through the same steps must give
        // the same area.
        if (o && o->Loops.size() == want->Loops.size() && o->Area() == want->Area()) same++;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read; 8 threads of 20 rounds
  // make 160.
  threads.clear();
  EXPECT_EQ(same.load(), 160);
}

}  // namespace
}  // namespace tarvo::engrave
