// Times for a printer's log, read and written in the local zone, the words for trays
// and filament changes, and the printer commands' text on fixed answers (held to
// internal/cli/testdata).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/cli/shell.h"
#include "internal/cli/utc_test.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

using texttest::Zone;

TEST(PrinterWords, WhenTakesThreeFormsInTheLocalZone) {
  // The rule string gives the zone its own summer time, ending on the last Sunday of October. That
  // puts October 4 at +02:00 and December 14 at +01:00, so the expected values do not depend on
  // the zone of the machine running the test.
  Zone z("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::string text;
    int64_t ms;  // 0: refused
  } cases[] = {
      {"2026-10-04T15:04:05Z", 1'791'126'245'000},
      {"2026-10-04T15:04:05.250+02:00", 1'791'119'045'250},
      {"2026-10-04 15:04", 1'791'119'040'000},  // summer time, +02:00
      {"2026-12-14 09:00", 1'797'235'200'000},  // winter time, +01:00
      {"2026-10-04", 1'791'064'800'000},        // its local midnight
      {"2026-02-30", 0},
      {"2026-10-04 25:00", 0},
      {"2026-10-4", 0},
      {"yesterday", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    // The first two rows show that a written offset beats the local zone: 15:04:05+02:00 is two
    // hours, 7'200'000 ms, before 15:04:05Z, plus its 250 ms. February 30 must be refused, not
    // rolled over into March, and a day of one digit is refused too.
    auto got = parseWhen(c.text);
    if (c.ms == 0) {
      // ASSERT ends the test here if the text was accepted, so error() is read only when there is
      // an error.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), "\"" + c.text + "\" is not a time (2026-10-04 15:04, or RFC 3339)");
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.ms) << c.text;
    }
  }
}

TEST(PrinterWords, LocalTimesReadBackAsTheyWereWritten) {
  Zone z("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localRfc3339(1'791'119'045'000), "2026-10-04T15:04:05+02:00");
  // The 7 ms are written as three digits, .007, while the whole second above gets no fraction at
  // all.
  EXPECT_EQ(localRfc3339(1'797'235'200'007), "2026-12-14T09:00:00.007+01:00");
  // The values cover no fraction, one with leading zeros, and 999 ms, which would land in the next
  // second if it were rounded. A refused text becomes 0 through value_or and so fails the
  // comparison.
  for (int64_t ms : {int64_t{1'791'119'045'000}, int64_t{1'797'235'200'007}, int64_t{1'797'235'200'999}}) {
    EXPECT_EQ(parseWhen(localRfc3339(ms)).value_or(0), ms);
  }
  // With no offset from UTC the text ends in Z, not in +00:00.
  Zone utc("UTC0");
  EXPECT_EQ(localRfc3339(1'791'126'245'000), "2026-10-04T15:04:05Z");
}

// One tray is filled step by step, so each check shows what the newly set fields change and what
// they override.
TEST(PrinterWords, TraysAndFilamentChanges) {
  v1::Tray t;
  t.set_index(5);
  t.set_material("PETG");
  t.set_color("#000000");
  EXPECT_EQ(slotWord(t), "slot 6");
  EXPECT_EQ(trayWords(t), "PETG #000000");
  EXPECT_EQ(sourceWords(t), "");
  // Material and colour code stay set from above; the names must win over them.
  t.set_filament("PETG HF");
  t.set_color_name("Black");
  t.set_source(v1::TRAY_SOURCE_TAG);
  EXPECT_EQ(trayWords(t), "PETG HF Black");
  EXPECT_EQ(sourceWords(t), ", read from the spool's tag");
  // The index is still 5 here, so this also checks that an external tray does not show it.
  t.set_external(true);
  t.set_source(v1::TRAY_SOURCE_HAND);
  EXPECT_EQ(slotWord(t), "external spool");
  EXPECT_EQ(sourceWords(t), ", set by hand");

  v1::Printer p;
  struct Case {
    int to;
    // sees is read only when sensor is true; otherwise the field is left unset, which is not the
    // same as false.
    bool sensor, sees;
    std::string words;
  } cases[] = {
      {255, false, false, "unloading filament: heating"},
      {-1, true, true, "changing filament: heating; the head's sensor sees filament"},
      {254, true, false, "loading the external spool: heating; the head's sensor sees no filament"},
      {5, false, false, "loading slot 6: heating"},
  };
  for (const auto& c : cases) {
    p.mutable_filament_change()->set_to(c.to);
    p.mutable_filament_change()->set_step("heating");
    // The printer is shared by all rows, so the field has to be cleared as well as set. Without
    // the clearing, the last row would keep the false of the row before it and say that the sensor
    // sees no filament.
    if (c.sensor) p.set_head_sees_filament(c.sees);
    else p.clear_head_sees_filament();
    EXPECT_EQ(changeWord(p), c.words);
  }
}

// 2026-03-07 21:05:00 UTC.
constexpr int64_t kNow = 1772917500000;
// In milliseconds like kNow, so a moment in the past is written as kNow - 3 * kMin.
constexpr int64_t kMin = 60'000;

// Gives the tests below one fixed moment as the present, so that ages and clock times in the
// expected texts stay the same from run to run.
struct Shown : texttest::Shown {
  Shown() : texttest::Shown(kNow) {}
};

// The expected text is looked up from the source directory, not from the working directory. The
// file's name is added to a failure, since one test may compare with more than one file.
void expectForm(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, testkit::expectedText(std::filesystem::path(TARVO_SOURCE_DIR) / "internal/cli/testdata" / name, got))
      << name;
}

