/*
 * Exercises the plate file readers on small archives built in memory, and the G-code parsers on
 * plain strings. File tests write their archive to a temporary directory and overwrite the same
 * path for the next case, so a read has to follow the write it checks. Error texts are compared in
 * full, which makes the exact wording part of what is tested.
 */
#include "internal/base/text.h"
#include "internal/slicer/outputs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/slicer/testutil_files.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

using testing::sliceInfo;
using testing::zipOf;

// Covers the join of both archive entries: ids 0 and x are dropped, the colour is raised to upper
// case, and the unreadable weight "much" becomes 0. The nozzle values 220 and 240 show that the
// second temperature line replaces the first and that the line after the block's end is ignored.
TEST(ReadUsedFilaments, IdsColoursAndNozzles) {
  testkit::TempDir dir;
  auto path = dir / "plate.gcode.3mf";
  testkit::writeFile(
      path, zipOf({{"Metadata/slice_info.config",
                    sliceInfo(R"(<filament id="1" tray_info_idx="GFA00" type="PLA" color="#ff00aa" used_g="2.5"/>
<filament id="0" type="PLA"/><filament id="x" type="PLA"/>
<filament id="3" tray_info_idx="GFG02" type="PETG" color="#00FF00" used_g="much"/>)")},
                   {"Metadata/plate_1.gcode",
                    "; HEADER\n; nozzle_temperature = 200\n; nozzle_temperature = 220,230,240,250\n"
                    "; CONFIG_BLOCK_END\n; nozzle_temperature = 1,1,1,1\n"}}));
  auto used = ReadUsedFilaments(path);
  ASSERT_TRUE(used) << used.error().text();
  EXPECT_EQ(*used, (std::vector<UsedFilament>{{1, "PLA", "#FF00AA", "GFA00", 2.5, 220},
                                               {3, "PETG", "#00FF00", "GFG02", 0, 240}}));

  // No slice information: nothing used, no error; no archive: an error.
  testkit::writeFile(path, zipOf({{"3D/3dmodel.model", "<model/>"}}));
  used = ReadUsedFilaments(path);
  ASSERT_TRUE(used);
  EXPECT_TRUE(used->empty());
  testkit::writeFile(path, "nope");
  used = ReadUsedFilaments(path);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().text(), "slicer: not a 3mf: Not a zip archive");
}

