/*
 * Exercises the import reader from its small pure helpers up to whole archives. The first tests
 * call the helpers and Imported's two methods directly with hand-built settings, build items and
 * object configs. The later ones pass bytes through ReadBeds, first from small 3MF archives put
 * together in memory, then from files made by writeObjects and Slice. Imported is stateful:
 * object() relies on the bed size, supports and settings already held in it, so tests that skip
 * readSettings() fill in the fields they need by hand.
 */
#include "internal/slicer/imported.h"

#include <gtest/gtest.h>

#include "internal/slicer/archive.h"
#include "internal/slicer/runs.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

namespace fs = std::filesystem;

// Gathers the chunks the writer hands to its sink into one string, so a test can put a mesh on
// disk as a binary STL. A failed write marks the test as failed but still returns what was
// gathered.
std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// A text that cannot be read to its end as a whole yields neither flag, even if marks were met on
// the way: "843" is the tail of "08843" and loses both, and "4z" loses the support that "4" alone
// gives.
TEST(PaintOf, TheSubdivisionEncodingReadFromTheEnd) {
  struct {
    std::string text;
    bool supports, against;
  } cases[] = {
      {"4", true, false},  {"8", false, true},    {"0", false, false},  {"0C", false, false},
      {"08843", true, true}, {"843", false, false}, {"40", false, false}, {"", false, false},
      {"4z", false, false},
  };
  for (const auto& c : cases) {
    auto k = paintOf(c.text);
    EXPECT_EQ(k.supports, c.supports) << c.text;
    EXPECT_EQ(k.against, c.against) << c.text;
  }
  // Nesting past 24 levels is unreadable, and no deep text overflows the reader.
  EXPECT_FALSE(paintOf(std::string(100000, '1')).supports);
}

TEST(Settings, FilamentsBrimSupportsAndChanges) {
  Keys keys;
  // Keys holds its values as shared pointers to constant Json, so each plain value is wrapped
  // before it is stored.
  auto put = [&](std::string k, Json v) { keys[k] = std::make_shared<const Json>(std::move(v)); };
  put("printer_model", "Bambu Lab X1 Carbon");
  // The preset names decide how many filaments there are. Types and colours are shorter lists on
  // purpose: entries past their end come back as empty strings, as C and D show.
  put("filament_settings_id", Json::array({"A", "B", "C", "D"}));
  put("filament_type", Json::array({"PLA", "PETG"}));
  // Three spellings of one colour: lower case is raised, the two digits after the sixth are cut
  // off, and a text without the leading # is refused and leaves the colour empty.
  put("filament_colour", Json::array({"#00ae42", "#00ae42ff", "00AE42"}));
  put("sparse_infill_density", "15%");
  put("wall_loops", "3");
  // Ears are neither a plain yes nor a plain no, so Brim stays unset and the value is named in
  // Unkept instead.
  put("brim_type", "brim_ears");
  put("enable_support", "1");
  put("support_type", "tree(manual)");
  // The last point does not parse and is passed over, and the other four still give a bed of 256
  // by 256.
  put("printable_area", Json::array({"0x0", "256x0", "256x256", "0x256", "bad"}));
  // The first element lists the process changes, the next four belong to the filaments and the
  // sixth to the printer. Of the process names, wall_loops has its own field and is not repeated
  // in Overrides, the empty name and "gone", which has no value in the settings, vanish without a
  // phrase, and the list value cannot be an override and is named in Unkept.
  put("different_settings_to_system", Json::array({"wall_loops;layer_height;;seam_position;gone;inner_wall_speed",
                                                   "filament_flow_ratio", "", "", "", "nozzle_temperature;"}));
  put("layer_height", "0.16");
  put("seam_position", "back");
  put("inner_wall_speed", Json::array({"200"}));
  Imported im;
  im.Settings = Preset(keys);
  im.readSettings();
  EXPECT_EQ(im.Model, "Bambu Lab X1 Carbon");
  ASSERT_EQ(im.Filaments.size(), 4u);
  EXPECT_EQ(im.Filaments[0], (ImportedFilament{"A", "PLA", "#00AE42"}));
  EXPECT_EQ(im.Filaments[1], (ImportedFilament{"B", "PETG", "#00AE42"}));
  EXPECT_EQ(im.Filaments[2], (ImportedFilament{"C", "", ""}));
  EXPECT_EQ(im.Filaments[3], (ImportedFilament{"D", "", ""}));
  EXPECT_EQ(im.Infill, 15);
  EXPECT_EQ(im.Walls, 3);
  EXPECT_FALSE(im.Brim);
  EXPECT_EQ(im.Supports, (ImportedSupports{true, true, true}));
  EXPECT_EQ(im.Width, 256);
  EXPECT_EQ(im.Depth, 256);
  EXPECT_EQ(im.Overrides, (std::map<std::string, std::string>{{"layer_height", "0.16"}, {"seam_position", "back"}}));
  // Four filaments and six elements: the filaments' and the printer's changes apart.
  EXPECT_EQ(im.Unkept, (std::vector<std::string>{"brim brim ears", "inner_wall_speed (a list)",
                                                  "changes to the filament preset: filament_flow_ratio",
                                                  "changes to the printer preset: nozzle_temperature"}));
  std::vector<std::string> together;
  // Two elements are one short of two filaments and a printer, so the changes cannot be told apart
  // and are reported in a single phrase.
  unkeptPresets({"a;b", "c"}, 2, together);
  EXPECT_EQ(together, (std::vector<std::string>{"changes to the printer and filament presets: a, b, c"}));
  // A percentage counts only with its sign and as a whole number; anything else gives 0.
  EXPECT_EQ(percentOf("15"), 0);
  EXPECT_EQ(percentOf("12.5%"), 0);
  // The kind of support is kept even when supports are off, so an object that only switches them
  // on can take the kind from the project.
  EXPECT_EQ(supportsOf("0", "tree"), (ImportedSupports{false, true, false}));
}

