// The tracker: the end rules as a table, the print names it matches, and the
// life of prints driven by reports sent through an agent stub over a running
// server (time is the server's fake clock).
#include "internal/server/tracking/tracking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/server/agentstub.h"
#include "internal/server/printers/printers.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::AgentStub;
using testing::Running;

// The message may stay empty: an error's text is then its bare code, as with "0500400E", while one
// with a message reads "the nozzle is clogged (HMS_0300_0100_0001_0007)".
v1::PrinterError err(std::string code, std::string message = "") {
  v1::PrinterError e;
  e.set_code(std::move(code));
  e.set_message(std::move(message));
  return e;
}

// The id is fixed to P1, the printer the fixture's agent opens and the one the bed's printer lists
// below are checked against. Online, model and the current print stay unset, so a caller that
// needs them sets them on the result.
v1::Printer reported(v1::PrinterStatus status, std::vector<v1::PrinterError> errors = {}) {
  v1::Printer p;
  p.set_id("P1");
  p.set_status(status);
  for (auto& e : errors) *p.add_errors() = std::move(e);
  return p;
}

// Each row goes through two steps: verdictOf reads the end from the printer's report alone, then
// withStop lays a person's stop over it. A finished print stays SUCCEEDED and ended by the printer
// even when a stop was asked.
TEST(TrackerRules, EndsOfAPrint) {
  // Alone, this code turns a FAILED report into a cancellation. Next to another error it no longer
  // does: the print counts as failed and the text lists both, joined with "; ".
  auto canceled = err("0500400E");
  auto clog = err("HMS_0300_0100_0001_0007", "the nozzle is clogged");
  struct Case {
    std::string name;
    v1::Printer printer;
    // No value means nobody asked for a stop; Stop{} means a person asked and said nothing. The
    // two differ in who ended the print: "printer" for the first, "person" for the second.
    std::optional<Stop> stop;
    v1::JobState state;
    std::string text, by;
  } cases[] = {
      {"idle", reported(v1::PRINTER_STATUS_IDLE), {}, v1::JOB_STATE_CANCELED, "stopped", "printer"},
      {"finished", reported(v1::PRINTER_STATUS_FINISHED), {}, v1::JOB_STATE_SUCCEEDED, "", "printer"},
      {"canceled on the printer", reported(v1::PRINTER_STATUS_FAILED, {canceled}), {}, v1::JOB_STATE_CANCELED,
       "stopped", "printer"},
      {"canceled with a fault", reported(v1::PRINTER_STATUS_FAILED, {canceled, clog}), {}, v1::JOB_STATE_FAILED,
       "0500400E; the nozzle is clogged (HMS_0300_0100_0001_0007)", "printer"},
      {"failed without errors", reported(v1::PRINTER_STATUS_FAILED), {}, v1::JOB_STATE_FAILED,
       "the printer reported a failure", "printer"},
      {"person: failed, no note", reported(v1::PRINTER_STATUS_IDLE), Stop{true, ""}, v1::JOB_STATE_FAILED, "stopped",
       "person"},
      {"person: failed with a note", reported(v1::PRINTER_STATUS_IDLE), Stop{true, "spaghetti"}, v1::JOB_STATE_FAILED,
       "spaghetti", "person"},
      {"person: a note", reported(v1::PRINTER_STATUS_IDLE), Stop{false, "wrong colour"}, v1::JOB_STATE_CANCELED,
       "wrong colour", "person"},
      {"person: nothing said", reported(v1::PRINTER_STATUS_FAILED, {canceled, clog}), Stop{}, v1::JOB_STATE_CANCELED,
       "stopped while the printer reported: the nozzle is clogged (HMS_0300_0100_0001_0007)", "person"},
      {"person: nothing said, no fault", reported(v1::PRINTER_STATUS_IDLE), Stop{}, v1::JOB_STATE_CANCELED,
       "stopped", "person"},
      {"stopped but finished anyway", reported(v1::PRINTER_STATUS_FINISHED), Stop{true, "x"},
       v1::JOB_STATE_SUCCEEDED, "", "printer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = tracking::verdictOf(c.printer);
    // The verdict is dereferenced on the next line, so an empty one has to end the test here.
    ASSERT_TRUE(v);
    auto w = tracking::withStop(*v, c.stop, c.printer);
    EXPECT_EQ(w.State, c.state);
    EXPECT_EQ(w.Text, c.text);
    EXPECT_EQ(w.EndedBy, c.by);
  }
  // These statuses are no end of a print: verdictOf gives nothing, so a job on a printer that
  // drops offline is left running.
  for (auto st : {v1::PRINTER_STATUS_OFFLINE, v1::PRINTER_STATUS_UNSPECIFIED, v1::PRINTER_STATUS_PRINTING}) {
    EXPECT_FALSE(tracking::verdictOf(reported(st))) << st;
  }
}

// Checks samePrint, which compares one job with one print, and then handedOffFor, which picks the
// job for a print out of the hand-offs waiting for a printer.
TEST(TrackerRules, WhichPrintIsTheJobs) {
  // The arguments stand in the same order as those of print below: name, task id, file. Every job
  // gets the id j1, so a test with two jobs must give one of them another id.
  auto job = [](std::string subtask, std::string task, std::string file) {
    store::ActiveJob j;
    j.Job.set_id("j1");
    j.Job.set_state(v1::JOB_STATE_STARTING);
    j.Subtask = std::move(subtask);
    j.TaskID = std::move(task);
    j.FileName = std::move(file);
    return j;
  };
  auto print = [](std::string name, std::string task, std::string file) {
    v1::CurrentPrint p;
    p.set_name(std::move(name));
    p.set_task_id(std::move(task));
    p.set_file(std::move(file));
    return p;
  };
  // Each matching row lets just one of the three fields agree, which shows that one is enough. In
  // the task id row the job has no subtask and the print is named "other", so only "77" can match.
  struct Case {
    std::string name;
    store::ActiveJob job;
    v1::CurrentPrint print;
    bool same;
  } cases[] = {
      {"subtask", job("cube", "", ""), print("cube", "", ""), true},
      {"task id", job("", "77", ""), print("other", "77", ""), true},
      {"task id 0 never", job("", "0", ""), print("other", "0", ""), false},
      {"file inside the path", job("", "", "tarvo-j1.gcode.3mf"), print("x", "", "/sdcard/cache/tarvo-j1.gcode.3mf"),
       true},
      {"nothing alike", job("cube", "5", "tarvo-j1.gcode.3mf"), print("bolt", "6", "/sdcard/bolt.3mf"), false},
      {"empty names match nothing", job("", "", ""), print("", "", ""), false},
  };
  // The print goes in as a pointer because a printer may have none; null matches no job, as the
  // line below checks.
  for (const auto& c : cases) EXPECT_EQ(tracking::samePrint(c.job, &c.print), c.same) << c.name;
  EXPECT_FALSE(tracking::samePrint(job("cube", "", ""), nullptr));

  // Hand-offs: a name match wins; a lone candidate is taken; two unmatched are not.
  auto a = job("a", "", ""), b = job("b", "", "");
  b.Job.set_id("j2");
  auto p = reported(v1::PRINTER_STATUS_PRINTING);
  // The print is named "b", so j2 is taken although a stands first in the list: the name decides,
  // not the order.
  EXPECT_EQ(tracking::handedOffFor({a, b}, p, print("b", "", ""))->Job.id(), "j2");
  EXPECT_FALSE(tracking::handedOffFor({a, b}, p, print("c", "", "")));
  EXPECT_EQ(tracking::handedOffFor({a}, p, print("c", "", ""))->Job.id(), "j1");
  // A job already bound to P9 is no candidate on P1, even though it is the only one and its name
  // matches the print.
  auto bound = a;
  bound.Job.set_printer_id("P9");
  EXPECT_FALSE(tracking::handedOffFor({bound}, p, print("a", "", "")));

  // Only a hand-off that could print on this printer is a candidate: sliced for
  // its model (or for none named) and, when its bed names printers, one of them.
  struct Fit {
    std::string name, sliced;
    std::vector<std::string> printers;
    std::string printerModel;
    bool taken;
  } fits[] = {
      {"its model", "X1C", {}, "X1C", true},
      {"another model", "A1 mini", {}, "X1C", false},
      {"no model named", "", {}, "X1C", true},
      {"the printer names no model", "A1 mini", {}, "", true},
      {"one of the bed's printers", "X1C", {"P0", "P1"}, "X1C", true},
      {"not one of the bed's printers", "X1C", {"P2"}, "X1C", false},
  };
  // Each row is tried with a print of the job's own name and with one of another name, and both
  // must agree. So the fit is decided before the name: a job sliced for "A1 mini" is refused on an
  // "X1C" even when the names are equal.
  for (const auto& f : fits) {
    auto h = job("a", "", "");
    h.Job.mutable_slice()->set_model(f.sliced);
    for (const auto& id : f.printers) h.Job.mutable_target()->add_printer_ids(id);
    auto on = reported(v1::PRINTER_STATUS_PRINTING);
    on.set_model(f.printerModel);
    EXPECT_EQ(tracking::handedOffFor({h}, on, print("a", "", "")).has_value(), f.taken) << f.name;
    EXPECT_EQ(tracking::handedOffFor({h}, on, print("other", "", "")).has_value(), f.taken) << f.name;
  }
  // A job of another model leaves the other one the lone candidate.
  auto mini = job("a", "", ""), x1 = job("b", "", "");
  mini.Job.mutable_slice()->set_model("A1 mini");
  x1.Job.set_id("j2");
  x1.Job.mutable_slice()->set_model("X1C");
  auto x1c = reported(v1::PRINTER_STATUS_PRINTING);
  x1c.set_model("X1C");
  // The print "c" matches neither job by name. Had mini not been ruled out by its model, there
  // would be two unmatched candidates and no result.
  auto lone = tracking::handedOffFor({mini, x1}, x1c, print("c", "", ""));
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->Job.id(), "j2");
}