// An empty material makes an empty slot, and the external flag follows from the index, so the two
// cannot disagree. The returned tray belongs to p; callers use the pointer to set further fields.
v1::Tray* addTray(v1::Printer& p, int index, std::string material, std::string filament, std::string colorName) {
  auto* t = p.add_trays();
  t->set_index(index);
  t->set_external(index == kExternalTray);
  t->set_material(std::move(material));
  t->set_filament(std::move(filament));
  // Reads the material back from the tray because the parameter was moved from above. This line
  // must therefore stay after set_material. An empty slot gets no colour either.
  t->set_color(t->material().empty() ? "" : "#00AE42");
  t->set_color_name(std::move(colorName));
  // -1 is outside the range of percentages, so a tray that reports nothing stays distinct from one
  // at 0.
  t->set_remaining_percent(-1);
  return t;
}

// Three printers that between them carry every line the list can add.
v1::ListPrintersResponse workshop() {
  v1::ListPrintersResponse res;
  auto& a = *res.add_printers();
  a.set_id("01P00A000000001");
  a.set_name("A1");
  a.set_model("P1S");
  a.set_status(v1::PRINTER_STATUS_FAILED);
  a.set_stopped(true);
  a.set_control_allowed(true);
  a.set_access_code_refused(true);
  // The plate a print used: no words for that mark.
  a.mutable_plate_mark()->set_how("print");
  a.mutable_plate_mark()->set_at(kNow - 3 * kMin);
  // The three trays cover the choices in the list: both names, an empty slot that is skipped, and
  // a material alone, which falls back to the colour code as "PETG #00AE42".
  addTray(a, 0, "PLA", "PLA Basic", "Jade White");
  addTray(a, 1, "", "", "");
  addTray(a, 2, "PETG", "", "");
  for (auto [code, message] : {std::pair{"HMS_0300_0100_0001_0007", "The heatbed temperature is abnormal"},
                               std::pair{"0300_0100_0001_0007", ""}, std::pair{"HMS_0700_2000_0002_0001", ""}}) {
    // Only the first code comes with a message; the other two have to be shown with "no words for
    // this code".
    auto* e = a.add_errors();
    e->set_code(code);
    e->set_message(message);
  }
  // Set aside as reported; the same code without its prefix is another code.
  a.add_codes_aside("HMS_0300_0100_0001_0007");

  auto& b = *res.add_printers();
  b.set_id("01S00C000000002");
  b.set_name("Bench");
  b.set_model("X1C");
  b.set_status(v1::PRINTER_STATUS_PRINTING);
  // Printing with a current print gives the long status, "printing Box 42%, 61 min left".
  b.mutable_current()->set_name("Box");
  b.mutable_current()->set_percent(42);
  b.mutable_current()->set_remaining_minutes(61);
  b.set_plate_clear(true);
  b.mutable_plate_mark()->set_by("Ann");
  b.mutable_plate_mark()->set_how("hand");
  b.mutable_plate_mark()->set_at(kNow - 5 * kMin);
  b.mutable_broken()->set_by("bob");
  b.mutable_broken()->set_note("belt slips");
  b.mutable_broken()->set_at(kNow - 24 * 60 * kMin - 30 * kMin);  // Mar 6 8:35 pm
  b.mutable_build_plate()->set_type("Textured PEI Plate");
  b.mutable_build_plate()->set_name("plate C");
  b.mutable_build_plate()->set_side_name("front");
  auto* pc = b.mutable_plate_changer();
  pc->set_name("SwapMod");
  pc->set_sort(v1::CHANGER_SORT_STACK);
  // Ready, of the stack sort and not asked to load, so the line reaches the plate count: "3 of 5
  // plates left in its stack".
  pc->set_ready(true);
  pc->set_plates_left(3);
  pc->set_plates_loaded(5);
  b.mutable_filament_change()->set_to(kExternalTray);
  b.mutable_filament_change()->set_step("heating the nozzle");
  // Set to false on purpose: an unset field would leave the sensor out of the filament change
  // line.
  b.set_head_sees_filament(false);
  addTray(b, kExternalTray, "PLA", "Bambu PLA Matte", "Charcoal");

  auto& w = *res.add_printers();
  w.set_id("0309DA000000003");
  // Longer than the 8 wide name column, so it shows that a long name is kept whole and pushes the
  // rest of its line to the right.
  w.set_name("Workshop-Left");
  w.set_model("A1 mini");
  w.set_status(v1::PRINTER_STATUS_PAUSED);  // no current print: nothing follows
  // No name is set for this mark, so its words have to start with "from the camera" and not with a
  // comma.
  w.mutable_plate_mark()->set_how("camera");
  w.mutable_plate_mark()->set_at(kNow - 2 * 60 * kMin);
  // ready is not set, so the list says there is nothing to slice with yet, although the sort is
  // set and has words of its own.
  w.mutable_plate_changer()->set_name("Clearer");
  w.mutable_plate_changer()->set_sort(v1::CHANGER_SORT_CLEARER);
  return res;
}

