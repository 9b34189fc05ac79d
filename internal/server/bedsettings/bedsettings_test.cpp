// Bed settings resolved against the real Bambu Studio presets and live printers.
#include "internal/server/bedsettings/bedsettings.h"

#include <gtest/gtest.h>

#include "internal/server/slicerfixture_test.h"
#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using testing::Running;

// gtest builds a new fixture for each TEST_F, so no test sees a server another one has used. SetUp
// readies the catalogue and printers before the test body runs.
struct Settings : ::testing::Test {
  Running r;
  void SetUp() override { testing::readyToSlice(*r.srv); }

  // Ids go in as given, unsorted and with repeats, so that a test can see what the resolver does
  // about both.
  static v1::Target printers(std::initializer_list<const char*> ids) {
    v1::Target t;
    for (auto id : ids) t.add_printer_ids(id);
    return t;
  }
  static v1::Target model(const char* m) {
    v1::Target t;
    t.set_model(m);
    return t;
  }
};

// Walks a table of bad requests and compares both the code and the whole sentence. A row sets
// little besides the value it tests, since the resolver fills unset fields itself and so cannot
// refuse them in its place.
TEST_F(Settings, EachRefusalHasItsCodeAndSentence) {
  // 0.5 and 40.5 lie just outside the range of 1 to 40 mm. The upper end itself, 40, is accepted
  // in OneModelIsFilledFromTheCatalogueAndThePrinter.
  auto gap = [](double g) {
    v1::SliceSettings s;
    s.set_model("X1C");
    s.set_part_gap(g);
    return s;
  };
  // Starts from empty settings and lets the row's lambda set the field under test, as a protobuf
  // message cannot be filled in place inside the table.
  auto with = [](auto f) {
    v1::SliceSettings s;
    f(s);
    return s;
  };
  // The row that expects this sentence sets no filament. Bambu PLA Basic comes from the default
  // the resolver fills in for an X1C, so the color is checked after the filament is settled.
  const std::string stray =
      "PETG HF Black is PETG, and Bambu PLA Basic is PLA: no tray of it holds that color, so it could never "
      "print. Choose a color of Bambu PLA Basic, or the filament Black is made in";
  // A target of {} names neither printers nor a model. Those rows expect the wording for a spread
  // bed, "no printer it may print on", where a row for one model expects that model's name. A
  // spread bed also says the process without its tail: "0.99mm Lumpy @BBL X1C" is reported as
  // "0.99mm Lumpy".
  struct Case {
    const char* name;
    v1::Target target;
    v1::SliceSettings settings;
    base::Code code;
    std::string message;
  } cases[] = {
      {"gap below 1", model("X1C"), gap(0.5), base::Code::InvalidArgument, "the room between parts is 1 to 40 mm"},
      {"gap above 40", model("X1C"), gap(40.5), base::Code::InvalidArgument, "the room between parts is 1 to 40 mm"},
      {"unknown printer", printers({"p-x1c-a", "p-nobody"}), {}, base::Code::InvalidArgument, "no such printer"},
      {"printer of another model", printers({"p-x1c-a"}), with([](auto& s) { s.set_model("P1S"); }),
       base::Code::InvalidArgument, "Ada is a X1C, not a P1S"},
      {"model without presets", model("H9Z"), {}, base::Code::FailedPrecondition,
       "the slicer has no presets for a H9Z yet"},
      {"nozzle the model lacks", model("X1C"), with([](auto& s) { s.set_nozzle(0.8); }),
       base::Code::FailedPrecondition, "the slicer has no X1C with a 0.8 mm nozzle"},
      {"unknown process", model("X1C"), with([](auto& s) { s.set_process("0.99mm Lumpy @BBL X1C"); }),
       base::Code::InvalidArgument, "no X1C process preset 0.99mm Lumpy @BBL X1C"},
      {"unknown filament", model("X1C"), with([](auto& s) { s.set_filament("Moon Dust"); }),
       base::Code::InvalidArgument, "no X1C filament preset Moon Dust"},
      {"spread, no model with the nozzle", {}, with([](auto& s) { s.set_nozzle(0.8); }),
       base::Code::FailedPrecondition, "no printer it may print on can be sliced for yet with a 0.8 mm nozzle"},
      {"spread, no process", {}, with([](auto& s) { s.set_process("0.99mm Lumpy @BBL X1C"); }),
       base::Code::InvalidArgument, "no printer it may print on has a process preset 0.99mm Lumpy"},
      {"spread, no filament", printers({"p-x1c-a", "p-a1m"}), with([](auto& s) { s.set_filament("Moon Dust"); }),
       base::Code::InvalidArgument, "no printer it may print on has a filament preset Moon Dust"},
      {"support angle 0", model("X1C"),
       with([](auto& s) { (*s.mutable_overrides())["support_threshold_angle"] = "0"; }), base::Code::InvalidArgument,
       "the angle supports are held from is 1 to 90 degrees from flat, not 0"},
      {"support angle 90.5", model("X1C"),
       with([](auto& s) { (*s.mutable_overrides())["support_threshold_angle"] = "90.5"; }),
       base::Code::InvalidArgument, "the angle supports are held from is 1 to 90 degrees from flat, not 90.5"},
      {"support angle a word", model("X1C"),
       with([](auto& s) { (*s.mutable_overrides())["support_threshold_angle"] = "steep"; }),
       base::Code::InvalidArgument, "the angle supports are held from is 1 to 90 degrees from flat, not steep"},
      {"three-digit colour", model("X1C"), with([](auto& s) { s.set_color("#abc"); }), base::Code::InvalidArgument,
       "a color is #RRGGBB, not #abc"},
      {"colour of another material", model("X1C"),
       with([](auto& s) {
         // The color alone would be accepted. It is the code that names a filament of another
         // material, and unlike a code that merely disagrees with its color, this one is refused
         // and not dropped.
         s.set_color("#000000");
         s.set_color_code("33102");
       }),
       base::Code::InvalidArgument, stray},
  };
  // ASSERT_FALSE comes first because error() may be asked for only when there is no value. The
  // name is printed with each check, as the line number is the same for every row.
  for (const auto& c : cases) {
    auto got = r.srv->bedSettings().settingsFor(&c.target, &c.settings);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), c.code) << c.name;
    EXPECT_EQ(got.error().text(), c.message) << c.name;
  }
  // No catalogue at all: nothing can be resolved yet.
  Running bare;
  // bare never goes through readyToSlice, so even the X1C that r can resolve is refused here. Null
  // settings are a valid request, so the refusal comes from the empty catalogue.
  auto t = model("X1C");
  auto got = bare.srv->bedSettings().settingsFor(&t, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "the slicer has no presets for a X1C yet");
  // With no target and no settings, the sentence still names a nozzle: 0.4 mm is what the resolver
  // takes when none is given.
  auto any = bare.srv->bedSettings().settingsFor(nullptr, nullptr);
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().text(), "no printer it may print on can be sliced for yet with a 0.4 mm nozzle");
}