// The "filament" events the difference of two reports writes: the filament change's
// steps and the trays whose filament changed, each case on a printer of its own.
TEST(PrinterLog, FilamentChangesAndTrays) {
  Running r;
  const base::Context bg = base::Context::background();
  auto online = [] {
    v1::Printer p;
    p.set_online(true);
    p.set_status(v1::PRINTER_STATUS_IDLE);
    return p;
  };
  // Gives back a function that edits a printer, so that a row can list its edits for either
  // report. The step and tray are captured by value because the function runs long after this call
  // has returned.
  auto change = [](std::string step, int to) {
    return [step, to](v1::Printer& p) {
      p.mutable_filament_change()->set_step(step);
      p.mutable_filament_change()->set_to(to);
    };
  };
  // The filament id is made from the material ("PLA" gives "GFPLA") and is empty for an empty
  // tray, so a change of material changes the id as well.
  auto tray = [](int index, std::string material, std::string color,
                 v1::TraySource source = v1::TRAY_SOURCE_UNSPECIFIED, std::string filament = "",
                 std::string colorName = "") {
    return [=](v1::Printer& p) {
      auto* t = p.add_trays();
      t->set_index(index);
      t->set_material(material);
      t->set_color(color);
      t->set_source(source);
      t->set_filament(filament);
      t->set_color_name(colorName);
      t->set_filament_id(material.empty() ? "" : "GF" + material);
    };
  };
  using Change = std::function<void(v1::Printer&)>;
  // The edits in before build the earlier report and those in after the later one. In the expected
  // texts trays 0, 1 and 5 read as AMS slots 1, 2 and 2, so the slot is the index modulo 4, plus
  // one: 5 % 4 + 1 = 2. Tray 254 is the external spool, 255 means unloading and -1 that no tray
  // was reported.
  struct Case {
    std::string name;
    std::vector<Change> before, after;
    std::vector<std::string> events;  // oldest first
    bool offline = false;
  } cases[] = {
      {"a change begins", {}, {change("heating the nozzle", 5)}, {"loading AMS slot 2: heating the nozzle"}},
      {"its step moves on", {change("heating the nozzle", 5)}, {change("purging the old filament", 5)},
       {"loading AMS slot 2: purging the old filament"}},
      {"the same step towards another tray", {change("heating the nozzle", 5)}, {change("heating the nozzle", 254)},
       {"loading the external spool: heating the nozzle"}},
      {"unloading", {}, {change("cutting the filament", 255)}, {"unloading filament: cutting the filament"}},
      {"a tray not reported", {}, {change("at step 9", -1)}, {"changing filament: at step 9"}},
      {"it ends", {change("purging the old filament", 5)}, {}, {"the filament change is over"}},
      {"nothing changes", {change("heating the nozzle", 5)}, {change("heating the nozzle", 5)}, {}},
      {"offline", {}, {change("heating the nozzle", 5)}, {}, true},
      {"a tray set by hand",
       {tray(5, "PLA", "#FF0000")},
       {tray(5, "PETG", "#000000", v1::TRAY_SOURCE_HAND, "PETG HF", "Black")},
       {"AMS slot 2 now holds PETG HF Black, set by hand"}},
      {"a spool read from its tag",
       {tray(254, "", "")},
       {tray(254, "PLA", "#0000FF", v1::TRAY_SOURCE_TAG, "PLA Matte", "Blue")},
       {"the external spool now holds PLA Matte Blue, read from the spool's tag"}},
      {"emptied", {tray(0, "PLA", "#FFFFFF")}, {tray(0, "", "")}, {"AMS slot 1 now holds nothing"}},
      {"only the colour's case", {tray(0, "PLA", "#0a2989")}, {tray(0, "PLA", "#0A2989")}, {}},
      {"a tray new in the report", {tray(0, "PLA", "#FFFFFF")},
       {tray(0, "PLA", "#FFFFFF"), tray(1, "PETG", "#000000")}, {}},
      {"two trays in order, after the change",
       {tray(0, "PLA", "#FFFFFF"), tray(1, "PLA", "#FFFFFF")},
       {change("heating the nozzle", 1), tray(0, "PETG", "#FFFFFF", v1::TRAY_SOURCE_UNSPECIFIED, "", "White"),
        tray(1, "ABS", "")},
       {"loading AMS slot 2: heating the nozzle", "AMS slot 1 now holds White (PETG)", "AMS slot 2 now holds ABS"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An id of its own for every row keeps the events of earlier rows out of the query below, as
    // all rows write to the same store.
    const std::string id = "F" + std::to_string(n++);
    v1::Printer prev = online(), next = online();
    prev.set_id(id);
    next.set_id(id);
    // Only the later report goes offline; the earlier one stays online. No event is expected then,
    // although the filament change itself differs.
    next.set_online(!c.offline);
    for (const auto& f : c.before) f(prev);
    for (const auto& f : c.after) f(next);
    r.srv->tracking().logChanges(bg, prev, next);
    const std::vector<std::string> kinds{"filament"};
    auto ev = r.st().PrinterEvents(bg, id, 0, 10, kinds);
    ASSERT_TRUE(ev) << ev.error().text();
    std::vector<std::string> texts;
    // The store gives the newest event first; walking it backwards brings the texts into the order
    // of the table.
    for (auto it = ev->first.rbegin(); it != ev->first.rend(); ++it) texts.push_back(it->text());
    EXPECT_EQ(texts, c.events) << c.name;
  }
}

// A running server with one agent, "box", that holds printer P1. The order of the members matters:
// the clock is built before the server that uses it, and the agent stub, declared last of the
// three, is destroyed before both.
class Track : public ::testing::Test {
 protected:
  base::FakeClock clock{1'800'000'000'000};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
            }};
  std::unique_ptr<AgentStub> a;
  const base::Context bg = base::Context::background();

  void SetUp() override {
    a = std::make_unique<AgentStub>(r.url(), *r.st().MintToken(bg, "box", "agent"));
    a->open({"P1"});
    // The server learns of the agent's printers on its own threads, so the setup waits until P1 is
    // listed under "box" before it marks the plate or reports.
    ASSERT_TRUE(testkit::eventually([&] {
      auto p = r.srv->printer("P1");
      return p && p->agent() == "box";
    }));
    // Starts every test with a plate a person has cleared, so that a print taking that mark away
    // can be seen. The mark is written to the store; the refresh after it brings the server's live
    // printer up to date.
    v1::PlateMark clear;
    clear.set_clear(true);
    clear.set_by("ann");
    clear.set_how("hand");
    ASSERT_TRUE(r.st().MarkPlate(bg, "P1", clear));
    ASSERT_TRUE(r.srv->refreshPrinter(bg, "P1"));
    report(v1::PRINTER_STATUS_IDLE);
  }

  // Sends one report as the agent would and waits for the reply. The tests read jobs and the live
  // printer right after it without polling, so they rely on the report being fully handled by
  // then. Each call builds its own request, as several threads may call it at once.
  void report(v1::PrinterStatus status, std::optional<v1::CurrentPrint> print = std::nullopt,
              std::vector<v1::PrinterError> errors = {}) {
    auto p = reported(status, std::move(errors));
    p.set_online(true);
    p.mutable_temperatures()->set_nozzle(220);
    p.mutable_temperatures()->set_bed(60);
    if (print) *p.mutable_current() = *print;
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    auto res = a->client().ReportPrinters(bg, a->req(req));
    ASSERT_TRUE(res) << res.error().text();
  }
  // Successive calls share the task id 4242, so they read as one print going on. A test that wants
  // a different print passes another task id.
  static v1::CurrentPrint printing(std::string name, int percent, int layer = 1, std::string task = "4242") {
    v1::CurrentPrint c;
    c.set_name(std::move(name));
    c.set_percent(percent);
    c.set_layer(layer);
    c.set_total_layers(100);
    c.set_task_id(std::move(task));
    return c;
  }
  // A missing job is noted as a failure but does not end the test; the caller gets an empty job
  // and its own checks fail too.
  v1::Job job(const std::string& id) {
    auto j = r.st().Job(bg, id);
    EXPECT_TRUE(j) << id;
    return j ? *j : v1::Job();
  }
  // Queues one copy and marks it as starting on P1, without any agent command. The job turns to
  // PRINTING only when a later report shows a print.
  std::string startingJob() {
    auto q = r.st().Enqueue(bg, {"b", "a bed", 1, false, false, std::nullopt});
    EXPECT_TRUE(q);
    std::string id = (*q)[0].id();
    EXPECT_TRUE(r.st().StartingJob(bg, id, "P1", "s1", "a bed", "tarvo-" + id + ".gcode.3mf", "a bed", "", nullptr));
    return id;
  }
};

