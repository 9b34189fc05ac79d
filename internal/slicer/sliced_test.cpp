/*
 * Checks the sliced-file readers and Finish against small archives that zipOf builds in memory, so
 * each test shows the exact bytes it is about. The reader tests compare fields, wording and error
 * texts, and give junk bytes as well as archives that lack an entry. The Finish tests write the
 * archive to a temporary directory, because Finish works on a path, and then read the file back.
 * The last test covers the limits of Archive itself, on which the readers stand.
 */
#include "internal/slicer/sliced.h"

#include <gtest/gtest.h>

#include "internal/slicer/testutil_files.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

using testing::Entries;
using testing::sliceInfo;
using testing::zipOf;

TEST(ReadSliced, PlateFields) {
  // The two filaments differ in type and colour, so the expectations below show that the first one
  // gives both, while the grams add up over both: 12.5 + 3.25 = 15.75.
  std::string file = zipOf({
      {"Metadata/slice_info.config",
       sliceInfo(R"(<metadata key="printer_model_id" value="C11"/><metadata key="prediction" value="1234"/>
<metadata key="weight" value="0"/>
<filament id="1" type="PLA" color="#ff0000" used_g="12.5"/><filament id="2" type="PETG" color="#00FF00" used_g="3.25"/>)")},
      {"Metadata/plate_1.png", "picture one"},
      {"Metadata/project_settings.config", R"({"print_settings_id": "0.20mm Standard @BBL X1C",
        "filament_settings_id": ["Bambu PLA Basic @BBL X1C", "Generic PETG"]})"},
  });
  auto f = ReadSliced(file);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->PrinterModelID, "C11");
  EXPECT_EQ(f->PlateIndex, 1);  // no index: the first plate
  EXPECT_EQ(f->Seconds, 1234);
  EXPECT_DOUBLE_EQ(f->Grams, 15.75);  // weight 0: the filaments' sum
  EXPECT_EQ(f->FilamentType, "PLA");
  EXPECT_EQ(f->Color, "#ff0000");
  EXPECT_EQ(f->Process, "0.20mm Standard @BBL X1C");
  EXPECT_EQ(f->Filaments, "Bambu PLA Basic @BBL X1C, Generic PETG");
  EXPECT_EQ(f->PlatePicture, "picture one");
  EXPECT_EQ(f->SupportWords, "");  // no enable_support in the project

  // One empty filament name gives none; a found index chooses the picture.
  file = zipOf({{"metadata/SLICE_INFO.config", sliceInfo(R"(<metadata key="index" value="2"/>)")},
                {"Metadata/plate_2.png", "two"},
                {"Metadata/project_settings.config", R"({"filament_settings_id": ""})"}});
  // The slice information is stored here under a name in other letter case and must still be
  // found. Its plate gives index 2, so the picture has to come from plate_2.png.
  f = ReadSliced(file);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->PlateIndex, 2);
  EXPECT_EQ(f->PlatePicture, "two");
  EXPECT_EQ(f->Filaments, "");
}

// The cases go through the checks from the outside in: archive, slice information entry,
// well-formed XML, plate. The unclosed "<config><plate>" has no wrong character, so expat
// complains only at the end of the text, and that message arrives with the "slicer: slice info: "
// prefix before it.
TEST(ReadSliced, Refusals) {
  struct Case {
    std::string bytes, want;
  };
  std::vector<Case> cases = {
      {"not a zip at all", "slicer: not a 3mf: Not a zip archive"},
      {zipOf({{"3D/3dmodel.model", "<model/>"}}), "slicer: the 3mf is not sliced"},
      {zipOf({{"Metadata/slice_info.config", "<config><plate>"}}), "slicer: slice info: no element found at line 1"},
      {zipOf({{"Metadata/slice_info.config", "<config/>"}}), "slicer: the 3mf has no sliced plate"},
  };
  for (const auto& c : cases) {
    auto f = ReadSliced(c.bytes);
    // Stops the test here, since error() may only be asked of a result that failed; the wanted
    // text tells which case it was.
    ASSERT_FALSE(f) << c.want;
    EXPECT_EQ(f.error().text(), c.want);
  }
}

