// The words of bed items and their supports, and the readers of item and paint flags,
// on items made here (the process tests run them against a server).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

// Every bed made here has the same id, so messages can be compared whole: its first eight
// characters, b0000000, are what they print. Items keep the order of the list, and that order
// gives the 1-based numbers the tests type.
v1::Bed bedOf(std::initializer_list<std::pair<std::string, std::string>> items) {
  v1::Bed b;
  b.set_id("b00000000001");
  for (const auto& [id, name] : items) {
    auto* it = b.add_items();
    it->set_id(id);
    it->set_name(name);
  }
  return b;
}

// Folds both outcomes of bedItem into one string: the id on success, the error's text behind
// "error: " on failure. The prefix keeps a failure from passing for an id.
std::string named(const v1::Bed& bed, std::string_view word) {
  auto it = bedItem(bed, word);
  return it ? it->id() : "error: " + it.error().text();
}

TEST(BedItem, DigitsAreANumberOnlyWhenNoIdStartsWithThem) {
  // The second id starts with a digit on purpose: "4" can be both a number and the start of an id,
  // while "2" starts no id here and so is the second item.
  auto bed = bedOf({{"a00000000001", "gear.stl"}, {"400000000002", "gear.v2.STL"}, {"c00000000003", "rev.2/part"}});
  EXPECT_EQ(named(bed, "2"), "400000000002");
  EXPECT_EQ(named(bed, "4"), "400000000002");  // no fourth item: the start of an id
  EXPECT_EQ(named(bed, "5"), "error: the bed holds 3 parts: 5 is not one of them");
  EXPECT_EQ(named(bed, "0"), "error: the bed holds 3 parts: 0 is not one of them");
  // A name matches in any case and without its extension: "Gear.V2" is gear.v2.STL less ".STL".
  // Unlike an id, a name is not matched by its start, so "gear.v" below finds nothing.
  EXPECT_EQ(named(bed, "Gear.V2"), "400000000002");
  EXPECT_EQ(named(bed, "gear.v"), "error: the bed has no part \"gear.v\": tarvo bed b0000000 lists them");
  EXPECT_EQ(named(bed, "rev"), "error: the bed has no part \"rev\": tarvo bed b0000000 lists them");
  EXPECT_EQ(named(bed, "REV.2/PART"), "c00000000003");  // a "." before the last "/" is no extension

  // "1" and "a0" both lead to the first item, which is taken once. Three words therefore give two
  // items, in the order they were first named.
  auto twice = bedItems(bed, {"1", "a0", "3"});
  ASSERT_TRUE(twice) << twice.error().text();
  // The size is asserted, not just expected, because the next line indexes the second element.
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[1].id(), "c00000000003");
}

TEST(ItemWords, ARotationAndItsNegativeAreOneTurn) {
  v1::Rotation drawn, negated, none, half, scaled;
  drawn.set_w(1);
  negated.set_w(-1);
  // x and w both at the square root of one half make a quarter turn about X, clearly different
  // from the identity that a null pointer stands for.
  half.set_x(0.7071067811865476);
  half.set_w(0.7071067811865476);
  // Neither of unit length nor of the same sign as half: (-2, -2) divided by its length 2.83 is
  // (-0.707, -0.707), the negative of half. Only a comparison that scales first and ignores the
  // sign finds them equal.
  scaled.set_x(-2);
  scaled.set_w(-2);
  EXPECT_TRUE(sameRotation(&negated, nullptr));
  EXPECT_TRUE(sameRotation(&none, &drawn));  // all zeros: the identity
  EXPECT_FALSE(sameRotation(&half, nullptr));
  EXPECT_TRUE(sameRotation(&half, &scaled));
}