TEST_F(Settings, OneModelIsFilledFromTheCatalogueAndThePrinter) {
  // Two printers of one model: one model, the nozzle of the first id in order.
  auto t = printers({"p-x1c-b", "p-x1c-a", "p-x1c-b"});
  // Only the color and its code are set. Model, nozzle, process, filament and supports below all
  // have to come from the resolver.
  v1::SliceSettings s;
  // Three things are put right at once: the spaces go, the last two of the eight digits are cut,
  // and the rest becomes upper case, which leaves #AABBCC.
  s.set_color("  #aabbccff ");
  s.set_color_code("10101");  // Black: another colour, dropped
  auto got = r.srv->bedSettings().settingsFor(&t, &s);
  ASSERT_TRUE(got) << got.error().text();
  // Three ids went in and one was a repeat, so two are left, sorted: p-x1c-a now stands before
  // p-x1c-b.
  EXPECT_EQ(got->target.printer_ids_size(), 2);
  EXPECT_EQ(got->target.printer_ids(0), "p-x1c-a");
  EXPECT_EQ(got->settings.model(), "X1C");
  EXPECT_EQ(got->settings.nozzle(), 0.4);
  EXPECT_EQ(got->settings.process(), "0.20mm Standard @BBL X1C");
  EXPECT_EQ(got->settings.filament(), "Bambu PLA Basic @BBL X1C");
  EXPECT_EQ(got->settings.supports(), v1::SUPPORTS_OFF);
  EXPECT_EQ(got->settings.color(), "#AABBCC");
  EXPECT_EQ(got->settings.color_code(), "");
  EXPECT_EQ(s.color(), "  #aabbccff ");  // the caller's message is untouched

  // A model target: a preset of another model is swapped for this one's of that name.
  auto a1m = model("A1 mini");
  // Starts from the resolved X1C settings, so both preset names still end in "@BBL X1C". The model
  // is cleared to leave the choice of it to the target alone.
  v1::SliceSettings x1c = got->settings;
  x1c.set_model("");
  x1c.set_color("");
  // 40 and, below, 90 are the upper ends of their ranges and must pass, where the refusal table
  // has 40.5 and 90.5.
  x1c.set_part_gap(40);
  (*x1c.mutable_overrides())["support_threshold_angle"] = "90";
  auto moved = r.srv->bedSettings().settingsFor(&a1m, &x1c);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->target.model(), "A1 mini");
  EXPECT_EQ(moved->settings.process(), "0.20mm Standard @BBL A1M");
  EXPECT_EQ(moved->settings.filament(), "Bambu PLA Basic @BBL A1M");

  // Any filament clears the filament and the colours, even when given.
  v1::SliceSettings anyf;
  // The flag outranks the three fields set after it. Each is given a value that would be good by
  // itself, so an empty answer can only come from the flag.
  anyf.set_any_filament(true);
  anyf.set_filament("Bambu PLA Basic @BBL X1C");
  anyf.set_color("#000000");
  anyf.set_color_code("10101");
  auto x = model("X1C");
  auto a = r.srv->bedSettings().settingsFor(&x, &anyf);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->settings.filament(), "");
  EXPECT_EQ(a->settings.color(), "");
  EXPECT_EQ(a->settings.color_code(), "");
}

