// The words of versions, from pairs of set states.
#include "internal/server/beds/versionwords.h"
#include "tarvo/v1/tarvo.pb.h"

#include <gtest/gtest.h>

namespace tarvo::server {
namespace {

// Sets only the id, the entry id and the name; placement, rotation and color stay unset, so a case
// that sets one of them makes just that field differ.
v1::BedItem item(const std::string& id, const std::string& entry, const std::string& name) {
  v1::BedItem it;
  it.set_id(id);
  it.set_entry_id(entry);
  it.set_name(name);
  return it;
}

// Each bed starts with infill 15 and walls 2, so a settings case moves from known values, such as
// 15 to 20 or 2 to 3, and beds differ only where a case makes them.
v1::Bed bed(const std::string& id, std::vector<v1::BedItem> items) {
  v1::Bed b;
  b.set_id(id);
  b.mutable_settings()->set_infill_percent(15);
  b.mutable_settings()->set_walls(2);
  for (auto& it : items) *b.add_items() = std::move(it);
  return b;
}

// The order of the beds matters: a plate is named by its position, so the bed at index 1 is "plate
// 2" in the words.
v1::BedGroupState state(std::vector<v1::Bed> beds) {
  v1::BedGroupState s;
  for (auto& b : beds) *s.add_beds() = std::move(b);
  return s;
}

// A set of three plates: a clip and a hook on the first, a bracket on the second, a
// knob on the third.
v1::BedGroupState three() {
  // The names carry file endings and a " - " tail on purpose: the cases below expect plain "clip",
  // "hook" and "bracket".
  return state({bed("b1", {item("i1", "e-clip", "clip.stl"), item("i2", "e-hook", "hook - the long one.3mf")}),
                bed("b2", {item("i3", "e-bracket", "bracket.step")}), bed("b3", {item("i4", "e-knob", "knob")})});
}

TEST(ChangeWords, FirstVersions) {
  // A null earlier state asks for the words of a first version. Parts are counted over all plates,
  // 2 + 1 + 1 = 4 for three(), and an empty bed gets no count.
  EXPECT_EQ(changeWords(nullptr, state({bed("b", {})})), "made the bed");
  EXPECT_EQ(changeWords(nullptr, state({bed("b", {item("i", "e", "x")})})), "made the bed with 1 part");
  EXPECT_EQ(changeWords(nullptr, three()), "made the bed with 4 parts");
}

TEST(ChangeWords, EachKindOfChange) {
  const auto before = three();
  struct Case {
    const char* name;
    std::function<void(v1::BedGroupState&)> change;
    std::string want;
  } cases[] = {
      {"nothing with words", [](auto& s) { s.mutable_beds(0)->mutable_items(0)->set_revision_id("r2"); },
       "changed the bed"},
      {"moved and coloured two parts",
       [](auto& s) {
         // One moved part is named while two colored ones are only counted, and the move comes
         // first in the sentence.
         s.mutable_beds(0)->mutable_items(0)->mutable_placement()->set_x(10);
         s.mutable_beds(0)->mutable_items(1)->set_color("#FF0000");
         s.mutable_beds(1)->mutable_items(0)->set_color("#FF0000");
       },
       "moved clip and colored 2 parts"},
      {"four copies of one part",
       [](auto& s) {
         // The four items have their own ids, n0 to n3, but share one entry, which is what folds
         // them into "4 × nut" instead of "4 parts".
         for (int i = 0; i < 4; ++i) *s.mutable_beds(2)->add_items() = item("n" + std::to_string(i), "e-nut", "nut.stl");
       },
       "added 4 × nut"},
      {"a plate with two parts",
       [](auto& s) { *s.add_beds() = bed("b4", {item("n1", "e-nut", "nut"), item("n2", "e-bolt", "bolt")}); },
       "added 2 parts and a plate"},
      {"an empty plate", [](auto& s) { *s.add_beds() = bed("b4", {}); }, "added a plate"},
      {"the second of three plates", [](auto& s) { s.mutable_beds()->DeleteSubrange(1, 1); }, "deleted plate 2"},
      {"two plates", [](auto& s) { s.mutable_beds()->DeleteSubrange(1, 2); }, "deleted 2 plates"},
      {"a part removed", [](auto& s) { s.mutable_beds(0)->mutable_items()->DeleteSubrange(1, 1); },
       "removed hook"},
      {"a part to another plate",
       [](auto& s) {
         *s.mutable_beds(2)->add_items() = s.beds(0).items(0);
         // The item was copied to the third plate just before, so it has to be taken off the first
         // one afterwards. Its id i1 stays the same, and the wanted words are a move, not a
         // removal and an addition.
         s.mutable_beds(0)->mutable_items()->DeleteSubrange(0, 1);
       },
       "moved clip"},
      {"turned and laid",
       [](auto& s) {
         // Yaw and rotation are separate fields with separate phrases, so one part changed in both
         // ways is named twice.
         s.mutable_beds(0)->mutable_items(0)->mutable_placement()->set_yaw_degrees(90);
         s.mutable_beds(0)->mutable_items(0)->mutable_rotation()->set_w(1);
       },
       "turned clip and laid clip on a face"},
      {"three settings of one bed",
       [](auto& s) {
         // Three changed settings are counted; the next case shows that two are still spelled out.
         auto* st = s.mutable_beds(0)->mutable_settings();
         st->set_infill_percent(20);
         st->set_walls(3);
         st->set_brim(true);
       },
       "changed 3 settings"},
      {"two settings",
       [](auto& s) {
         // The two changes sit on different beds, yet they read as one list without naming a bed.
         s.mutable_beds(0)->mutable_settings()->set_infill_percent(20);
         s.mutable_beds(1)->mutable_settings()->set_walls(3);
       },
       "infill 20% and walls 3"},
      {"the same setting on two beds",
       [](auto& s) {
         // The same change on two beds is said once, and 2.5 keeps its decimal.
         s.mutable_beds(0)->mutable_settings()->set_part_gap(2.5);
         s.mutable_beds(1)->mutable_settings()->set_part_gap(2.5);
       },
       "room between parts 2.5 mm"},
      {"a target with its process",
       [](auto& s) {
         // The process and the model change along with the target here, and only the change of
         // target may be heard in the words.
         s.mutable_beds(0)->mutable_target()->add_printer_ids("p2");
         s.mutable_beds(0)->mutable_settings()->set_process("0.12mm Fine @BBL X1C");
         s.mutable_beds(0)->mutable_settings()->set_model("X1C");
       },
       "changed where it prints"},
      {"four phrases",
       [](auto& s) {
         // Four changes leave one phrase spelled out and 4 - 1 = 3 counted. The spelled one is
         // about a part, although the bed's name and note are changed first.
         s.mutable_beds(0)->set_name("front");
         s.mutable_beds(0)->set_note("glue");
         s.mutable_beds(1)->mutable_items(0)->set_supports(v1::SUPPORTS_TREE);
         s.mutable_beds(2)->mutable_items(0)->mutable_support_paint()->set_below_mm(3);
       },
       "changed the supports of bracket and 3 more changes"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so no change leaks into the next one.
    auto now = before;
    c.change(now);
    EXPECT_EQ(changeWords(&before, now), c.want) << c.name;
  }
}

TEST(ChangeWords, OneSettingEach) {
  v1::SliceSettings a;
  // Brim, color and code start out set, so that the clearing cases have something to clear. Brim
  // tells unset from false: cleared it reads "the material's", set to false it reads "off".
  a.set_brim(true);
  a.set_color("#112233");
  a.set_color_code("10101");
  struct Case {
    const char* name;
    std::function<void(v1::SliceSettings&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"brim cleared", [](auto& s) { s.clear_brim(); }, {"brim: the material's"}},
      {"brim off", [](auto& s) { s.set_brim(false); }, {"brim off"}},
      {"colour and code", [](auto& s) {
         // When color and code change together only the color is said; the code gets its own,
         // vaguer phrase when it changes alone.
         s.set_color("#445566");
         s.set_color_code("10100");
       }, {"color #445566"}},
      {"code alone", [](auto& s) { s.set_color_code(""); }, {"color changed"}},
      {"colour cleared", [](auto& s) { s.set_color(""); }, {"color: the printer's"}},
      {"supports", [](auto& s) { s.set_supports(v1::SUPPORTS_TREE); }, {"supports tree"}},
      {"nozzle", [](auto& s) { s.set_nozzle(0.6); }, {"nozzle 0.6"}},
      {"plate", [](auto& s) { s.set_plate_type("Cool Plate"); }, {"build plate Cool Plate"}},
      {"infill", [](auto& s) { s.set_infill_percent(15); }, {"infill 15%"}},
      {"brim from", [](auto& s) { s.set_brim_from_mm(150); }, {"brim round parts 150 mm or longer"}},
      {"overrides", [](auto& s) { (*s.mutable_overrides())["wall_loops"] = "3"; }, {"changed other settings"}},
      {"model and tower", [](auto& s) {
         // The model's new value is not put in words. Calling mutable_prime_tower only makes the
         // empty message present, and that already counts as a change.
         s.set_model("P1S");
         s.mutable_prime_tower();
       }, {"model changed", "prime tower changed"}},
      {"any filament", [](auto& s) { s.set_any_filament(true); }, {"any filament on"}},
  };
  for (const auto& c : cases) {
    auto b = a;
    c.change(b);
    EXPECT_EQ(settingWords(a, b, false), c.want) << c.name;
  }
  // With targetChanged true the model's change is left out, since the target's own phrase covers
  // it, while the walls are still told.
  auto b = a;
  b.set_model("P1S");
  b.set_walls(4);
  EXPECT_EQ(settingWords(a, b, true), std::vector<std::string>{"walls 4"});
}

TEST(ChangeWords, DeletingTheOnlyBed) {
  // Removing the last bed leaves an empty state, and the words are then about "the bed", not
  // "plate 1".
  auto before = state({bed("b", {item("i", "e", "x")})});
  EXPECT_EQ(changeWords(&before, state({})), "deleted the bed");
}

}  // namespace
}  // namespace tarvo::server