TEST_F(Track, AStartedJobPrintsPausesAndFinishes) {
  std::string id = startingJob();
  // Neither the name nor a file ties this print to the job, yet the job starting on this printer
  // takes it.
  report(v1::PRINTER_STATUS_PRINTING, printing("unexpected name", 1));
  auto j = job(id);
  EXPECT_EQ(j.state(), v1::JOB_STATE_PRINTING);
  EXPECT_GT(j.started_at(), 0);
  EXPECT_EQ(r.srv->printer("P1")->current().job_id(), id);
  auto p = r.srv->printer("P1");
  EXPECT_FALSE(p->plate_clear());
  EXPECT_EQ(p->plate_mark().by(), "tarvo");
  EXPECT_EQ(p->plate_mark().how(), "print");

  report(v1::PRINTER_STATUS_PRINTING, printing("unexpected name", 30, 20));
  EXPECT_EQ(job(id).percent(), 30);
  EXPECT_EQ(job(id).layer(), 20);
  report(v1::PRINTER_STATUS_PAUSED, printing("unexpected name", 30, 20));
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_PAUSED);
  // Samples are a minute apart on the fake clock. The report at 1 percent gives the first, those
  // at 30 come at the same instant and add none, and after 61 s the one at 60 gives the second.
  clock.advance(61s);
  report(v1::PRINTER_STATUS_PRINTING, printing("unexpected name", 60, 50));
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_PRINTING);
  report(v1::PRINTER_STATUS_FINISHED);
  j = job(id);
  EXPECT_EQ(j.state(), v1::JOB_STATE_SUCCEEDED);
  EXPECT_EQ(j.percent(), 100);
  EXPECT_EQ(j.ended_by(), "printer");
  EXPECT_FALSE(r.srv->printer("P1")->stopped());
  // One sample at the first progress, one a minute later, and the last one forced.
  auto samples = r.st().Samples(bg, id);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 3u);
  // The finished report carries no print, so the last sample keeps the 60 percent seen before,
  // while the job itself is set to 100.
  EXPECT_EQ(samples->back().percent(), 60);
  EXPECT_EQ(samples->back().nozzle(), 220);
}

