/*
 * Runs kit presets, written as JSON in the tests, through kitPresets against a small installation
 * laid out in a temporary folder. One test follows each way of finding the stock preset, the other
 * checks the error when there is none.
 */
#include "internal/slicer/kits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/slicer/testutil.h"

namespace tarvo::slicer {
namespace {

// Each test gets its own folder and its own Install, so presets loaded in one test are not reused
// in the next.
class Kits : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::linuxLayout(dir.path());
    auto i = Open(dir.path());
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on in being
    // open.
    ASSERT_TRUE(i) << i.error().text();
    in = *i;
  }
  testkit::TempDir dir;
  Install in;
};

TEST_F(Kits, ComparedWithTheirStockPresets) {
  struct Case {
    Json kit;
    std::string inherits, model;
  } cases[] = {
      // Named parent.
      {{{"type", "machine"}, {"name", "A1 swap"}, {"inherits", "Bambu Lab A1 0.4 nozzle"},
        {"printer_model", "Bambu Lab A1"}, {"bed_exclude_area", {"0x0", "20x0", "20x20", "0x20"}}},
       "Bambu Lab A1 0.4 nozzle", "A1"},
      // A parent this installation lacks: the model's preset for the variant.
      {{{"type", "machine"}, {"name", "X swap"}, {"inherits", "Bambu Lab X1 Carbon 0.6 nozzle (old)"},
        {"printer_model", "Bambu Lab X1 Carbon"}, {"printer_variant", "0.6"}, {"bed_exclude_area", {"0x0", "1x0", "1x1"}}},
       "Bambu Lab X1 Carbon 0.6 nozzle", "X1C"},
      // No variant: the 0.4 mm preset.
      {{{"type", "machine"}, {"name", "P swap"}, {"printer_model", "Bambu Lab P1S"}, {"bed_exclude_area", {"0x0", "1x0", "1x1"}}},
       "Bambu Lab P1S 0.4 nozzle", "P1S"},
      // A printer model no description has: the model comes from the stock preset.
      {{{"type", "machine"}, {"name", "odd"}, {"inherits", "Bambu Lab A1 mini 0.4 nozzle"},
        {"printer_model", "Bambu Lab A1 mini (kit)"}, {"bed_exclude_area", {"0x0", "1x0", "1x1"}}},
       "Bambu Lab A1 mini 0.4 nozzle", "A1 mini"},
  };
  for (const auto& c : cases) {
    // The name carries a folder, "kits/", to check that file() keeps only the last part,
    // "kit.json".
    auto r = kitPresets(in, "kits/kit.json", c.kit.dump());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    const auto& k = (*r)[0];
    EXPECT_EQ(k.inherits(), c.inherits);
    EXPECT_EQ(k.model(), c.model);
    EXPECT_EQ(k.file(), "kit.json");
    EXPECT_EQ(k.printer_model(), c.kit["printer_model"].get<std::string>());
    // Keys such as name, inherits and printer_model are in the kit too, so a count of one also
    // shows that they are not reported as settings.
    ASSERT_EQ(k.settings_size(), 1) << k.ShortDebugString();  // only the keep-out area differs
    EXPECT_EQ(k.settings(0).key(), "bed_exclude_area");
  }
}

TEST_F(Kits, WithoutAStockPresetTheWholeFileFails) {
  // With neither a parent nor a printer model there is nothing to look up, and the empty parent is
  // quoted as "" in the message.
  auto none = kitPresets(in, "k.json", R"({"type":"machine","name":"Lost"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Lost is made from \"\", which this Bambu Studio (02.00.00.54) does not have");
  // No printer model is given, so the missing parent is the only candidate and no 0.4 nozzle
  // preset can step in.
  auto lacking = kitPresets(in, "k.json", "{\"type\":\"machine\",\"name\":\"Z\",\"inherits\":\"Bambu Lab Z9 0.4 nozzle\"}");
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().text(),
            "Z is made from \"Bambu Lab Z9 0.4 nozzle\", which this Bambu Studio (02.00.00.54) does not have");
}

}  // namespace
}  // namespace tarvo::slicer
