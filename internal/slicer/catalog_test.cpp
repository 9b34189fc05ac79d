/*
 * Checks the preset catalogue against a full installation layout and against small trees written
 * by hand. The first fixture builds one catalogue for the whole suite, which its tests read by
 * position, so they also pin the sort orders. The second writes its presets into a folder of its
 * own for each test and loads them again at every build call, so a test can change a file between
 * two builds and compare the results. One test also loads a layout it may write to, for the bed
 * files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/slicer/install.h"
#include "internal/slicer/presets.h"
#include "internal/slicer/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::slicer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Keeps the catalogue's order, so ElementsAre on the result checks the order as well as the
// content.
std::vector<std::string> modelNames(const v1::PresetCatalog& c) {
  std::vector<std::string> out;
  for (const auto& m : c.models()) out.push_back(m.model());
  return out;
}

// Points into c, so c must outlive the result. An unknown name gives nullptr, which callers assert
// on before use.
const v1::PrinterModel* model(const v1::PresetCatalog& c, std::string_view name) {
  for (const auto& m : c.models())
    if (m.model() == name) return &m;
  return nullptr;
}

// Takes any repeated field whose elements have name(), which covers machines, processes and
// filaments.
template <class List>
std::vector<std::string> names(const List& l) {
  std::vector<std::string> out;
  for (const auto& x : l) out.push_back(x.name());
  return out;
}

// Loading the layout is done once for all tests here; they share cat_ and must leave it unchanged.
class RealCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    testutil::linuxLayout(dir_->path());
    auto in = Open(dir_->path());
    ASSERT_TRUE(in) << in.error().text();
    auto p = in->profiles();
    ASSERT_TRUE(p) << p.error().text();
    // Catalog returns a value of its own, so this copy stays usable after the installation and the
    // profiles go out of scope at the end of this function.
    cat_ = new v1::PresetCatalog((*p)->Catalog());
  }
  // Also right after a set-up that stopped at an assertion: the pointers start as null, and
  // deleting null does nothing.
  static void TearDownTestSuite() {
    delete cat_;
    delete dir_;
  }
  static inline testkit::TempDir* dir_;
  static inline v1::PresetCatalog* cat_;
};

TEST_F(RealCatalog, ModelsWithNozzlesBedsAndPlates) {
  const auto& c = *cat_;
  // Byte order of the short names: "A1" is a prefix of "A1 mini" and comes first, and X1 precedes
  // X1C and X1E.
  EXPECT_THAT(modelNames(c), ElementsAre("A1", "A1 mini", "H2D", "P1P", "P1S", "P2S", "X1", "X1C", "X1E"));
  struct Want {
    std::string model, code;
    std::vector<double> nozzles;
    double x, y, z;
    std::vector<std::string> exclude;
  } wants[] = {
      {"A1", "N2S", {0.4}, 256, 256, 256, {}},
      {"A1 mini", "N1", {0.2, 0.4, 0.6}, 180, 180, 180, {}},
      {"H2D", "O1D", {0.4}, 350, 320, 325, {}},
      {"P1S", "C12", {0.4}, 256, 256, 250, {"0x0", "18x0", "18x28", "0x28"}},
      {"P2S", "N7", {0.4}, 256, 256, 256, {}},
      {"X1C", "BL-P001", {0.2, 0.4, 0.6}, 256, 256, 250, {"0x0", "18x0", "18x28", "0x28"}},
  };
  // P1P, X1 and X1E are covered by the name list above but have no row in this table.
  for (const auto& w : wants) {
    const auto* m = model(c, w.model);
    ASSERT_TRUE(m) << w.model;
    EXPECT_EQ(m->code(), w.code);
    std::vector<double> nozzles;
    for (const auto& x : m->machines()) nozzles.push_back(x.nozzle());
    // Catalog sorts machines by nozzle, so the wanted lists are ascending. Exact comparison works
    // because both sides come from the same decimal texts.
    EXPECT_EQ(nozzles, w.nozzles) << w.model;
    EXPECT_EQ(m->bed_x(), w.x) << w.model;
    EXPECT_EQ(m->bed_y(), w.y) << w.model;
    EXPECT_EQ(m->bed_z(), w.z) << w.model;
    EXPECT_EQ(std::vector<std::string>(m->exclude_area().begin(), m->exclude_area().end()), w.exclude) << w.model;
    EXPECT_THAT(m->plate_types(), ElementsAre("Textured PEI Plate", "Cool Plate", "Engineering Plate",
                                              "High Temp Plate", "Supertack Plate"));
    EXPECT_EQ(m->default_plate_type(), "Textured PEI Plate");
  }
}

TEST_F(RealCatalog, MachineForFindsEachModelsFourTenthsPreset) {
  std::map<std::string, std::string> want = {
      {"A1", "Bambu Lab A1 0.4 nozzle"},   {"A1 mini", "Bambu Lab A1 mini 0.4 nozzle"},
      {"H2D", "Bambu Lab H2D 0.4 nozzle"}, {"P1P", "Bambu Lab P1P 0.4 nozzle"},
      {"P1S", "Bambu Lab P1S 0.4 nozzle"}, {"P2S", "Bambu Lab P2S 0.4 nozzle"},
      {"X1", "Bambu Lab X1 0.4 nozzle"},   {"X1C", "Bambu Lab X1 Carbon 0.4 nozzle"},
      {"X1E", "Bambu Lab X1E 0.4 nozzle"},
  };
  for (const auto& m : cat_->models()) {
    auto r = MachineFor(m, 0.4);
    ASSERT_TRUE(r) << m.model() << ": " << r.error().text();
    // A model missing from the table makes want[] give an empty string, so a newly added model
    // fails here and is not passed over.
    EXPECT_EQ(*r, want[m.model()]);
  }
  // X1C has presets for 0.2, 0.4 and 0.6 only, so 0.8 must give an error that names both the model
  // and the nozzle.
  auto r = MachineFor(*model(*cat_, "X1C"), 0.8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: no X1C preset for a 0.8 mm nozzle");
}

TEST_F(RealCatalog, MachineDefaultsProcessesAndFilaments) {
  const auto* x1c = model(*cat_, "X1C");
  ASSERT_TRUE(x1c);
  // Index 1 is the 0.4 mm machine, since X1C's are sorted as 0.2, 0.4, 0.6.
  const auto& m4 = x1c->machines(1);
  EXPECT_EQ(m4.default_process(), "0.20mm Standard @BBL X1C");
  EXPECT_EQ(m4.default_filament(), "Bambu PLA Basic @BBL X1C");
  EXPECT_FALSE(m4.end_gcode().empty());
  // By layer height.
  EXPECT_THAT(names(x1c->processes()),
              ElementsAre("0.12mm Fine @BBL X1C", "0.20mm Standard @BBL X1C", "0.28mm Extra Draft @BBL X1C"));
  // Index 1 is the 0.20 mm process in the list just checked.
  EXPECT_EQ(x1c->processes(1).layer_height(), 0.2);
  EXPECT_EQ(x1c->processes(1).support_threshold_angle(), 30);
  // Bambu Lab first, then by name; each with the nozzles it names of this model.
  EXPECT_THAT(names(x1c->filaments()), ElementsAre("Bambu PETG HF @BBL X1C", "Bambu PLA Basic @BBL X1C", "Generic ABS",
                                                   "Generic PETG", "Generic PLA"));
  // Index 1 is "Bambu PLA Basic @BBL X1C" in the order just checked.
  const auto& pla = x1c->filaments(1);
  EXPECT_EQ(pla.material(), "PLA");
  EXPECT_EQ(pla.vendor(), "Bambu Lab");
  EXPECT_EQ(pla.filament_id(), "GFA00");
  EXPECT_EQ(pla.nozzle_min(), 190);
  EXPECT_EQ(pla.nozzle_max(), 240);
  // Index 4 is Generic PLA. It names no 0.2 mm machine of this model, so that nozzle is absent
  // although X1C has one.
  EXPECT_THAT(x1c->filaments(4).nozzles(), ElementsAre(0.4, 0.6));
  // A1 mini presets are not X1C's, and the other way round.
  const auto* mini = model(*cat_, "A1 mini");
  EXPECT_THAT(names(mini->processes()), ElementsAre("0.20mm Standard @BBL A1M"));
  EXPECT_THAT(names(mini->filaments()), ElementsAre("Bambu PETG HF @BBL A1M", "Bambu PLA Basic @BBL A1M",
                                                    "Generic PETG @BBL A1M", "Generic PLA @BBL A1M"));
  // Pins the number of colours in the test installation; it has to change along with that data.
  EXPECT_EQ(cat_->colors_size(), 296);
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(cat_->source_fingerprint().size(), 64u);
}

TEST_F(RealCatalog, BedFilesAreBareNamesOfTheVendorFolder) {
  testkit::TempDir dir;
  // The layout is asked for as a copy because this test writes into its vendor folder.
  testutil::linuxLayout(dir.path(), /*copy=*/true);
  fs::path root = dir.path() / "resources" / "profiles" / "BBL";
  testkit::writeFile(root / "bbl-3dp-X1.stl", "solid x\n");
  testkit::writeFile(root / "bbl-3dp-logo.svg", "<svg/>");
  // This file exists, so when vendorFile refuses it below, the reason is the leading dot and not a
  // missing file.
  testkit::writeFile(root / ".hidden.stl", "solid\n");
  auto p = LoadProfiles(root);
  ASSERT_TRUE(p);
  auto [stl, svg] = p->BedFilesOf("X1C");
  EXPECT_EQ(stl, root / "bbl-3dp-X1.stl");
  EXPECT_EQ(svg, root / "bbl-3dp-logo.svg");
  // An unknown model gives two empty paths and no error.
  EXPECT_EQ(p->BedFilesOf("Z9"), (std::pair<fs::path, fs::path>{}));
  // Each name fails for its own reason: empty, a leading dot, a slash, a way up that would lead
  // back to an existing file, and a folder in place of a file.
  for (std::string_view bad : {"", ".hidden.stl", "machine/Bambu Lab X1.json", "../BBL/bbl-3dp-X1.stl", "machine"})
    EXPECT_EQ(p->vendorFile(bad), fs::path()) << bad;
}