// Four plates of 256 stand two to a row at a stride of 307.2, which is 1.2 times the bed, with
// rows going down in y. Plate index 2 therefore starts at (0, -307.2). The point wins over the
// plate asked for: x = 330 lies 22.8 into the second column, so that origin is returned for plates
// 0 and 3 alike. A point 1 past the edge still counts as on the bed, one 1.5 past it does not.
TEST(PlateOrigin, TheGridOfPlates) {
  struct {
    int plate;
    double x, y;
    bool found;
    double ox, oy;
  } cases[] = {
      {0, 330, 50, true, 307.2, 0},  {3, 330, 50, true, 307.2, 0}, {2, 100, -200, true, 0, -307.2},
      {0, 257, 10, true, 0, 0},      {0, 257.5, 10, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto at = plateOrigin(c.plate, 4, c.x, c.y, 256, 256);
    EXPECT_EQ(at.found, c.found) << c.x << "," << c.y;
    EXPECT_NEAR(at.x, c.ox, 1e-9);
    EXPECT_NEAR(at.y, c.oy, 1e-9);
  }
  // A bed without width has no grid, so no point is found on it.
  EXPECT_FALSE(plateOrigin(0, 1, 10, 10, 0, 256).found);
}

// Makes a build item with a single volume that shares the item's id. The twelve numbers are the
// images of the x, y and z axes, three numbers each, followed by the move.
mesh::Item3MF itemOf(const mesh::Mesh& m, std::array<double, 12> t, std::string id = "1") {
  mesh::Item3MF it;
  it.Object = id;
  it.Transform.M = t;
  mesh::Volume3MF v;
  v.ID = id;
  v.Mesh = m;
  it.Volumes.push_back(std::move(v));
  return it;
}

TEST(Objects, TransformsSplitIntoTiltYawAndShape) {
  Imported im;
  // object() needs the bed size to decide whether an item lies on a plate; readSettings() is not
  // run here, so it is set by hand.
  im.Width = im.Depth = 256;
  mesh::Mesh box = mesh::Box({0, 0, 0}, {10, 20, 5});
  // A quarter turn and a move: the mesh stays, the turn is a yaw.
  auto o = im.object(nullptr, 0, 1, itemOf(box, {0, 1, 0, -1, 0, 0, 0, 0, 1, 100, 50, 0}));
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Mesh.Triangles, box.Triangles);
  EXPECT_EQ(o->Rotation, mesh::Quat{});
  EXPECT_EQ(o->Yaw, 90);
  EXPECT_TRUE(o->Placed);
  // X and Y are the lowest corner of the turned box, not the item's move. The turn sends (x, y) to
  // (-y, x), so the 20 deep box spans -20 to 0 in x, and the move of 100 puts its edge at 80. In y
  // it starts at 0 + 50.
  EXPECT_NEAR(o->X, 80, 1e-9);
  EXPECT_NEAR(o->Y, 50, 1e-9);
  EXPECT_EQ(o->Name, "part 1");
  EXPECT_EQ(o->Filament, 1);

  // A uniform scale of two doubles the corners.
  o = im.object(nullptr, 0, 1, itemOf(box, {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_TRUE(o);
  // Scale belongs to the shape and is worked into the corners, while a turn about z is kept apart
  // as the yaw.
  EXPECT_EQ(o->Mesh.Bounds().second, (mesh::Vec3{20, 40, 10}));

  // A mirror of x: mirrored in z with its corners turned round, a half turn about x,
  // yaw 180.
  o = im.object(nullptr, 0, 1, itemOf(box, {-1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Mesh.Triangles[0][0], (mesh::Vec3{box.Triangles[0][0].X, box.Triangles[0][0].Y, -box.Triangles[0][0].Z}));
  // Flipping z alone would turn the triangles inside out, so the second and third corners change
  // places. The positive volume checked below depends on this swap.
  EXPECT_EQ(o->Mesh.Triangles[0][1].Z, -box.Triangles[0][2].Z);
  // A quaternion and its negative are the same rotation, so only the size of X is fixed.
  EXPECT_NEAR(std::abs(o->Rotation.X), 1, 1e-12);
  EXPECT_EQ(o->Yaw, 180);
  EXPECT_GT(o->Mesh.Volume(), 0);

  // The y axis is sent to zero length, so no scale can be divided out of it.
  auto flat = im.object(nullptr, 0, 1, itemOf(box, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().text(), "part 1: its place scales it to nothing");
  // Here the y axis keeps a length of 2 but runs along x, so the failure shows only once the part
  // along x is taken away. That is why it has its own message.
  flat = im.object(nullptr, 0, 1, itemOf(box, {1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().text(), "part 1: its place flattens it");

  // Off every plate: kept, not placed.
  o = im.object(nullptr, 0, 1, itemOf(box, {1, 0, 0, 0, 1, 0, 0, 0, 1, -500, -500, 0}));
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Placed);
}

// Builds one object from four volumes, matched by id to the config's parts: two are printed, one
// is a modifier and one is of a kind that cannot be kept.
TEST(Objects, PartsSettingsAndPaint) {
  Imported im;
  Keys keys;
  keys["enable_support"] = std::make_shared<const Json>("0");
  keys["wall_loops"] = std::make_shared<const Json>("2");
  keys["sparse_infill_density"] = std::make_shared<const Json>("15%");
  im.Settings = Preset(keys);
  // Supports is set by hand as readSettings() would leave it for "0" and a tree type, since
  // object() starts from it.
  im.Supports = {false, true, false};
  mesh::Item3MF item = itemOf(mesh::Box({0, 0, 0}, {10, 10, 10}), {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  item.Volumes[0].ID = "1";
  mesh::Volume3MF painted;
  painted.ID = "2";
  painted.Mesh = mesh::Box({0, 0, 10}, {5, 5, 15});
  // Paint runs parallel to the mesh, one text for each of the box's 12 triangles; an empty text
  // means unpainted.
  auto texts = std::make_shared<std::vector<std::string>>(12, "");
  (*texts)[0] = "4";
  (*texts)[1] = "8";
  painted.Paint = texts;
  item.Volumes.push_back(painted);
  mesh::Volume3MF modifier;
  modifier.ID = "3";
  modifier.Mesh = mesh::Box({1, 1, 1}, {2, 2, 2});
  item.Volumes.push_back(modifier);
  mesh::Volume3MF odd;
  odd.ID = "4";
  odd.Mesh = mesh::Box({1, 1, 1}, {2, 2, 2});
  item.Volumes.push_back(odd);
  ConfigObject c;
  c.id = "1";
  // Object settings are measured against the project's: wall_loops equals the project's 2 and is
  // dropped, the infill differs and becomes an override, and fuzzy_skin is unknown to the project
  // and ends up in Unkept. The name, extruder and enable_support go to fields of their own.
  c.metadata = {{"name", "Bracket"}, {"extruder", "2"}, {"enable_support", "1"}, {"wall_loops", "2"},
                {"sparse_infill_density", "40%"}, {"fuzzy_skin", "outside"}};
  // A part with an empty subtype counts as a normal one. The modifier's matrix and source_file are
  // bookkeeping rather than settings, so they appear neither in its Settings nor in Unkept.
  c.parts = {{"1", "normal_part", {}},
             {"2", "", {}},
             {"3", "modifier_part", {{"name", "dense"}, {"matrix", "1 0 0"}, {"source_file", "x"}, {"sparse_infill_density", "80%"}}},
             {"4", "painted_region", {{"name", "odd"}}}};
  auto o = im.object(&c, 0, 1, item);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Name, "Bracket");
  EXPECT_EQ(o->Filament, 2);
  EXPECT_EQ(o->Mesh.Triangles.size(), 24u);
  // Printed volumes are joined into one mesh, so paint indices shift by the triangles before them:
  // triangles 0 and 1 of the second box become 12 and 13.
  EXPECT_EQ(o->Painted, (std::vector<int32_t>{12}));
  EXPECT_EQ(o->Blocked, (std::vector<int32_t>{13}));
  ASSERT_EQ(o->Volumes.size(), 1u);
  EXPECT_EQ(o->Volumes[0].Kind, kModifierPart);
  EXPECT_EQ(o->Volumes[0].Name, "dense");
  EXPECT_EQ(o->Volumes[0].Settings.json(), Json({{"sparse_infill_density", "80%"}}));
  ASSERT_TRUE(o->Supports);
  // The object says only that supports are on; the tree kind comes from the project.
  EXPECT_EQ(*o->Supports, (ImportedSupports{true, true, false}));
  EXPECT_EQ(o->Overrides, (std::map<std::string, std::string>{{"sparse_infill_density", "40%"}}));
  EXPECT_EQ(o->Unkept, (std::vector<std::string>{"a volume of kind painted_region (odd)", "fuzzy_skin outside"}));

  ConfigObject blockerOnly;
  blockerOnly.metadata = {{"name", "Ghost"}};
  blockerOnly.parts = {{"1", "support_blocker", {}}};
  // The item's only volume is a support blocker, which leaves no printable mesh. The error uses
  // the config's name rather than "part 1".
  auto none = im.object(&blockerOnly, 0, 1, itemOf(mesh::Box({0, 0, 0}, {1, 1, 1}), {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Ghost has nothing to print");
}

// Packs a minimal project around one tetrahedron, built as many times as items says, at x = 20,
// 50, 80 and so on. Empty settings or config leave that entry out of the archive altogether, which
// is a different case from an entry that cannot be read.
std::string project(const std::string& settings, const std::string& config, int items) {
  ArchiveWriter w;
  std::string model =
      R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)"
      R"(<object id="1" type="model" name="Cube"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="10" y="0" z="0"/>)"
      R"(<vertex x="0" y="10" z="0"/><vertex x="0" y="0" z="10"/></vertices><triangles><triangle v1="0" v2="2" v3="1"/>)"
      R"(<triangle v1="0" v2="1" v3="3"/><triangle v1="0" v2="3" v3="2"/><triangle v1="1" v2="2" v3="3"/></triangles></mesh></object>)"
      R"(</resources><build>)";
  for (int i = 0; i < items; ++i) model += fmt::format(R"(<item objectid="1" transform="1 0 0 0 1 0 0 0 1 {} 20 0"/>)", 20 + 30 * i);
  model += "</build></model>";
  EXPECT_TRUE(w.put("3D/3dmodel.model", model, 8));
  if (!settings.empty()) {
    EXPECT_TRUE(w.put("Metadata/project_settings.config", settings, 8));
  }
  if (!config.empty()) {
    // The capitals differ from the usual spelling of this entry, so the tests that pass a config
    // also show that it is found whatever its case.
    EXPECT_TRUE(w.put("Metadata/Model_Settings.config", config, 8));
  }
  return w.close().value();
}

// Writes an object config with one plate for each inner list. The numbers are instance ids of
// object 1, counted from 0 in build order, so they may name items that project() never built.
std::string plates(const std::vector<std::vector<int>>& instances) {
  // One metadata a line, as Bambu Studio writes them.
  std::string out = "<config><object id=\"1\">\n<metadata key=\"name\" value=\"Cube \"one\"\"/>\n</object>";
  for (size_t p = 0; p < instances.size(); ++p) {
    out += fmt::format(R"(<plate><metadata key="plater_name" value="P{}"/>)", p + 1);
    for (int i : instances[p]) {
      out += fmt::format(R"(<model_instance><metadata key="object_id" value="1"/><metadata key="instance_id" value="{}"/></model_instance>)", i);
    }
    out += "</plate>";
  }
  return out + "</config>";
}

TEST(ReadBeds, PlatesObjectsAndRefusals) {
  const std::string settings = R"({"printable_area":["0x0","256x0","256x256","0x256"],"printer_model":"X"})";
  // Four items are built but instance 2 is on no plate, which accounts for the one object in
  // Unkept. The empty second plate is left out, yet the third keeps its number 3.
  auto im = ReadBeds(project(settings, plates({{0, 1}, {}, {3}}), 4));
  ASSERT_TRUE(im) << im.error().text();
  ASSERT_EQ(im->Plates.size(), 2u);
  EXPECT_EQ(im->Plates[0].Number, 1);
  EXPECT_EQ(im->Plates[1].Number, 3);
  EXPECT_EQ(im->Plates[1].Name, "P3");
  EXPECT_EQ(im->Plates[0].Objects.size(), 2u);
  // The stray quotes in the name were escaped and read.
  EXPECT_EQ(im->Plates[0].Objects[0].Name, "Cube \"one\"");
  EXPECT_TRUE(im->Plates[0].Objects[0].Placed);
  EXPECT_EQ(im->Plates[0].Objects[1].X, 50);
  EXPECT_EQ(im->Unkept, (std::vector<std::string>{"1 objects that were not on any plate"}));

  // Without a config the whole build goes on one plate and names come from the model. Without
  // settings there is no bed size, so nothing counts as placed.
  auto one = ReadBeds(project("", "", 2));
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->Plates.size(), 1u);
  EXPECT_EQ(one->Plates[0].Objects.size(), 2u);
  EXPECT_FALSE(one->Plates[0].Objects[0].Placed);
  EXPECT_EQ(one->Plates[0].Objects[0].Name, "Cube");

  // Each row spoils one thing in an otherwise readable project. Only the start of the message is
  // compared, as the rest may carry detail from a lower layer.
  struct {
    std::string bytes, want;
  } bad[] = {
      {"not a zip", "not a 3MF file: "},
      {project(settings, plates({{1}}), 1), "plate 1 holds an object the build does not have"},
      {project(settings, plates({{}, {-1}}), 1), "plate 2 holds an object the build does not have"},
      {project(settings, plates({{}}), 1), "the project has nothing on its plates"},
      {project(settings, "<config><object", 1), "mesh: the 3mf's object settings cannot be read"},
      {project("[[[[", plates({{0}}), 1), "slicer: the project's settings cannot be read"},
  };
  for (const auto& c : bad) {
    auto r = ReadBeds(c.bytes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
  // ReadBeds accepts a project without settings, as shown above, but ProjectSettings has nothing
  // to return then and must fail.
  auto ps = ProjectSettings(project("", "", 1));
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().text(), "slicer: the 3mf has no Bambu Studio settings: save it from Bambu Studio");
}

// Projects of the two writers at hand: ours, with paint and a modifier, and what the
// stand-in slicer writes.
TEST(ReadBeds, ProjectsOfOurWriterAndOfTheStandIn) {
  testkit::TempDir dir;
  std::string a = (dir / "a.stl").string(), b = (dir / "b.stl").string();
  testkit::writeFile(a, stlOf(mesh::Box({0, 0, 0}, {10, 10, 10})));
  testkit::writeFile(b, stlOf(mesh::Box({0, 0, 0}, {20, 5, 5})));
  Preset over;
  over.Set("wall_loops", "4");
  // One entry for each triangle of the box; the mark at index 2 has to come back as that same
  // index in Painted.
  std::vector<mesh::Paint> paint(12, 0);
  paint[2] = 1;
  Volumes vols;
  vols[a] = {{kModifierPart, "dense", mesh::Box({1, 1, 1}, {2, 2, 2}), over}};
  auto out = dir / "objects.3mf";
  // Settings, paint and volumes are all keyed by input path, so the paint and the modifier go to
  // a, and the object settings to b.
  ASSERT_TRUE(writeObjects(out, {a, b}, {{b, over}}, {{a, paint}}, vols, true));
  auto im = ReadBeds(testkit::readFile(out));
  ASSERT_TRUE(im) << im.error().text();
  ASSERT_EQ(im->Plates.size(), 1u);
  const auto& objs = im->Plates[0].Objects;
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].Name, "a.stl");
  // The modifier travels as a volume of its own, so the object's mesh stays at the box's 12
  // triangles.
  EXPECT_EQ(objs[0].Mesh.Triangles.size(), 12u);
  EXPECT_EQ(objs[0].Painted, (std::vector<int32_t>{2}));
  ASSERT_EQ(objs[0].Volumes.size(), 1u);
  EXPECT_EQ(objs[0].Volumes[0].Name, "dense");
  EXPECT_EQ(objs[0].Volumes[0].Settings.Get("wall_loops"), "4");
  // Without project settings the object's own keys are not known to the project.
  EXPECT_EQ(objs[1].Unkept, (std::vector<std::string>{"wall_loops 4"}));

  // The stand-in's sliced file is a project too: its plate, objects and settings.
  const fs::path install = fs::path(TARVO_BINARY_DIR) / "bambu-studio";
  auto in = Open(install);
  ASSERT_TRUE(in) << in.error().text();
  const Profiles* p = *in->profiles();
  SliceJob job;
  job.JobDir = dir.path();
  job.Inputs = {a, b};
  job.Machine = *p->Load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
  job.Process = *p->Load("process", "0.20mm Standard @BBL X1C");
  job.Filaments = {*p->Load("filament", "Bambu PLA Basic @BBL X1C")};
  auto r = Slice(*in, base::Context::background(), job);
  ASSERT_TRUE(r) << r.error().text();
  auto sliced = ReadBeds(testkit::readFile(r->Path));
  ASSERT_TRUE(sliced) << sliced.error().text();
  EXPECT_EQ(sliced->Process, "0.20mm Standard @BBL X1C");
  EXPECT_EQ(sliced->Width, 256);
  ASSERT_EQ(sliced->Filaments.size(), 1u);
  EXPECT_EQ(sliced->Filaments[0].Type, "PLA");
  ASSERT_EQ(sliced->Plates.size(), 1u);
  ASSERT_EQ(sliced->Plates[0].Objects.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& o = sliced->Plates[0].Objects[i];
    EXPECT_TRUE(o.Placed) << o.Name;
    EXPECT_EQ(o.Mesh.Triangles.size(), 12u);
    // The reader works out the corner from the mesh and its transform, the slicer reports it in
    // its result. Both follow the order of the inputs, so they are compared index by index, with
    // 0.01 allowed for rounding.
    auto placed = r->Objects[i];
    EXPECT_NEAR(o.X, placed.MinX, 0.01) << o.Name;
    EXPECT_NEAR(o.Y, placed.MinY, 0.01) << o.Name;
  }
}

}  // namespace
}  // namespace tarvo::slicer
