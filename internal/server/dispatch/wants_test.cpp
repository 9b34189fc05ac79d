// Wants and trays: colours, the tray picked for each filament, the checks of a
// choice and the words they use. All on records built here; no server.
#include <gtest/gtest.h>

#include "internal/server/dispatch/queue.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server::queue {
namespace {

// The external flag follows from index 254 alone. The default confirmed time is 1 because 0 stands
// for a tray never reported, as the last check of ChoiceChecks shows.
v1::Tray tray(int32_t index, std::string material, std::string color, bool active = false, int64_t confirmed = 1) {
  v1::Tray t;
  t.set_index(index);
  t.set_material(std::move(material));
  t.set_color(std::move(color));
  t.set_active(active);
  t.set_external(index == 254);
  t.set_confirmed_at(confirmed);
  return t;
}

// The name matters: the expected texts below speak of "Ada's AMS" and "loaded on Ada".
v1::Printer printer(std::vector<v1::Tray> trays) {
  v1::Printer p;
  p.set_id("P1");
  p.set_name("Ada");
  for (auto& t : trays) *p.add_trays() = std::move(t);
  return p;
}

// Nozzle, preset and code keep their defaults; a test that needs them sets them afterwards.
Want want(std::string material, std::string color, bool unused = false) {
  Want w;
  w.material = std::move(material);
  w.color = std::move(color);
  w.unused = unused;
  return w;
}

// An empty choice becomes -1, so a whole pick compares as plain numbers.
std::vector<int32_t> indexes(const TrayChoice& c) {
  std::vector<int32_t> out;
  for (const auto& t : c) out.push_back(t ? t->index() : -1);
  return out;
}

// The limit is on the squared distance over red, green and blue, and 4096 itself still counts as
// the same. FF to BF is 64 apart and passes; FF to BE is 65 apart, 4225, and fails.
TEST(Colors, SameWithinADistanceOf64) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"#FF0000", "#BF0000", true},      // 64² = 4096
      {"#FF0000", "#BE0000", false},     // 65²
      {"#FF0000", "FC0404", true},       // 9 + 16 + 16
      {"#ff000080", "#FF0000", true},    // the alpha is ignored
      {" #00ff00 ", "#00FF00", true},    // blanks around
      {"#ff00", "#ff00", false},         // not a colour, not even itself
      {"red", "red", false},
      {"", "", false},
      {"#GG0000", "#GG0000", false},
  };
  // The third case also shows that the leading # may be absent.
  for (const auto& c : cases) EXPECT_EQ(sameColor(c.a, c.b), c.same) << c.a << " " << c.b;
}

