// The reading commands' text on fixed answers: stats, tasks, telemetry and tags, held
// to internal/cli/testdata; the words they rest on; and the refusals that come before
// any call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/cli/shell.h"
#include "internal/cli/utc_test.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tags.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

using texttest::Zone;

namespace fs = std::filesystem;

// 2026-03-07 21:05:00 UTC.
constexpr int64_t kNow = 1772917500000;
// Milliseconds, the unit of kNow and of the _ms and _at fields filled below.
constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 60 * kMin;

// Hands the base fixture the same instant the answers below are laid out from, so an age such as
// kNow minus 90 minutes prints alike on every run. Text gathers in one Shown until it is read, so
// a test makes a second one where it needs output on its own.
struct Shown : texttest::Shown {
  Shown() : texttest::Shown(kNow) {}
};

// Holds got to the file of that name in testdata, found from the source root built in as
// TARVO_SOURCE_DIR. A mismatch is recorded without ending the test, and the name says which form
// differs.
void expectForm(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, testkit::expectedText(fs::path(TARVO_SOURCE_DIR) / "internal/cli/testdata" / name, got)) << name;
}

// Shared by both StatsText tests. A changed number here also moves the sum over all printers in
// stats.txt, so that form has to be looked at again with it.
v1::PrinterStats busyPrinter() {
  v1::PrinterStats ps;
  ps.set_printer_id("01P00A000000001");
  ps.set_printer_name("B-2");
  // Ten hours recorded: 4 h 30 min printing is 45% busy, 1 h offline is 10%.
  auto* t = ps.mutable_time();
  t->set_printing_ms(4 * kHour + 30 * kMin);
  t->set_paused_ms(30 * kMin);
  t->set_waiting_ms(kHour);
  t->set_ready_ms(3 * kHour);
  t->set_offline_ms(kHour);
  t->set_unrecorded_ms(50 * kHour);  // not counted
  ps.set_finished(3);
  ps.set_failed(1);
  for (int s : {3000, 3600, 4000}) ps.add_finished_seconds(s);
  // Out of order and even in number on purpose: the upper middle of 10, 20, 30, 40 is 30 minutes,
  // where a mean of the middle two would be 25. With the quiet printer's 50 added the middle is
  // still 30.
  for (int64_t m : {40, 10, 30, 20}) ps.add_plate_waits_ms(m * kMin);
  for (int64_t m : {5, 10}) ps.add_queue_waits_ms(m * kMin);
  for (double g : {12.4, 30.3}) ps.add_filament()->set_grams(g);
  // A sum with its count rather than a mean, so that printers can be pooled: -221 over 4 is -55.25
  // dBm, and with the quiet printer's -61 over 1 it is -282 over 5, or -56.4, not the mean of the
  // two means.
  ps.set_signal_dbm_sum(-221);
  ps.set_signal_readings(4);
  const char* errors[] = {"HMS_0300_0100_0001_0007: heatbed", "nozzle clog", "AMS slot 2 stuck", "fourth", "fifth"};
  // The counts fall from 9 to 5, so the errors are given with the most frequent first.
  for (int i = 0; i < 5; ++i) {
    auto* e = ps.add_errors();
    e->set_text(errors[i]);
    e->set_count(9 - i);
  }
  return ps;
}

// The answer for two printers and the two single printers after it all go into one Shown, so
// stats.txt holds them in this order.
TEST(StatsText, ABusyPrinterAQuietOneAndTheirSum) {
  Shown s;
  v1::GetStatsResponse res;
  *res.add_printers() = busyPrinter();
  // Nothing recorded, but its prints, waits, filament and signal still add up below.
  auto* quiet = res.add_printers();
  quiet->set_printer_name("bird");
  // With only unrecorded time the recorded total is 0, the case where a share of the time has
  // nothing to be divided by.
  quiet->mutable_time()->set_unrecorded_ms(kHour);
  quiet->set_canceled(2);
  quiet->add_finished_seconds(600);
  quiet->add_plate_waits_ms(50 * kMin);
  quiet->add_queue_waits_ms(15 * kMin);
  quiet->add_filament()->set_grams(7.2);
  quiet->set_signal_dbm_sum(-61);
  quiet->set_signal_readings(1);
  quiet->add_errors()->set_text("never shown in the sum");
  printStatsAnswer(*s.c, 30, res);

  // A printer with no prints at all, and one with prints but no finished lengths.
  v1::PrinterStats idle;
  idle.mutable_time()->set_ready_ms(2 * kHour);
  printStats(*s.c, "idle", idle);
  v1::PrinterStats failing;
  // Printing time and failures but no finished length: the median has an empty list to work on,
  // which gives 0.
  failing.mutable_time()->set_printing_ms(kHour);
  failing.set_failed(2);
  printStats(*s.c, "failing", failing);
  expectForm("stats.txt", s.text());
}