// The word before the parenthesis names the kind and the one inside adds how supports are chosen.
// An unknown mode such as "hybrid" adds nothing, a type without a first word leaves plain "on",
// and a switched-off setting wins over any type.
TEST(SupportWords, Looks) {
  struct Case {
    bool on;
    std::string type, want;
  };
  std::vector<Case> cases = {{false, "tree(auto)", "off"},        {true, "normal(auto)", "normal, automatic"},
                             {true, "tree(manual)", "tree, painted only"}, {true, "tree(hybrid)", "tree"},
                             {true, "", "on"},                     {true, "(auto)", "on"}};
  for (const auto& c : cases) EXPECT_EQ(supportWord(c.on, c.type), c.want) << c.type;

  // Object 1 has an empty name and object 3 has no metadata, so both are called by their id and
  // take the project's setting. Object 2 switches supports off for itself; the name "inner"
  // belongs to its part and must not become the object's name.
  std::string objects = R"(<config><object id="1"><metadata key="name" value=""/></object>
<object id="2"><metadata key="enable_support" value="0"/><part id="9"><metadata key="name" value="inner"/></part></object>
<object id="3"/></config>)";
  // The raw string needs the delimiter j because the JSON contains )" after "auto", which would
  // end a plain raw string early.
  std::string file = zipOf({{"Metadata/project_settings.config", R"j({"enable_support": "1", "support_type": "normal(auto)"})j"},
                            {"Metadata/model_settings.config", objects},
                            {"3D/Objects/a.model", R"(<triangle v1="0" v2="1" v3="2" paint_supports="4"/>)"}});
  auto a = Archive::open(file);
  ASSERT_TRUE(a);
  // Objects with the same wording are gathered into one phrase, in order of first appearance, and
  // paint in a model adds the ending.
  EXPECT_EQ(supportsIn(*a),
            "normal, automatic for object 1, object 3; off for object 2, with supports painted by hand");

  // Without enable_support nothing is said, even with paint.
  file = zipOf({{"Metadata/project_settings.config", R"j({"support_type": "tree(auto)"})j"},
                {"3D/3dmodel.model", R"(paint_supports="8")"}});
  a = Archive::open(file);
  ASSERT_TRUE(a);
  EXPECT_EQ(supportsIn(*a), "");
}

TEST(LayerHeights, Lines) {
  // Accepted are a CRLF ending, a missing space after the colon, a tab, and a last line without a
  // newline. Skipped are a height that is no number and a comment that does not start its line, so
  // "high" and 9 are absent from the result.
  std::string gcode = "; Z_HEIGHT: 0.2\r\n; Z_HEIGHT:0.4\n; Z_HEIGHT: high\n ; Z_HEIGHT: 9\nG1 Z1\n; Z_HEIGHT:\t0.6 ";
  std::string file = zipOf({{"Metadata/plate_1.gcode.md5", "x"},
                            {"Metadata/plate_1.gcode", gcode},
                            {"Metadata/plate_2.gcode", "; Z_HEIGHT: 7\n"}});
  // The .md5 entry comes first in the archive and must not be taken for the G-code, and the 7 of
  // plate 2 must not be mixed in.
  EXPECT_EQ(LayerHeights(file), (std::vector<double>{0.2, 0.4, 0.6}));
  EXPECT_TRUE(LayerHeights("junk").empty());
  // A line past the limit ends the reading with what was found.
  std::string longLine = "; Z_HEIGHT: 1\n" + std::string(maxGcodeLine + 1, 'x') + "\n; Z_HEIGHT: 2\n";
  // The long line has 1048577 characters, one more than the limit, so the height 2 behind it is
  // never reached.
  EXPECT_EQ(LayerHeights(zipOf({{"Metadata/plate_1.gcode", longLine}})), (std::vector<double>{1}));
}

// The marker counts only at the very start of a line and only in the first plate's G-code. An
// archive without G-code, or bytes that are no archive, give a plain false, as the function has no
// way to report an error.
TEST(FreesPlate, Marker) {
  struct Case {
    std::string bytes;
    bool want;
  };
  std::vector<Case> cases = {
      {zipOf({{"Metadata/plate_1.gcode", "G1 X1\n; tarvo plate changer: SwapMod\nM400\n"}}), true},
      {zipOf({{"Metadata/plate_1.gcode", "G1 X1\n ; tarvo plate changer: SwapMod\n"}}), false},
      {zipOf({{"Metadata/plate_1.gcode", "G1\n"}, {"Metadata/plate_2.gcode", "; tarvo plate changer: x\n"}}), false},
      {zipOf({{"Metadata/slice_info.config", "<config/>"}}), false},
      {"no zip", false},
  };
  // The index is printed on failure because the case's bytes are mostly binary.
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(FreesPlate(cases[i].bytes), cases[i].want) << i;
}

