/*
 * Checks how printer statistics are computed, from the calendar helpers up to the HTTP call. The
 * timeline and count tests build events and jobs by hand, in milliseconds since the epoch, pass
 * them to printerStats with the midnights dayStarts gives for the same window, and compare the
 * result with sums worked out by hand. One test fills a temporary store and holds compute's answer
 * against printerStats run on each printer's share of the events. The last one calls GetStats on a
 * running server and reads its JSON. Window, day starts and zone must agree within a printerStats
 * call, since the day and hour figures are split by them.
 */
#include "internal/server/printers/stats.h"

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "internal/server/testutil.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using stats::dayStarts;
using stats::printerStats;
using stats::zoneOf;

constexpr int64_t kMin = 60000;
constexpr int64_t kHour = 3600000;
// 2026-01-05 00:00 UTC, a Monday.
constexpr int64_t kMonday = 1767571200000;

store::StatEvent ev(int64_t at, std::string kind, std::string text) {
  return store::StatEvent{"p1", at, std::move(kind), std::move(text)};
}

// Copies a repeated field into a vector, so that a whole list can be compared with an expected one
// in a single check.
template <class T>
std::vector<T> vec(const google::protobuf::RepeatedField<T>& f) {
  return {f.begin(), f.end()};
}

// Looks up a zone that must exist. EXPECT is used because ASSERT cannot return from a function
// that gives a value; after a failed lookup the null returned stands for UTC, so the test runs on
// but is already marked failed.
const date::time_zone* zone(std::string_view name) {
  auto z = zoneOf(name);
  EXPECT_TRUE(z) << name;
  return z ? *z : nullptr;
}

// The window is always Monday 00:00 to 24:00 UTC, whatever zone is given: z changes only the
// midnights and the hour slots. With UTC there is exactly one day start, so by-day figures have
// one entry.
v1::PrinterStats oneDay(const std::vector<store::StatEvent>& before, const std::vector<store::StatEvent>& in,
                        const std::vector<store::StatJob>& jobs = {}, const date::time_zone* z = nullptr) {
  auto days = dayStarts(kMonday, kMonday + 24 * kHour, z);
  return printerStats(before, in, jobs, kMonday, kMonday + 24 * kHour, days, z);
}

TEST(StatsZone, OnlyDatabaseNamesAreTaken) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", true},
      {"UTC", true},
      {"Europe/Helsinki", true},
      {"America/Argentina/Buenos_Aires", true},
      {"Etc/GMT+2", true},
      {"../../../etc/passwd", false},
      {"/etc/passwd", false},
      {"Europe/../../../../etc/shadow", false},
      {"Europe//Helsinki", false},
      {"Europe/Helsinki/", false},
      {".hidden", false},
      {"Europe/Helsinki\n", false},
      {"Nowhere/Atlantis", false},
      {std::string(300, 'A'), false},
      {"-rf", false},
  };
  for (const auto& c : cases) {
    auto z = zoneOf(c.name);
    // Tests whether the result holds a value, not the pointer inside it: the empty name succeeds
    // with a null pointer and must still count as accepted.
    EXPECT_EQ(bool(z), c.ok) << c.name;
    if (!z) {
      EXPECT_EQ(z.error().code(), base::Code::InvalidArgument) << c.name;
    }
  }
  EXPECT_EQ(*zoneOf(""), nullptr);
  EXPECT_EQ((*zoneOf("Europe/Helsinki"))->name(), "Europe/Helsinki");
}