TEST(ItemWords, UidSupportsAndMarks) {
  // One row: set fills in an empty item, and the two strings are the exact engraving and support
  // words expected of it.
  struct Case {
    std::function<void(v1::BedItem&)> set;
    std::string engrave, supports;
  };
  // The first row sets a uid but not engrave, and still reads "uid off": the flag decides, not the
  // presence of a uid. The second is the reverse, a flag with no uid yet, which reads just "uid
  // on".
  const Case cases[] = {
      {[](v1::BedItem& it) { it.set_uid("k3x9q2"); }, "uid off", "supports bed"},
      {[](v1::BedItem& it) { it.set_engrave(true); }, "uid on", "supports bed"},
      {[](v1::BedItem& it) {
         // Everything that can follow a uid at once, which fixes the order: uid, whose it is, the
         // text under it, the place, the depth. The quotes inside the text come out escaped.
         it.set_engrave(true);
         it.set_uid("ab-12");
         it.set_uid_custom(true);
         it.set_engrave_text("left \"arm\"");
         it.set_engrave_choice(2);
         it.set_engrave_depth(0.4);
         it.set_supports(v1::SUPPORTS_TREE);
         it.set_supports_only_marked(true);
       },
       "uid ab-12 (yours) with \"left \\\"arm\\\"\" under it at place 2, 0.4 mm deep",
       "supports tree only in its enforcers"},
      {[](v1::BedItem& it) {
         it.set_engrave(true);
         it.set_uid("k3x9q2");
         // The numbered place is set along with a place by hand, and must not show: the hand
         // placement wins.
         it.set_engrave_choice(2);
         it.mutable_engrave_place()->set_cap_height(4.5);
         auto* t = it.add_text_marks();
         t->set_id("1a2b3c");
         // A line break in a mark is shown as " / ", so the item stays on one line of the listing.
         t->set_text("two\nlines");
         it.set_supports(v1::SUPPORTS_OFF);
         it.mutable_support_paint()->set_below_mm(2.5);
         // Blocked triangles are counted, not listed, and the count is joined to the painted
         // height instead of replacing it.
         for (int i = 0; i < 40; ++i) it.mutable_support_paint()->add_blocked(i);
       },
       "uid k3x9q2, placed by hand, letters 4.5 mm  text 1a2b3c \"two / lines\"",
       "supports off, painted below 2.5 mm, kept off 40 triangles"},
      {[](v1::BedItem& it) {
         // The uid is off, yet the registry words still follow it. A mark switched off is named as
         // off, so v3 appears both as the version and as something not cut.
         it.mutable_registration()->set_state(v1::REGISTRY_STATE_KNOWN);
         it.mutable_registration()->set_version_mark("v3");
         it.mutable_registration()->set_code_mark("A1");
         it.mutable_code_mark()->set_mode(v1::PART_MARK_MODE_APART);
         it.mutable_version_mark()->set_mode(v1::PART_MARK_MODE_OFF);
       },
       "uid off  v3 A1 (cut: v3 off, A1 apart)", "supports bed"},
      {[](v1::BedItem& it) {
         it.mutable_registration()->set_state(v1::REGISTRY_STATE_KNOWN);
         // With no version mark there is no stray space before A1, and the cut list says "none" in
         // its place. The code mark has no mode set here and is cut with the uid.
         it.mutable_registration()->set_code_mark("A1");
         it.mutable_registration()->set_behind(true);
         it.mutable_registration()->set_newest_mark("v4");
       },
       "uid off  A1, v4 is newer (cut: none, A1 with the uid)", "supports bed"},
      {[](v1::BedItem& it) { it.mutable_registration()->set_state(v1::REGISTRY_STATE_UNKNOWN); },
       "uid off  not in the part registry", "supports bed"},
  };
  for (const auto& c : cases) {
    // A new item for each row, so no field set by one row reaches the next.
    v1::BedItem it;
    c.set(it);
    EXPECT_EQ(engraveWord(it), c.engrave);
    EXPECT_EQ(itemSupportsWord(it), c.supports);
  }
}

TEST(ItemWords, WhatAnItemCarries) {
  v1::BedItem it;
  auto* v = it.add_volumes();
  v->set_id("2");
  v->set_kind(v1::VOLUME_KIND_NEGATIVE);
  v->set_name("hole");
  v = it.add_volumes();
  v->set_id("3");
  // A kind outside the enum, as a newer server might send. The proto3 enum holds it, and it is
  // worded as a plain shape.
  v->set_kind(static_cast<v1::VolumeKind>(9));
  v->set_name("odd");
  (*v->mutable_settings())["z"] = "1";
  (*v->mutable_settings())["a"] = "2";
  (*it.mutable_overrides())["wall_loops"] = "3";
  (*it.mutable_overrides())["brim_type"] = "no_brim";
  // Settings and overrides went in as z before a and wall_loops before brim_type, but are expected
  // by key. Protobuf maps promise no order, so a listing that did not sort could change between
  // runs.
  EXPECT_EQ(itemCarried(it), (std::vector<std::string>{"shape 2  negative part hole", "shape 3  shape odd: a 2, z 1",
                                                       "setting brim_type  no_brim", "setting wall_loops  3"}));
}