// A hand-made tree for what the real one does not show.
class SmallCatalog : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path root() const { return dir.path() / "BBL"; }
  // The file is named after the preset, so adding the same name again replaces it; the fingerprint
  // test changes "tmpl" that way.
  void add(std::string_view kind, const Json& j) {
    testutil::preset(root(), kind, j["name"].get<std::string>() + ".json", j.dump());
  }
  // Loads from disk at each call, so it sees files changed since the last one. A failed load is
  // recorded and gives an empty catalogue, which lets the test go on.
  v1::PresetCatalog build() {
    auto p = LoadProfiles(root());
    EXPECT_TRUE(p) << p.error().text();
    return p ? p->Catalog() : v1::PresetCatalog{};
  }
  void SetUp() override {
    add("machine", {{"type", "machine_model"}, {"name", "Bambu Lab X1 Carbon"}, {"model_id", "BL-P001"}});
    add("machine", {{"type", "machine_model"}, {"name", "Bambu Lab Z9"}, {"model_id", "Z9"}});
    // Has no "instantiation", so it is a template. The two X machines get their printer_model from
    // it.
    add("machine", {{"type", "machine"}, {"name", "base"}, {"printer_model", "Bambu Lab X1 Carbon"}});
    for (auto n : {"0.6", "0.2"})
      add("machine", {{"type", "machine"},
                      {"name", std::string("X ") + n},
                      {"inherits", "base"},
                      {"instantiation", "true"},
                      {"nozzle_diameter", {n}},
                      {"printable_area", {"0x0", "200x0", "200x190", "0x190"}}});
    add("machine", {{"type", "machine"},
                    {"name", "Z 0.4"},
                    {"instantiation", "true"},
                    {"printer_model", "Bambu Lab Z9"},
                    {"nozzle_diameter", {"0.4"}}});
    // Names "X 0.6" twice, to show that nozzles are not repeated.
    add("process", {{"name", "b"}, {"instantiation", "true"}, {"layer_height", "0.2"}, {"compatible_printers", {"X 0.6", "X 0.2", "X 0.6"}}});
    // Gives compatible_printers as a plain string, which must count like a list of one.
    add("process", {{"name", "a"}, {"instantiation", "true"}, {"layer_height", "0.2"}, {"compatible_printers", "X 0.2"}});
    // Names only a machine of the unknown model Z9, so no catalogue entry may take it.
    add("process", {{"name", "other"}, {"instantiation", "true"}, {"compatible_printers", {"Z 0.4"}}});
    add("process", {{"name", "tmpl"}, {"compatible_printers", {"X 0.2"}}});
    add("process", {{"name", "child"}, {"instantiation", "true"}, {"inherits", "b"}});  // inherited list does not count
    add("filament", {{"name", "A generic"}, {"instantiation", "true"}, {"filament_vendor", {"Generic"}},
                     {"compatible_printers", {"X 0.2"}}, {"nozzle_temperature_range_low", {"hot"}}});
    add("filament", {{"name", "Z bambu"}, {"instantiation", "true"}, {"filament_vendor", {"Bambu Lab"}},
                     {"compatible_printers", {"X 0.2"}}});
  }
};