TEST(SettingList, Splits) {
  // The semicolon takes precedence, so the comma inside the quotes stays.
  EXPECT_EQ(settingList(R"("a,b";"c")"), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(settingList(" 220 , 230"), (std::vector<std::string>{"220", "230"}));
  EXPECT_EQ(settingList(""), (std::vector<std::string>{""}));
}

// Cases start at the origin with absolute moves and absolute extrusion unless their G-code
// switches modes. Moves that yield no path still matter: in the absolute case X1 to X2 adds no
// material, yet the next path starts at X2.
TEST(FeaturePaths, FollowsTheGCode) {
  auto support = [](std::string_view f) {
    return base::toLower(f).find("support") != std::string::npos;
  };
  struct Case {
    std::string name, gcode;
    std::vector<SupportPath> want;
  };
  std::vector<Case> cases = {
      {"relative extrusion", "M83\n; FEATURE: Support\nG1 X10 E0.5\n", {{{0, 0, 0}, {10, 0, 0}}}},
      {"retraction", "M83\n; FEATURE: Support\nG1 X10 E-0.5\n", {}},
      {"no extrusion", "; FEATURE: Support\nG1 X10\n", {}},
      {"absolute extrusion", "; FEATURE: Support\nG1 X1 E2\nG1 X2 E2\nG1 X3 E3 ; more\n",
       {{{0, 0, 0}, {1, 0, 0}}, {{2, 0, 0}, {3, 0, 0}}}},
      {"relative moves", "M83\nG91\n; FEATURE: Support\nG1 X5 E1\nG1 X5 E1\nG92 X0\nG1 X1 E1\n",
       {{{0, 0, 0}, {5, 0, 0}}, {{5, 0, 0}, {10, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}}},
      {"features", "M83\n;TYPE:Support interface\nG1 X1 E1\n; FEATURE: Outer wall\nG1 X2 E1\n", {{{0, 0, 0}, {1, 0, 0}}}},
      {"other commands", "M83\n; FEATURE: Support\nG01 X5 E1\ng1 X5 E1\nG2 X5 E1\nG1 Y1 E1\n", {{{0, 0, 0}, {0, 1, 0}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(featurePaths(c.gcode, support), c.want) << c.name;
}

TEST(ReadSupportPaths, NeedsPlateGCode) {
  // An entry for plate 2 does not stand in for plate 1, so this archive is an error even though it
  // holds G-code.
  auto r = ReadSupportPathsData(zipOf({{"Metadata/plate_2.gcode", ""}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: support review has no plate G-code");
}

// A 3MF with one box mesh per item, each from low to high.
std::string boxes(const std::vector<std::pair<mesh::Vec3, mesh::Vec3>>& items) {
  std::string res, build;
  int id = 1;
  for (const auto& [lo, hi] : items) {
    res += fmt::format(R"(<object id="{}" type="model"><mesh><vertices>)", id);
    for (int k = 0; k < 8; k++) {
      // The three bits of k choose low or high for X, Y and Z, so vertex 5 is high X, low Y, high
      // Z.
      res += fmt::format(R"(<vertex x="{}" y="{}" z="{}"/>)", k & 1 ? hi.X : lo.X, k & 2 ? hi.Y : lo.Y,
                         k & 4 ? hi.Z : lo.Z);
    }
    res += "</vertices><triangles>";
    // Two triangles per box side, indexing the vertices by those bits; changing the vertex order
    // above would break this table.
    const int tris[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                             {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const auto& t : tris) res += fmt::format(R"(<triangle v1="{}" v2="{}" v3="{}"/>)", t[0], t[1], t[2]);
    res += "</triangles></mesh></object>";
    // The id advances after it is written, so the build item refers to the object just added.
    build += fmt::format(R"(<item objectid="{}"/>)", id++);
  }
  return zipOf({{"3D/3dmodel.model",
                 R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)" +
                     res + "</resources><build>" + build + "</build></model>"}});
}

TEST(ReadArrangedMeshes, MatchesOneToOne) {
  testkit::TempDir dir;
  auto path = dir / "plate.gcode.3mf";
  // The first object's box holds both meshes, the second's only the first.
  testkit::writeFile(path, boxes({{{10, 10, 0}, {20, 20, 5}}, {{30, 10, 0}, {40, 20, 5}}}));
  // Both meshes fit the wide object, which is asked first and takes the one at X 10. The narrow
  // object fits that one alone, so the wide object must give it up and end with the mesh at X 30.
  auto r = readArrangedMeshes(path, {{"wide", 0, 0, 50, 50}, {"narrow", 9, 9, 21, 21}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->meshes.size(), 2u);
  EXPECT_EQ(r->meshes[0].Bounds().first.X, 30);
  EXPECT_EQ(r->meshes[1].Bounds().first.X, 10);
  EXPECT_EQ(r->extra, 0);

  testkit::writeFile(path, boxes({{{10, 10, 0}, {20, 20, 5}}, {{30, 10, 0}, {40, 20, 5}}, {{50, 10, 0}, {60, 20, 5}}}));
  // The mesh sticks out by 0.005 mm on each side, within the 0.01 slack; the two meshes left over
  // are counted as extra.
  r = readArrangedMeshes(path, {{"a", 10.005, 10.005, 19.995, 19.995}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->extra, 2);

  // Here the low X is off by 0.02, beyond the slack, and the other sides agree, so the reported
  // delta is 0.02. The name also shows that quotes are escaped in the message.
  r = readArrangedMeshes(path, {{"a \"b\"", 10.02, 10, 20, 20}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "slicer: arranged bounds do not match: no mesh lies in the box of placed object 1 \"a \\\"b\\\"\" "
            "[10.020000,10.000000]-[20.000000,20.000000], closest mesh [10.000000,10.000000]-[20.000000,20.000000], "
            "delta 0.020000");

  testkit::writeFile(path, boxes({{{10, 10, 0}, {20, 20, 5}}}));
  r = readArrangedMeshes(path, {{"a", 0, 0, 50, 50}, {"b", 0, 0, 50, 50}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "slicer: the arranged file has 1 meshes for 2 placed objects: fewer meshes than objects on the plate, so "
            "they cannot be matched");

  testkit::writeFile(path, boxes({{{10, 10, 0}, {20, 20, 5}}, {{30, 10, 0}, {40, 20, 5}}}));
  // Both boxes end at 21 and hold the first mesh alone. The counts agree and neither object lacks
  // a candidate, so the failure comes from the matching step.
  r = readArrangedMeshes(path, {{"a", 0, 0, 21, 21}, {"b", 0, 0, 21, 21}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: arranged meshes cannot be matched one-to-one with placed objects");
}

}  // namespace
}  // namespace tarvo::slicer