TEST(StatsText, OnePrinterHasNoSumAndNoneHasOnlyTheDaysLine) {
  Shown s;
  v1::GetStatsResponse one;
  *one.add_printers() = busyPrinter();
  printStatsAnswer(*s.c, 7, one);
  const std::string shown = s.text();
  EXPECT_EQ(shown.find("All printers"), std::string::npos) << shown;
  Shown none;
  printStatsAnswer(*none.c, 7, v1::GetStatsResponse{});
  EXPECT_EQ(none.text(), "The last 7 days.\n");
}

// The value at index size/2 once sorted: 40, 10, 30, 20 sorts to 10, 20, 30, 40 and index 2 holds
// 30. An empty list gives 0 instead of reading past its end.
TEST(StatsWords, MedianTakesTheUpperMiddleAndLeavesTheListAlone) {
  struct Case {
    std::vector<int64_t> values;
    int64_t want;
  } cases[] = {
      {{}, 0}, {{5}, 5}, {{40, 10, 30, 20}, 30}, {{3, 1, 2}, 2}, {{0, 0, 7}, 0},
  };
  for (const auto& c : cases) {
    // Copied before the call, so that sorting the caller's list in place would be caught.
    const auto before = c.values;
    EXPECT_EQ(median(c.values), c.want) << testing::PrintToString(c.values);
    EXPECT_EQ(c.values, before);
  }
}

TEST(StatsWords, DaysBeforeKeepsTheLocalClockTime) {
  {
    // The block ends this zone's life before the UTC one below begins.
    Zone berlin("Europe/Berlin");
    // 2026-04-02 12:00:00.250 summer time (10:00 UTC); a week before is 2026-03-26
    // 12:00:00.250 winter time (11:00 UTC): one hour less than seven times 24.
    const int64_t now = 1775124000250;
    // The difference is 167 hours, since the clocks went forward on 29 March. It is compared to
    // the millisecond, so the 250 ms must survive the trip through local time as well.
    EXPECT_EQ(now - daysBefore(now, 7), 7 * 24 * kHour - kHour);
    // 1 April is already summer time, so a single day back is a full 24 hours.
    EXPECT_EQ(now - daysBefore(now, 1), 24 * kHour);
  }
  Zone utc("UTC");
  EXPECT_EQ(kNow - daysBefore(kNow, 30), 30 * 24 * kHour);
}