// The listing as every bed command prints it; a client without a server has no colour
// table, so colours read as their colour words.
TEST(ItemListing, LinesSupportsAndWhatIsShown) {
  Client c;
  char* buf = nullptr;
  size_t len = 0;
  // The stream allocates buf and keeps len up to date, but both are only good after a flush or a
  // close. That is why the stream is closed before the string is made from them.
  c.out = open_memstream(&buf, &len);
  const auto ctx = base::Context::background();
  // Both ids shorten to a0000000, so the support lines can land under the right item only if they
  // are looked up by the full id.
  auto bed = bedOf({{"a00000000001", "gear.stl"}, {"a00000000002", "hook.stl"}});
  auto* gear = bed.mutable_items(0);
  gear->set_revision_number(2);
  gear->mutable_placement()->set_x(12.5);
  gear->mutable_placement()->set_y(3);
  gear->mutable_placement()->set_yaw_degrees(-90);
  gear->set_color("#8E9089");
  gear->set_derive_state(v1::DERIVE_STATE_PENDING);
  auto* hook = bed.mutable_items(1);
  hook->set_color("#123456");
  // x alone, with w at zero, is a half turn about X and reads "lies turned". The gear has no
  // rotation at all and reads "lies as drawn".
  hook->mutable_rotation()->set_x(1);
  hook->set_derive_state(v1::DERIVE_STATE_FAILED);
  hook->set_derive_error("no triangles");
  auto* review = bed.mutable_summary()->mutable_review();
  review->set_supports_read(true);
  auto* s = review->add_item_supports();
  s->set_object_id("a00000000001");
  s->set_min_x_mm(1);
  // 2.25 lies exactly between two tenths and is printed as 2.2, since the tie goes to the even
  // digit.
  s->set_max_x_mm(2.25);
  s->set_min_y_mm(3);
  s->set_max_y_mm(4);
  s->set_min_z_mm(0);
  s->set_max_z_mm(7.5);
  s->set_moves(12);

  // Four calls share the buffer: the whole bed, a filter that matches nothing and so prints
  // nothing, not even its heading, a filter for the second item without support lines, and an
  // empty bed, which prints its hint although a filter is given.
  printItems(c, ctx, bed, nullptr, "parts", true);
  const std::set<std::string> gone{"zz"}, second{"a00000000002"};
  printItems(c, ctx, bed, &gone, "part", true);
  printItems(c, ctx, bed, &second, "part changed", false);
  printItems(c, ctx, bedOf({}), &second, "parts", true);
  std::fclose(c.out);
  // The client must not be left holding the closed stream.
  c.out = stdout;
  const std::string out(buf, len);
  std::free(buf);
  EXPECT_EQ(out,
            "  parts (2)\n"
            "      1  a0000000  gear.stl rev 2  at X 12.5, Y 3, yaw -90°  lies as drawn  supports bed  color gray  uid off"
            "  (being read)\n"
            "         support toolpaths X 1.0 to 2.2, Y 3.0 to 4.0, Z 0.0 to 7.5 mm (12 moves)\n"
            "      2  a0000000  hook.stl  not placed yet  lies turned  supports bed  color #123456  uid off"
            "  (could not be read: no triangles)\n"
            "         no support toolpaths\n"
            "  part changed (1)\n"
            "      2  a0000000  hook.stl  not placed yet  lies turned  supports bed  color #123456  uid off"
            "  (could not be read: no triangles)\n"
            "  parts     none: put some on it with tarvo bed b0000000 add PART...\n");
  // Supports that were not read give no words at all, unlike supports that were read and found
  // missing, which give "no support toolpaths".
  review->set_supports_read(false);
  EXPECT_EQ(supportWord(review, "a00000000001"), "");
}

TEST(Supports, PaintWordsAndHeights) {
  v1::SupportPaint one, two, hand;
  one.add_faces(3);
  // Face 0 is a real face and has to be printed, not taken for an unset value.
  two.add_faces(0);
  two.add_faces(2);
  hand.add_triangles(7);
  hand.add_blocked(9);
  EXPECT_EQ(paintWord(&one), "painted under face 3");
  EXPECT_EQ(paintWord(&two), "painted under faces 0, 2");
  EXPECT_EQ(paintWord(&hand), "painted by hand on 1 triangle, kept off 1 triangle");
  EXPECT_EQ(paintWord(nullptr), "");
  EXPECT_EQ(paintWord(&v1::SupportPaint::default_instance()), "");

  EXPECT_EQ(heightWord(2.5, 2.549), "2.5 mm");
  // 2.55 is held in binary slightly below its decimal value, so one decimal shows 2.5 at both
  // ends.
  EXPECT_EQ(heightWord(2.5, 2.55), "2.5 to 2.5 mm");  // a spread of 0.05 is a range, whatever it prints
  EXPECT_EQ(heightWord(1, 7.04), "1.0 to 7.0 mm");
}