// With one used filament the external holder may be picked; with two or more only AMS trays count,
// and each tray serves one want. Unused wants don't count towards that number but keep their place
// in the result as -1.
TEST(Trays, PickedForEachWant) {
  struct Case {
    std::string name;
    std::vector<Want> wants;
    std::vector<v1::Tray> trays;
    std::vector<int32_t> picked;  // -1 for none
    std::string missing = "";     // the NoTray's text
    std::string error = "";
  } cases[] = {
      {"one colour, the active external holder wins",
       {want("PLA", "#FF0000")},
       {tray(1, "PLA", "#FF0000"), tray(254, "PLA", "#FF0000", true)},
       {254}},
      {"one colour, both inactive: the AMS tray",
       {want("PLA", "#FF0000")},
       {tray(254, "PLA", "#FF0000"), tray(1, "pla", "#FE0101")},
       {1}},
      {"an unused second filament makes a one-colour print",
       {want("PLA", "#FF0000"), want("PETG", "#0000FF", true)},
       {tray(254, "PLA", "#FF0000")},
       {254, -1}},
      {"two of the same take two trays",
       {want("PLA", "#FF0000"), want("PLA", "#FF0000")},
       {tray(0, "PLA", "#FF0000"), tray(5, "PLA", "#FF0000")},
       {0, 5}},
      {"several colours: an active later tray replaces the first",
       {want("PLA", "#FF0000"), want("PETG", "#000000")},
       {tray(0, "PLA", "#FF0000"), tray(2, "PLA", "#FF0000", true), tray(3, "PETG", "#000000")},
       {2, 3}},
      {"several colours never take the external holder",
       {want("PLA", "#FF0000"), want("PLA", "#00FF00")},
       {tray(254, "PLA", "#FF0000", true), tray(1, "PLA", "#00FF00")},
       {},
       "no PLA in #FF0000 in Ada's AMS (a print in 2 colors takes each from the AMS)"},
      {"one tray for two wants",
       {want("PLA", "#FF0000"), want("PLA", "#FF0000")},
       {tray(0, "PLA", "#FF0000")},
       {},
       "no PLA in #FF0000 in Ada's AMS (a print in 2 colors takes each from the AMS)"},
      {"nothing loaded", {want("PETG", "")}, {tray(0, "PLA", "#FF0000")}, {}, "no PETG loaded on Ada"},
      {"no material", {want("", "#FF0000")}, {tray(0, "PLA", "#FF0000")}, {}, "", "the slice does not say its material"},
      {"no filament at all", {want("PLA", "", true)}, {}, {}, "", "the slice prints with no filament"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickTrays(c.wants, printer(c.trays));
    // Both failure texts are compared in every case, so a successful pick must leave both empty.
    EXPECT_EQ(got.missing ? got.missing->text() : "", c.missing);
    EXPECT_EQ(got.error, c.error);
    // A failed pick has no trays to compare, so the empty lists in the failing cases are never
    // checked.
    if (got.ok()) {
      EXPECT_EQ(indexes(got.trays), c.picked);
    }
  }
}

// When tray and want both carry a code, the colours are not consulted: equal codes match black
// with white, and different codes part black from black.
TEST(Trays, AColourCodeDecidesAlone) {
  auto t = tray(0, "PLA", "#000000");
  t.set_color_code("10101");
  EXPECT_TRUE(trayHolds(t, "#FFFFFF", "10101"));
  EXPECT_FALSE(trayHolds(t, "#000000", "10102"));
  t.clear_color_code();
  EXPECT_TRUE(trayHolds(t, "#000000", "10102"));  // no code on the tray: the colours decide
  // A want with neither colour nor code is met by this black tray.
  EXPECT_TRUE(trayHolds(t, "", ""));
}

TEST(Trays, ChoiceChecks) {
  auto hot = tray(3, "PLA", "#FF0000");
  hot.set_nozzle_min(190);
  hot.set_nozzle_max(225);
  hot.set_filament("Bambu PLA Basic");
  hot.set_color_name("Red");
  // The other two are copied before any nozzle is set, so the three differ only in what the next
  // lines assign.
  Want at230 = want("PLA", "#FF0000"), at231 = at230, at184 = at230;
  at230.nozzle = 230;
  at231.nozzle = 231;
  at184.nozzle = 184;
  // Only this want names a preset, which is why the "hotter" text says "Bambu PLA Basic (PLA)" and
  // the "cooler" one just "PLA".
  at231.preset = "Bambu PLA Basic";
  struct Case {
    std::string name;
    std::vector<Want> wants;
    TrayChoice trays;
    std::string text;
  } cases[] = {
      {"within 5 °C fits", {at230}, {hot}, ""},
      {"hotter", {at231}, {hot},
       "the slice prints Bambu PLA Basic (PLA) at 231 °C, hotter than AMS slot 4 takes (up to 225 °C)"},
      {"cooler", {at184}, {hot}, "the slice prints PLA at 184 °C, cooler than AMS slot 4 takes (from 190 °C)"},
      {"no range never fails", {at231}, {tray(3, "PLA", "#FF0000")}, ""},
      {"other material", {want("PLA", ""), want("PETG", "")}, {hot, hot},
       "the slice prints PETG for filament 2, but AMS slot 4 holds Bambu PLA Basic Red"},
      {"no tray", {want("PLA", ""), want("PLA", "")}, {hot, std::nullopt},
       "the slice prints PLA but no tray is chosen for filament 2"},
      {"unused needs none", {want("PLA", ""), want("PLA", "", true)}, {hot, std::nullopt}, ""},
      {"lengths differ", {want("PLA", "")}, {}, "the slice and the trays chosen for it do not match"},
  };
  // The range of 190 to 225 is widened by 5 at both ends: 230 fits and 231 does not, while 184
  // falls just below 185. Slots are counted from 1 in the texts, so index 3 reads as slot 4.
  for (const auto& c : cases) EXPECT_EQ(mismatch(c.wants, c.trays), c.text) << c.name;

  // Times are in milliseconds. An age of exactly 900 seconds still passes; 901 seconds fails, and
  // its text rounds down to 15 minutes.
  const int64_t now = 10'000'000;
  EXPECT_EQ(unconfirmed({tray(0, "PLA", "", false, now - 900'000)}, now), "");
  EXPECT_EQ(unconfirmed({tray(0, "PLA", "", false, now - 901'000)}, now),
            "the printer last said what AMS slot 1 holds 15 minutes ago, which is too long: waiting for it to say again");
  // The empty choice is passed over, and a time of 0 gets its own words instead of a huge age.
  EXPECT_EQ(unconfirmed({std::nullopt, tray(254, "PLA", "", false, 0)}, now),
            "the printer has not said what the external spool holds yet");
}

// Units change at two of the larger one, not at one, and fractions are dropped: 7199 seconds is
// 119 minutes, 7200 is 2 hours.
TEST(Words, AgesTraysAndPrintNames) {
  struct Age {
    int64_t s;
    std::string words;
  } ages[] = {{1, "1 second"}, {119, "119 seconds"}, {120, "2 minutes"}, {7199, "119 minutes"}, {7200, "2 hours"}};
  for (const auto& a : ages) EXPECT_EQ(ageWords(a.s * 1000), a.words);

  v1::Tray t;
  EXPECT_EQ(holdsWords(t), "nothing");
  t.set_material("PLA");
  EXPECT_EQ(holdsWords(t), "PLA");
  t.set_filament("Bambu PLA Basic");
  t.set_color_name("Jade White");
  EXPECT_EQ(holdsWords(t), "Bambu PLA Basic Jade White");
  // The material is added in brackets when the filament's name does not already contain it, as
  // "Bambu PLA Basic" does for PLA but not for PETG.
  t.set_material("PETG");
  EXPECT_EQ(holdsWords(t), "Bambu PLA Basic Jade White (PETG)");
  // Index 7 reads as slot 4, just as index 3 does above, so these words alone do not tell the two
  // trays apart.
  EXPECT_EQ(trayWords(7), "AMS slot 4");
  EXPECT_EQ(trayWords(255), trayWords(254));

  std::string sixty(60, 'x');
  // The title is cut to 48 characters, then a blank and the first six characters of the id follow.
  EXPECT_EQ(printName(sixty, "abcdef123"), std::string(48, 'x') + " abcdef");
  // Nothing is left of this title once slashes, quotes and blanks are gone, so a fixed word takes
  // its place.
  EXPECT_EQ(printName("  / \\ \" ", "abcdef123"), "tarvo abcdef");
  // 48 characters, not bytes: a title of 50 "é" keeps 48 of them whole.
  std::string accents;
  // Each é is two bytes in UTF-8, so the 48 kept characters are the first 96 bytes.
  for (int i = 0; i < 50; i++) accents += "\u00e9";
  EXPECT_EQ(printName(accents, "abcdef"), accents.substr(0, 96) + " abcdef");
}

TEST(Starts, MappingAndBedType) {
  auto ext = tray(254, "PLA", "");
  // The external holder alone means no AMS and an empty list.
  EXPECT_EQ(amsMapping({ext}), (std::pair<bool, std::vector<int32_t>>{false, {}}));
  EXPECT_EQ(amsMapping({tray(5, "PLA", ""), tray(2, "PLA", "")}),
            (std::pair<bool, std::vector<int32_t>>{true, {5, 2}}));
  // The list is indexed by filament, so -1 must hold the second place or tray 2 would move to the
  // wrong filament.
  EXPECT_EQ(amsMapping({tray(5, "PLA", ""), std::nullopt, tray(2, "PLA", "")}),
            (std::pair<bool, std::vector<int32_t>>{true, {5, -1, 2}}));

  v1::Printer p;
  EXPECT_EQ(bedTypeOf(p), "auto");
  p.mutable_build_plate()->set_type("Cool Plate");
  EXPECT_EQ(bedTypeOf(p), "cool_plate");
  p.mutable_build_plate()->set_type("Smooth PEI Plate");
  // A plate type without a known counterpart gives the same answer as no plate at all.
  EXPECT_EQ(bedTypeOf(p), "auto");
}

TEST(Wants, FromTheSliceOrTheBed) {
  v1::Slice sl;
  sl.mutable_summary()->set_material("PLA");
  sl.mutable_summary()->set_filament("Bambu PLA Basic @BBL X1C");
  sl.mutable_settings()->set_color("#111111");
  v1::Bed bed;
  bed.mutable_settings()->set_color("#222222");
  bed.mutable_settings()->set_color_code("A01");
  auto w = printWants(&bed, sl);
  // An assertion that stops the test, since the next lines index into the list.
  ASSERT_EQ(w.size(), 1u);
  // The part from the @ on is cut off, with the blank before it.
  EXPECT_EQ(w[0].preset, "Bambu PLA Basic");
  EXPECT_EQ(w[0].color, "#222222");
  EXPECT_EQ(w[0].code, "A01");
  // Without a bed the colour falls back to the slice's own settings.
  EXPECT_EQ(printWants(nullptr, sl)[0].color, "#111111");

  // Once the summary lists filaments, each gives one want, and its own colour stands instead of
  // the bed's #222222.
  auto* f = sl.mutable_summary()->add_filaments();
  f->set_color("#FF0000");
  f->set_nozzle_celsius(220);
  auto* g = sl.mutable_summary()->add_filaments();
  g->set_material("PETG");
  g->set_unused(true);
  w = printWants(&bed, sl);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].material, "PLA");  // from the summary
  EXPECT_EQ(w[0].color, "#FF0000");
  EXPECT_EQ(w[0].nozzle, 220);
  EXPECT_EQ(w[1].material, "PETG");
  // The unused filament stays in the list, so positions still match the slice's filaments.
  EXPECT_TRUE(w[1].unused);
}

}  // namespace
}  // namespace tarvo::server::queue