TEST(Finish, RewritesInPlace) {
  testkit::TempDir dir;
  auto path = dir / "plate.gcode.3mf";
  // The first model code is empty and gets filled; the second already has a value and must
  // survive, down to its two spaces. That holds only if the entry is edited as text and not parsed
  // and printed again.
  std::string info = R"(<config><plate><metadata key="printer_model_id" value=""/>
<metadata key="printer_model_id"  value="kept"/></plate></config>)";
  testkit::writeFile(path, zipOf({{"Metadata/plate_1.png", "old"},
                                  {"Metadata/slice_info.config", info},
                                  {"Metadata/plate_1_small.png", "old small"},
                                  {"Metadata/plate_1.gcode", "G1\n"}}));
  auto st = Finish(path, "C11", std::string("new"), std::string("new small"));
  ASSERT_TRUE(st) << st.error().text();

  // Read back by Python's zipfile: the order, the pictures and the rewritten model code.
  auto r = testkit::runProcess(
      {"/usr/bin/env", "python3", "-c",
       "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint([(i.filename, i.compress_type) for i in z.infolist()])\n"
       "print(z.read('Metadata/plate_1.png').decode(), z.read('Metadata/plate_1_small.png').decode())\n"
       "print(z.read('Metadata/slice_info.config').decode())",
       path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compression method 8 is deflate and 0 is stored. The new pictures are stored and move behind
  // the entries that were kept, which stay in their old order.
  EXPECT_EQ(r.out, "[('Metadata/slice_info.config', 8), ('Metadata/plate_1.gcode', 8), ('Metadata/plate_1.png', 0), "
                   "('Metadata/plate_1_small.png', 0)]\n"
                   "new new small\n"
                   "<config><plate><metadata key=\"printer_model_id\" value=\"C11\"/>\n"
                   "<metadata key=\"printer_model_id\"  value=\"kept\"/></plate></config>\n");

  // Without new pictures the old ones stay where they were.
  testkit::writeFile(path, zipOf({{"Metadata/plate_1.png", "old"}, {"Metadata/slice_info.config", "<config/>"}}));
  // This slice information has no printer_model_id to fill, and that alone is no failure.
  ASSERT_TRUE(Finish(path, "C11", std::nullopt, std::nullopt));
  auto a = Archive::open(testkit::readFile(path));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->names(), (std::vector<std::string>{"Metadata/plate_1.png", "Metadata/slice_info.config"}));
}

TEST(Finish, LeavesOtherFilesAlone) {
  testkit::TempDir dir;
  auto path = dir / "plate.gcode.3mf";
  std::string bytes = zipOf({{"metadata/Slice_Info.config", "<config/>"}});
  testkit::writeFile(path, bytes);
  // ReadSliced finds the entry in any letter case, but Finish wants its exact name and so refuses
  // this file.
  auto st = Finish(path, "C11", std::string("new"), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "slicer: the 3mf has no slice info");
  // A refused file must stay the same byte for byte, with no temporary file left beside it.
  EXPECT_EQ(testkit::readFile(path), bytes);
  EXPECT_FALSE(std::filesystem::exists(dir / "plate.gcode.3mf.tmp"));

  testkit::writeFile(path, "not a zip");
  st = Finish(path, "C11", std::nullopt, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "slicer: not a 3mf: Not a zip archive");
}

TEST(Archive, Bounds) {
  Entries many;
  // The loop includes maxEntries itself, which makes 10001 entries, one over the limit.
  for (int i = 0; i <= maxEntries; i++) many.push_back({"e" + std::to_string(i), ""});
  auto a = Archive::open(zipOf(many));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "the archive holds 10001 entries, more than 10000");

  // An entry is read only up to its limit, whatever its header says.
  std::string big = zipOf({{"big", std::string(4096, 'z')}});
  auto b = Archive::open(big);
  ASSERT_TRUE(b);
  // Opening succeeds; the limit of 1000 bytes applies when the entry's 4096 bytes are inflated,
  // and the error names the entry.
  auto r = b->readAll(0, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "big inflates past 1000 bytes");
}

}  // namespace
}  // namespace tarvo::slicer