TEST(PrinterText, TheListAndEveryLineAPrinterCanAdd) {
  Shown s;
  printPrinters(*s.c, workshop());
  // text() gives what was printed since it was last read, so reading it here also keeps this list
  // out of the checks below.
  expectForm("printers.txt", s.text());

  // The status words: a failed printer nobody stopped, and the print of a paused one.
  auto res = workshop();
  // Only the flag changes: the status was FAILED all along, and the word goes from "stopped" to
  // "failed".
  res.mutable_printers(0)->set_stopped(false);
  res.mutable_printers(2)->mutable_current()->set_name("Hook");
  res.mutable_printers(2)->mutable_current()->set_percent(7);
  res.mutable_printers(2)->mutable_current()->set_remaining_minutes(12);
  printPrinters(*s.c, res);
  auto lines = s.text();
  // The widths 8, 7 and 40 repeat the columns of printPrinter and have to change with them.
  const std::string failed = fmt::format("{:<8} {:<7} {:<40} plate not clear; takes commands", "A1", "P1S", "failed");
  EXPECT_TRUE(lines.starts_with(failed)) << lines;
  // The name overruns its column and "A1 mini" fills its 7 exactly, so a single space follows
  // each.
  EXPECT_NE(lines.find("Workshop-Left A1 mini paused Hook 7%, 12 min left"), std::string::npos) << lines;
}

TEST(PrinterText, FilamentsSayWhetherAPrintMayBeFedFromThem) {
  Shown s;
  v1::ListPrintersResponse res;
  auto& p = *res.add_printers();
  p.set_name("A1");
  p.set_model("P1S");
  auto* heard = addTray(p, 0, "PLA", "PLA Basic", "Jade White");
  heard->set_source(v1::TRAY_SOURCE_TAG);
  heard->set_remaining_percent(80);
  heard->set_color_code("10100");
  heard->set_active(true);
  // The confirmation times lie around a limit of fifteen minutes: 14 is inside, 16 is past it, and
  // the 15 below sits exactly on it.
  heard->set_confirmed_at(kNow - 14 * kMin);
  addTray(p, 1, "", "", "")->set_confirmed_at(kNow - 16 * kMin);
  auto* empty = addTray(p, 2, "PETG", "", "");
  empty->set_remaining_percent(0);
  empty->set_confirmed_at(kNow - 15 * kMin);  // not more than a quarter of an hour
  auto* ext = addTray(p, kExternalTray, "TPU", "", "Black");
  ext->set_source(v1::TRAY_SOURCE_HAND);
  // A printer without any trays, to fix what is printed when there is no filament to list.
  auto& none = *res.add_printers();
  none.set_name("Bench");
  none.set_model("X1C");
  printFilaments(*s.c, res);
  expectForm("filaments.txt", s.text());
}

