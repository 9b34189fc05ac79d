// Bambu Studio projects made into beds through the bed service: plates, folders,
// parts, items, settings resolved against the presets, the notes, refusals that keep
// nothing, and the undo of a failed import. Every project is a real file: written
// here the way Bambu Studio lays one out, by our own project writer, by the stand-in
// slicer, or one of the 3MF Consortium's samples.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/server/beds/import.h"
#include "internal/server/library/library.h"
#include "internal/server/projectfile_test.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/slices/slices.h"
#include "internal/server/taskbook.h"
#include "internal/server/testutil.h"
#include "internal/slicer/install.h"
#include "internal/slicer/project.h"
#include "internal/slicer/runs.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/zipview/handmade.h"
#include "internal/zipview/zipview.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Running;
using namespace testing::projects;

struct Import : ::testing::Test {
  Running r;
  const base::Context bg = base::Context::background();

  explicit Import(std::shared_ptr<blob::Store> blobs = nullptr) : r(std::move(blobs)) {}
  void SetUp() override { testing::readyToSlice(*r.srv); }

  json call(const std::string& name, const std::string& bytes, const std::string& folder, int* status) {
    std::string sha = base::sha256Hex(bytes);
    auto put = r.call("PUT", "/blobs/" + sha, r.app, bytes);
    EXPECT_TRUE(put.status == 200 || put.status == 201) << put.status;
    json body = {{"file", {{"name", name}, {"sha256", sha}, {"size", bytes.size()}}}};
    if (!folder.empty()) body["folderId"] = folder;
    auto a = r.call("POST", "/tarvo.v1.BedService/ImportProject", r.app, body.dump());
    *status = a.status;
    return json::parse(a.body);
  }
  json ok(const std::string& name, const std::string& bytes, const std::string& folder = "") {
    int st = 0;
    auto j = call(name, bytes, folder, &st);
    EXPECT_EQ(st, 200) << j.dump();
    return j;
  }
  size_t liveBeds() { return r.st().Beds(bg, {})->size(); }
  size_t folders() { return r.st().Folders(bg)->size(); }
  size_t entries() { return r.st().Entries(bg, {})->size(); }
  std::set<std::string> paths() {
    std::set<std::string> out;
    auto all = r.st().Entries(bg, {});
    for (const auto& e : *all) out.insert(e.path());
    return out;
  }
};

