/*
 * Runs the engine's mark answers on two small boxes, a 40 by 30 by 10 block and a cube of side 3
 * that is too small for the longer texts. The helpers build an engine whose mesh reader knows just
 * these two, share one font among the tests and wrap a set of marks in an item. The tests then ask
 * for marks, places for texts and a mark on a pointed face, and compare frames, sizes and refusal
 * texts. Caching is watched through the engine's read counter and the identity of the returned
 * list. The last test takes marks through JSON and back.
 */
#include <gtest/gtest.h>

#include "internal/engine/engine.h"
#include "internal/engine/json.h"

namespace tarvo::engine {
namespace {

// The static loads the font once per test process. Both results are dereferenced unchecked, so
// these tests need the font to be obtainable.
std::shared_ptr<const engrave::Font> font() {
  static const auto f = std::make_shared<const engrave::Font>(*engrave::LoadFont(*engrave::FetchFont("")));
  return f;
}

std::shared_ptr<Engine> engineWithParts() {
  auto e = New([](const std::string& id) -> base::Result<mesh::Mesh> {
    if (id == "block") return mesh::Box({0, 0, 0}, {40, 30, 10});
    if (id == "pin") return mesh::Box({0, 0, 0}, {3, 3, 3});
    return base::fail("no such mesh");
  });
  e->UseFont(font());
  return e;
}

// The name has a tail after the dash on purpose of the refusal test, which expects the short form
// "Bracket".
Item itemWith(std::string meshID, Marks m) {
  Item it;
  it.ID = "i1";
  it.Mesh = std::move(meshID);
  it.Name = "Bracket - left side";
  it.Marks = std::make_shared<Marks>(std::move(m));
  return it;
}

TEST(EngineMarks, NeedsTheFont) {
  auto e = New([](const std::string&) -> base::Result<mesh::Mesh> { return mesh::Box({0, 0, 0}, {1, 1, 1}); });
  Marks m;
  // With Engrave off and no other marks, MarksOf would return its empty list before it asks for
  // the font, and nothing would fail.
  m.Engrave = true;
  auto r = e->MarksOf(itemWith("block", m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the engraver's font is not loaded");
}

TEST(EngineMarks, SampleUidCachedAndInThePartsFrame) {
  auto e = engineWithParts();
  Marks m;
  m.Engrave = true;
  Item it = itemWith("block", m);
  it.Rotation = mesh::Quat{0, 0, 0.3826834323650898, 0.9238795325112867};  // 45° about Z
  auto r = e->MarksOf(it);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)->size(), 1u);
  const MarkAt& at = (**r)[0];
  EXPECT_TRUE(at.Uid);
  EXPECT_EQ(at.Text, "G4291Y");
  EXPECT_EQ(at.Problem, "");
  EXPECT_EQ(at.Face, "bed face");
  ASSERT_TRUE(at.Place);
  // Back in the part's own frame: the bed face of the box is its z = 0 face.
  EXPECT_NEAR(at.Place->Origin.Z, 0, 1e-6);
  // The normal points out of the box, so its bottom face has Z of -1; the turn about Z leaves that
  // unchanged.
  EXPECT_NEAR(at.Place->Normal.Z, -1, 1e-9);
  EXPECT_GT(at.Width, 0);

  int64_t reads = e->reads();
  it.Place = engine::Place{50, 60, 0};
  auto again = e->MarksOf(it);
  ASSERT_TRUE(again);
  // The same pointer shows that the cached list came back, and the unchanged read count that no
  // mesh was fetched for it.
  EXPECT_EQ(again->get(), r->get());
  EXPECT_EQ(e->reads(), reads);

  Marks off;
  auto none = e->MarksOf(itemWith("block", off));
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
}

TEST(EngineMarks, ProblemsCarryTheSizeAtTheGivenPlace) {
  auto e = engineWithParts();
  Marks m;
  // The first text fits nowhere and has no place to report; the second has a frame far away from
  // the cube, so its size must come from the font's outlines at cap height 5.
  m.TextMarks = {{"t1", "far too long a text", std::nullopt},
                 {"t2", "AB", engrave::Frame{{100, 100, 100}, {1, 0, 0}, {0, 0, 1}, 5}}};
  auto r = e->MarksOf(itemWith("pin", m));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)->size(), 2u);
  EXPECT_EQ((**r)[0].Problem, "the text \"far too long a text\": no face is big enough");
  EXPECT_EQ((**r)[0].Width, 0);
  EXPECT_FALSE((**r)[0].Place);
  EXPECT_TRUE((**r)[1].Problem.starts_with("the text \"AB\": there is no flat face where the mark is"));
  auto o = font()->Outlines("AB", 5);
  ASSERT_TRUE(o);
  EXPECT_EQ((**r)[1].Width, o->Max.X - o->Min.X);
  EXPECT_EQ((**r)[1].Height, o->Max.Y - o->Min.Y);
}

