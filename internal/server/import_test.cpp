// Bambu Studio projects made into beds: plates, folders, parts, items, the notes,
// and the undo of a failed import. Projects are given to the import as read, so
// that each case holds exactly what it tests; one case reads a real project file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/server/import.h"
#include "internal/server/library.h"
#include "internal/server/slices.h"
#include "internal/server/tasks.h"
#include "internal/server/testutil.h"
#include "internal/slicer/project.h"
#include "internal/store/store.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;
using project::Imported;
using project::Object;

// The size alone decides the shape, so two cubes of one size are the same mesh. The cases about
// shared parts rest on this.
mesh::Mesh cube(double s) { return mesh::Box({0, 0, 0}, {s, s, s}); }

// Same size means same geometry, so a case makes two copies of an object by repeating the call,
// and another mesh of the same name by changing only the size. The filament counts from one: 2 is
// the second entry of next.Filaments.
Object obj(std::string name, double size = 10, int filament = 1) {
  Object o;
  o.Name = std::move(name);
  o.Mesh = cube(size);
  o.Filament = filament;
  return o;
}

// Runs the import against a live server with the project reader swapped out. A case fills in next,
// imports by name, and may change next and import again, since the reader looks at it on each
// call.
struct Import : ::testing::Test {
  Running r;
  Imported next;  // what the next import reads

  void SetUp() override {
    // Ignores the bytes and hands back a copy of next, so the uploaded file need not be a real
    // project.
    r.srv->library().readProject = [this](std::string_view) -> base::Result<Imported> { return next; };
  }
  // Uploads bytes made from the name and then asks for the import, so the file is there by its
  // hash before it is named. The body is parsed for refusals too, which lets a case read their
  // code and message; the HTTP status goes out through the pointer.
  json call(const std::string& name, const std::string& folder, int* status) {
    std::string bytes = "a project named " + name;
    std::string sha = base::sha256Hex(bytes);
    (void)r.call("PUT", "/blobs/" + sha, r.app, bytes);
    json body = {{"file", {{"name", name}, {"sha256", sha}}}};
    // An empty folder leaves the field out altogether instead of sending an empty id.
    if (!folder.empty()) body["folderId"] = folder;
    auto a = r.call("POST", "/tarvo.v1.BedService/ImportProject", r.app, body.dump());
    *status = a.status;
    return json::parse(a.body);
  }
  // For imports that must succeed. The expectation does not stop the case, so the body is printed
  // and still returned.
  json ok(const std::string& name, const std::string& folder = "") {
    int st = 0;
    auto j = call(name, folder, &st);
    EXPECT_EQ(st, 200) << j.dump();
    return j;
  }
  size_t liveBeds() { return r.st().Beds(base::Context::background(), {})->size(); }
};

// Follows one plate through naming, part sharing, placement and a second import of the same
// project.
TEST_F(Import, OnePlateMakesOneBedNamedAfterTheProject) {
  auto shelf = r.st().CreateFolder(base::Context::background(), "shelf", "");
  ASSERT_TRUE(shelf);
  project::Plate p;
  // Four objects but three parts: the first and third are the same 10 mm cube, the second is a 12
  // mm cube under the same name, and the lid has its own name.
  p.Objects = {obj("Bracket"), obj("Bracket", 12), obj("Bracket"), obj("Lid.stl")};
  // A quarter turn as a quaternion: half of 90 degrees is 45, whose sine and cosine are both
  // 0.7071.
  p.Objects[3].Rotation = {0, 0, 0.7071067811865476, 0.7071067811865476};
  p.Objects[3].Placed = true;
  p.Objects[3].X = 50;
  p.Objects[3].Y = 60;
  p.Objects[3].Yaw = 90;
  next.Plates = {p};
  // The folders and the extension of a Windows path are dropped for the bed's name, while the note
  // keeps the extension: "Shelf parts" and "Shelf parts.3mf".
  auto got = ok("C:\\jobs\\Shelf parts.3mf", shelf->id());
  ASSERT_EQ(got["beds"].size(), 1u);
  // A single plate needs no folder of its own, so the bed goes straight into the one asked for.
  EXPECT_FALSE(got.contains("folder"));
  const auto& bed = got["beds"][0];
  EXPECT_EQ(bed["name"], "Shelf parts");
  EXPECT_EQ(bed["folderId"], shelf->id());
  EXPECT_TRUE(bed["note"].get<std::string>().starts_with("Imported from Shelf parts.3mf.")) << bed["note"];
  const auto& items = bed["items"];
  ASSERT_EQ(items.size(), 4u);
  // Two copies of one object are one part; another mesh of the same name is a part of its own.
  EXPECT_EQ(items[0]["entryId"], items[2]["entryId"]);
  EXPECT_NE(items[0]["entryId"], items[1]["entryId"]);
  auto parts = r.st().Entries(base::Context::background(), {});
  // A set, so the order in which the store lists parts does not matter. The second mesh named
  // Bracket gets " 2" before its extension, and Lid.stl does not get a second .stl.
  std::set<std::string> paths;
  for (const auto& e : *parts) paths.insert(e.path());
  EXPECT_EQ(paths, (std::set<std::string>{"Projects/Shelf parts/Bracket.stl", "Projects/Shelf parts/Bracket 2.stl",
                                          "Projects/Shelf parts/Lid.stl"}));
  // An object with no rotation or placement leaves the fields out, which keeps "not given" apart
  // from a position of zero.
  EXPECT_FALSE(items[0].contains("rotation"));
  EXPECT_FALSE(items[0].contains("placement"));
  EXPECT_DOUBLE_EQ(items[3]["placement"]["x"], 50);
  EXPECT_DOUBLE_EQ(items[3]["placement"]["yawDegrees"], 90);
  EXPECT_DOUBLE_EQ(items[3]["rotation"]["w"], 0.7071067811865476);

  // The same project again: the same parts, no new revisions.
  ok("Shelf parts.3mf");
  // The path without its folders gives the same project name, so the parts land on the same three
  // paths. A count above three would mean that equal meshes were stored twice.
  EXPECT_EQ(r.st().Entries(base::Context::background(), {})->size(), 3u);
  EXPECT_EQ(r.st().Entries(base::Context::background(), {})->front().revision_count(), 1);
}