TEST_F(Settings, ANothingTargetIsAnyAndASpreadBedKeepsTaillessNames) {
  v1::SliceSettings s;
  // This color and code belong together, so the code is kept, where the test above loses the same
  // code beside #AABBCC.
  s.set_color("#000000");
  s.set_color_code("10101");
  auto got = r.srv->bedSettings().settingsFor(nullptr, &s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->target.any());
  EXPECT_EQ(got->settings.model(), "");
  EXPECT_EQ(got->settings.nozzle(), 0.4);
  EXPECT_EQ(got->settings.process(), "0.20mm Standard");  // A1 mini sorts first
  EXPECT_EQ(got->settings.filament(), "Bambu PLA Basic");
  EXPECT_EQ(got->settings.color_code(), "10101");

  // Named printers keep the target from being any, but they are of two models, so the settings can
  // name no single model and the bed is spread all the same.
  auto two = printers({"p-a1m", "p-x1c-a"});
  auto spreadBed = r.srv->bedSettings().settingsFor(&two, nullptr);
  ASSERT_TRUE(spreadBed) << spreadBed.error().text();
  EXPECT_FALSE(spreadBed->target.any());
  EXPECT_EQ(spreadBed->target.printer_ids_size(), 2);
  EXPECT_EQ(spreadBed->settings.model(), "");
}

