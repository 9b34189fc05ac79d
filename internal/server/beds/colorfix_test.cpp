// Colour mending against the real colour table, in memory and through the store.
#include "internal/server/beds/beds.h"

#include <gtest/gtest.h>

#include "internal/filament/filament.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Built on first use and shared by the tests, which just read it.
const filament::Table& table() {
  static const auto t = filament::Table::New(&testing::bambuCatalog());
  return t;
}

v1::Bed bed(const std::string& id, const std::string& filament, std::string color, std::string code) {
  v1::Bed b;
  b.set_id(id);
  b.mutable_settings()->set_filament(filament);
  b.mutable_settings()->set_color(std::move(color));
  b.mutable_settings()->set_color_code(std::move(code));
  return b;
}

// The name is the id with ".stl" added, which is why the words of a mend below speak of "part
// clip.stl".
void addItem(v1::Bed& b, const std::string& id, std::string color, std::string code) {
  auto* it = b.add_items();
  it->set_id(id);
  it->set_name(id + ".stl");
  it->set_color(std::move(color));
  it->set_color_code(std::move(code));
}

constexpr std::string_view kPLA = "Bambu PLA Basic @BBL X1C";

// Each case puts the same colour and code on the bed and on its one part, so both go through the
// same decision and must end up alike.
TEST(MendSet, StrayColoursMoveToTheBedsOwnLine) {
  struct Case {
    const char* name;
    std::string filament, color, code;
    std::string to, toCode;
    bool mended;
  } cases[] = {
      {"PETG black on PLA: PLA's black", std::string(kPLA), "#000000", "33102", "#000000", "10101", true},
      {"PETG orange on PLA: no such PLA colour", std::string(kPLA), "#F75403", "33300", "", "", true},
      {"a stray code without a colour", std::string(kPLA), "", "33102", "", "", true},
      {"a code the table lacks", std::string(kPLA), "#123456", "99999", "#123456", "99999", false},
      {"a colour of the bed's own material", std::string(kPLA), "#000000", "10101", "#000000", "10101", false},
      {"a filament of unknown material", "Moon Dust", "#000000", "33102", "#000000", "33102", false},
  };
  for (const auto& c : cases) {
    v1::BedGroupState set;
    *set.add_beds() = bed("b", c.filament, c.color, c.code);
    addItem(*set.mutable_beds(0), "i", c.color, c.code);
    auto fixes = mendSet(table(), set);
    // A stray code gives two mends, one for the bed and one for the part; otherwise the list is
    // empty and the colours must come out as they went in.
    ASSERT_EQ(fixes.size(), c.mended ? 2u : 0u) << c.name;
    const auto& b = set.beds(0);
    EXPECT_EQ(b.settings().color(), c.to) << c.name;
    EXPECT_EQ(b.settings().color_code(), c.toCode) << c.name;
    EXPECT_EQ(b.items(0).color(), c.to) << c.name;
    EXPECT_EQ(b.items(0).color_code(), c.toCode) << c.name;
    if (c.mended) {
      // The bed's own mend comes first and has an empty part, then the part's with its id. The
      // code before the mend must survive in the fix although the set now holds the new one.
      EXPECT_EQ(fixes[0].part, "");
      EXPECT_EQ(fixes[1].part, "i");
      EXPECT_EQ(fixes[1].fromCode, c.code);
    }
  }
  // A bed on any filament keeps every colour.
  v1::BedGroupState any;
  *any.add_beds() = bed("b", "", "#000000", "33102");
  // mendSet tests this flag before it looks at the filament, so neither the bed's colour nor the
  // part's is compared with the table.
  any.mutable_beds(0)->mutable_settings()->set_any_filament(true);
  addItem(*any.mutable_beds(0), "i", "#000000", "33102");
  EXPECT_TRUE(mendSet(table(), any).empty());
}

TEST(MendSet, ALineWithoutColoursKeepsTheColourAndDropsTheCode) {
  // Generic PLA is PLA, but the table has no colours of its line.
  ASSERT_EQ(table().MaterialOf("Generic PLA"), "PLA");
  // With the check above this pins down what the test rests on: should the catalog gain colours
  // for this line, the test stops here instead of failing on the mend below.
  ASSERT_TRUE(table().Colors(table().IDOfPreset("Generic PLA")).empty());
  v1::BedGroupState set;
  *set.add_beds() = bed("b", "Generic PLA", "#F75403", "33300");
  auto fixes = mendSet(table(), set);
  // The bed has no parts, so the one mend is the bed's own.
  ASSERT_EQ(fixes.size(), 1u);
  // Compare the same orange on the Basic line, which has colours but not this one: there the
  // colour is dropped too, here just the code goes.
  EXPECT_EQ(set.beds(0).settings().color(), "#F75403");
  EXPECT_EQ(set.beds(0).settings().color_code(), "");
}