TEST(StatsDays, CalendarDaysInTheZone) {
  // Summer time in Helsinki begins 2026-03-29: that day has 23 hours.
  auto hel = zone("Europe/Helsinki");
  int64_t from = 1774648800000;  // 2026-03-28 00:00 local (22:00 UTC the day before)
  // The start is 05:00 local, yet the first day start is the midnight before it. The 71 hours are
  // 24 + 23 + 24, so the end falls exactly on a midnight, which is left out: three days, not four.
  auto days = dayStarts(from + 5 * kHour, from + 71 * kHour, hel);  // to 2026-03-31 00:00 local
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0], from);
  EXPECT_EQ(days[1] - days[0], 24 * kHour);
  EXPECT_EQ(days[2] - days[1], 23 * kHour);
  // UTC midnights; the first may lie before the start.
  auto utc = dayStarts(kMonday + kHour, kMonday + 2 * 24 * kHour + 1, nullptr);
  // The end lies one millisecond past the third midnight, which is just enough to include it.
  EXPECT_EQ(utc, (std::vector<int64_t>{kMonday, kMonday + 24 * kHour, kMonday + 48 * kHour}));
}

TEST(StatsTimeline, TimeGoesToItsBucket) {
  // The spans fill the day without gap or overlap: 14 h 40 min ready, 7 h printing, 1 h paused, 20
  // min waiting and 1 h offline make 24 h. An event added here must keep that sum.
  auto st = oneDay({ev(kMonday - kHour, "online", "")},
                   {
                       ev(kMonday + 1 * kHour, "state", "idle"),
                       ev(kMonday + 2 * kHour, "state", "printing: cube"),
                       ev(kMonday + 2 * kHour, "plate", "plate not clear: a print started or ended on it"),
                       ev(kMonday + 4 * kHour, "state", "paused"),
                       ev(kMonday + 5 * kHour, "state", "printing"),
                       ev(kMonday + 10 * kHour, "state", "failed: nozzle clog"),
                       ev(kMonday + 10 * kHour + 20 * kMin, "plate", "plate clear (hand)"),
                       ev(kMonday + 11 * kHour, "plate", "plate clear again"),
                       ev(kMonday + 12 * kHour, "offline", ""),
                       ev(kMonday + 13 * kHour, "online", ""),
                       ev(kMonday + 14 * kHour, "state", "calibrating"),
                   });
  const auto& t = st.time();
  // Known online before the window (plate clear): ready until printing.
  EXPECT_EQ(t.unrecorded_ms(), 0);
  // Ready time comes in three pieces: 00:00 to 02:00, 10:20 to 12:00 after the plate is cleared,
  // and 13:00 to 24:00. Calibrating at 14:00 does not end the last piece, as it counts as ready
  // too.
  EXPECT_EQ(t.ready_ms(), 2 * kHour + (kHour + 40 * kMin) + 11 * kHour);
  EXPECT_EQ(t.printing_ms(), 2 * kHour + 5 * kHour);
  EXPECT_EQ(t.paused_ms(), kHour);
  // The plate is marked not clear at 02:00, but the wait runs only from the end of the print at
  // 10:00 to the clearing at 10:20. While printing or paused, the state decides the bucket.
  EXPECT_EQ(t.waiting_ms(), 20 * kMin);
  EXPECT_EQ(t.offline_ms(), kHour);
  // The second clearing at 11:00 finds no wait open and so adds no entry.
  EXPECT_EQ(vec(st.plate_waits_ms()), (std::vector<int64_t>{20 * kMin}));
  ASSERT_EQ(st.time_by_day_size(), 1);
  EXPECT_EQ(st.time_by_day(0).printing_ms(), t.printing_ms());
  int64_t byHour = 0;
  for (auto v : st.printing_by_hour()) byHour += v;
  EXPECT_EQ(byHour, t.printing_ms());
  // Slots are weekday * 24 + hour with Sunday as 0, so Monday 02:00 is slot 26. The print from
  // 02:00 to 04:00 covers that hour in full.
  EXPECT_EQ(st.printing_by_hour(1 * 24 + 2), kHour);  // Monday 02:00
}

