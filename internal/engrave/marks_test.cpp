/*
 * Tests the checks on a mark's text and size, placing a mark by a given frame or at a pointed
 * spot, and cutting several marks into one box. Most error texts are compared in full, so a change
 * of wording breaks these tests. Refused() is checked beside them: it is expected to be true for a
 * mark that cannot go where it was asked for, and false for bad text, a missing font or a part
 * with no usable face. The tests share one font and do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal/engrave/engrave.h"

namespace tarvo::engrave {
namespace {

const Font& font() {
  static const Font f = *LoadFont(*FetchFont(""));
  return f;
}

TEST(Checks, Text) {
  std::string line(29, 'a');
  // Four lines of 29 letters make 116, three line breaks make 119 and the last letter 120, so this
  // one case sits on both limits, 120 characters and four lines.
  std::string four = line + "\n" + line + "\n" + line + "\n" + line + "a";  // 120 bytes
  ASSERT_EQ(four.size(), 120u);
  // White space alone gets the same message as empty text. The error names a whole character, not
  // a byte: the two-byte e-acute comes back intact, while 0xff, which is not valid UTF-8, is shown
  // as the replacement character.
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {four, ""},
      {"k7q2xm", ""},
      {"a&b #1 ~", ""},
      {"", "a mark needs some text"},
      {" \n\t ", "a mark needs some text"},
      {std::string(121, 'x'), "a mark holds at most 120 characters"},
      {"a\nb\nc\nd\ne", "a mark has at most 4 lines"},
      {"a\tb", "a mark is letters, digits and the usual signs; '\\t' is not one"},
      {"caf\u00e9", "a mark is letters, digits and the usual signs; '\u00e9' is not one"},
      {"ab\xff", "a mark is letters, digits and the usual signs; '\ufffd' is not one"},
      {"a\rb", "a mark is letters, digits and the usual signs; '\\r' is not one"},
  };
  for (const Case& c : cases) {
    auto st = CheckText(c.text);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << c.text << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().text(), c.want);
      EXPECT_FALSE(Refused(st.error()));
    }
  }
}

TEST(Checks, Size) {
  // Both ends of the range are accepted, 2 and 15 included.
  for (double ok : {2.0, 3.5, 15.0}) EXPECT_TRUE(CheckSize(ok)) << ok;
  // NaN needs its own row: it compares false with both limits, so a test written as "below 2 or
  // above 15" would let it through.
  struct Case {
    double cap;
    std::string want;
  } cases[] = {
      {1.9, "a mark's letters are 2 to 15 mm tall, not 1.9"},
      {15.1, "a mark's letters are 2 to 15 mm tall, not 15.1"},
      {std::nan(""), "a mark's letters are 2 to 15 mm tall, not NaN"},
  };
  for (const Case& c : cases) {
    auto st = CheckSize(c.cap);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(PlaceAt, KeepsTheFrameAndRefusesWhatDoesNotFit) {
  auto m = mesh::Box({0, 0, 0}, {40, 30, 10});
  Frame f{{10, 12, 10}, {1, 0, 0}, {0, 0, 1}, 4};
  auto p = PlaceAt(m, "k7q2xm", &font(), f);
  ASSERT_TRUE(p) << p.error().text();
  Frame back = FrameOf(*p);
  EXPECT_NEAR(back.Origin.X, 10, 1e-9);
  EXPECT_NEAR(back.Origin.Y, 12, 1e-9);
  EXPECT_NEAR(back.Origin.Z, 10, 1e-9);
  EXPECT_EQ(p->Note, "top face");
  EXPECT_EQ(p->Depth, 0.6);

  // The good frame starts at x = 10, and 21.5 mm of text plus 1.5 mm clear ends near 33 on a part
  // 40 mm long; from x = 30 it would run past the edge. The 1.5 equals 0.5 + 0.25 x 4, the margin
  // rule firstFit uses. "No direction" gives a reading direction parallel to the normal, which
  // leaves nothing along the face.
  struct Case {
    std::string name;
    mesh::Mesh m;
    Frame f;
    std::string want;
  } cases[] = {
      {"too small", m, {{10, 12, 10}, {1, 0, 0}, {0, 0, 1}, 1.5}, "a mark's letters are 2 to 15 mm tall, not 1.5"},
      {"face moved", m, {{10, 12, 10.2}, {1, 0, 0}, {0, 0, 1}, 4},
       "there is no flat face where the mark is: the part has none there, or it has changed"},
      {"no direction", m, {{10, 12, 10}, {0, 0, 1}, {0, 0, 1}, 4}, "the mark has no direction along its face"},
      {"off the edge", m, {{30, 12, 10}, {1, 0, 0}, {0, 0, 1}, 4},
       "the mark does not fit its face: its text is 21.5 x 5.4 mm and needs 1.5 mm clear round it, inside the face "
       "and clear of other marks"},
      {"thin", mesh::Box({0, 0, 0}, {40, 30, 0.9}), {{10, 12, 0.9}, {1, 0, 0}, {0, 0, 1}, 4},
       "the top face is only 0.90 mm thick behind the mark, too thin for a pocket that leaves 0.6 mm"},
  };
  for (const Case& c : cases) {
    auto r = PlaceAt(c.m, "k7q2xm", &font(), c.f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_TRUE(Refused(r.error())) << c.name;
    // Wrapping with more context must not hide that the error is a refusal.
    EXPECT_TRUE(Refused(base::wrap(r.error(), "slice part 3"))) << c.name;
  }
  auto nil = PlaceAt(m, "k7q2xm", nullptr, f);
  ASSERT_FALSE(nil);
  EXPECT_FALSE(Refused(nil.error()));
}

TEST(PlaceOn, FindsAPlaceOnThePointedFace) {
  auto m = mesh::Box({0, 0, 0}, {18, 30, 18});
  auto p = PlaceOn(m, "k7q2xm", &font(), {18, 15, 9}, {1, 0, 0});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Note, "+x wall");
  // Turning the text gains nothing on a square face, so the mark falls back to 2.5 mm letters.
  auto small = PlaceOn(mesh::Box({0, 0, 0}, {18, 18, 18}), "k7q2xm", &font(), {9, 9, 18}, {0, 0, 1});
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(small->CapHeight, 2.5);
  EXPECT_EQ(small->Note, "top face, smaller text");

  // The point lies 1 mm below the top face at z = 18, so the direction alone is not enough to pick
  // a face.
  auto none = PlaceOn(m, "k7q2xm", &font(), {9, 9, 17}, {0, 0, 1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "there is no flat face there");
  // Here the face is found but is too small, which gives a different error from pointing at no
  // face.
  auto tiny = PlaceOn(mesh::Box({0, 0, 0}, {8, 8, 8}), "k7q2xm", &font(), {4, 4, 8}, {0, 0, 1});
  ASSERT_FALSE(tiny);
  EXPECT_TRUE(tiny.error().text().starts_with("the text does not fit on that face: it needs ")) << tiny.error().text();
  EXPECT_TRUE(Refused(tiny.error()));
}

TEST(CutMarks, FramesFirstResultsInOrderRefusalsApart) {
  auto m = mesh::Box({0, 0, 0}, {40, 30, 10});
  // The framed mark sits where the automatic place would go first; the automatic mark
  // (listed first) is cut after it and must avoid it.
  auto ps = Placements(m, "AUTO", &font(), 2);
  ASSERT_TRUE(ps && ps->size() == 2);
  Frame where = FrameOf((*ps)[1]);
  // Choices count from 0, so AUTO asks for the second place, the same top face that FRAMED is
  // given. Choice 9 lies past the end of the list, and 20 mm is deeper than the 10 mm part. A
  // depth of 0 leaves the usual 0.6 mm, as the volume check below shows.
  std::vector<Mark> marks{
      {"AUTO", std::nullopt, 1, 0},
      {"FRAMED", where, 0, 0},
      {"MORE", std::nullopt, 9, 0},
      {"DEEP", std::nullopt, 0, 20},
  };
  auto [cut, results] = CutMarks(m, marks, &font());
  ASSERT_EQ(results.size(), 4u);
  ASSERT_FALSE(results[1].Err) << results[1].Err->text();
  ASSERT_FALSE(results[0].Err) << results[0].Err->text();
  EXPECT_EQ(results[0].Choices, 6);
  // Both on the top face, apart.
  EXPECT_EQ(results[0].Placement.Note, "top face");
  EXPECT_EQ(results[1].Placement.Note, "top face");
  Frame a = FrameOf(results[0].Placement), b = FrameOf(results[1].Placement);
  // Two boxes are apart when one ends before the other starts, in x or in y. Taking Width along x
  // and Height along y holds for unturned text on the top face.
  bool apart = a.Origin.X + results[0].Placement.Width < b.Origin.X ||
               b.Origin.X + results[1].Placement.Width < a.Origin.X ||
               a.Origin.Y + results[0].Placement.Height < b.Origin.Y ||
               b.Origin.Y + results[1].Placement.Height < a.Origin.Y;
  EXPECT_TRUE(apart);

  ASSERT_TRUE(results[2].Err);
  EXPECT_TRUE(Refused(*results[2].Err));
  // The count is filled in even when the choice is refused, since the message is built from it.
  EXPECT_GT(results[2].Choices, 0);
  EXPECT_EQ(results[2].Err->text(), fmt::format("engrave choice 9: the part has {} places for the mark (0 to {})",
                                                results[2].Choices, results[2].Choices - 1));
  ASSERT_TRUE(results[3].Err);
  EXPECT_TRUE(Refused(*results[3].Err));
  EXPECT_NE(base::as<DepthError>(*results[3].Err), nullptr);

  // Only the two cut marks took material.
  auto o1 = font().Outlines("AUTO", 3.5), o2 = font().Outlines("FRAMED", 3.5);
  ASSERT_TRUE(o1 && o2);
  // The volume lost is depth times outline area, so a cut by either refused mark would show up
  // here.
  EXPECT_NEAR(m.Volume() - cut.Volume(), 0.6 * (o1->Area() + o2->Area()), 1e-6);

  // No face at all: not a refusal.
  auto [same, none] = CutMarks(mesh::Box({0, 0, 0}, {3, 3, 3}), {{"k7q2xm", std::nullopt, 0, 0}}, &font());
  ASSERT_TRUE(none[0].Err);
  EXPECT_TRUE(base::is(*none[0].Err, ErrNoFace));
  EXPECT_EQ(none[0].Err->text(), "no face is big enough");
  EXPECT_FALSE(Refused(*none[0].Err));
  // The part comes back uncut: a box has two triangles on each of six sides.
  EXPECT_EQ(same.Triangles.size(), 12u);
}

}  // namespace
}  // namespace tarvo::engrave
