// tarvo check-colors as a process, on data directories with and without stray colours.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/slicer/presets.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"

namespace {

using namespace tarvo;

// Runs the built program instead of calling the mode's function, so the tests see its exit status
// and both output streams as a user gets them.
testkit::ProcessResult checkColors(const std::filesystem::path& dir) {
  return testkit::runProcess({testkit::tarvoBin(), "check-colors", "-data", dir.string()});
}

// A data directory holding the real catalogue (when asked) and one bed per colour code.
void makeData(const std::filesystem::path& dir, bool catalogue, const std::vector<std::string>& codes) {
  auto bg = base::Context::background();
  auto st = store::Store::Open(dir.string());
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(st) << st.error().text();
  // Without this step the store has no "presets" value, the state the bare directory of the last
  // test needs.
  if (catalogue) {
    auto p = slicer::LoadProfiles(std::filesystem::path(TARVO_SOURCE_DIR) /
                                  "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
    ASSERT_TRUE(p) << p.error().text();
    auto bytes = wire::encode(p->Catalog());
    ASSERT_TRUE(bytes);
    ASSERT_TRUE((*st)->PutValue(bg, "presets", *bytes));
  }
  for (const auto& code : codes) {
    store::NewBed nb;
    nb.Name = "Bed " + code;
    v1::SliceSettings s;
    s.set_model("X1C");
    s.set_filament("Bambu PLA Basic @BBL X1C");
    // Every bed gets the same PLA filament and the same #000000, so the colour code alone decides
    // whether a bed is stray.
    s.set_color("#000000");
    s.set_color_code(code);
    nb.Settings = s;
    ASSERT_TRUE((*st)->CreateBed(bg, nb));
  }
  // Closed here, before the process under test opens the same directory.
  ASSERT_TRUE((*st)->Close());
}

TEST(CheckColors, ListsEveryStrayColourAndChangesNothing) {
  testkit::TempDir dir;
  // Two beds go in and one line is expected: 10101 fits the PLA filament and must not be listed.
  makeData(dir.path(), true, {"33102", "10101"});  // PETG HF black, PLA black
  auto first = checkColors(dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Bed 33102 (Bambu PLA Basic @BBL X1C): PETG HF Black #000000 to PLA Basic Black #000000\n");
  auto again = checkColors(dir.path());  // a dry run: the same again
  EXPECT_EQ(again.out, first.out);
}

TEST(CheckColors, NothingToMendAndNoCatalogue) {
  testkit::TempDir clean, bare;
  makeData(clean.path(), true, {"10101"});
  auto ok = checkColors(clean.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "No bed or part asks for a color of another material than its filament's: nothing to mend.\n");

  // The code is the stray one from the first test, yet without a catalogue the run must fail with
  // nothing on standard output, not report that there is nothing to mend.
  makeData(bare.path(), false, {"33102"});
  auto none = checkColors(bare.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "tarvo: this tarvo keeps no catalog of presets yet (no worker has brought one): there is no table of colors "
            "to go by\n");
}

}  // namespace
