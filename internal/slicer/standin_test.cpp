// The stand-in slicer run as the worker runs it, its output read by this package's
// readers: each side checks the other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/slicer/outputs.h"
#include "internal/slicer/sliced.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

const std::filesystem::path install = std::filesystem::path(TARVO_BINARY_DIR) / "bambu-studio";
const std::filesystem::path bbl = install / "resources" / "profiles" / "BBL";

// What one run leaves behind: the process's status and output, the output directory, and the
// parsed result.json.
struct Run {
  testkit::ProcessResult proc;
  std::filesystem::path out;
  nlohmann::json result;
};

// Runs one slicing job in the job directory and collects its output. It asserts nothing itself, so
// the caller has to check proc.status before relying on the files.
Run slice(const std::filesystem::path& job, const std::vector<std::string>& inputs, const std::string& process) {
  Run r;
  r.out = job / "out";
  std::filesystem::create_directories(r.out);
  // The machine and process presets travel as one argument joined by a semicolon, and the models
  // come last, after all options.
  std::vector<std::string> argv = {(install / "AppRun").string(), "--slice", "0", "--arrange", "1", "--orient", "0",
                                   "--load-settings",
                                   (bbl / "machine" / "Bambu Lab X1 Carbon 0.4 nozzle.json").string() + ";" + process,
                                   "--load-filaments", (bbl / "filament" / "Bambu PLA Basic @BBL X1C.json").string(),
                                   "--export-3mf", "plate.gcode.3mf", "--outputdir", r.out.string()};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  testkit::ProcessOptions opts;
  opts.cwd = job;
  r.proc = testkit::runProcess(argv, opts);
  // Parsing with exceptions turned off gives a discarded value for text that is not JSON, which
  // the test can check with is_discarded().
  r.result = nlohmann::json::parse(testkit::readFile(r.out / "result.json"), nullptr, false);
  return r;
}

TEST(StandIn, SlicedFileReadsBack) {
  testkit::TempDir dir;
  // The preset sets only enable_support and inherits the rest, so the support type expected below
  // can come only from resolving its parent.
  testkit::writeFile(dir / "support.json",
                     R"({"inherits": "0.20mm Standard @BBL X1C", "name": "supports", "enable_support": "1"})");
  auto r = slice(dir.path(), {std::string(TARVO_TESTDATA) + "/box.3mf", std::string(TARVO_TESTDATA) + "/sphere.3mf"},
                 (dir / "support.json").string());
  ASSERT_EQ(r.proc.status, 0) << r.proc.out << r.proc.err;
  ASSERT_FALSE(r.result.is_discarded());
  ASSERT_EQ(r.result["return_code"], 0) << r.result.dump();
  auto plate = r.result["sliced_plates"][0];
  auto path = r.out / "plate.gcode.3mf";
  std::string bytes = testkit::readFile(path);

  auto f = ReadSliced(bytes);
  ASSERT_TRUE(f) << f.error().text();
  // The report gives the time as a fraction while the sliced file holds whole seconds, hence the
  // rounding; the grams get a tolerance for the same reason.
  EXPECT_EQ(f->Seconds, int64_t(std::llround(plate["total_predication"].get<double>())));
  EXPECT_NEAR(f->Grams, plate["filaments"][0]["total_used_g"].get<double>(), 0.01);
  EXPECT_EQ(f->FilamentType, "PLA");
  EXPECT_EQ(f->Process, "supports");
  EXPECT_EQ(f->Filaments, "Bambu PLA Basic @BBL X1C");
  EXPECT_EQ(f->SupportWords, "tree, automatic");  // the process preset's own type
  EXPECT_TRUE(f->PlatePicture);

  auto heights = LayerHeights(bytes);
  ASSERT_EQ(heights.size(), 150u);  // the 30 mm box at 0.2 mm
  EXPECT_DOUBLE_EQ(heights.back(), 30);

  auto used = ReadUsedFilaments(path);
  ASSERT_TRUE(used) << used.error().text();
  ASSERT_EQ(used->size(), 1u);
  EXPECT_EQ((*used)[0].Nozzle, 220);
  EXPECT_EQ((*used)[0].TrayInfoIdx, "GFA00");

  // The report gives each box as a corner with width and depth; Placed takes two opposite corners.
  // The order of the objects is kept, so placed[1] is the sphere below.
  std::vector<Placed> placed;
  for (const auto& o : plate["objects"]) {
    const auto& b = o["bbox"];
    double x = b["x"], y = b["y"], w = b["width"], d = b["depth"];
    placed.push_back({o["name"], x, y, x + w, y + d});
  }
  auto arranged = readArrangedMeshes(path, placed);
  ASSERT_TRUE(arranged) << arranged.error().text();
  EXPECT_EQ(arranged->extra, 0);
  ASSERT_EQ(arranged->meshes.size(), 2u);
  // A box has six faces of two triangles each.
  EXPECT_EQ(arranged->meshes[0].Triangles.size(), 12u);

  // Supports stand under the sphere's lower half, not under the box.
  auto paths = ReadSupportPaths(path);
  ASSERT_TRUE(paths) << paths.error().text();
  ASSERT_FALSE(paths->empty());
  for (const auto& p : *paths) {
    // The 0.01 mm allows for rounding in the written G-code coordinates.
    EXPECT_GE(p.Start.X, placed[1].MinX - 0.01);
    EXPECT_LE(p.End.X, placed[1].MaxX + 0.01);
    EXPECT_LT(p.Start.Z, 10.01);
  }
  // An ordinary run writes no plate-changer marker.
  EXPECT_FALSE(FreesPlate(bytes));
}

TEST(StandIn, BiggerPartsCostMore) {
  testkit::TempDir a, b;
  std::string process = (bbl / "process" / "0.20mm Standard @BBL X1C.json").string();
  auto small = slice(a.path(), {std::string(TARVO_TESTDATA) + "/cylinder.3mf"}, process);
  auto big = slice(b.path(), {std::string(TARVO_TESTDATA) + "/cylinder.3mf", std::string(TARVO_TESTDATA) + "/box.3mf"},
                   process);
  ASSERT_EQ(small.proc.status, 0) << small.proc.out;
  ASSERT_EQ(big.proc.status, 0) << big.proc.out;
  auto s = ReadSliced(testkit::readFile(small.out / "plate.gcode.3mf"));
  auto g = ReadSliced(testkit::readFile(big.out / "plate.gcode.3mf"));
  ASSERT_TRUE(s && g);
  EXPECT_GT(g->Seconds, s->Seconds);
  EXPECT_GT(g->Grams, s->Grams);
}

}  // namespace
}  // namespace tarvo::slicer