TEST(StatsTimeline, NothingKnownIsUnrecordedAndThePlateWaitsCount) {
  auto st = oneDay({}, {ev(kMonday + 6 * kHour, "state", "printing"), ev(kMonday + 7 * kHour, "state", "finished"),
                        ev(kMonday + 9 * kHour, "plate", "plate not clear")});
  EXPECT_EQ(st.time().unrecorded_ms(), 6 * kHour);
  EXPECT_EQ(st.time().printing_ms(), kHour);
  EXPECT_EQ(st.time().ready_ms(), 2 * kHour);  // the plate counts as clear until marked
  // From the mark at 09:00 to the end of the window at 24:00.
  EXPECT_EQ(st.time().waiting_ms(), 15 * kHour);
  // A wait still open when the window ends has no known length, so it adds to the waiting time but
  // not to the list of waits.
  EXPECT_TRUE(st.plate_waits_ms().empty());
}

TEST(StatsTimeline, APrintOverLocalMidnightSplitsOverDaysAndHours) {
  auto hel = zone("Europe/Helsinki");  // UTC+2 in January
  int64_t from = kMonday - 2 * kHour;  // Monday 00:00 local
  int64_t end = from + 2 * 24 * kHour;
  auto days = dayStarts(from, end, hel);
  ASSERT_EQ(days.size(), 2u);
  // The hour of printing runs from 23:30 to 00:30 local, which is 21:30 to 22:30 UTC. A split at
  // UTC midnight would leave it whole, so the two halves below show that the zone is used.
  int64_t at = from + 23 * kHour + 30 * kMin;  // Monday 23:30 local
  auto st = printerStats({ev(from - kHour, "online", "")},
                         {ev(at, "state", "printing"), ev(at + kHour, "state", "finished")}, {}, from, end, days, hel);
  EXPECT_EQ(st.time_by_day(0).printing_ms(), 30 * kMin);
  EXPECT_EQ(st.time_by_day(1).printing_ms(), 30 * kMin);
  EXPECT_EQ(st.printing_by_hour(1 * 24 + 23), 30 * kMin);  // Monday 23:00
  EXPECT_EQ(st.printing_by_hour(2 * 24 + 0), 30 * kMin);   // Tuesday 00:00
}

// A print over each change of clocks in Helsinki, told once as one span and once
// with a reading every seven minutes: the hours of the day get the same time.
TEST(StatsTimeline, HoursAreTheSameHoweverOftenAPrintIsHeardFrom) {
  auto hel = zone("Europe/Helsinki");
  struct Case {
    const char* what;
    int64_t from;  // local midnight
  } cases[] = {
      {"summer time begins", 1774648800000},  // 2026-03-28
      {"summer time ends", 1792789200000},    // 2026-10-24
  };
  for (const auto& c : cases) {
    // Three times 24 elapsed hours, not three calendar days: with the change of clocks the window
    // ends at 01:00 local in March and at 23:00 local in October.
    int64_t end = c.from + 3 * 24 * kHour;
    auto days = dayStarts(c.from, end, hel);
    // Starts at 20:13 on Saturday and lasts 40 elapsed hours, so the change early on Sunday falls
    // inside the print in both cases.
    int64_t start = c.from + 20 * kHour + 13 * kMin, stop = start + 40 * kHour;
    std::vector<store::StatEvent> once{ev(start, "state", "printing"), ev(stop, "state", "finished")};
    std::vector<store::StatEvent> often{once.front()};
    // A reading leaves the state as it is and only cuts the span. Seven shares no factor with 60,
    // so the cuts fall on ever different minutes of the hour, on both sides of the change.
    for (int64_t t = start + 7 * kMin; t < stop; t += 7 * kMin) often.push_back(ev(t, "reading", "nozzle 210"));
    often.push_back(once.back());
    auto a = printerStats({ev(c.from - kHour, "online", "")}, once, {}, c.from, end, days, hel);
    auto b = printerStats({ev(c.from - kHour, "online", "")}, often, {}, c.from, end, days, hel);
    EXPECT_EQ(vec(a.printing_by_hour()), vec(b.printing_by_hour())) << c.what;
    int64_t byHour = 0;
    for (auto v : b.printing_by_hour()) byHour += v;
    // Equal lists could still be wrong in the same way, so the total is checked too: no hour may
    // be lost in March or counted twice in October.
    EXPECT_EQ(byHour, 40 * kHour) << c.what;
  }
  // Sunday 03:00 to 04:00 comes twice as summer time ends: two hours in one slot.
  auto days = dayStarts(1792789200000, 1792789200000 + 3 * 24 * kHour, hel);
  auto st = printerStats({ev(1792789200000 - kHour, "online", "")},
                         {ev(1792789200000 + 20 * kHour, "state", "printing"),
                          ev(1792789200000 + 40 * kHour, "state", "finished")},
                         {}, 1792789200000, 1792789200000 + 3 * 24 * kHour, days, hel);
  // Hours 27 and 28 after Saturday's midnight both read 03:00 to 04:00 on the local clock, so the
  // slot holds more than one hour.
  EXPECT_EQ(st.printing_by_hour(0 * 24 + 3), 2 * kHour);
}

