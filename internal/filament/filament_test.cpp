/*
 * Checks the table's joins, lookups and refusals, mostly on a small hand-made catalogue. color and
 * filament build single entries, small puts them together with the awkward cases included, and the
 * tests build a Table from a catalogue they hold themselves. Since small is shared, a new entry
 * there can change the expected lists, near names and messages of several tests. The last test
 * repeats some lookups on profiles read from the source tree, so it needs those files in place.
 */
#include "internal/filament/filament.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/slicer/presets.h"

namespace tarvo::filament {

// Stands in the namespace of Named, outside the unnamed one, so that GoogleTest finds it by
// argument-dependent lookup and prints readable values on failure.
void PrintTo(const Named& n, std::ostream* os) { *os << n.Filament << "/" << n.Color << "/" << n.Code; }

namespace {

using ::testing::ElementsAre;

// An empty hexes leaves the colour without any, which is how the entry with code 98 comes to be
// skipped.
v1::FilamentColor color(std::string id, std::string line, std::string code, std::string name,
                        std::vector<std::string> hexes) {
  v1::FilamentColor c;
  c.set_filament_id(std::move(id));
  c.set_filament(std::move(line));
  c.set_code(std::move(code));
  c.set_name(std::move(name));
  for (auto& h : hexes) c.add_colors(std::move(h));
  return c;
}

void filament(v1::PrinterModel* m, std::string name, std::string material, std::string id) {
  auto* f = m->add_filaments();
  f->set_name(std::move(name));
  f->set_material(std::move(material));
  f->set_filament_id(std::move(id));
}

// PLA Basic (1) and PLA Matte (2) are PLA, PETG HF (3) is PETG; Silk (4) has no preset.
v1::PresetCatalog small() {
  // The order counts, as Find and Choose report in catalogue order. Six names contain "gray", one
  // more than the five that Choose offers as near, so the cut-off shows.
  v1::PresetCatalog c;
  *c.add_colors() = color("1", "PLA Basic", "10", "Dark Brown", {"#4D3324"});
  *c.add_colors() = color("1", "PLA Basic", "11", "Red", {"#C12E1F"});
  *c.add_colors() = color("1", "PLA Basic", "12", "Light Gray", {"#D1D3D5"});
  *c.add_colors() = color("1", "PLA Basic", "13", "Gray", {"#8E9089"});
  *c.add_colors() = color("1", "PLA Basic", "14", "Dark Gray", {"#545454"});
  *c.add_colors() = color("1", "PLA Basic", "15", "Blue Gray", {"#5B6579"});
  *c.add_colors() = color("1", "PLA Basic", "16", "Gray Green", {"#8A9A8A"});
  *c.add_colors() = color("1", "PLA Basic", "17", "Gray Blue", {"#5A6A8A"});
  *c.add_colors() = color("2", "PLA Matte", "20", "Ivory White", {"#FFFFFF"});
  *c.add_colors() = color("2", "PLA Matte", "21", "Charcoal", {"#000000"});
  *c.add_colors() = color("3", "PETG HF", "30", "Ivory White", {"#FFFFFE"});
  *c.add_colors() = color("3", "PETG HF", "31", "Red", {"#C12E1F"});
  *c.add_colors() = color("3", "PETG HF", "32", "Peach", {"#FFCBA4"});
  *c.add_colors() = color("4", "PLA Silk", "40", "Charcoal", {"#101010"});
  *c.add_colors() = color("", "PLA Basic", "99", "No id", {"#010101"});
  *c.add_colors() = color("5", "PLA Basic", "98", "No hex", {});
  auto* x1c = c.add_models();
  x1c->set_model("X1C");
  // The lower-case material shows that New raises it: Material("1") must give "PLA", and Materials
  // must not list it twice.
  filament(x1c, "Bambu PLA Basic @BBL X1C", "pla", "1");
  filament(x1c, "Bambu PLA Matte @BBL X1C", "PLA", "2");
  filament(x1c, "Bambu PETG HF @BBL X1C", "PETG", "3");
  filament(x1c, "Generic ASA @BBL X1C", "ASA", "");
  auto* a1 = c.add_models();
  a1->set_model("A1");
  filament(a1, "Bambu PLA Basic @BBL A1", "PLA", "9");  // same base, a later id
  return c;
}

TEST(Table, Building) {
  EXPECT_TRUE(Table::New(nullptr).Empty());
  auto cat = small();
  auto t = Table::New(&cat);
  EXPECT_FALSE(t.Empty());
  EXPECT_FALSE(t.ByCode("99"));  // no filament id
  EXPECT_FALSE(t.ByCode("98"));  // no hex
  EXPECT_EQ(t.ByCode("31")->name(), "Red");
  // Asking for the X1C preset gives the A1 model's id, because both names reduce to "Bambu PLA
  // Basic" and the later model overwrites the entry. The two ids still lead back to that base
  // below.
  EXPECT_EQ(t.IDOfPreset("Bambu PLA Basic @BBL X1C"), "9");
  EXPECT_EQ(t.IDOfPreset("Bambu PLA Basic @BBL A1"), "9");
  EXPECT_EQ(t.PresetOf("1"), "Bambu PLA Basic");
  EXPECT_EQ(t.PresetOf("9"), "Bambu PLA Basic");
  EXPECT_EQ(t.Material("1"), "PLA");
  EXPECT_EQ(t.MaterialOf("Generic ASA @BBL X1C"), "ASA");  // with no filament id
  EXPECT_EQ(t.Material(""), "");
  // ASA is listed although its preset has no filament id, because the list is drawn from the
  // materials of presets. The filament lines below come from the colours instead, which is why PLA
  // Silk appears without a preset.
  EXPECT_THAT(t.Materials(), ElementsAre("ASA", "PETG", "PLA"));
  EXPECT_THAT(t.Filaments(), ElementsAre("PETG HF", "PLA Basic", "PLA Matte", "PLA Silk"));
  EXPECT_EQ(t.Colors("2").size(), 2u);
  EXPECT_TRUE(t.Colors("7").empty());
}

TEST(Table, PresetBaseParseAndDistance) {
  struct {
    std::string in, want;
  } bases[] = {{"Bambu PLA Basic @BBL X1C", "Bambu PLA Basic"},
               {"  Generic PLA  @BBL A1M @x", "Generic PLA"},
               {" Generic PLA ", "Generic PLA"},
               {" @BBL X1C", ""}};
  for (const auto& b : bases) EXPECT_EQ(PresetBase(b.in), b.want) << b.in;
  struct {
    std::string hex;
    std::optional<std::array<int, 3>> want;
  } hexes[] = {{"#abc1", std::nullopt},          {"FF8800", std::array{255, 136, 0}},
               {"#ff8800", std::array{255, 136, 0}}, {"#FF880080", std::array{255, 136, 0}},
               {" #010203 ", std::array{1, 2, 3}},   {"#FF88G0", std::nullopt}};
  // "#abc1" has too few digits, "#FF880080" has two more than are read, and "#FF88G0" fails at the
  // G.
  for (const auto& h : hexes) EXPECT_EQ(parse(h.hex), h.want) << h.hex;
  // Each channel is off by one, so the squares add up to 3.
  EXPECT_EQ(distance("#000000", "#010101"), (std::pair{3, true}));
  EXPECT_EQ(distance("#000000", "nope"), (std::pair{0, false}));
}

TEST(Table, MoveAndStrays) {
  auto cat = small();
  auto t = Table::New(&cat);
  EXPECT_EQ(t.Move("1", "", "11"), (std::pair<std::string, std::string>{}));
  // Code 31 is PETG HF's Red. PLA Basic has the same hex under code 11, so the code changes with
  // the filament and the hex comes back in upper case.
  EXPECT_EQ(t.Move("1", "#c12e1f", "31"), (std::pair<std::string, std::string>{"#C12E1F", "11"}));
  EXPECT_EQ(t.Move("7", "#123456", "31"), (std::pair<std::string, std::string>{"#123456", ""}));
  // Filament 1 is known and lacks this hex, so nothing is kept, unlike the unknown filament 7
  // above.
  EXPECT_EQ(t.Move("1", "#123456", "11"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(Table().Move("1", "#123456", "11"), (std::pair<std::string, std::string>{"#123456", "11"}));

  EXPECT_FALSE(t.Strays("Bambu PLA Matte @BBL X1C", "").first);
  auto [c, differs] = t.Strays("Bambu PLA Matte @BBL X1C", "31");  // a PETG colour on a PLA preset
  ASSERT_TRUE(c);
  EXPECT_TRUE(differs);
  // Code 10 belongs to another line, PLA Basic, but both are PLA, and the material is what counts.
  EXPECT_FALSE(t.Strays("Bambu PLA Matte @BBL X1C", "10").second);
  auto [silk, d2] = t.Strays("Bambu PLA Matte @BBL X1C", "40");  // its filament has no material
  EXPECT_TRUE(silk);
  EXPECT_FALSE(d2);
}

// The comparison covers all three parts of Named, so a code given for a merely near colour fails
// as surely as a missing name. "C12E1F" is at distance 0 from Red and still gets no code, since
// its text lacks the "#".
TEST(Table, NameATraysColour) {
  auto cat = small();
  auto t = Table::New(&cat);
  struct Case {
    std::string id, line, hex;
    Named want;
  } cases[] = {
      {"1", "", "#c12e1f", {"PLA Basic", "Red", "11"}},
      {"1", "", "#C22F20", {"PLA Basic", "Red", ""}},                   // distance 3: named, no code
      {"2", "", "#D7D7D7", {"PLA Matte", "", ""}},                       // 3 × 40² = 4800: too far
      {"2", "", "#000028", {"PLA Matte", "Charcoal", ""}},               // exactly 1600
      {"7", "pla matte", "#FFFFFF", {"PLA Matte", "Ivory White", "20"}},  // by line, any case
      {"1", "", "C12E1F", {"PLA Basic", "Red", ""}},                     // without "#": by distance
      {"7", "", "#FFFFFF", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Name(c.id, c.line, c.hex), c.want) << c.id << " " << c.hex;
  // 1601 is out of reach: 40² + 1.
  v1::PresetCatalog one;
  *one.add_colors() = color("1", "L", "1", "Black", {"#000000"});
  // Hex 28 is 40, so the two queries below lie at 1600 and at 1601 from black.
  auto t1 = Table::New(&one);
  EXPECT_EQ(t1.Name("1", "", "#000028").Color, "Black");
  EXPECT_EQ(t1.Name("1", "", "#010028").Color, "");
}

TEST(Table, FindAndLineID) {
  auto cat = small();
  auto t = Table::New(&cat);
  auto names = [](const std::vector<v1::FilamentColor>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.name());
    return out;
  };
  // Both words must occur, in either order, so plain "Gray" and "Gray Green" stay out.
  EXPECT_THAT(names(t.Find("1", "GRAY blue")), ElementsAre("Blue Gray", "Gray Blue"));
  EXPECT_THAT(names(t.Find("pla matte", "")), ElementsAre("Ivory White", "Charcoal"));
  // Without a filter the search spans the lines, and the same name comes back once for each of two
  // filaments.
  EXPECT_THAT(names(t.Find("", "ivory")), ElementsAre("Ivory White", "Ivory White"));
  EXPECT_EQ(t.LineID(" petg hf "), "3");
  // No colour's line is called this, so the answer comes from the preset names.
  EXPECT_EQ(t.LineID("bambu pla matte"), "2");
  EXPECT_EQ(t.LineID("nothing"), "");
}

TEST(Table, ChooseAndValue) {
  auto cat = small();
  auto t = Table::New(&cat);
  EXPECT_EQ(t.Choose("1", " dark brown ").value(), (Chosen{"#4D3324", "10", "1"}));
  // One other PLA line has it: that line's own id.
  EXPECT_EQ(t.Choose("1", "Ivory White").value(), (Chosen{"#FFFFFF", "20", "2"}));
  EXPECT_EQ(t.Choose("2", "red").value(), (Chosen{"#C12E1F", "11", "1"}));  // PLA Basic's, not PETG HF's
  struct Case {
    std::string id, name, want;
  } refusals[] = {
      {"7", "Red", "that filament has no Bambu colors to name: give #RRGGBB"},
      {"1", "gra", "PLA Basic has no color named gra; near it: Light Gray, Gray, Dark Gray, Blue Gray, Gray Green"},
      {"1", "Mauve", "PLA Basic has no color named Mauve (tarvo colors \"PLA Basic\" lists them)"},
      // Only PETG HF has Peach, and it is no PLA.
      {"2", "Peach", "PLA Matte has no color named Peach (tarvo colors \"PLA Matte\" lists them)"},
  };
  // The messages are compared whole, so a change of wording in Choose has to be made here too.
  for (const auto& r : refusals) {
    auto got = t.Choose(r.id, r.name);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().text(), r.want);
  }
  // Two other PLA lines carry the name.
  v1::PresetCatalog c2 = small();
  *c2.add_colors() = color("6", "PLA Tough", "60", "Ivory White", {"#FFFFF0"});
  // The preset gives id 6 its material. Without it PLA Tough would have none and would not count
  // among the siblings, leaving PLA Matte as the single match.
  filament(c2.mutable_models(0), "Bambu PLA Tough @BBL X1C", "PLA", "6");
  auto t2 = Table::New(&c2);
  auto several = t2.Choose("1", "ivory white");
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().text(),
            "PLA Basic has no color named ivory white, and several of the same material do (PLA Matte Ivory White, "
            "PLA Tough Ivory White): name the filament with --filament");

  EXPECT_EQ(t.Value("red").value(), "#C12E1F");  // two lines, one hex
  // The two whites differ in the last digit alone, which is enough to make the name ambiguous.
  auto two = t.Value("Ivory White");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "Ivory White is more than one color (PLA Matte #FFFFFF, PETG HF #FFFFFE): give #RRGGBB");
  EXPECT_EQ(t.Value("Mauve").error().text(), "no Bambu color is named Mauve (tarvo colors lists them)");
}

TEST(Table, FromTheRealCatalogue) {
  auto p = slicer::LoadProfiles(std::filesystem::path(TARVO_SOURCE_DIR) /
                                "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
  // Stops the test before p is dereferenced when the profiles can't be loaded.
  ASSERT_TRUE(p) << p.error().text();
  auto cat = p->Catalog();
  auto t = Table::New(&cat);
  // The code is filled in because the hex equals the catalogue's apart from case; a near match
  // would leave it empty.
  EXPECT_EQ(t.Name("GFA00", "", "#ff6a13"), (Named{"PLA Basic", "Orange", "10300"}));
  EXPECT_EQ(t.IDOfPreset("Bambu PLA Basic @BBL A1M"), "GFA00");
  EXPECT_EQ(t.PresetOf("GFA00"), "Bambu PLA Basic");
  EXPECT_EQ(t.Material("GFG02"), "PETG");
  EXPECT_EQ(t.Choose("GFA00", "orange").value(), (Chosen{"#FF6A13", "10300", "GFA00"}));
  EXPECT_EQ(t.LineID("pla basic"), "GFA00");
  // An exact list, so test data that brings in another material needs a change here.
  EXPECT_THAT(t.Materials(), ElementsAre("ABS", "PETG", "PLA"));
}

}  // namespace
}  // namespace tarvo::filament
