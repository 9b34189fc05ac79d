// Verdicts and wait reasons: every reason a Ready job waits, from printers and
// beds built here, judged as dispatch judges them and joined by waitFor.
#include <gtest/gtest.h>

#include "internal/server/dispatch/queue.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server::queue {
namespace {

// Builds printers, beds and slices in memory and compares the exact wait text that comes out. The
// helpers describe a job and a printer with nothing in the way, so a case changes the one thing it
// is about. judge sends each printer through verdictOn and the results through waitFor, with the
// lookups taken from a World instead of a running server. Times are set relative to kNow, so no
// result depends on the real clock.
constexpr int64_t kNow = 2'000'000'000'000;

v1::Tray tray(int32_t index, std::string material, std::string color) {
  v1::Tray t;
  t.set_index(index);
  t.set_material(std::move(material));
  t.set_color(std::move(color));
  // Index 254 marks the external spool here; all other indexes are AMS slots.
  t.set_external(index == 254);
  // One second old, well inside the 900 seconds that unconfirmed allows.
  t.set_confirmed_at(kNow - 1000);
  return t;
}

// An online, idle printer with a clear plate that takes commands and holds red PLA.
v1::Printer printer(std::string id, std::string model = "X1C") {
  v1::Printer p;
  p.set_id(id);
  // Name and ID are equal, so the expected texts can name a printer by its ID. A case that changes
  // just one of them does so on purpose.
  p.set_name(id);
  p.set_model(std::move(model));
  p.set_agent("box");
  p.set_online(true);
  p.set_status(v1::PRINTER_STATUS_IDLE);
  p.set_plate_clear(true);
  p.set_control_allowed(true);
  *p.add_trays() = tray(0, "PLA", "#FF0000");
  return p;
}

// The filament has a colour but no material of its own, so printWants must take PLA from the
// summary. The error text is set in every state and should show up just for a failed slice.
v1::Slice slice(v1::SliceState st, std::string model = "X1C") {
  v1::Slice sl;
  sl.set_id("s1");
  sl.set_state(st);
  sl.set_error("boom");
  sl.mutable_summary()->set_model(std::move(model));
  sl.mutable_summary()->set_material("PLA");
  auto* f = sl.mutable_summary()->add_filaments();
  f->set_color("#FF0000");
  return sl;
}

PrintFrom oneSlice(std::optional<v1::Slice> sl = slice(v1::SLICE_STATE_READY)) {
  PrintFrom pf;
  pf.bed = v1::Bed();
  pf.bed->set_id("b1");
  // One item, because a bed without items would stop at "its bed is empty" before the printer is
  // looked at.
  pf.bed->add_items();
  pf.slice = std::move(sl);
  return pf;
}

v1::Target any() {
  v1::Target t;
  t.set_any(true);
  return t;
}

// The state that a Looks asks about. The lookups capture this World, so it must outlive the Looks
// made from it. sliceFor stays unset, so verdictOn skips the step of a printer's own slice.
struct World {
  std::set<std::string, std::less<>> draining;
  std::map<std::string, int64_t, std::less<>> cooldown;
  Looks looks() const {
    Looks l;
    l.now = kNow;
    l.draining = [this](std::string_view a) { return draining.contains(a); };
    l.cooldownEnd = [this](std::string_view id) -> int64_t {
      auto it = cooldown.find(id);
      return it == cooldown.end() ? 0 : it->second;
    };
    l.colorWords = [](std::string_view code) -> std::optional<std::string> {
      if (code == "A06-R1") return "Bambu PLA Basic Red";
      return std::nullopt;
    };
    return l;
  }
};

// The wait of a job judged against the printers, as a dispatch pass makes it.
Wait judge(const World& w, const PrintFrom& pf, const v1::Target& target, const std::vector<v1::Printer>& printers,
           const std::set<std::string, std::less<>>& busy = {}, std::string_view hold = "") {
  std::vector<Verdict> vs;
  auto l = w.looks();
  for (const auto& p : printers) {
    // A printer the target does not take gives no verdict and is not counted, which is how a case
    // with printers can still end in "no printer is connected".
    if (auto v = verdictOn(l, pf, target, p, busy, hold)) vs.push_back(std::move(*v));
  }
  return waitFor(target, static_cast<int>(vs.size()), vs);
}

TEST(WaitReasons, EachReasonAndHowTheyJoin) {
  // Takes the printer by value and returns the changed copy, so one variant can be built from
  // another without altering it.
  auto with = [](v1::Printer p, auto change) {
    change(p);
    return p;
  };
  auto offline = with(printer("A"), [](auto& p) { p.set_online(false); });
  auto broken = with(printer("B"), [](auto& p) { p.mutable_broken()->set_note("belt snapped"); });
  auto brokenOffline = with(broken, [](auto& p) { p.set_online(false); });
  auto brokenNoNote = with(printer("B"), [](auto& p) { p.mutable_broken(); });
  // Stacks three reasons, a draining client on a broken and offline printer, to show which of them
  // is told.
  auto draining = with(brokenOffline, [](auto& p) { p.set_agent("old"); });
  auto coded = with(printer("C"), [](auto& p) {
    auto* e = p.add_errors();
    e->set_code("HMS_0300_0100_0001_0007");
    e->set_message("The nozzle is clogged.");
    auto* c = p.add_errors();
    c->set_code("0500400E");  // a cancel code never holds a print back
    // Refuses commands as well, so the expected text proves that the error codes are told first.
    p.set_control_allowed(false);
  });
  // With the one blocking code set aside just the cancel code is left, so the refusal beneath it
  // comes to light.
  auto aside = with(coded, [](auto& p) { p.add_codes_aside("HMS_0300_0100_0001_0007"); });
  auto refusing = with(printer("D"), [](auto& p) { p.set_control_allowed(false); });
  auto printing = with(printer("E"), [](auto& p) { p.set_status(v1::PRINTER_STATUS_PRINTING); });
  auto used = with(printer("F"), [](auto& p) { p.set_plate_clear(false); });
  auto resting = printer("G");
  // One second past the limit of 900,000 ms. ageWords turns 901 seconds into 901 / 60 = 15 whole
  // minutes.
  auto stale = with(printer("H"), [](auto& p) { p.mutable_trays(0)->set_confirmed_at(kNow - 901'000); });
  // Blue is far from the red the slice wants: 255² + 255² = 130,050, against a limit of 4096.
  auto blue = with(printer("I"), [](auto& p) { p.mutable_trays(0)->set_color("#0000FF"); });
  auto blue2 = with(blue, [](auto& p) { p.set_id("J"), p.set_name("J"); });
  auto p1s = printer("K", "P1S");
  auto coolPlate = with(printer("L"), [](auto& p) { p.mutable_build_plate()->set_type("Cool Plate"); });
  auto free = printer("M");

  World w;
  w.draining = {"old"};
  // One millisecond after now is the shortest cool-down that still holds a printer.
  w.cooldown = {{"G", kNow + 1}};

  PrintFrom texturedBed = oneSlice();
  texturedBed.bed->mutable_settings()->set_plate_type("Textured PEI Plate");
  PrintFrom coded2 = oneSlice();
  // The trays carry no colour code, so matching falls back on the colour; the code serves here to
  // name the missing filament.
  coded2.slice->mutable_summary()->mutable_filaments(0)->set_color_code("A06-R1");
  // Two used filaments make it a print from the AMS, which changes the ending of the text from
  // "loaded" to "in its AMS".
  PrintFrom twoColours = oneSlice();
  auto* second = twoColours.slice->mutable_summary()->add_filaments();
  second->set_color("#00FF00");
  PrintFrom perModel;
  perModel.bed = oneSlice().bed;
  perModel.perModel = true;
  // One failed, one slicing and one left out. The H2D in the case that uses this has no entry
  // here, which gives the fourth reason.
  perModel.variants = {{"X1C", "", slice(v1::SLICE_STATE_FAILED)},
                       {"P1S", "", slice(v1::SLICE_STATE_SLICING, "P1S")},
                       {"A1", "is too small for it", std::nullopt}};
  v1::Target model;
  model.set_model("X1C");
  // No printer in the cases is called Z or Y, so these targets find no candidate; one ID and two
  // IDs are worded differently.
  v1::Target one, two;
  one.add_printer_ids("Z");
  two.add_printer_ids("Z");
  two.add_printer_ids("Y");

  struct Case {
    std::string name;
    PrintFrom pf;
    v1::Target target;
    std::vector<v1::Printer> printers;
    std::string why;
    // The defaults let a case end after its text when it expects no codes, has no busy printer and
    // holds no place.
    std::vector<std::string> codes = {};
    std::set<std::string, std::less<>> busy = {};
    std::string hold = "";
  } cases[] = {
      {"offline", oneSlice(), any(), {offline}, "A is offline"},
      {"broken wins over offline", oneSlice(), any(), {brokenOffline}, "B is marked broken: belt snapped"},
      {"broken without a note", oneSlice(), any(), {brokenNoNote}, "B is marked broken"},
      {"a draining client wins over both", oneSlice(), any(), {draining}, "B is waiting for its client to update"},
      {"codes, and only the codes", oneSlice(), any(), {coded},
       "C reports: The nozzle is clogged (clear its codes to start anyway)", {"C"}},
      {"codes set aside leave the refusal", oneSlice(), any(), {aside},
       "C refuses commands (turn on LAN Only and Developer Mode on its screen)"},
      {"busy", oneSlice(), any(), {free}, "M is busy", {}, {"M"}},
      {"printing", oneSlice(), any(), {printing}, "E is printing"},
      {"plate", oneSlice(), any(), {used}, "waiting for a clear plate on F"},
      {"cool-down", oneSlice(), any(), {resting}, "G just failed to start a print"},
      {"trays not said lately", oneSlice(), any(), {stale},
       "the printer last said what AMS slot 1 holds 15 minutes ago, which is too long: waiting for it to say again"},
      {"held for a bed ahead", oneSlice(), any(), {free}, "after Gears on M, which is still slicing", {}, {}, "Gears"},
      {"slicing comes before the plate", oneSlice(slice(v1::SLICE_STATE_SLICING)), any(), {used}, "slicing"},
      {"slice failed", oneSlice(slice(v1::SLICE_STATE_FAILED)), any(), {free}, "its slice failed: boom"},
      {"bed gone", PrintFrom{}, any(), {free, blue}, "its bed is gone"},
      {"missing filament on one", oneSlice(), any(), {blue}, "I has no PLA in #FF0000 loaded"},
      {"missing everywhere", oneSlice(), any(), {blue, blue2}, "no printer has PLA in #FF0000 loaded"},
      {"missing named by its code", coded2, any(), {blue}, "I has no Bambu PLA Basic Red loaded"},
      {"offline does not count among the lacking", oneSlice(), any(), {offline, blue},
       "I has no PLA in #FF0000 loaded; A is offline"},
      {"several colours, missing in the AMS", twoColours, any(), {blue, blue2},
       "no printer has PLA in #FF0000 in its AMS"},
      {"a busy one that has it, then the lacking", twoColours, any(),
       {blue, blue2, with(free, [](auto& p) { *p.add_trays() = tray(1, "PLA", "#00FF00"); })},
       "M is busy; I and J have no PLA in #FF0000 in the AMS", {}, {"M"}},
      {"the build plate", texturedBed, any(), {coolPlate},
       "L has the Cool Plate on; this bed wants the Textured PEI Plate"},
      {"another model is no candidate", oneSlice(), any(), {p1s}, "no printer is connected"},
      {"model target, none", oneSlice(), model, {p1s}, "no X1C is connected"},
      {"one listed printer, none", oneSlice(), one, {free}, "its printer is not connected"},
      {"several listed printers, none", oneSlice(), two, {free}, "none of its printers is connected"},
      {"per model: failed, slicing, not sliced for", perModel, any(),
       {free, p1s, printer("N", "A1"), printer("O", "H2D")},
       "slicing for the P1S; its slice for the X1C failed: boom; A1 is too small for it; "
       "the bed is not sliced for O's model, the H2D"},
      {"order: passing, lacking, other, absent, once each", oneSlice(), any(),
       {offline, blue, coolPlate, printing, used, with(used, [](auto& p) { p.set_id("F2"); })},
       "E is printing; waiting for a clear plate on F; I has no PLA in #FF0000 loaded; A is offline"},
  };
  // In the last case L is ready and adds no text, although it carries a plate, because that bed
  // asks for none. F and F2 share the name F, so their equal sentences appear once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = judge(w, c.pf, c.target, c.printers, c.busy, c.hold);
    EXPECT_EQ(got.why, c.why);
    // Checked in each case, so a printer listed for its codes without cause fails as well.
    EXPECT_EQ(got.codes, c.codes);
  }
}

TEST(Verdicts, ReadyOnlyWithoutAnyReason) {
  World w;
  auto l = w.looks();
  auto v = verdictOn(l, oneSlice(), any(), printer("M"), {}, "");
  ASSERT_TRUE(v);
  // Ready means that neither a lasting nor a passing reason was found, with one tray chosen for
  // the one filament.
  EXPECT_TRUE(v->ready());
  ASSERT_EQ(v->fed.trays.size(), 1u);
  EXPECT_EQ(v->fed.trays[0]->index(), 0);
  // The target decides first: an empty target takes nothing, a model exactly.
  EXPECT_FALSE(verdictOn(l, oneSlice(), v1::Target(), printer("M"), {}, ""));
  v1::Target lower;
  lower.set_model("x1c");
  EXPECT_FALSE(verdictOn(l, oneSlice(), lower, printer("M"), {}, ""));
}

}  // namespace
}  // namespace tarvo::server::queue