TEST(EngineMarks, PlaceTexts) {
  auto e = engineWithParts();
  Marks placed;
  placed.TextMarks = {{"t1", "AB", engrave::Frame{{1, 1, 10}, {1, 0, 0}, {0, 0, 1}, 3.5}}};
  // When every text has a place, PlaceTexts returns them before reading the mesh, so the counter
  // must stand still.
  int64_t reads = e->reads();
  auto same = e->PlaceTexts(itemWith("block", placed));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
  EXPECT_EQ(e->reads(), reads);

  Marks two;
  two.TextMarks = {{"t1", "FIRST", std::nullopt}, {"t2", "SECOND", std::nullopt}};
  auto r = e->PlaceTexts(itemWith("block", two));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  ASSERT_TRUE((*r)[0].Place && (*r)[1].Place);
  // Facing up or sideways before facing down, and the second avoids the first.
  EXPECT_GE((*r)[0].Place->Normal.Z, -0.2);
  EXPECT_FALSE((*r)[0].Place->Origin == (*r)[1].Place->Origin);

  auto refusedText = e->PlaceTexts(itemWith("pin", two));
  ASSERT_FALSE(refusedText);
  // Texts are placed in order, so the refusal names FIRST and SECOND is never tried.
  EXPECT_TRUE(IsRefused(refusedText.error()));
  EXPECT_EQ(refusedText.error().text(), "the text \"FIRST\" does not fit on any face of Bracket");
}

TEST(EngineMarks, MarkOnFace) {
  auto e = engineWithParts();
  Item it;
  it.ID = "i1";
  it.Mesh = "block";
  auto f = e->MarkOnFace(it, "", {20, 15, 10}, {0, 0, 1});
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(it.Marks);
  EXPECT_TRUE(it.Marks->Engrave);
  EXPECT_NEAR(f->Normal.Z, 1, 1e-9);
  EXPECT_NEAR(f->Origin.Z, 10, 1e-6);

  // Z of 5 is halfway up the block, inside it, so no face lies under the point although the normal
  // matches the top.
  auto none = e->MarkOnFace(it, "", {20, 15, 5}, {0, 0, 1});
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsRefused(none.error()));
  EXPECT_EQ(none.error().text(), "there is no flat face there");
}

TEST(EngineMarks, JSON) {
  Marks m;
  m.Engrave = true;
  m.Uid = "k7q2xm";
  m.TextMarks = {{"t1", "hi", std::nullopt}};
  Item it = itemWith("block", m);
  nlohmann::json j = it;
  // The library sorts object keys, which fixes the order in this string; the missing place is left
  // out altogether.
  EXPECT_EQ(j["marks"].dump(), R"({"engrave":true,"textMarks":[{"id":"t1","text":"hi"}],"uid":"k7q2xm"})");
  Item back = j.get<Item>();
  ASSERT_TRUE(back.Marks);
  EXPECT_TRUE(back.Marks->Engrave);
  EXPECT_EQ(back.Marks->TextMarks.size(), 1u);
  // A number where the uid text belongs must fail the whole parse.
  auto bad = parseSet(R"({"beds":[{"id":"b","items":[{"id":"i","mesh":"m","marks":{"uid":7}}]}]})");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tarvo::engine
