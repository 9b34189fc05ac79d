// Times for a printer's log, read and written in the local zone, and the words for
// trays and filament changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

// The local zone for one test, put back after it.
struct Zone {
  std::string old;
  bool had = false;
  explicit Zone(const char* tz) {
    if (const char* v = std::getenv("TZ")) {
      old = v;
      had = true;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    had ? (void)::setenv("TZ", old.c_str(), 1) : (void)::unsetenv("TZ");  // restores the test's environment
    ::tzset();
  }
};

TEST(PrinterWords, WhenTakesThreeFormsInTheLocalZone) {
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
    auto got = parseWhen(c.text);
    if (c.ms == 0) {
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
  EXPECT_EQ(localRfc3339(1'797'235'200'007), "2026-12-14T09:00:00.007+01:00");
  for (int64_t ms : {int64_t{1'791'119'045'000}, int64_t{1'797'235'200'007}, int64_t{1'797'235'200'999}}) {
    EXPECT_EQ(parseWhen(localRfc3339(ms)).value_or(0), ms);
  }
  Zone utc("UTC0");
  EXPECT_EQ(localRfc3339(1'791'126'245'000), "2026-10-04T15:04:05Z");
}

TEST(PrinterWords, TraysAndFilamentChanges) {
  v1::Tray t;
  t.set_index(5);
  t.set_material("PETG");
  t.set_color("#000000");
  EXPECT_EQ(slotWord(t), "slot 6");
  EXPECT_EQ(trayWords(t), "PETG #000000");
  EXPECT_EQ(sourceWords(t), "");
  t.set_filament("PETG HF");
  t.set_color_name("Black");
  t.set_source(v1::TRAY_SOURCE_TAG);
  EXPECT_EQ(trayWords(t), "PETG HF Black");
  EXPECT_EQ(sourceWords(t), ", read from the spool's tag");
  t.set_external(true);
  t.set_source(v1::TRAY_SOURCE_HAND);
  EXPECT_EQ(slotWord(t), "external spool");
  EXPECT_EQ(sourceWords(t), ", set by hand");

  v1::Printer p;
  struct Case {
    int to;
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
    if (c.sensor) p.set_head_sees_filament(c.sees);
    else p.clear_head_sees_filament();
    EXPECT_EQ(changeWord(p), c.words);
  }
}

}  // namespace
}  // namespace tarvo::cli