TEST(StatsCounts, ErrorsAndSignal) {
  std::vector<store::StatEvent> in;
  for (int i = 0; i < 60; ++i) {
    // Fault i occurs i % 3 + 1 times, one millisecond apart, which gives twenty texts for each
    // count of 1, 2 and 3. The two-digit numbers make text order the same as number order.
    for (int k = 0; k <= i % 3; ++k) in.push_back(ev(kMonday + i * kMin + k, "error", fmt::format("fault {:02}", i)));
  }
  in.push_back(ev(kMonday + 2 * kHour, "reading", "nozzle 200 signal -61 dBm"));
  in.push_back(ev(kMonday + 3 * kHour, "reading", "signal -45"));
  in.push_back(ev(kMonday + 4 * kHour, "reading", "nozzle 200"));
  in.push_back(ev(kMonday + 5 * kHour, "reading", "signal strong"));
  auto st = oneDay({}, in);
  // Sixty different texts are cut to fifty, sorted by count from the highest and then by text:
  // places 0 to 19 have count 3, 20 to 39 count 2, and 40 to 49 the first ten of count 1, which
  // are 00, 03 and so on to 27.
  ASSERT_EQ(st.errors_size(), 50);
  EXPECT_EQ(st.errors(0).text(), "fault 02");
  EXPECT_EQ(st.errors(0).count(), 3);
  EXPECT_EQ(st.errors(19).text(), "fault 59");
  EXPECT_EQ(st.errors(20).text(), "fault 01");
  EXPECT_EQ(st.errors(20).count(), 2);
  EXPECT_EQ(st.errors(49).text(), "fault 27");  // the ones of count 1 by text
  // Only -61 and -45 are added. A reading without a signal, or with a word where the number should
  // be, counts neither in the sum nor in the number of readings.
  EXPECT_EQ(st.signal_dbm_sum(), -106);
  EXPECT_EQ(st.signal_readings(), 2);
}