TEST(PrinterText, PrintersHeardControlOutcomesAndCodesSetAside) {
  Shown s;
  v1::FindPrintersResponse found;
  // A fresh response is not listening and holds no printers; the first fact must win, so the hint
  // about printers that announce themselves does not appear.
  printFound(*s.c, found);
  EXPECT_EQ(s.text(), "No agent that can add printers is connected, so nothing is listening for them.\n");
  // The same response is carried on, so listening stays true for the checks with printers in it.
  found.set_listening(true);
  printFound(*s.c, found);
  EXPECT_EQ(s.text(),
            "No printers heard on the network yet: printers announce themselves every few seconds while on.\n");
  auto* f = found.add_printers();
  f->set_serial("01P00A000000001");
  f->set_name("A1");
  f->set_model("P1S");
  f->set_host("192.168.1.20");
  f->set_lan_only(true);
  f->set_added(true);
  // lan_only and added are left unset for the second printer, which brings out the cloud mode
  // words and the command for adding it with its own serial.
  f = found.add_printers();
  f->set_serial("0309DA000000003");
  f->set_name("Workshop-Left");
  f->set_model("A1 mini");
  f->set_host("192.168.1.21");
  printFound(*s.c, found);
  EXPECT_EQ(s.text(),
            "A1       P1S     01P00A000000001  192.168.1.20, LAN Only; added\n"
            "Workshop-Left A1 mini 0309DA000000003  192.168.1.21, cloud mode (tarvo can watch it, not start prints); "
            "not added: tarvo printers add 0309DA000000003 --code CODE\n");

  // A stop is always sent: without a print of tarvo's, or of one that ended by
  // itself, it says what tarvo knew instead of that the print is stopped.
  struct Control {
    std::string done;
    v1::JobState state;  // UNSPECIFIED: the answer carries no print
    // Tells apart rows with the same state: a FAILED print ended by a person was stopped by this
    // command, while one ended by the printer had already ended before the stop arrived.
    std::string endedBy;
    std::string said;
  } controls[] = {
      {"paused", v1::JOB_STATE_UNSPECIFIED, "", "A1's print is paused.\n"},
      {"stopped", v1::JOB_STATE_UNSPECIFIED, "", "The stop was sent; A1 was printing nothing that tarvo knew of.\n"},
      {"stopped", v1::JOB_STATE_FAILED, "person", "A1's print is stopped.\nMarked Box failed: spaghetti\n"},
      {"stopped", v1::JOB_STATE_CANCELED, "person", "A1's print is stopped.\nRecorded Box as stopped: spaghetti\n"},
      {"stopped", v1::JOB_STATE_PRINTING, "",
       "A1's print is stopped.\nBox has not ended yet: it is recorded when the printer says so.\n"},
      {"stopped", v1::JOB_STATE_SUCCEEDED, "printer", "The stop was sent; A1's print, Box, had already ended (finished).\n"},
      {"stopped", v1::JOB_STATE_FAILED, "printer",
       "The stop was sent; A1's print, Box, had already ended (failed: spaghetti).\n"},
  };
  for (const auto& k : controls) {
    v1::ControlPrintResponse res;
    // Touching mutable_job would make the job present, so the rows without a print must skip the
    // whole block.
    if (k.state != v1::JOB_STATE_UNSPECIFIED) {
      res.mutable_job()->set_name("Box");
      res.mutable_job()->set_state(k.state);
      // A print that succeeded carries no reason, and its row expects just "finished" in the
      // brackets.
      res.mutable_job()->set_failure(k.state == v1::JOB_STATE_SUCCEEDED ? "" : "spaghetti");
      res.mutable_job()->set_ended_by(k.endedBy);
    }
    printControl(*s.c, "A1", k.done, res);
    EXPECT_EQ(s.text(), k.said) << k.state << " " << k.endedBy;
  }

  // The empty answer has no codes set aside, which gives the sentence that nothing keeps a print
  // off the printer.
  v1::ClearErrorsResponse cleared;
  printCodesAside(*s.c, "A1", cleared);
  EXPECT_EQ(s.text(), "A1 reports no code that keeps a print off it.\n");
  cleared.mutable_printer()->add_codes_aside("HMS_0300_0100_0001_0007");
  cleared.mutable_printer()->add_codes_aside("0300_400C");
  // Clearing the printer's own screen is a separate fact from setting codes aside, and it adds a
  // last line of its own.
  cleared.set_cleared_on_printer(true);
  printCodesAside(*s.c, "A1", cleared);
  EXPECT_EQ(s.text(),
            "A1's codes are set aside (HMS_0300_0100_0001_0007, 0300_400C): prints start on it anyway, and a code "
            "it reports later blocks again.\nIts own screen is cleared too.\n");
}

}  // namespace
}  // namespace tarvo::cli
