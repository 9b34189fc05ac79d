/*
 * Tests planning, cutting, failure sentences and the JSON form of marks. Plans are flattened to
 * short strings, so one comparison covers order, kind and text. The cutting test runs the real
 * engraver with a loaded font on a small box.
 */
#include "internal/marks/marks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvo::marks {
namespace {

// Loaded on the first call and kept until the program ends, so the reference stays valid for every
// caller.
const engrave::Font& font() {
  static const engrave::Font f = *engrave::LoadFont(*engrave::FetchFont(""));
  return f;
}

// Writes each mark as "main:" or its ID and a colon, then its text, and checks on the way that
// both lists of the plan agree at that index.
std::vector<std::string> texts(const Source::Plan& p) {
  std::vector<std::string> out;
  for (size_t i = 0; i < p.marks.size(); i++) {
    EXPECT_EQ(p.marks[i].Text, p.done[i].Text);
    out.push_back((p.done[i].Uid ? "main:" : p.done[i].ID + ":") + p.marks[i].Text);
  }
  return out;
}

TEST(Source, Plans) {
  using V = std::vector<std::string>;
  Source onlyText;
  onlyText.Text = "hello";
  EXPECT_FALSE(onlyText.Any());
  EXPECT_EQ(onlyText.MainText(), "");
  EXPECT_EQ(texts(onlyText.plan(false, {})), V{});

  Source s;
  s.Uid = "k7q2xm";
  s.Version = {"v3", false, std::nullopt};
  s.Codes = {"PLA 0.2", false, std::nullopt};
  s.Text = "mine";
  s.TextMarks = {{"t1", "two\nlines", std::nullopt}};
  EXPECT_TRUE(s.Any());
  EXPECT_EQ(s.MainText(), "K7Q2XM\nv3\nPLA 0.2\nmine");
  EXPECT_EQ(texts(s.plan(false, {})), (V{"main:K7Q2XM\nv3\nPLA 0.2\nmine", "t1:two\nlines"}));
  // The same Source with uidOnly: the stacked lines leave the main mark and follow it as marks of
  // their own.
  EXPECT_EQ(texts(s.plan(true, {})), (V{"main:K7Q2XM\nmine", "version:v3", "codes:PLA 0.2", "t1:two\nlines"}));
  EXPECT_EQ(s.WithoutStack().MainText(), "K7Q2XM\nmine");

  Source apart = s;
  apart.Codes.Apart = true;
  EXPECT_EQ(texts(apart.plan(false, {})), (V{"main:K7Q2XM\nv3\nmine", "codes:PLA 0.2", "t1:two\nlines"}));

  // With no uid the version is the main mark itself; with uidOnly the main text is empty, so no
  // main entry is planned.
  Source noUid;
  noUid.Version = {"v3", false, std::nullopt};
  EXPECT_EQ(texts(noUid.plan(false, {})), V{"main:v3"});
  EXPECT_EQ(texts(noUid.plan(true, {})), V{"version:v3"});
}

TEST(Source, FramesAreLaidThroughThePose) {
  Source s;
  s.Uid = "abc123";
  s.Place = engrave::Frame{{1, 2, 3}, {1, 0, 0}, {0, 0, 1}, 3.5};
  // A quarter turn about z, then a move: (1, 2, 3) turns to (-2, 1, 3) and moves to (8, 21, 3).
  // The direction U is only turned, from x to y, and CapHeight stays.
  mesh::Pose pose{mesh::Quat{0, 0, 0.7071067811865476, 0.7071067811865476}, {10, 20, 0}};
  auto p = s.plan(false, pose);
  ASSERT_TRUE(p.marks[0].At);
  EXPECT_NEAR(p.marks[0].At->Origin.X, 8, 1e-9);
  EXPECT_NEAR(p.marks[0].At->Origin.Y, 21, 1e-9);
  EXPECT_NEAR(p.marks[0].At->U.Y, 1, 1e-9);
  EXPECT_EQ(p.marks[0].At->CapHeight, 3.5);
}

TEST(Cut, StackedLinesGoApartWhenTheyDoNotFit) {
  // A face long enough for one line of uid but not for four stacked lines at once.
  auto m = mesh::Box({0, 0, 0}, {60, 12, 12});
  Source s;
  s.Uid = "k7q2xm";
  s.Version = {"v3", false, std::nullopt};
  s.Codes = {"PLA", false, std::nullopt};
  auto [cut, done] = Cut(m, &font(), {}, s);
  // Three outcomes show that the second plan was used, as the first would hold only the main mark.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_TRUE(done[0].Uid);
  EXPECT_EQ(done[0].Text, "K7Q2XM");
  EXPECT_EQ(done[1].ID, "version");
  EXPECT_EQ(done[2].ID, "codes");
  for (const Done& d : done) EXPECT_EQ(d.Problem(), "") << d.Text;
  EXPECT_LT(cut.Volume(), m.Volume());
}

TEST(Done, Problems) {
  engrave::MarkResult failed;
  // One failure shared by the cases, so only the name in front of it differs.
  failed.Err = engrave::fitError("there is no flat face there");
  struct Case {
    Done d;
    std::string want;
  } cases[] = {
      {{"", true, "K7", failed}, "the uid's mark: there is no flat face there"},
      {{"version", false, "v3", failed}, "the version's mark: there is no flat face there"},
      {{"codes", false, "PLA", failed}, "the codes' mark: there is no flat face there"},
      {{"t9", false, "two\n\"lines\"", failed}, "the text \"two / \\\"lines\\\"\": there is no flat face there"},
      {{"t9", false, "fine", {}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.Problem(), c.want);
}

TEST(Source, JSON) {
  Source s;
  s.Uid = "k7q2xm";
  s.Choice = 2;
  s.Depth = 0.4;
  s.Codes = {"PLA", true, engrave::Frame{{1, 2, 3}, {1, 0, 0}, {0, 0, 1}, 3.5}};
  s.TextMarks = {{"a", "hi", std::nullopt}};
  nlohmann::json j = s;
  // nlohmann's default object sorts its keys, hence the alphabetical order here whatever order
  // to_json sets them in.
  EXPECT_EQ(j.dump(),
            R"({"choice":2,"codes":{"apart":true,"place":{"capHeight":3.5,"normalX":0.0,"normalY":0.0,"normalZ":1.0,)"
            R"("uX":1.0,"uY":0.0,"uZ":0.0,"x":1.0,"y":2.0,"z":3.0},"text":"PLA"},"depth":0.4,)"
            R"("textMarks":[{"id":"a","text":"hi"}],"uid":"k7q2xm"})");
  auto back = sourceFromJSON(j);
  ASSERT_TRUE(back) << back.error().text();
  // Source has no equality operator, so the round trip is compared through its JSON form.
  EXPECT_EQ(nlohmann::json(*back), j);
  EXPECT_EQ(nlohmann::json(Source{}).dump(), "{}");

  // Each input breaks one type check: the whole, a text, the whole number, a flag, a coordinate
  // and the list.
  for (const char* bad : {R"([])", R"({"uid":3})", R"({"choice":1.5})", R"({"codes":{"apart":"yes"}})",
                          R"({"place":{"x":"1"}})", R"({"textMarks":{}})"}) {
    EXPECT_FALSE(sourceFromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace tarvo::marks