TEST(StatsCounts, PrintsTheirTimesAndFilament) {
  auto fil = [](std::string material, std::string color, double grams, bool unused = false) {
    v1::SliceFilament f;
    f.set_material(std::move(material));
    f.set_color(std::move(color));
    f.set_grams(grams);
    f.set_unused(unused);
    return f;
  };
  auto job = [&](v1::JobState state, int32_t percent, bool external, int64_t queued, int64_t started,
                 std::vector<v1::SliceFilament> f) {
    store::StatJob j;
    j.PrinterID = "p1";
    j.State = state;
    j.Percent = percent;
    j.External = external;
    j.QueuedAt = queued;
    j.StartedAt = started;
    // The extra 1500 ms make the print last 3601.5 s, so the expected 3601 shows that part seconds
    // are dropped.
    j.EndedAt = started + kHour + 1500;
    j.Filaments = std::move(f);
    return j;
  };
  auto st = oneDay({}, {},
                   {
                       job(v1::JOB_STATE_SUCCEEDED, 100, false, kMonday, kMonday + kMin, {fil("PLA", "white", 50)}),
                       job(v1::JOB_STATE_CANCELED, 40, false, kMonday, kMonday + 2 * kHour, {fil("PLA", "White", 50)}),
                       job(v1::JOB_STATE_FAILED, 150, true, kMonday, kMonday + 4 * kHour,
                           {fil("PETG", "black", 10), fil("PLA", "white", 99, true)}),
                   });
  EXPECT_EQ(st.finished(), 1);
  EXPECT_EQ(st.canceled(), 1);
  EXPECT_EQ(st.failed(), 1);
  EXPECT_EQ(st.outcomes_by_day(0).finished(), 1);
  // Only the succeeded job gives a duration; the canceled and failed ones ran just as long and are
  // left out.
  EXPECT_EQ(vec(st.finished_seconds()), (std::vector<int32_t>{3601}));
  // A canceled job's wait in the queue still counts, because it did start.
  EXPECT_EQ(vec(st.queue_waits_ms()), (std::vector<int64_t>{kMin, 2 * kHour}));  // not the external one
  ASSERT_EQ(st.filament_size(), 2);
  EXPECT_EQ(st.filament(0).color(), "WHITE");
  // The full 50 g of the finished print plus 40 percent of the canceled one's 50 g. White and
  // white fall together because colors are compared in upper case, and the 99 g marked unused add
  // nothing.
  EXPECT_DOUBLE_EQ(st.filament(0).grams(), 70);
  EXPECT_EQ(st.filament(1).material(), "PETG");
  // A percent of 150 is held to 100, so the failed print uses its 10 g and not 15.
  EXPECT_DOUBLE_EQ(st.filament(1).grams(), 10);
}

// The log read as it streams, printer after printer, gives each listed printer what
// its own events alone give it: none of another's, the ones before the window as its
// standing, and a printer of no events its standing alone.
TEST(StatsCompute, EachPrinterIsTalliedFromItsOwnEvents) {
  testkit::TempDir dir;
  auto st = store::Store::Open(dir.path().string());
  ASSERT_TRUE(st) << st.error().text();
  auto bg = base::Context::background();
  const int64_t from = kMonday, to = kMonday + 6 * kHour;
  // Interleaved in time: a, b and x (not listed) all through, c only before the window.
  const char* printers[] = {"a", "b", "x", "a", "c", "b", "a"};
  const std::pair<const char*, const char*> kinds[] = {
      {"state", "printing: cube"}, {"reading", "nozzle 210 °C, signal -51 dBm"}, {"error", "HMS_0300_0001: clog"},
      {"state", "finished"},       {"plate", "plate clear (hand)"},              {"offline", ""},
      {"online", ""},              {"state", "paused"},                           {"error", "HMS_0300_0002: jam"}};
  // Events come every 4 minutes from an hour before the window: the first 15 lie before it, and
  // those from i = 105 on lie at or after its end and must not be counted. Seven printers against
  // nine kinds share no factor, so the kinds rotate for each printer.
  for (int i = 0; i < 120; i++) {
    const char* p = printers[i % 7];
    // The last event of c is i = 39, which is 96 minutes after from.
    if (std::string_view(p) == "c" && i > 40) continue;
    v1::PrinterEvent e;
    e.set_at(from - kHour + i * 4 * kMin);
    e.set_kind(kinds[i % 9].first);
    e.set_text(kinds[i % 9].second);
    ASSERT_TRUE((*st)->AddPrinterEvent(bg, e, p));
  }
  std::vector<v1::Printer> listed;
  // The order is deliberately not that of the ids, and the checks by index below rely on the
  // answer keeping it.
  for (const char* id : {"c", "b", "a", "d"}) {
    v1::Printer p;
    p.set_id(id);
    p.set_name(std::string("printer ") + id);
    listed.push_back(p);
  }
  v1::GetStatsRequest req;
  req.set_from(from);
  req.set_to(to);
  auto got = stats::compute(**st, bg, req, to, listed);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->printers_size(), 4);

  // Each printer on its own, from the whole lists of events.
  auto before = (*st)->StatEventsBefore(bg, from);
  auto in = (*st)->StatEventsBetween(bg, from, to);
  ASSERT_TRUE(before && in);
  auto days = dayStarts(from, to, nullptr);
  for (int i = 0; i < 4; i++) {
    const std::string& id = listed[i].id();
    std::vector<store::StatEvent> b, n;
    // copy_if keeps the order of the events, which printerStats needs to turn them into spans.
    std::copy_if(before->begin(), before->end(), std::back_inserter(b), [&](const auto& e) { return e.PrinterID == id; });
    std::copy_if(in->begin(), in->end(), std::back_inserter(n), [&](const auto& e) { return e.PrinterID == id; });
    // The jobs are empty because none were stored, and the null zone matches the request, which
    // names none.
    v1::PrinterStats want = printerStats(b, n, {}, from, to, days, nullptr);
    want.set_printer_id(id);
    want.set_printer_name(listed[i].name());
    // Comparing the printed messages covers all their set fields at once and shows the differing
    // one on failure.
    EXPECT_EQ(got->printers(i).DebugString(), want.DebugString()) << id;
  }
  // Guards against a comparison that holds only because both sides are empty.
  EXPECT_GT(got->printers(2).time().printing_ms(), 0) << "a printed in the window";
  // Before the window c has just a plate event and an error (i = 4 and 11), and neither is a
  // state; being heard from at all is enough for its time to be recorded.
  EXPECT_EQ(got->printers(0).time().unrecorded_ms(), 0) << "c's standing is known from before the window";
  EXPECT_EQ(got->printers(3).time().unrecorded_ms(), to - from) << "d has no events at all";
}