TEST(Supports, TheAngleAsTyped) {
  // The "=" marks success, because the empty string is a valid answer here: it is what the word
  // given as back yields, in any case.
  auto angle = [](std::string value, std::string_view back) {
    auto a = parse({"--support-angle", value});
    auto r = supportAngle(a, back);
    return r ? "=" + *r : r.error().text();
  };
  EXPECT_EQ(angle("45°", "bed"), "=45");
  EXPECT_EQ(angle(" 45 ", "bed"), "=45");
  EXPECT_EQ(angle("37.5", "preset"), "=37.5");
  EXPECT_EQ(angle("Bed", "bed"), "=");
  EXPECT_EQ(angle("PRESET", "preset"), "=");
  // Just outside each end of the range, then words that hold no number. "nan" matters by itself:
  // it can parse as a number, and every less-than or greater-than test on it is false.
  for (std::string bad : {"0.5", "91", "steep", "°", "nan"}) {
    EXPECT_EQ(angle(bad, "bed"),
              "--support-angle is how far from flat a face may lean and still get supports, 1 to 90 degrees, or bed")
        << bad;
  }
}

TEST(ItemFlags, PlacesListsAndSupports) {
  v1::BedItem placed, loose;
  placed.mutable_placement()->set_x(10);
  placed.mutable_placement()->set_y(20);
  placed.mutable_placement()->set_yaw_degrees(30);
  // Three outcomes in one string: the error's text, "none" when no flag asked for a move, or "x,y
  // yaw".
  auto place = [](const v1::BedItem& it, std::vector<std::string> words) {
    auto p = placementFlags(parse(words), it);
    if (!p) return p.error().text();
    if (!*p) return std::string("none");
    return fmt::format("{},{} {}", (*p)->x(), (*p)->y(), (*p)->yaw_degrees());
  };
  EXPECT_EQ(place(placed, {}), "none");
  // A flag changes only its own part: --yaw keeps 10,20 and --at keeps the 30 degrees.
  EXPECT_EQ(place(placed, {"--yaw", " 90 "}), "10,20 90");
  EXPECT_EQ(place(placed, {"--at", " 5 , -2.5"}), "5,-2.5 30");
  EXPECT_EQ(place(loose, {"--yaw", "90"}), "it has no place on the plate yet: say where with --at X,Y");
  // Of a repeated --at the last one counts, and an item without a place starts at yaw 0.
  EXPECT_EQ(place(loose, {"--at", "1,2", "--at", "3,4"}), "3,4 0");
  EXPECT_EQ(place(loose, {"--at", "1;2"}), "--at takes X,Y in mm from the plate's front left, like --at 20,35");
  EXPECT_EQ(place(loose, {"--at", "inf,2"}), "--at takes X,Y in mm from the plate's front left, like --at 20,35");

  // Repeated flags add up in the order typed. Spaces are trimmed, and the lone "," adds no empty
  // entries.
  EXPECT_EQ(listFlag(parse({"--drop-shape", "2, 5", "--drop-shape", ",", "--drop-shape", "7"}), "drop-shape"),
            (std::vector<std::string>{"2", "5", "7"}));

  // "none" and "Yes" are taken although the error below names only bed, off, normal and tree. The
  // numbers are the enum's values.
  for (auto [word, want] : {std::pair<std::string, int>{"BED", 0}, {"none", 1}, {"Yes", 2}, {"tree", 3}}) {
    EXPECT_EQ(itemSupports(word).value(), want) << word;
  }
  EXPECT_EQ(itemSupports("").error().text(), "a part's supports are bed (the bed's), off, normal or tree");

  // The list keeps its order and its duplicates, and allows face 0. Given but empty, as in
  // --block=, it is an error and not an empty list.
  auto faces = faceNumbers(parse({"--block", "3, 0,3"}), "block");
  ASSERT_TRUE(faces) << faces.error().text();
  EXPECT_EQ(*faces, (std::vector<int>{3, 0, 3}));
  EXPECT_EQ(faceNumbers(parse({"--block="}), "block").error().text(),
            "--block takes face numbers, 0,2 (tarvo bed BED item ITEM support-faces lists them)");
  // Here 0 is refused, unlike in the list above, and so is a sign, even a plus.
  for (std::string bad : {"0", "-1", "best", "+2"}) EXPECT_FALSE(faceNumber(bad)) << bad;
  EXPECT_EQ(*faceNumber("12"), 12);
}

}  // namespace
}  // namespace tarvo::cli