TEST_F(Import, PlatesBecomeBedsInAFolderWithTheirSettingsResolved) {
  ProjectFile p;
  p.settings = x1cSettings();
  p.objects = {{"gear.stl"}, {"axle"}, {"cover", {Part{}}, {{"extruder", "2"}}}, {"gear.stl", {Part{.mesh = cube(12)}}}};
  // Plate 1 at the grid's origin, plate 2 to its right, plate 3 below (two columns).
  p.build = {at(0, 20, 30), {0, {0, 1, 0, -1, 0, 0, 0, 0, 1, 100, 100, 0}}, at(3, 150, 30), at(1, 307.2 + 50, 40),
             at(2, 60, -307.2 + 70), at(0, 200, 200)};
  p.plates = {{"Gears", {0, 1, 2}}, {"", {3}}, {"Covers", {4, 5}}};
  std::string bytes = p.bytes();
  auto shelf = r.st().CreateFolder(bg, "shelf", "");
  ASSERT_TRUE(shelf);

  auto got = ok("C:\\jobs\\Gearbox.3mf", bytes, shelf->id());
  ASSERT_EQ(got["beds"].size(), 3u) << got.dump();
  EXPECT_EQ(got["folder"]["name"], "Gearbox");
  EXPECT_EQ(got["folder"]["parentId"], shelf->id());
  std::vector<std::string> names;
  for (const auto& bed : got["beds"]) {
    names.push_back(bed["name"]);
    EXPECT_EQ(bed["folderId"], got["folder"]["id"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Gears", "Plate 2", "Covers"}));

  const auto& gears = got["beds"][0];
  EXPECT_EQ(gears["note"],
            "Imported from Gearbox.3mf, plate 1.\n"
            "Kept: made for the X1C; prints on any printer; process 0.20mm Standard; supports off; infill 20%; "
            "3 walls; brim off; settings changed from the preset: layer_height; filament Bambu PLA Basic; "
            "color #FFFFFF.");
  // Resolved as any bed's settings are: for any printer, in the presets' own names.
  EXPECT_EQ(gears["target"]["any"], true);
  EXPECT_EQ(gears["settings"]["process"], "0.20mm Standard");
  EXPECT_EQ(gears["settings"]["filament"], "Bambu PLA Basic");
  EXPECT_EQ(gears["settings"]["plateType"], "Textured PEI Plate");
  EXPECT_EQ(gears["settings"]["infillPercent"], 20);
  EXPECT_EQ(gears["settings"]["walls"], 3);
  EXPECT_EQ(gears["settings"]["brim"], false);
  EXPECT_EQ(gears["settings"]["nozzle"], 0.4);
  EXPECT_EQ(gears["settings"]["overrides"], json({{"layer_height", "0.16"}}));
  const auto& items = gears["items"];
  ASSERT_EQ(items.size(), 3u);
  // Two copies of one object are one part; another mesh of the same name is a part of its own.
  EXPECT_EQ(items[0]["entryId"], items[1]["entryId"]);
  EXPECT_NE(items[0]["entryId"], items[2]["entryId"]);
  EXPECT_FALSE(items[0].contains("rotation"));
  EXPECT_DOUBLE_EQ(items[0]["placement"]["x"], 20);
  EXPECT_DOUBLE_EQ(items[0]["placement"]["y"], 30);
  // A quarter turn is a yaw; the place is the turned box's low corner.
  EXPECT_DOUBLE_EQ(items[1]["placement"]["x"], 90);
  EXPECT_DOUBLE_EQ(items[1]["placement"]["y"], 100);
  EXPECT_DOUBLE_EQ(items[1]["placement"]["yawDegrees"], 90);
  EXPECT_FALSE(items[1].contains("rotation"));

  // Each plate's place is measured from its own plate of the grid.
  EXPECT_DOUBLE_EQ(got["beds"][1]["items"][0]["placement"]["x"], 50);
  const auto& covers = got["beds"][2];
  EXPECT_DOUBLE_EQ(covers["items"][0]["placement"]["y"], 70);
  // A bed prints in the filament most of its objects use; ties go to the lower.
  EXPECT_EQ(covers["settings"]["filament"], "Bambu PLA Basic");
  EXPECT_EQ(covers["items"][0]["color"], "#FF0000");
  EXPECT_TRUE(covers["note"].get<std::string>().ends_with(
      "Not kept: PETG filament, printed in PLA as a bed prints in one material (cover).")) << covers["note"];

  EXPECT_EQ(paths(), (std::set<std::string>{"Projects/Gearbox/gear.stl", "Projects/Gearbox/gear 2.stl",
                                            "Projects/Gearbox/axle.stl", "Projects/Gearbox/cover.stl"}));
  auto v = r.call("POST", "/tarvo.v1.BedService/ListBedVersions", r.app,
                  json({{"groupId", gears["groupId"]}}).dump());
  EXPECT_NE(v.body.find("imported"), std::string::npos) << v.body;

  // What reading held came out of the budget, and all of it went back.
  auto z = zipview::Zip::open(bytes);
  ASSERT_TRUE(z);
  int64_t unpacked = 0;
  for (const auto& m : z->members()) unpacked += static_cast<int64_t>(m.size);
  // Six build items of a cube, twelve triangles each.
  EXPECT_GE(r.srv->library().reading.peak(), static_cast<int64_t>(bytes.size()) + 2 * unpacked + 200 * 6 * 12);
  EXPECT_EQ(r.srv->library().reading.used(), 0);

  // The same project again: the same parts, no new revisions.
  ok("Gearbox.3mf", bytes);
  EXPECT_EQ(entries(), 4u);
  auto again = r.st().Entries(bg, {});
  for (const auto& e : *again) EXPECT_EQ(e.revision_count(), 1) << e.path();
}

TEST_F(Import, SupportsPaintShapesColoursAndTheNote) {
  ProjectFile p;
  p.settings = x1cSettings();
  // A printer preset of the person's own: the model is found by its printer's name.
  p.settings["printer_settings_id"] = "My X1C";
  p.settings["print_settings_id"] = "0.20mm Strength @BBL X1C";
  p.settings["enable_support"] = "1";
  p.settings["support_type"] = "normal(manual)";
  p.settings["brim_type"] = "brim_ears";
  p.settings["wall_loops"] = "2";
  p.settings["sparse_infill_density"] = "15%";
  p.settings.erase("different_settings_to_system");
  std::vector<mesh::Paint> painted(12, 0), blocked(12, 0);
  painted[0] = painted[1] = 1;
  blocked[2] = blocked[3] = 2;
  p.objects = {
      {"Marked",
       {Part{},
        Part{.subtype = "support_enforcer", .mesh = cube(2)},
        Part{.subtype = "modifier_part",
             .name = "in/fill",
             .mesh = cube(3),
             .meta = {{"matrix", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"}, {"sparse_infill_density", "50%"}}}}},
      {"Bare", {Part{}}, {{"extruder", "2"}}},
      {"Red", {Part{.paint = painted}}, {{"extruder", "2"}}},
      {"White", {Part{.paint = blocked}}, {{"wall_loops", "4"}, {"fuzzy_skin", "outside"}}},
  };
  p.build = {at(0, 10, 10), at(1, 40, 10), at(2, 70, 10), at(3, 100, 10)};
  p.plates = {{"", {0, 1, 2, 3}}};
  p.extra = {{"Metadata/layer_heights_profile.txt", "object_id=1|0.2|0.1"}};

  auto bed = ok("Supports.3mf", p.bytes())["beds"][0];
  EXPECT_EQ(bed["name"], "Supports");
  EXPECT_EQ(bed["settings"]["supports"], "SUPPORTS_OFF");
  EXPECT_EQ(bed["settings"]["color"], "#FFFFFF");
  const auto& items = bed["items"];
  ASSERT_EQ(items.size(), 4u);
  // Manual supports: only where marked, for objects that have marks.
  EXPECT_EQ(items[0]["supports"], "SUPPORTS_NORMAL");
  EXPECT_EQ(items[0]["supportsOnlyMarked"], true);
  EXPECT_FALSE(items[1].contains("supports"));
  EXPECT_FALSE(items[1].contains("supportsOnlyMarked"));
  EXPECT_EQ(items[2]["supportsOnlyMarked"], true);
  EXPECT_EQ(items[2]["supportPaint"]["triangles"], json({0, 1}));
  EXPECT_EQ(items[3]["supportPaint"]["blocked"], json({2, 3}));
  EXPECT_EQ(items[3]["overrides"], json({{"wall_loops", "4"}}));
  EXPECT_EQ(items[1]["color"], "#FF0000");
  ASSERT_EQ(items[0]["volumes"].size(), 2u);
  EXPECT_EQ(items[0]["volumes"][0]["kind"], "VOLUME_KIND_SUPPORT_ENFORCER");
  EXPECT_EQ(items[0]["volumes"][0]["name"], "a support enforcer");
  EXPECT_EQ(items[0]["volumes"][1]["kind"], "VOLUME_KIND_MODIFIER");
  EXPECT_EQ(items[0]["volumes"][1]["name"], "in-fill");
  EXPECT_EQ(items[0]["volumes"][1]["id"], "2");
  EXPECT_EQ(items[0]["volumes"][1]["settings"], json({{"sparse_infill_density", "50%"}}));
  // A shape's mesh is kept as bytes of its own.
  auto shape = r.call("GET", "/blobs/" + items[0]["volumes"][1]["meshSha256"].get<std::string>(), r.app);
  EXPECT_EQ(shape.body, stlOf(cube(3)));
  EXPECT_EQ(bed["note"],
            "Imported from Supports.3mf.\n"
            "Kept: made for the X1C; prints on any printer; supports off; infill 15%; 2 walls; "
            "filament Bambu PLA Basic; color #FFFFFF; a modifier (Marked); a support enforcer (Marked); "
            "color #FF0000 (Bare, Red); modifier settings sparse_infill_density 50% (Marked); "
            "supports kept off by hand (White); supports normal (Marked, Red); supports painted by hand (Red); "
            "wall_loops 4 (White).\n"
            "Not kept: process 0.20mm Strength @BBL X1C, which the slicer does not have: the printer's usual; "
            "brim brim ears; variable layer height; "
            "PETG filament, printed in PLA as a bed prints in one material (Bare, Red); fuzzy_skin outside (White).")
      << bed["note"];
}

TEST_F(Import, APrinterWithoutPresetsPrintsAnywhereWithTheUsualSettings) {
  ProjectFile p;
  p.settings = {{"printer_model", "Bambu Lab Z9"},
                {"printer_settings_id", "Bambu Lab Z9 0.4 nozzle"},
                {"print_settings_id", "0.20mm Standard @BBL Z9"},
                {"filament_settings_id", {"Bambu PLA Basic @BBL Z9"}},
                {"filament_type", {"PLA"}},
                {"filament_colour", {"#00ae42ff"}}};
  p.objects = {{"clip"}};
  p.build = {at(0, 5, 5)};
  auto bed = ok("Z9 parts.3mf", p.bytes())["beds"][0];
  EXPECT_EQ(bed["note"],
            "Imported from Z9 parts.3mf.\n"
            "Kept: made for the Bambu Lab Z9, a printer tarvo has no presets for; prints on any printer; "
            "supports off; color #00AE42.\n"
            "Not kept: filament Bambu PLA Basic @BBL Z9, which the slicer does not have: the printer's usual.");
  EXPECT_EQ(bed["target"]["any"], true);
  EXPECT_FALSE(bed["settings"]["process"].get<std::string>().empty());
  EXPECT_FALSE(bed["settings"]["filament"].get<std::string>().empty());
  EXPECT_EQ(bed["settings"]["color"], "#00AE42");
  // Without a plate list every build item is on one plate; without a plate size none is placed.
  EXPECT_FALSE(bed["items"][0].contains("placement"));
}

// Projects not written here: our own project writer's, the stand-in slicer's, and
// the 3MF Consortium's samples, which carry no Bambu Studio settings at all.
TEST_F(Import, ProjectsOfOurWriterTheStandInAndTheConsortium) {
  testkit::TempDir dir;
  std::string a = (dir / "a.stl").string(), b = (dir / "b.stl").string();
  ASSERT_TRUE(base::writeFileAtomic(a, stlOf(cube(10)), 0600));
  ASSERT_TRUE(base::writeFileAtomic(b, stlOf(mesh::Box({0, 0, 0}, {20, 5, 5})), 0600));
  slicer::Preset over;
  over.Set("wall_loops", "4");
  std::vector<mesh::Paint> paint(12, 0);
  paint[2] = 1;
  slicer::Volumes vols;
  vols[a] = {{slicer::kNegativePart, "hole", mesh::Box({1, 1, 1}, {2, 2, 2}), {}}};
  ASSERT_TRUE(slicer::writeObjects(dir / "objects.3mf", {a, b}, {{b, over}}, {{a, paint}}, vols, true));
  auto ours = ok("objects.3mf", *base::readFile(dir / "objects.3mf"))["beds"][0];
  ASSERT_EQ(ours["items"].size(), 2u);
  EXPECT_EQ(ours["items"][0]["supportPaint"]["triangles"], json({2}));
  EXPECT_EQ(ours["items"][0]["volumes"][0]["kind"], "VOLUME_KIND_NEGATIVE");
  EXPECT_EQ(ours["note"],
            "Imported from objects.3mf.\nKept: supports off; a negative part (a); supports painted by hand (a).\n"
            "Not kept: wall_loops 4 (b).");

  // The stand-in's sliced file is a project: its printer, process and filament are
  // the catalogue's, and its objects stand where it arranged them.
  auto in = slicer::Open(fs::path(TARVO_BINARY_DIR) / "bambu-studio");
  ASSERT_TRUE(in) << in.error().text();
  const slicer::Profiles* pr = *in->profiles();
  slicer::SliceJob job;
  job.JobDir = dir.path();
  job.Inputs = {a, b};
  job.Machine = *pr->Load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
  job.Process = *pr->Load("process", "0.12mm Fine @BBL X1C");
  job.Filaments = {*pr->Load("filament", "Bambu PETG HF @BBL X1C")};
  auto sliced = slicer::Slice(*in, bg, job);
  ASSERT_TRUE(sliced) << sliced.error().text();
  auto standin = ok("standin.3mf", *base::readFile(sliced->Path))["beds"][0];
  EXPECT_EQ(standin["settings"]["process"], "0.12mm Fine");
  EXPECT_EQ(standin["settings"]["filament"], "Bambu PETG HF");
  EXPECT_TRUE(standin["note"].get<std::string>().starts_with(
      "Imported from standin.3mf.\nKept: made for the X1C; prints on any printer; process 0.12mm Fine;"))
      << standin["note"];
  ASSERT_EQ(standin["items"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(standin["items"][i]["placement"]["x"].get<double>(), sliced->Objects[i].MinX, 0.01);
    EXPECT_NEAR(standin["items"][i]["placement"]["y"].get<double>(), sliced->Objects[i].MinY, 0.01);
  }

  // Every build item of a sample is an item of one bed.
  for (const char* file : {"box.3mf", "box_prod.3mf", "cube_gears.3mf", "heartgears.3mf", "torus.3mf"}) {
    auto bytes = base::readFile(fs::path(TARVO_SOURCE_DIR) / "internal/server/testdata/3mf" / file);
    ASSERT_TRUE(bytes);
    auto build = mesh::Read3MF(*bytes);
    ASSERT_TRUE(build) << file;
    auto got = ok(file, *bytes);
    ASSERT_EQ(got["beds"].size(), 1u) << file;
    EXPECT_EQ(got["beds"][0]["items"].size(), build->size()) << file;
    EXPECT_EQ(got["beds"][0]["note"], fmt::format("Imported from {}.\nKept: supports off.", file));
  }
}

// A refused project keeps nothing: no bed, no folder, no library part, and its task
// is listed as failed with the refusal.
TEST_F(Import, RefusalsKeepNothing) {
  ProjectFile crowded;
  crowded.settings = x1cSettings();
  crowded.objects = {{"pin", {Part{.mesh = cube(1)}}}, {"base"}};
  crowded.build = {at(1, 0, 0)};
  crowded.plates = {{"Base", {0}}, {"Pins", {}}};
  for (int i = 0; i < 201; ++i) {
    crowded.build.push_back(at(0, 307.2 + (i % 20) * 2, (i / 20) * 2));
    crowded.plates[1].items.push_back(crowded.build.size() - 1);
  }
  ProjectFile steep;
  steep.settings = x1cSettings();
  steep.settings["support_threshold_angle"] = "0";
  steep.settings["different_settings_to_system"] = {"support_threshold_angle", "", "", ""};
  steep.objects = {{"a"}, {"b"}};
  steep.build = {at(0, 0, 0), at(1, 307.2, 0)};
  steep.plates = {{"", {0}}, {"", {1}}};
  ProjectFile ghost;
  ghost.objects = {{"ghost", {Part{.subtype = "support_blocker"}}}};
  ghost.build = {at(0, 0, 0)};
  std::string bomb = zipview::handmade::zip({{.name = "3D/3dmodel.model", .zeros = 64u << 20, .declared = 1024}});
  std::string huge = zipview::handmade::zip({{.name = "3D/3dmodel.model", .bytes = "x", .declared = 300u << 20}});
  // A small file whose build makes 3,600,000 triangles: a cube in 1,000 places, that
  // in 300 places.
  std::string model =
      R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)";
  slicer::writeMesh(model, 1, "cube", cube(1), nullptr);
  for (int id : {2, 3}) {
    model += fmt::format(R"(<object id="{}" type="model"><components>)", id);
    for (int i = 0; i < (id == 2 ? 1000 : 300); ++i) model += fmt::format(R"(<component objectid="{}"/>)", id - 1);
    model += "</components></object>";
  }
  model += R"(</resources><build><item objectid="3"/></build></model>)";
  slicer::ArchiveWriter many;
  ASSERT_TRUE(many.put("3D/3dmodel.model", model, 8));
  std::string crowd = many.close().value();

  struct {
    std::string name, bytes, code, message;
  } cases[] = {
      {"Pins.3mf", crowded.bytes(), "invalid_argument", "plate 2 holds 201 objects, and a bed holds at most 200"},
      {"Steep.3mf", steep.bytes(), "invalid_argument",
       "the angle supports are held from is 1 to 90 degrees from flat, not 0"},
      {"junk.3mf", "not a zip at all", "invalid_argument", "junk.3mf: not a 3MF file: not a zip archive"},
      {"ghost.3mf", ghost.bytes(), "invalid_argument", "ghost.3mf: ghost has nothing to print"},
      {"bomb.3mf", bomb, "invalid_argument", "bomb.3mf: 3D/3dmodel.model holds more than the project says"},
      {"huge.3mf", huge, "invalid_argument",
       "huge.3mf is too big to import: tarvo imports projects of at most 128 MiB unpacked"},
      {"crowd.3mf", crowd, "invalid_argument",
       "crowd.3mf is too big to import: its objects make 3600000 triangles, and tarvo imports at most 3000000"},
  };
  for (const auto& c : cases) {
    int st = 0;
    auto got = call(c.name, c.bytes, "", &st);
    EXPECT_EQ(got["code"], c.code) << c.name;
    EXPECT_EQ(got["message"], c.message) << c.name;
    EXPECT_EQ(liveBeds(), 0u) << c.name;
    EXPECT_EQ(folders(), 0u) << c.name;
    EXPECT_EQ(entries(), 0u) << c.name;
    auto failed = r.srv->taskBook().calls(r.srv->clock().nowMs()).second;
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().kind, v1::TASK_KIND_IMPORT_PROJECT);
    EXPECT_EQ(failed.back().name, c.name);
  }
  EXPECT_EQ(r.srv->library().reading.used(), 0);

  int st = 0;
  EXPECT_EQ(call("plate.gcode.3mf", steep.bytes(), "", &st)["message"],
            "plate.gcode.3mf is not a project: a Bambu Studio project is a .3mf (a sliced .gcode.3mf is printed, not "
            "made into beds)");
  EXPECT_EQ(call("x.3mf", steep.bytes(), "nofolder", &st)["code"], "not_found");
  auto never = r.call("POST", "/tarvo.v1.BedService/ImportProject", r.app,
                      json({{"file", {{"name", "x.3mf"}, {"sha256", base::sha256Hex("never")}}}}).dump());
  EXPECT_EQ(json::parse(never.body)["message"], "upload the file's bytes first");
  auto unnamed = r.call("POST", "/tarvo.v1.BedService/ImportProject", r.app, json({{"file", {{"name", "x.3mf"}}}}).dump());
  EXPECT_EQ(json::parse(unnamed.body)["message"], "say which file: its name, sha256 and size, its bytes uploaded first");
  EXPECT_EQ(liveBeds(), 0u);
}

// Bytes kept in a directory, refusing to keep a part of one name.
class Refusing final : public blob::Store {
 public:
  Refusing(fs::path root, std::string refused) : dir_(std::move(root)), refused_(std::move(refused)) {}
  base::Result<blob::Opened> Open(const base::Context& ctx, std::string_view location) override {
    return dir_.Open(ctx, location);
  }
  base::Result<std::string> Put(const base::Context& ctx, std::string_view name, int64_t size,
                                std::string_view fileName, blob::Reader& body) override {
    if (fileName == refused_) return base::fail("the disk is full");
    return dir_.Put(ctx, name, size, fileName, body);
  }

 private:
  blob::Dir dir_;
  std::string refused_;
};

struct ImportUndo : Import {
  static inline testkit::TempDir blobs;
  ImportUndo() : Import(std::make_shared<Refusing>(blobs / "blobs", "axle.stl")) {}
};

TEST_F(ImportUndo, APlateThatFailsUndoesTheBedsAndTheFolder) {
  ProjectFile p;
  p.settings = x1cSettings();
  p.objects = {{"gear"}, {"axle", {Part{.mesh = cube(6)}}}};
  p.build = {at(0, 10, 10), at(1, 317.2, 10)};
  p.plates = {{"Gears", {0}}, {"Axles", {1}}};
  int st = 0;
  auto got = call("Gearbox.3mf", p.bytes(), "", &st);
  EXPECT_EQ(got["message"], "keep axle.stl: the disk is full") << got.dump();
  EXPECT_EQ(liveBeds(), 0u);
  EXPECT_EQ(folders(), 0u);
  // The library parts made on the way stay.
  EXPECT_EQ(paths(), (std::set<std::string>{"Projects/Gearbox/gear.stl"}));
  auto failed = r.srv->taskBook().calls(r.srv->clock().nowMs()).second;
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back().name, "Gearbox.3mf");
}

TEST(ImportNote, ObjectsAreNamedByShortTitlesAndLongListsCut) {
  EXPECT_EQ(project::onThem("color #FF0000", {"Gear - big.stl", "b", "c"}), "color #FF0000 (Gear, b, c)");
  EXPECT_EQ(project::onThem("x", {"a", "b", "c", "d", "e"}), "x (a, b, c and 2 more)");
  project::Note n("Imported from a.3mf");
  for (int i = 0; i < 15; ++i) n.notKept(fmt::format("thing {:02}", i));
  n.notKept("thing 00");  // once only
  n.kept("brim on");
  EXPECT_EQ(n.text(),
            "Imported from a.3mf.\nKept: brim on.\nNot kept: thing 00; thing 01; thing 02; thing 03; thing 04; "
            "thing 05; thing 06; thing 07; thing 08; thing 09; thing 10; thing 11; 3 more.");
}

}  // namespace
}  // namespace tarvo::server