TEST(StatsService, WindowAndZoneOfTheRequest) {
  // The printer is put in the store before any call, so the answers have exactly one printer to
  // report on.
  testing::Running r({}, [](Config& cfg) {
    ASSERT_TRUE(cfg.Store->SeePrinter(base::Context::background(), "p1", "Ada", "X1C", "printers"));
  });
  auto bad = r.call("POST", "/tarvo.v1.StatsService/GetStats", r.app, R"({"zone":"../../../../etc/passwd"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find("invalid_argument"), std::string::npos) << bad.body;

  // Nothing recorded: the last 30 days, all unrecorded.
  auto none = r.call("POST", "/tarvo.v1.StatsService/GetStats", r.app, R"({"zone":"Europe/Helsinki"})");
  ASSERT_EQ(none.status, 200) << none.body;
  v1::GetStatsResponse res;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(none.body, &res).ok());
  // 30 * 24 * 3600 * 1000 ms, the window used when the request gives neither end.
  EXPECT_EQ(res.to() - res.from(), 2592000000);
  ASSERT_EQ(res.printers_size(), 1);
  EXPECT_EQ(res.printers(0).printer_name(), "Ada");
  EXPECT_EQ(res.printers(0).time().unrecorded_ms(), 2592000000);

  // from equal to to: the one millisecond before.
  auto one = r.call("POST", "/tarvo.v1.StatsService/GetStats", r.app, R"({"from":"1000000","to":"1000000"})");
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(one.body, &res).ok());
  EXPECT_EQ(res.from(), 999999);
  EXPECT_EQ(res.to(), 1000000);

  // A thousand days keep the last 800, starting at the first kept midnight.
  int64_t to = kMonday;
  auto years = r.call("POST", "/tarvo.v1.StatsService/GetStats", r.app,
                      fmt::format(R"({{"from":"{}","to":"{}"}})", to - 1000 * 24 * kHour, to));
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(years.body, &res).ok());
  ASSERT_EQ(res.day_starts_size(), 800);
  // The end stays as asked and the start moves forward by 200 days, so the window and the list of
  // days begin at the same moment.
  EXPECT_EQ(res.from(), res.day_starts(0));
  EXPECT_EQ(res.from(), to - 800 * 24 * kHour);
}

}  // namespace
}  // namespace tarvo::server
