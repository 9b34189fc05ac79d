/*
 * Checks how changer settings and the marker line land in a preset, which override keys are
 * refused, and that the marker survives a whole slice. The first two tests work on values in
 * memory; the last opens an installation, slices a small box and reads the result back.
 */
#include "internal/slicer/machine.h"

#include <gtest/gtest.h>

#include "internal/slicer/runs.h"
#include "internal/slicer/sliced.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

// Builds the repeated field that ApplyMachine takes from tuples of key, values and whether the
// setting is a list.
google::protobuf::RepeatedPtrField<v1::PresetSetting> settings(
    std::initializer_list<std::tuple<std::string, std::vector<std::string>, bool>> list) {
  google::protobuf::RepeatedPtrField<v1::PresetSetting> out;
  for (const auto& [key, values, isList] : list) {
    auto* s = out.Add();
    s->set_key(key);
    for (const auto& v : values) s->add_values(v);
    s->set_list(isList);
  }
  return out;
}

TEST(ApplyMachine, FormsAndMarker) {
  Preset m;
  m.put("machine_end_gcode", Json::array({"M400\nM104 S0"}));
  m.put("bed_exclude_area", Json("0x0"));
  ApplyMachine(m,
               settings({{"bed_exclude_area", {}, true},
                         {"printable_height", {"250", "260"}, false},
                         {"nozzle_type", {"a"}, true},
                         {"nozzle_type", {"b", "c"}, true}}),
               "SwapMod");
  // A list without values replaces the old text with an empty list; it does not leave the key
  // alone or remove it.
  EXPECT_EQ(*m.value("bed_exclude_area"), Json::array());
  // In text form only the first of "250" and "260" is kept.
  EXPECT_EQ(*m.value("printable_height"), Json("250"));
  // The key was set twice, and the later list replaces the earlier one rather than adding to it.
  EXPECT_EQ(*m.value("nozzle_type"), Json::array({"b", "c"}));
  // The end G-code went in as a list of one text and comes out as plain text, with the marker line
  // in front.
  EXPECT_EQ(*m.value("machine_end_gcode"), Json("; tarvo plate changer: SwapMod\nM400\nM104 S0"));

  // A changer's own end G-code follows the marker; no preset end G-code gives the line alone.
  Preset n;
  ApplyMachine(n, {}, "Clearer");
  EXPECT_EQ(*n.value("machine_end_gcode"), Json("; tarvo plate changer: Clearer\n"));
  Preset o;
  ApplyMachine(o, settings({{"machine_end_gcode", {"G28"}, false}}), "Clearer");
  EXPECT_EQ(*o.value("machine_end_gcode"), Json("; tarvo plate changer: Clearer\nG28"));
  Preset p;
  // Without a changer name the settings still apply, but no marker is written.
  ApplyMachine(p, settings({{"machine_end_gcode", {"G28"}, false}}), "");
  EXPECT_EQ(*p.value("machine_end_gcode"), Json("G28"));
}

TEST(CheckOverrides, RefusesKeysThatRunPrograms) {
  EXPECT_TRUE(checkOverrides({{"wall_loops", "3"}, {"sparse_infill_density", "20%"}}));
  for (std::string key : {"post_process", "filename_format", "print_host", "printhost_apikey"}) {
    // A harmless key stands beside the refused one, so a single bad key must be enough to fail the
    // whole set.
    auto st = checkOverrides({{"wall_loops", "3"}, {key, "x"}});
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().text(),
              "the setting " + key + " may not be overridden: it runs programs or chooses where files go");
  }
}

// The marker travels through the stand-in into the plate G-code, where FreesPlate finds it.
TEST(ApplyMachine, MarkerReachesTheSlicedFile) {
  // This needs an installation, program and presets included, already in place under the build
  // folder.
  auto in = Open(std::filesystem::path(TARVO_BINARY_DIR) / "bambu-studio");
  ASSERT_TRUE(in) << in.error().text();
  auto profiles = in->profiles();
  ASSERT_TRUE(profiles) << profiles.error().text();
  testkit::TempDir dir;
  SliceJob job;
  job.JobDir = dir.path();
  job.Machine = *(*profiles)->Load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
  job.Process = *(*profiles)->Load("process", "0.20mm Standard @BBL X1C");
  job.Filaments = {*(*profiles)->Load("filament", "Bambu PLA Basic @BBL X1C")};
  // The marker has to be in the machine preset before Slice is called, since the job carries that
  // preset into the slice.
  ApplyMachine(job.Machine, {}, "SwapMod");
  std::string stl;
  ASSERT_TRUE(mesh::WriteBinary(mesh::Box({0, 0, 0}, {10, 10, 2}), [&](std::string_view b) {
    stl.append(b);
    return base::ok();
  }));
  testkit::writeFile(dir / "cube.stl", stl);
  job.Inputs = {(dir / "cube.stl").string()};
  auto r = Slice(*in, base::Context::background(), job);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(FreesPlate(testkit::readFile(r->Path)));
  // The box is 2 mm high and the process preset is the 0.20 mm one, so 2 / 0.2 = 10 layers are
  // expected.
  EXPECT_EQ(LayerHeights(testkit::readFile(r->Path)).size(), 10u);
}

}  // namespace
}  // namespace tarvo::slicer