TEST_F(Track, ReplacedCanceledAndOutsidePrints) {
  std::string id = startingJob();
  report(v1::PRINTER_STATUS_PRINTING, printing("a bed", 5));
  ASSERT_EQ(job(id).state(), v1::JOB_STATE_PRINTING);

  // Another print is seen: the job ends, and the new print is an outside job.
  report(v1::PRINTER_STATUS_PRINTING, printing("someone else's", 1, 1, "5151"));
  auto j = job(id);
  EXPECT_EQ(j.state(), v1::JOB_STATE_CANCELED);
  EXPECT_EQ(j.failure(), "another print started before this one was seen to end");
  EXPECT_EQ(j.ended_by(), "printer");
  std::string ext = r.srv->printer("P1")->current().job_id();
  ASSERT_FALSE(ext.empty());
  ASSERT_NE(ext, id);
  EXPECT_TRUE(job(ext).external());
  EXPECT_EQ(job(ext).name(), "someone else's");
  std::optional<v1::ConnectResponse> cmd;
  // Other commands may come before this one, so they are skipped. An empty result ends the loop
  // and fails the check after it.
  do cmd = a->next();
  while (cmd && !cmd->has_fetch_settings());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->fetch_settings().job_id(), ext);
  EXPECT_EQ(cmd->fetch_settings().subtask_name(), "someone else's");

  // Canceled on the printer: the job ends CANCELED and the printer counts as stopped.
  report(v1::PRINTER_STATUS_FAILED, std::nullopt, {err("0500400E")});
  j = job(ext);
  EXPECT_EQ(j.state(), v1::JOB_STATE_CANCELED);
  EXPECT_EQ(j.failure(), "stopped");
  EXPECT_TRUE(r.srv->printer("P1")->stopped());

  // Offline leaves a job as it is.
  std::string third = startingJob();
  report(v1::PRINTER_STATUS_PRINTING, printing("a bed", 5));
  report(v1::PRINTER_STATUS_OFFLINE);
  EXPECT_EQ(job(third).state(), v1::JOB_STATE_PRINTING);
  // The job outlived the offline report and still takes its end from the next one that has a
  // verdict.
  report(v1::PRINTER_STATUS_FAILED, std::nullopt, {err("HMS_0300_0100_0001_0007", "the nozzle is clogged")});
  EXPECT_EQ(job(third).state(), v1::JOB_STATE_FAILED);
  EXPECT_EQ(job(third).failure(), "the nozzle is clogged (HMS_0300_0100_0001_0007)");
  EXPECT_FALSE(r.srv->printer("P1")->stopped());
}

