// The forecast's plan: lanes, starts and ends, plates, and the jobs that fit
// nowhere, from lanes and entries built here.
#include <gtest/gtest.h>

#include "internal/server/dispatch/queue.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server::queue {
namespace {

// A fixed time in milliseconds, so that starts and ends can be compared exactly.
constexpr int64_t kNow = 1'900'000'000'000;

// The id serves as the name too. No status or current print is set, so runningOn finds nothing
// here unless a test adds it.
v1::Printer printer(std::string id, bool clear = true) {
  v1::Printer p;
  p.set_id(id);
  p.set_name(id);
  p.set_online(true);
  p.set_plate_clear(clear);
  return p;
}

v1::Printer withChanger(v1::Printer p, v1::ChangerSort sort, int plates) {
  auto* c = p.mutable_plate_changer();
  c->set_ready(true);
  c->set_sort(sort);
  c->set_plates_left(plates);
  return p;
}

// Builds one fitting per printer in the order given, which matters because ties go to the first.
// The same lasting reason goes to all of them, and an empty one lets the job onto the lanes. Zero
// seconds stands for an unknown length.
Entry entry(std::string id, std::vector<std::pair<v1::Printer, int32_t>> fits, std::string lasting = "") {
  Entry e;
  e.job.set_id(id);
  e.job.mutable_target()->set_any(true);
  e.title = "bed " + id;
  for (auto& [p, secs] : fits) {
    Fitting f;
    f.verdict.printer = p;
    f.verdict.fed.lasting = lasting;
    f.seconds = secs;
    e.fits.push_back(std::move(f));
    e.eligible++;
  }
  return e;
}

TEST(Forecast, OneLaneTakesJobsInTurn) {
  auto a = printer("A");
  // Both jobs last 3600 s, or 3,600,000 ms, so the second starts exactly where the first ends.
  auto plan = planForecast(kNow, {newLane(kNow, a, "", std::nullopt)}, {entry("j1", {{a, 3600}}), entry("j2", {{a, 3600}})});
  ASSERT_EQ(plan.lanes_size(), 1);
  const auto& ps = plan.lanes(0).prints();
  ASSERT_EQ(ps.size(), 2);
  EXPECT_EQ(ps[0].starts_at(), kNow);
  EXPECT_EQ(ps[0].ends_at(), kNow + 3'600'000);
  EXPECT_FALSE(ps[0].plate_by_hand());
  EXPECT_EQ(ps[1].starts_at(), kNow + 3'600'000);
  EXPECT_EQ(ps[1].ends_at(), kNow + 7'200'000);
  EXPECT_TRUE(ps[1].plate_by_hand());  // nothing clears the plate between them
  EXPECT_TRUE(plan.assumes_plates_cleared());
  EXPECT_EQ(plan.ends_at(), kNow + 7'200'000);
  EXPECT_FALSE(plan.ends_unknown());
}

TEST(Forecast, PlateChangersClearThePlate) {
  // byHand holds the expected plate_by_hand of three prints in a row. The first depends on the
  // printer's clear plate and the later ones on the changer. A stack of one spends its plate after
  // j1, so j2 is still cleared by the changer and j3 needs a person. A clearer goes on with 0
  // plates left.
  struct Case {
    std::string name;
    v1::Printer printer;
    std::vector<bool> byHand;
  } cases[] = {
      {"a clearer", withChanger(printer("A"), v1::CHANGER_SORT_CLEARER, 0), {false, false, false}},
      {"a stack of one", withChanger(printer("A"), v1::CHANGER_SORT_STACK, 1), {false, false, true}},
      {"no changer", printer("A"), {false, true, true}},
      {"a used plate first", printer("A", false), {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = planForecast(kNow, {newLane(kNow, c.printer, "", std::nullopt)},
                             {entry("j1", {{c.printer, 60}}), entry("j2", {{c.printer, 60}}), entry("j3", {{c.printer, 60}})});
    std::vector<bool> got;
    for (const auto& p : plan.lanes(0).prints()) got.push_back(p.plate_by_hand());
    EXPECT_EQ(got, c.byHand);
  }
}

TEST(Forecast, RunningPrintsEnd) {
  auto a = printer("A");
  a.set_status(v1::PRINTER_STATUS_PRINTING);
  // An empty current print has no remaining minutes, so the end must come from the slice estimate.
  a.mutable_current();
  v1::Job j;
  j.set_id("run");
  j.set_printer_id("A");
  j.set_state(v1::JOB_STATE_PRINTING);
  j.set_percent(40);
  j.mutable_slice()->set_estimate_seconds(1000);
  auto name = [](const v1::Job&) { return std::string("Gear"); };
  auto r = runningOn(kNow, a, {j}, name);
  ASSERT_TRUE(r);
  // 60 percent of 1000 s is left, which is 600,000 ms.
  EXPECT_EQ(r->ends_at(), kNow + 600'000);
  EXPECT_EQ(r->name(), "Gear");
  a.mutable_current()->set_remaining_minutes(12);
  // Now the printer reports 12 minutes, 720,000 ms, and that wins over the estimate.
  EXPECT_EQ(runningOn(kNow, a, {j}, name)->ends_at(), kNow + 720'000);
  j.set_state(v1::JOB_STATE_STARTING);
  // With no report and an idle printer, a starting job falls back to its whole estimate of 1000 s,
  // and the 40 percent it still carries is ignored.
  a.clear_current();
  a.set_status(v1::PRINTER_STATUS_IDLE);
  r = runningOn(kNow, a, {j}, name);
  EXPECT_TRUE(r->sending());
  EXPECT_EQ(r->ends_at(), kNow + 1'000'000);
  // No active job and an idle printer leave nothing to show.
  EXPECT_FALSE(runningOn(kNow, a, {}, name));

  // A lane whose print has no known end places the next job at 0.
  v1::ForecastRunning unknown;
  auto plan = planForecast(kNow, {newLane(kNow, a, "", unknown)}, {entry("j1", {{a, 60}})});
  EXPECT_EQ(plan.lanes(0).prints(0).starts_at(), 0);
  EXPECT_EQ(plan.lanes(0).prints(0).ends_at(), 0);
  // The 60 s length is known, but without a start it gives no end, so the lane stays open.
  EXPECT_TRUE(plan.ends_unknown());
}

TEST(Forecast, TheLaneThatFreesFirstAndTheJobsThatFitNowhere) {
  auto a = printer("A"), b = printer("B"), c = printer("C");
  c.set_online(false);
  v1::ForecastRunning busy;
  busy.set_ends_at(kNow + 100'000);
  // Two idle printers: the first in name order, the other as an alternative.
  auto plan = planForecast(kNow, {newLane(kNow, a, "", std::nullopt), newLane(kNow, b, "", std::nullopt)},
                           {entry("j1", {{a, 60}, {b, 60}})});
  ASSERT_EQ(plan.lanes(0).prints_size(), 1);
  // Both lanes are free at kNow, and the tie goes to the first fit.
  EXPECT_EQ(plan.lanes(0).prints(0).or_printer_ids(0), "B");
  // A printer that frees earlier wins over the first.
  plan = planForecast(kNow, {newLane(kNow, a, "", busy), newLane(kNow, b, "", std::nullopt)},
                      {entry("j1", {{a, 60}, {b, 60}})});
  EXPECT_EQ(plan.lanes(0).prints_size(), 0);
  EXPECT_EQ(plan.lanes(1).prints_size(), 1);
  // The new print on B ends at kNow + 60,000, so the running print on A sets the end of the whole
  // plan.
  EXPECT_EQ(plan.ends_at(), kNow + 100'000);

  // Lasting reasons keep a job off every lane; its wait is composed as dispatch's.
  Entry lacking = entry("j2", {{a, 60}, {b, 60}}, "no PLA");
  // Both printers lack the same thing, so the wait names it once for all of them, and the text
  // comes from lacks, not from the lasting reason "no PLA".
  lacking.fits[0].verdict.fed.lacks = Lack{"PLA in #0000FF", false};
  lacking.fits[1].verdict.fed.lacks = Lack{"PLA in #0000FF", false};
  Entry failed;
  failed.job.set_id("j3");
  failed.title = "Bolt";
  // A reason set beforehand goes to waiting unchanged, without a look at the fits, of which this
  // entry has none.
  failed.why = "its slice failed: boom";
  Entry offline = entry("j4", {{c, 60}}, "C is offline");
  // The only eligible printer is absent, and its lasting reason becomes the wait.
  offline.fits[0].verdict.absent = true;
  plan = planForecast(kNow, {newLane(kNow, a, "", std::nullopt), newLane(kNow, b, "", std::nullopt),
                             newLane(kNow, c, "C is offline", std::nullopt)},
                      {lacking, failed, offline});
  ASSERT_EQ(plan.waiting_size(), 3);
  EXPECT_EQ(plan.waiting(0).why(), "no printer has PLA in #0000FF loaded");
  EXPECT_EQ(plan.waiting(1).why(), "its slice failed: boom");
  EXPECT_EQ(plan.waiting(1).name(), "Bolt");
  EXPECT_EQ(plan.waiting(2).why(), "C is offline");
  EXPECT_EQ(plan.lanes(2).takes_nothing(), "C is offline");
  EXPECT_EQ(plan.lanes_size(), 3);  // every printer has a lane
}

TEST(Forecast, ASlicingBedHasNoTimes) {
  auto a = printer("A");
  // A bed still slicing has no length yet, as forecast leaves seconds at 0 for it.
  Entry e = entry("j1", {{a, 0}});
  e.slicing = true;
  auto plan = planForecast(kNow, {newLane(kNow, a, "", std::nullopt)}, {e, entry("j2", {{a, 60}})});
  ASSERT_EQ(plan.lanes(0).prints_size(), 2);
  EXPECT_TRUE(plan.lanes(0).prints(0).slicing());
  // The start is known because the lane is free now. Only the end is missing, and so j2 behind it
  // has no start, though its own 60 s are known.
  EXPECT_EQ(plan.lanes(0).prints(0).starts_at(), kNow);
  EXPECT_EQ(plan.lanes(0).prints(1).starts_at(), 0);
  EXPECT_TRUE(plan.ends_unknown());
}

}  // namespace
}  // namespace tarvo::server::queue