TEST(StatsWords, TheZoneSentIsItsNameWhenOneIsKnown) {
  // The leading colon that TZ allows before a zone name is dropped, since it is no part of the
  // name.
  for (auto [tz, want] : {std::pair{"Europe/Helsinki", "Europe/Helsinki"},
                          {":America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
                          {"UTC", "UTC"},
                          // A rule without a name gives its abbreviation, a path none.
                          {"XYZ-3", "XYZ"},
                          {"../../etc/passwd", "UTC"}}) {
    Zone z(tz);
    EXPECT_EQ(localZone(), want) << tz;
  }
}

TEST(TasksText, EachKindStateAndNote) {
  Shown s;
  v1::ListTasksResponse res;
  // Returns the task just added, so that a case can set the fields only it needs.
  auto task = [&](v1::TaskKind k, v1::TaskState st, std::string name, std::string detail) {
    auto* t = res.add_tasks();
    t->set_kind(k);
    t->set_state(st);
    t->set_name(std::move(name));
    t->set_detail(std::move(detail));
    return t;
  };
  task(v1::TASK_KIND_SLICE, v1::TASK_STATE_RUNNING, "Brackets for the X1C", "No slicer is connected")
      ->set_bed_id("b1234567890a");
  auto* read = task(v1::TASK_KIND_READ_PART, v1::TASK_STATE_RUNNING, "gear.step", "ignored with progress");
  read->set_progress(1);
  read->set_entry_id("e1234567890a");
  task(v1::TASK_KIND_IMPORT_PROJECT, v1::TASK_STATE_WAITING, "drawer.3mf", "")->set_progress(0.456);
  // A failed task with no detail: its note starts with a blank.
  task(v1::TASK_KIND_EXPORT_ONSHAPE, v1::TASK_STATE_FAILED, "Hinge", "")->set_failed_at(kNow - 90 * kMin);
  // The name has 41 characters, over the column's width, and the task carries both a bed and an
  // entry id, so the form also settles what is shown when both are there.
  auto* both = task(v1::TASK_KIND_PREVIEW_FILE, v1::TASK_STATE_FAILED, "a name longer than the thirty-six columns",
                    "unavailable: the worker went away");
  both->set_failed_at(kNow - 5 * kMin);
  both->set_bed_id("bbbbbbbbbbbb");
  both->set_entry_id("eeeeeeeeeeee");
  // Numbers outside the named kinds and states, as a newer server might send: they must still
  // print a line, here with an empty name and detail too.
  task(v1::TaskKind(99), v1::TaskState(99), "", "");
  res.set_finished(3);
  printTasks(*s.c, res);
  expectForm("tasks.txt", s.text());

  Shown empty;
  v1::ListTasksResponse none;
  // Finished tasks alone do not count as work in hand, and their number is not mentioned.
  none.set_finished(4);
  printTasks(*empty.c, none);
  EXPECT_EQ(empty.text(), "Nothing is in hand.\n");
}

// Below 1000 the time stays in whole milliseconds, which is also where a negative one lands. From
// there on seconds are rounded to a tenth with halves going up, so 1250 gives 1.3s, and a zero
// tenth is dropped, so 1000 gives 1s.
TEST(TelemetryWords, ATimeTaken) {
  struct Case {
    int64_t ms;
    std::string want;
  } cases[] = {
      {0, "0 ms"},     {950, "950 ms"}, {999, "999 ms"},   {1000, "1s"},          {1234, "1.2s"},
      {1250, "1.3s"},  {5000, "5s"},    {60000, "1m0s"},   {61250, "1m1.3s"},     {3'600'000, "1h0m0s"},
      {-5, "-5 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(tookWord(c.ms), c.want) << c.ms;
}

v1::TelemetryEvent event(int64_t at, std::string source, std::string kind, std::string what, int64_t ms,
                         std::string code = "", std::string message = "") {
  v1::TelemetryEvent e;
  e.set_at(at);
  e.set_source(std::move(source));
  e.set_kind(std::move(kind));
  e.set_what(std::move(what));
  e.set_ms(ms);
  e.set_code(std::move(code));
  e.set_message(std::move(message));
  return e;
}

TEST(TelemetryText, FailuresFirstThenTheLargestGroups) {
  v1::ListTelemetryResponse res;
  // Newest first, as the server answers.
  int64_t at = kNow - kMin;
  // The event is built from the current time before the body steps it back, so each one is 7
  // minutes 3 seconds older than the one before and the newest-first order holds.
  auto add = [&](v1::TelemetryEvent e) {
    *res.add_events() = std::move(e);
    at -= 7 * kMin + 3'000;
  };
  for (int i = 0; i < 10; ++i) {
    // Every third call comes from the app, four of the ten, and the rest from the server, all
    // under one name; the times rise from 2000 to 2900 ms as the events get older.
    add(event(at, i % 3 ? "server" : "app", "slow", "/tarvo.v1.BedService/ListBeds", 2000 + 100 * i));
  }
  for (int i = 0; i < 3; ++i) {
    // Only the newest of the three has its own message, so the form shows which one speaks for the
    // group.
    add(event(at, "server", "failed", "/tarvo.v1.PrinterService/Camera", 30'000, "unavailable",
              i == 0 ? "the printer did not answer" : "older"));
  }
  // The newer of this pair is the quicker one, so the newest time and the longest time cannot be
  // mistaken for each other.
  add(event(at, "app", "slow", "opened a project", 800));
  add(event(at, "app", "slow", "opened a project", 5000));
  add(event(at, "server", "slow", "/tarvo.v1.TaskService/ListTasks", 950));
  add(event(at, "server", "failed", "/tarvo.v1.BedService/GetBed", 12, "not_found", ""));

  Shown grouped;
  printTelemetry(*grouped.c, res, std::chrono::hours(24), false);
  expectForm("telemetry.txt", grouped.text());
  Shown raw;
  // The same answer and span as above; only the last argument differs, so any difference between
  // the two forms comes from it.
  printTelemetry(*raw.c, res, std::chrono::hours(24), true);
  expectForm("telemetry-raw.txt", raw.text());

  Shown none;
  printTelemetry(*none.c, v1::ListTelemetryResponse{}, std::chrono::minutes(90), false);
  EXPECT_EQ(none.text(), "Nothing was slow or failed in the last 1h30m0s.\n");
}

TEST(TagsText, TagsAndWhoAdded) {
  // A count of zero or less is left out together with its comma, so -1 beds and 1 part reads "1
  // part", and nothing at all gives an empty text.
  struct Case {
    int beds, parts;
    std::string want;
  } counts[] = {
      {1, 3, "1 bed, 3 parts"}, {2, 1, "2 beds, 1 part"}, {0, 4, "4 parts"}, {5, 0, "5 beds"}, {0, 0, ""}, {-1, 1, "1 part"},
  };
  for (const auto& c : counts) {
    v1::TagUse u;
    u.set_beds(c.beds);
    u.set_parts(c.parts);
    EXPECT_EQ(tagCounts(u), c.want) << c.beds << " " << c.parts;
  }

  auto use = [](auto* list, std::string tag, int beds, int parts) {
    auto* u = list->Add();
    u->set_tag(std::move(tag));
    u->set_beds(beds);
    u->set_parts(parts);
  };
  v1::ListTagsResponse res;
  use(res.mutable_tags(), "test print", 1, 3);
  use(res.mutable_tags(), "Module C", 0, 2);
  use(res.mutable_tags(), "a tag longer than thirty-two characters", 2, 0);
  use(res.mutable_tags(), "unused", 0, 0);
  // Those who added things come in the same shape as tags, with the name of who in the tag field.
  use(res.mutable_added_by(), "GitHub Actions", 4, 0);
  use(res.mutable_added_by(), "ann", 1, 1);
  Shown s;
  printTags(*s.c, res);
  expectForm("tags.txt", s.text());

  Shown nothing;
  printTags(*nothing.c, v1::ListTagsResponse{});
  EXPECT_EQ(nothing.text(), "No tags yet. Put one on with tarvo bed BED tag add TAG or tarvo part PART tag add TAG.\n");
  // Without tags but with someone who added, the hint does not end the output: the second list
  // follows after a blank line.
  Shown byOnly;
  v1::ListTagsResponse who;
  use(who.mutable_added_by(), "agent", 2, 0);
  printTags(*byOnly.c, who);
  EXPECT_EQ(byOnly.text(),
            "No tags yet. Put one on with tarvo bed BED tag add TAG or tarvo part PART tag add TAG.\n\n"
            "Added by (tarvo beds --by WHO, tarvo parts --by WHO):\n"
            "agent                            2 beds\n");
}

TEST(Refusals, BeforeAnyCall) {
  const std::string tagWords = "say what to do with the tags: add TAG... or remove TAG... (tarvo tags lists those in use)";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"stats", "--days", "week"}, "--days takes a number from 1 to 1000000"},
      {{"stats", "--days"}, "--days takes a number from 1 to 1000000"},
      {{"stats", "--days", "1000001"}, "--days is at most 1000000"},
      {{"stats", "--days", "0"}, "--days is at least 1"},
      {{"stats", "--days", "-3"}, "--days is at least 1"},
      {{"telemetry", "--since", "3d"}, "\"3d\" is not a duration such as 6h or 72h"},
      {{"telemetry", "--since", "soon"}, "\"soon\" is not a duration such as 6h or 72h"},
  };
  for (const auto& c : cases) {
    Shown s;
    // The first word is the command's name, so only the words after it are parsed as arguments.
    Args a = parse(std::vector<std::string>(c.words.begin() + 1, c.words.end()));
    a.command = c.words[0];
    auto st = c.words[0] == "stats" ? statsCmd(*s.c, s.ctx, a) : telemetryCmd(*s.c, s.ctx, a);
    // This has to end the test when the command succeeds, since the next line reads an error that
    // would not be there.
    ASSERT_FALSE(st) << c.words[0];
    EXPECT_EQ(st.error().text(), c.want);
    // A refusal travels only in the returned status; nothing may be printed before it.
    EXPECT_EQ(s.text(), "");
  }
  // No verb, a verb without a tag, the wrong case, an unknown verb and the two words swapped all
  // get the same sentence.
  const std::vector<std::string> verbs[] = {{}, {"add"}, {"remove"}, {"Add", "x"}, {"put", "x"}, {"x", "add"}};
  for (const auto& words : verbs) {
    Shown s;
    auto st = tagVerb(*s.c, s.ctx, true, "b1", "Brackets", words, {});
    ASSERT_FALSE(st) << testing::PrintToString(words);
    EXPECT_EQ(st.error().text(), tagWords);
  }
  // Blanks alone count as no tag, and one such tag refuses the whole filter even after a good one.
  for (const auto& tags : std::vector<std::vector<std::string>>{{"--tag", ""}, {"--tag", "x", "--tag", " \t"}}) {
    auto f = filterTags(parse(tags));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "--tag takes a tag: tarvo tags lists those in use");
  }
  // Tags go as given, in order; --by is the last one.
  auto f = filterTags(parse({"--tag", " a b ", "--by", "x", "--tag=c", "--by", "ann"}));
  ASSERT_TRUE(f);
  // The outer blanks of the first tag are kept: trimming serves only to find an empty tag. The
  // form with an equals sign counts like the one with a space.
  EXPECT_EQ(f->first, (std::vector<std::string>{" a b ", "c"}));
  EXPECT_EQ(f->second, "ann");
}

}  // namespace
}  // namespace tarvo::cli