// Every report replaces the live record: a stop asked while one is taken must
// still find the print's job, or the person's word is lost and the printer is
// said to have ended it.
TEST_F(Track, APersonsStopIsTheirsWhileThePrinterReportsAsFastAsItCan) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::string id = startingJob();
    report(v1::PRINTER_STATUS_PRINTING, printing("a bed", 5));
    ASSERT_EQ(job(id).state(), v1::JOB_STATE_PRINTING);

    // Reports sent side by side, as an agent's reader and its ticker may: the
    // stop meets one being taken more often than not.
    std::atomic<int> sent = 0;
    // Declared after the counter, so it is destroyed first: if a check ends the test early, the
    // threads are stopped and joined while what they use still exists.
    std::vector<std::jthread> reporters;
    for (int t = 0; t < 4; ++t) {
      reporters.emplace_back([&, t](std::stop_token done) {
        // Steps by 6 and wraps within 6 to 93: thread 0 goes 6, 12 and on to 90, then 90 % 90 + 6
        // = 6 again. No report ever claims 100 percent.
        for (int pct = 6 + t; !done.stop_requested(); pct = pct % 90 + 6) {
          report(v1::PRINTER_STATUS_PRINTING, printing("a bed", pct));
          ++sent;
        }
      });
    }
    ASSERT_TRUE(testkit::eventually([&] { return sent >= 8; }));  // all four under way
    const std::string note = "spaghetti, round " + std::to_string(round);
    // The stop runs on a thread of its own, since this thread has to play the agent and answer the
    // command it sends.
    auto stopped = std::async(std::launch::async, [&] {
      return r.srv->control().stop(bg, "P1", Stop{true, note});
    });
    std::optional<v1::ConnectResponse> cmd;
    do cmd = a->next();
    while (cmd && !cmd->has_control());
    ASSERT_TRUE(cmd);
    // The reporters must be gone before the failed report below: a printing report arriving after
    // it would show the printer at work again.
    reporters.clear();  // asks each to stop, and joins it
    ASSERT_TRUE(a->answer(cmd->id(), true));
    // By itself this code would make the job CANCELED and ended by the printer. FAILED with the
    // note proves that the person's stop was kept.
    report(v1::PRINTER_STATUS_FAILED, std::nullopt, {err("0500400E")});
    auto ended = stopped.get();
    ASSERT_TRUE(ended) << ended.error().text();
    auto j = job(id);
    EXPECT_EQ(j.state(), v1::JOB_STATE_FAILED);
    EXPECT_EQ(j.failure(), note);
    EXPECT_EQ(j.ended_by(), "person");
    // Two layers are checked before the id is read: the call succeeded, and it names a job.
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->id(), id);
    report(v1::PRINTER_STATUS_IDLE);
  }
}

}  // namespace
}  // namespace tarvo::server