TEST(MendSet, TheWordsOfAMend) {
  v1::BedGroupState set;
  *set.add_beds() = bed("b", std::string(kPLA), "#000000", "33102");
  addItem(*set.mutable_beds(0), "clip", "#F75403", "33300");
  // The words are made from the set after mending, so the old colours can come from nowhere but
  // the fixes.
  auto fixes = mendSet(table(), set);
  ASSERT_EQ(fixes.size(), 2u);
  std::map<std::string, std::string> titles = {{"b", "Front plate"}};
  // Both sides carry their table names because the code and the colour agree in each: 33102
  // before, 10101 after.
  EXPECT_EQ(fixWords(table(), titles, set, fixes[0]),
            "Front plate (Bambu PLA Basic @BBL X1C): PETG HF Black #000000 to PLA Basic Black #000000");
  // With no titles the line starts with the bed's id, and the emptied colour reads "any color".
  EXPECT_EQ(fixWords(table(), {}, set, fixes[1]),
            "b (Bambu PLA Basic @BBL X1C), part clip.stl: PETG HF Orange #F75403 to any color");
}

// The bed is created straight in the store with a PETG black on a PLA filament, so the stray code
// is there for mendColors to find.
TEST(MendColors, SavesRecordsAndAnnouncesEachMendedBedOnce) {
  testing::Running r;
  testing::readyToSlice(*r.srv);
  auto bg = base::Context::background();
  store::NewBed nb;
  nb.Name = "Front";
  v1::SliceSettings st;
  st.set_model("X1C");
  st.set_filament(std::string(kPLA));
  st.set_color("#000000");
  st.set_color_code("33102");
  nb.Settings = st;
  auto id = r.st().CreateBed(bg, nb);
  ASSERT_TRUE(id) << id.error().text();
  auto group = r.st().GroupOf(bg, *id);
  ASSERT_TRUE(group);
  // Subscribed just before the run, so the count below is about what the run announces.
  auto sub = r.srv->hub().subscribe();
  r.srv->beds().mendColors(bg);

  auto bedNow = r.st().Bed(bg, *id);
  ASSERT_TRUE(bedNow);
  EXPECT_EQ(bedNow->settings().color_code(), "10101");
  auto versions = r.st().BedVersions(bg, *group);
  ASSERT_TRUE(versions);
  ASSERT_FALSE(versions->first.empty());
  // The version must carry the words mendColors passes to record.
  EXPECT_EQ(versions->first[0].what(), "colors made the filament's");
  EXPECT_EQ(versions->first[0].by(), "tarvo");
  int said = 0;
  // Each line that contains the words adds one to the count; one mend must give one line.
  for (const auto& l : r.lines) said += l.find("beds: a color made the filament's") != std::string::npos;
  EXPECT_EQ(said, 1);
  int announced = 0;
  while (auto e = sub->tryPop()) {
    const auto& ch = (*e)->change();
    // An event of another kind has no change, so has_change guards the count; reading change() on
    // it gives an empty message and does no harm.
    announced += (*e)->has_change() && ch.topic() == v1::TOPIC_BEDS && ch.id() == *id;
  }
  EXPECT_EQ(announced, 1);

  // Nothing stray now: a second run records nothing.
  r.srv->beds().mendColors(bg);
  // The code is now 10101, which is not stray, so mendSet finds nothing and the set is neither
  // saved nor recorded again.
  auto again = r.st().BedVersions(bg, *group);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.size(), versions->first.size());
}

// A version made before the colour table changed comes back with its colours mended.
TEST(MendColors, ARestoredVersionIsMendedBeforeItIsSaved) {
  testing::Running r;
  testing::readyToSlice(*r.srv);
  auto bg = base::Context::background();
  store::NewBed nb;
  nb.Name = "Old";
  v1::SliceSettings st;
  st.set_model("X1C");
  st.set_filament(std::string(kPLA));
  st.set_color("#000000");
  st.set_color_code("33102");
  nb.Settings = st;
  auto id = r.st().CreateBed(bg, nb);
  ASSERT_TRUE(id);
  auto group = *r.st().GroupOf(bg, *id);
  // Version 1 is taken while the stray code is still in the set; this is the version restored
  // below.
  ASSERT_TRUE(r.srv->beds().record(bg, group, 0, "as it was"));
  auto state = r.st().GroupState(bg, group);
  ASSERT_TRUE(state);
  // The version that came with the state goes back with the save, which the store needs to accept
  // it.
  store::GroupSave save{group, state->second, {state->first.beds().begin(), state->first.beds().end()}};
  // The note sets the later state apart from version 1, so its absence at the end shows that the
  // old version really came back.
  save.Beds[0].set_note("later");
  ASSERT_TRUE(r.st().SaveGroups(bg, {save}));
  ASSERT_TRUE(r.srv->beds().record(bg, group, 0, ""));

  auto a = r.call("POST", "/tarvo.v1.BedService/RestoreBedVersion", r.app,
                  R"({"groupId":")" + group + R"(","number":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto now = r.st().Bed(bg, *id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->note(), "");
  // The test never calls mendColors, so the code can have changed from 33102 to 10101 only in the
  // restore call.
  EXPECT_EQ(now->settings().color_code(), "10101");
}

}  // namespace
}  // namespace tarvo::server
