// A Bambu Studio project of three plates imported through tarvo serve as a process,
// reached by a stock Connect client (connect-node) with the bytes PUT first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/server/projectfile_test.h"
#include "internal/slicer/presets.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "serve_process.h"

namespace {

using namespace tarvo;
using namespace tarvo::server::testing::projects;
using json = nlohmann::json;

// The data directory as a server left it: the presets a worker brought and two
// printers it knows.
void seed(const std::filesystem::path& data) {
  // Writes straight to the store, with no server running, and closes it at the end so that the
  // server started later opens a finished data directory.
  auto bg = base::Context::background();
  std::filesystem::create_directories(data);
  auto st = store::Store::Open(data.string());
  ASSERT_TRUE(st) << st.error().text();
  auto p = slicer::LoadProfiles(std::filesystem::path(TARVO_SOURCE_DIR) /
                                "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
  ASSERT_TRUE(p) << p.error().text();
  auto bytes = wire::encode(p->Catalog());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE((*st)->PutValue(bg, "presets", *bytes));
  ASSERT_TRUE((*st)->SeePrinter(bg, "p-ada", "Ada", "X1C", "agent-1"));
  ASSERT_TRUE((*st)->SeePrinter(bg, "p-cid", "Cid", "A1 mini", "agent-1"));
  ASSERT_TRUE((*st)->Close());
}

TEST(ImportServe, AProjectOfThreePlatesThroughTheProgramAndAStockClient) {
  TARVO_NEED_PEER();
  testkit::TempDir dir;
  seed(dir / "data");
  ProjectFile p;
  p.settings = x1cSettings();
  // The bracket carries a modifier with its own infill, looked for later among the item's volumes.
  // The hinge uses extruder 2, which shows later as its colour. One name ends in .stl and two do
  // not, yet the parts are all expected with a single .stl.
  p.objects = {{"bracket.stl",
                {Part{}, Part{.subtype = "modifier_part", .name = "dense", .mesh = cube(2),
                              .meta = {{"sparse_infill_density", "60%"}}}}},
               {"hinge", {Part{.mesh = cube(8)}}, {{"extruder", "2"}}},
               {"lid", {Part{.mesh = cube(14)}}}};
  // Three plates in two columns: the first at the origin, the second to its right,
  // the third below.
  p.build = {at(0, 10, 20), at(1, 40, 20), at(2, 307.2 + 30, 30), at(0, 60, -307.2 + 50)};
  // The numbers index p.build, not p.objects: entry 3 is the bracket again, alone on the third
  // plate. The second plate is left unnamed to see what name its bed gets.
  p.plates = {{"Brackets", {0, 1}}, {"", {2}}, {"Spares", {3}}};
  auto project = dir / "Workshop.3mf";
  ASSERT_TRUE(base::writeFileAtomic(project, p.bytes(), 0600));

  testkit::ServeProcess s(dir.path());
  auto app = s.mint("ann", "app");
  testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = testkit::peersDir();
  po.timeoutSeconds = 60;
  auto run = testkit::runProcess({"/usr/bin/env", "node", std::string(TARVO_SOURCE_DIR) + "/internal/server/testdata/import.cjs",
                                  s.url(), testkit::descriptorSet(), app, project.string()},
                                 po);
  ASSERT_EQ(run.status, 0) << run.err << s.log();
  auto got = json::parse(run.out);
  EXPECT_EQ(got["folder"], "Workshop");
  // Asserted, not just expected, because the checks below index beds 0 to 2.
  ASSERT_EQ(got["beds"].size(), 3u) << got.dump();
  std::vector<std::string> names;
  for (const auto& b : got["beds"]) {
    names.push_back(b["name"]);
    EXPECT_EQ(b["inFolder"], true);
    EXPECT_EQ(b["any"], true);
    EXPECT_EQ(b["filament"], "Bambu PLA Basic");
  }
  // Beds follow plate order, and the unnamed plate is called by its position, Plate 2.
  EXPECT_EQ(names, (std::vector<std::string>{"Brackets", "Plate 2", "Spares"}));
  const auto& brackets = got["beds"][0];
  EXPECT_EQ(brackets["items"][0]["placed"], json({10, 20, 0}));
  EXPECT_EQ(brackets["items"][0]["volumes"], json({"dense"}));
  EXPECT_EQ(brackets["items"][1]["color"], "#FF0000");
  // Positions come back relative to their own plate. The lid was built at x = 307.2 + 30, and
  // taking off the 307.2 between plates leaves 30; the bracket below was at y = -307.2 + 50 and
  // ends at 50.
  EXPECT_EQ(got["beds"][1]["items"][0]["placed"], json({30, 30, 0}));
  EXPECT_EQ(got["beds"][2]["items"][0]["placed"], json({60, 50, 0}));
  // Only the start of the note is compared, so what follows the process name may vary.
  EXPECT_TRUE(brackets["note"].get<std::string>().starts_with(
      "Imported from Workshop.3mf, plate 1.\nKept: made for the X1C; prints on any printer; process 0.20mm Standard;"))
      << brackets["note"];
  EXPECT_EQ(got["listed"], json({"Brackets", "Plate 2", "Spares"}));
  // Four placed items give three parts, since the bracket on two plates is stored once.
  EXPECT_EQ(got["parts"], json({"Projects/Workshop/bracket.stl", "Projects/Workshop/hinge.stl",
                                "Projects/Workshop/lid.stl"}));
  EXPECT_EQ(got["refused"], "InvalidArgument: broken.3mf: not a 3MF file: not a zip archive");
  // Three is the number of beds the good import made, so the refused file has added nothing.
  EXPECT_EQ(got["afterRefusal"], 3);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