// First a good import of three plates, then one whose middle plate is refused, compared by the
// counts of beds and folders.
TEST_F(Import, PlatesMakeAFolderAndAFailedPlateUndoesTheRun) {
  project::Plate a, b, c;
  a.Number = 1, a.Name = "Gears", a.Objects = {obj("gear")};
  // Left without a name, so its bed is called after its number: "Plate 2".
  b.Number = 2, b.Objects = {obj("axle")};
  c.Number = 3, c.Name = "Covers", c.Objects = {obj("cover")};
  next.Plates = {a, b, c};
  auto got = ok("Gearbox.3mf");
  ASSERT_EQ(got["beds"].size(), 3u);
  EXPECT_EQ(got["folder"]["name"], "Gearbox");
  std::vector<std::string> names;
  for (const auto& bed : got["beds"]) {
    names.push_back(bed["name"]);
    EXPECT_EQ(bed["folderId"], got["folder"]["id"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Gears", "Plate 2", "Covers"}));
  EXPECT_TRUE(got["beds"][1]["note"].get<std::string>().starts_with("Imported from Gearbox.3mf, plate 2."));

  // Taken after the good import, so the counts already include its three beds and its folder.
  size_t before = liveBeds();
  auto folders = r.st().Folders(base::Context::background())->size();
  project::Plate crowded;
  crowded.Number = 2;
  // One more than a bed holds: 201 against 200.
  for (int i = 0; i < 201; ++i) crowded.Objects.push_back(obj("pin"));
  // The refused plate stands between two good ones, so a bed made for the first must not be left
  // behind.
  next.Plates = {a, crowded, c};
  int st = 0;
  auto refused = call("Pins.3mf", "", &st);
  EXPECT_EQ(refused["code"], "invalid_argument");
  EXPECT_EQ(refused["message"], "plate 2 holds 201 objects, and a bed holds at most 200");
  EXPECT_EQ(liveBeds(), before);
  EXPECT_EQ(r.st().Folders(base::Context::background())->size(), folders);
  // The failed import is undone in the library but still listed among the tasks, as the last one
  // and under its file name.
  auto tasks = r.srv->tasks().calls(r.srv->clock().nowMs()).second;
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks.back().kind, v1::TASK_KIND_IMPORT_PROJECT);
  EXPECT_EQ(tasks.back().name, "Pins.3mf");
}

// Checks the settings and items of one bed, then its whole note, word for word.
TEST_F(Import, SupportsColoursAndTheNote) {
  next.PrinterModel = "X1C";
  // Manual supports are built only where marked. The bed itself therefore has them off, and only
  // an object with an enforcer turns them on, as normal ones because Tree is false.
  next.Supports = {.On = true, .Tree = false, .Manual = true};
  // The first filament gives the bed its colour; an object on the second gets a colour of its own,
  // written in capitals: #ff0000 becomes #FF0000.
  next.Filaments = {{"Bambu PLA Basic @BBL X1C", "PLA", "#FFFFFF"}, {"Bambu PETG @BBL X1C", "PETG", "#ff0000"}};
  next.Infill = 20;
  next.Walls = 3;
  next.Brim = false;
  // Given out of alphabetical order; the note lists the names sorted.
  next.Changed = {{"layer_height", "0.16"}, {"bridge_speed", "30"}};
  project::Plate p;
  p.Objects = {obj("Marked", 10, 1), obj("Bare", 10, 2), obj("Red", 10, 2), obj("White", 10, 1)};
  p.Objects[0].Volumes.push_back({"support_enforcer", "", cube(2), {}});
  // The slash in the name becomes a dash, and the volume's id is "2" because ids count from one.
  p.Objects[0].Volumes.push_back({"modifier_part", "in/fill", cube(3), {{"sparse_infill_density", "50%"}}});
  // Has no settings, yet still counts in the note's "2 modifiers".
  p.Objects[0].Volumes.push_back({"modifier_part", "", cube(4), {}});
  // Blocking alone does not turn supports on: the note names White under supports kept off, and
  // only Marked under supports normal.
  p.Objects[3].Blocked = {0, 1};
  next.Plates = {p};
  // With the missing filament and the second material these make 17 things not kept. The note
  // names 12, the filament and things 0 to 10, and sums up the remaining 17 - 12 = 5 as "5 more".
  for (int i = 0; i < 15; ++i) next.Unkept.push_back("thing " + std::to_string(i));
  auto bed = ok("Supports.3mf")["beds"][0];
  EXPECT_EQ(bed["settings"]["supports"], "SUPPORTS_OFF");
  EXPECT_EQ(bed["settings"]["infillPercent"], 20);
  EXPECT_EQ(bed["settings"]["color"], "#FFFFFF");
  const auto& items = bed["items"];
  EXPECT_EQ(items[0]["supports"], "SUPPORTS_NORMAL");
  EXPECT_EQ(items[0]["supportsOnlyMarked"], true);
  EXPECT_FALSE(items[1].contains("supports"));  // manual without marks: none, as the bed
  EXPECT_EQ(items[2]["color"], "#FF0000");
  ASSERT_EQ(items[0]["volumes"].size(), 3u);
  EXPECT_EQ(items[0]["volumes"][0]["kind"], "VOLUME_KIND_SUPPORT_ENFORCER");
  EXPECT_EQ(items[0]["volumes"][0]["name"], "a support enforcer");
  EXPECT_EQ(items[0]["volumes"][1]["name"], "in-fill");
  EXPECT_EQ(items[0]["volumes"][1]["id"], "2");
  EXPECT_EQ(items[3]["supportPaint"]["blocked"], json({0, 1}));
  EXPECT_EQ(bed["note"],
            "Imported from Supports.3mf.\n"
            "Kept: made for the X1C, a printer tarvo has no presets for; prints on any printer; supports off; "
            "infill 20%; 3 walls; brim off; settings changed from the preset: bridge_speed, layer_height; "
            "color #FFFFFF; 2 modifiers (Marked); a support enforcer (Marked); color #FF0000 (Bare, Red); "
            "modifier settings sparse_infill_density 50% (Marked); supports kept off by hand (White); "
            "supports normal (Marked).\n"
            "Not kept: filament Bambu PLA Basic @BBL X1C, which the slicer does not have: the printer's usual; "
            "thing 0; thing 1; thing 2; thing 3; thing 4; thing 5; thing 6; thing 7; thing 8; thing 9; thing 10; "
            "5 more.")
      << bed["note"];
  // The seventeenth thing not kept, hidden above: another material on the bed.
  next.Unkept.clear();
  // With the fifteen gone, two things remain, below the limit of twelve, so the last one is now
  // written out.
  std::string note = ok("Supports again.3mf")["beds"][0]["note"];
  EXPECT_TRUE(note.ends_with("; PETG filament, printed in PLA as a bed prints in one material (Bare, Red).")) << note;
}

// The project's printer preset is not in the catalogue, so the match has to come from its model
// name, with which the machine names begin.
TEST_F(Import, APrinterUnknownByPresetIsFoundByItsModelsName) {
  v1::PresetCatalog cat;
  auto* m = cat.add_models();
  m->set_model("X1C");
  auto* big = m->add_machines();
  big->set_name("Bambu Lab X1 Carbon 0.6 nozzle");
  big->set_nozzle(0.6);
  m->add_machines()->set_name("Bambu Lab X1 Carbon 0.4 nozzle");
  m->add_processes()->set_name("0.20mm Standard @BBL X1C");
  m->add_filaments()->set_name("Bambu PLA Basic @BBL X1C");
  m->add_plate_types("Textured PEI Plate");
  // The catalogue must be in force before the import, which looks up the printer, process,
  // filament and plate type in it.
  r.srv->slices().takeSlicer(cat, "02.00.00.00");
  next.PrinterModel = "Bambu Lab X1 Carbon";
  next.PrinterPreset = "My X1C";
  next.Process = "0.20mm Standard @BBL X1C";
  next.BedType = "Textured PEI Plate";
  // No colour here, so the note's list of what was kept ends without one.
  next.Filaments = {{"Bambu PLA Basic @BBL X1C", "PLA", ""}};
  project::Plate p;
  p.Objects = {obj("a")};
  next.Plates = {p};
  auto bed = ok("Known.3mf")["beds"][0];
  // The "@BBL X1C" ending is dropped from process and filament, since the bed prints on any
  // printer.
  EXPECT_EQ(bed["settings"]["process"], "0.20mm Standard");
  EXPECT_EQ(bed["settings"]["filament"], "Bambu PLA Basic");
  EXPECT_EQ(bed["settings"]["plateType"], "Textured PEI Plate");
  EXPECT_EQ(bed["note"],
            "Imported from Known.3mf.\nKept: made for the X1C; prints on any printer; process 0.20mm Standard; "
            "supports off; filament Bambu PLA Basic.");
}

TEST(ImportNote, ObjectsAreNamedByShortTitles) {
  EXPECT_EQ(project::onThem("color #FF0000", {"Gear - big.stl", "b", "c"}), "color #FF0000 (Gear, b, c)");
  // Three names at most are written out; of five, the other two are only counted.
  EXPECT_EQ(project::onThem("x", {"a", "b", "c", "d", "e"}), "x (a, b, c and 2 more)");
}

// Takes the real path from two meshes through a written project file to a bed, then the refusals
// in turn.
TEST_F(Import, ARealProjectFileAndItsRefusals) {
  r.srv->library().readProject = nullptr;  // the server's own reader
  testkit::TempDir dir;
  auto a = dir / "a.stl", b = dir / "b.stl";
  // The writer passes on the result of its sink, so a failed file write fails the assertion as
  // well.
  ASSERT_TRUE(mesh::WriteBinary(cube(10), [&](std::string_view s) { return base::writeFileAtomic(a, s, 0600); }));
  ASSERT_TRUE(mesh::WriteBinary(cube(20), [&](std::string_view s) { return base::writeFileAtomic(b, s, 0600); }));
  ASSERT_TRUE(slicer::writeObjects(dir / "objects.3mf", {a.string(), b.string()}, {}, {}, {}, false));
  std::string bytes = *base::readFile(dir / "objects.3mf");
  std::string sha = base::sha256Hex(bytes);
  // Uploaded here and not through call(), which would send its made-up bytes in place of the real
  // file.
  ASSERT_EQ(r.call("PUT", "/blobs/" + sha, r.app, bytes).status, 201);
  auto res = r.call("POST", "/tarvo.v1.BedService/ImportProject", r.app,
                    json({{"file", {{"name", "objects.3mf"}, {"sha256", sha}}}}).dump());
  ASSERT_EQ(res.status, 200) << res.body;
  auto got = json::parse(res.body);
  ASSERT_EQ(got["beds"].size(), 1u);
  EXPECT_EQ(got["beds"][0]["items"].size(), 2u);

  int st = 0;
  EXPECT_EQ(call("plate.gcode.3mf", "", &st)["message"],
            "plate.gcode.3mf is not a project: a Bambu Studio project is a .3mf (a sliced .gcode.3mf is printed, not "
            "made into beds)");
  // The bytes call() uploads are plain words, which the real reader cannot read as a project.
  EXPECT_EQ(call("junk.3mf", "", &st)["code"], "invalid_argument");
  // These bytes are unreadable too, so not_found shows that the folder is checked before the file
  // is read.
  EXPECT_EQ(call("x.3mf", "nofolder", &st)["code"], "not_found");
  // A hash whose bytes were not uploaded, so there is no file to import.
  auto never = r.call("POST", "/tarvo.v1.BedService/ImportProject", r.app,
                      json({{"file", {{"name", "x.3mf"}, {"sha256", base::sha256Hex("never")}}}}).dump());
  EXPECT_EQ(json::parse(never.body)["message"], "upload the file's bytes first");
}

}  // namespace
}  // namespace tarvo::server