TEST_F(SmallCatalog, WhatEntersAndInWhichOrder) {
  auto c = build();
  ASSERT_THAT(modelNames(c), ElementsAre("X1C"));  // Z9 is no known model, whatever it holds
  const auto& m = c.models(0);
  EXPECT_THAT(names(m.machines()), ElementsAre("X 0.2", "X 0.6"));  // "base" is a template
  // No 0.4 mm machine preset: no bed size.
  EXPECT_EQ(m.bed_x(), 0);
  EXPECT_EQ(m.bed_y(), 0);
  EXPECT_EQ(m.bed_z(), 0);
  // Both have layer height 0.2, so the name decides. "other", "tmpl" and "child" stay out.
  EXPECT_THAT(names(m.processes()), ElementsAre("a", "b"));
  EXPECT_THAT(m.processes(1).nozzles(), ElementsAre(0.2, 0.6));
  // The vendor outweighs the name here, as by name alone "A generic" would be first.
  EXPECT_THAT(names(m.filaments()), ElementsAre("Z bambu", "A generic"));
  // Its lower temperature is the text "hot", which is no number.
  EXPECT_EQ(m.filaments(1).nozzle_min(), 0);
}

TEST_F(SmallCatalog, FingerprintFollowsEveryPresetFile) {
  auto a = build().source_fingerprint();
  // Two loads of an unchanged tree must agree, otherwise the differences checked below would prove
  // nothing.
  EXPECT_EQ(build().source_fingerprint(), a);
  // A preset that enters no catalogue entry still counts.
  add("process", {{"name", "tmpl"}, {"compatible_printers", {"X 0.2"}}, {"note", "changed"}});
  auto b = build().source_fingerprint();
  EXPECT_NE(b, a);
  // The colour table does not.
  testutil::preset(root(), "filament", "filaments_color_codes.json", R"({"data":[]})");
  EXPECT_EQ(build().source_fingerprint(), b);
}

}  // namespace
}  // namespace tarvo::slicer