TEST_F(Settings, MovedSettingsKeepTaillessNamesForTheNewModel) {
  // The nozzle and plate are chosen for the X1C. They differ from the defaults, so the checks can
  // tell a value that was cleared from one that was kept.
  v1::SliceSettings stored;
  stored.set_model("X1C");
  stored.set_nozzle(0.6);
  stored.set_process("0.20mm Standard @BBL X1C");
  stored.set_filament("Bambu PLA Basic @BBL X1C");
  stored.set_plate_type("Cool Plate");
  auto moved = r.srv->bedSettings().movedSettings(stored, cleanTarget(nullptr) /* any: spread */);
  EXPECT_EQ(moved.model(), "");
  EXPECT_EQ(moved.process(), "0.20mm Standard");
  // 0 means no nozzle is chosen. Resolving fills it in later, as the 0.4 further down shows in
  // place of the stored 0.6.
  EXPECT_EQ(moved.nozzle(), 0);
  EXPECT_EQ(moved.plate_type(), "");

  auto a1m = model("A1 mini");
  moved = r.srv->bedSettings().movedSettings(stored, a1m);
  EXPECT_EQ(moved.model(), "A1 mini");
  // Moving and resolving are two steps: movedSettings lets go of what belonged to the old model,
  // and settingsFor then finds the A1 mini's own preset of the same name and a nozzle for it.
  auto got = r.srv->bedSettings().settingsFor(&a1m, &moved);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->settings.process(), "0.20mm Standard @BBL A1M");
  EXPECT_EQ(got->settings.nozzle(), 0.4);

  // The same model: unchanged.
  auto same = r.srv->bedSettings().movedSettings(stored, model("X1C"));
  EXPECT_EQ(same.process(), stored.process());
  EXPECT_EQ(same.plate_type(), "Cool Plate");
}

// Plain functions that need no server, hence TEST and not TEST_F with its fixture.
TEST(SettingsRules, NozzleTextsAndPresetNames) {
  // The number at the front counts and what follows is ignored, so "0.6 hardened steel" gives 0.6.
  // Leading spaces are skipped, and a text with no number in front gives 0.
  struct {
    const char* text;
    double want;
  } nozzles[] = {{"0.4", 0.4}, {"0.6 hardened steel", 0.6}, {"", 0}, {"wide", 0}, {"  0.2", 0.2}};
  for (const auto& c : nozzles) EXPECT_EQ(nozzleOf(c.text), c.want) << c.text;

  // All three are one preset under the same tail-less name, "0.20mm Standard". The first carries
  // no nozzle tag, which makes it the one to fall back on.
  std::vector<std::string> names = {"0.20mm Standard @BBL X1C", "0.20mm Standard @BBL X1C 0.6 nozzle",
                                    "0.20mm Standard @BBL X1C 0.2 nozzle"};
  EXPECT_EQ(presetNamed(names, "0.20mm Standard @BBL X1C", 0.4), "0.20mm Standard @BBL X1C");
  // Through the tail-less name, a tag for this nozzle wins over none.
  EXPECT_EQ(presetNamed(names, "0.20mm Standard @BBL P1S", 0.6), "0.20mm Standard @BBL X1C 0.6 nozzle");
  // No name is tagged 0.4, so the untagged one is taken; the 0.6 and 0.2 tags rule the other two
  // out.
  EXPECT_EQ(presetNamed(names, "0.20mm Standard", 0.4), "0.20mm Standard @BBL X1C");
  // An empty string is the answer for no match, so callers must test for it before using the name.
  EXPECT_EQ(presetNamed(names, "0.12mm Fine", 0.4), "");

  // The leading # may be left out and eight digits are cut to six. Three digits, a letter that is
  // not hex or a second # give no value at all.
  EXPECT_EQ(rgb(" #aabbccff "), "#AABBCC");
  EXPECT_EQ(rgb("0a0B0c"), "#0A0B0C");
  EXPECT_FALSE(rgb("#abc"));
  EXPECT_FALSE(rgb("#gg0000"));
  EXPECT_FALSE(rgb("##aabbcc"));
}

}  // namespace
}  // namespace tarvo::server
