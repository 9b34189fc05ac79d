// The dispatch pass over a running server: starts sent down an agent stub's
// stream, their confirmation, refusal and silence, the put-back and the
// cool-down, on the server's fake clock. Beds and slices are written to the store.
#include "internal/server/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include "internal/server/agentstub.h"
#include "internal/server/beds/beds.h"
#include "internal/server/bedservice.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/printers/printers.h"
#include "internal/server/printerservice.h"
#include "internal/server/queueservice.h"
#include "internal/server/server.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::AgentStub;
using testing::Running;

// Each test writes beds and slices to the store, queues jobs, calls pass() and then plays the
// printer: nextStart() reads the command off the agent's stream, answer() replies to it, report()
// says what the printer shows. Time moves just when a test advances the clock, so limits can be
// checked to the second.
class Dispatching : public ::testing::Test {
 protected:
  // Declared before ex and r, as members are built in the order they are declared: the executor
  // takes a reference to the clock, and the server's configuration is filled in from all three
  // members above it.
  base::FakeClock clock{1'800'000'000'000};
  base::FakeExecutor ex{clock};
  testing::HeldUpdate update;
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &ex;
              c.HostUpdate = update.manager;
            }};
  // Built in SetUp, because it needs the running server's address and a token from its store.
  // Being declared after r, it is destroyed before the server it talks to.
  std::unique_ptr<AgentStub> a;
  const base::Context bg = base::Context::background();

  void SetUp() override {
    a = std::make_unique<AgentStub>(r.url(), *r.st().MintToken(bg, "box", "agent"));
    v1::ConnectRequest cr;
    cr.set_version("test");
    cr.add_capabilities(v1::CAPABILITY_PRINTERS);
    // Two printers of different models, so a bed's model decides where its job goes. report()
    // sends neither name nor model, yet the tests expect texts such as "Ada is busy", so the names
    // given here must outlast later reports.
    for (auto [id, name, model] : {std::tuple{"P1", "Ada", "X1C"}, {"P2", "Bea", "A1 mini"}}) {
      auto* p = cr.add_printers();
      p->set_id(id);
      p->set_name(name);
      p->set_model(model);
    }
    a->open(cr);
    // The server takes the connection in on its own time. P2 is the last printer in the request,
    // so the tests go on once it is known and belongs to the agent "box", the name the token was
    // minted for.
    ASSERT_TRUE(testkit::eventually([&] {
      auto p = r.srv->printer("P2");
      return p && p->agent() == "box";
    }));
    // Leaves both printers as the queue needs them for a start: plate marked clear, idle, taking
    // commands, with trays confirmed just now. A test that wants an obstacle adds it afterwards.
    for (auto id : {"P1", "P2"}) {
      clearPlate(id);
      report(id);
    }
    // The bed items in these tests name entry e1 and revision r1. The rows are written straight to
    // the database, parent first: the folder, the entry in it, then the entry's revision.
    ASSERT_TRUE(r.st().db().exec(bg, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)"));
    ASSERT_TRUE(r.st().db().exec(bg,
                                 "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                                 "VALUES ('e1', 'lib', 'Gear', 'Gear', 1, 0, 0)"));
    ASSERT_TRUE(r.st().db().exec(bg,
                                 "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                                 "VALUES ('r1', 'e1', 1, 'abc', 1, 0, 2)"));
  }

  // The mark is written to the store, past the server, so refreshPrinter must follow for the
  // server to take it up. The function returns void because ASSERT macros need that; a failed one
  // leaves this helper, not the test that called it.
  void clearPlate(const std::string& id) {
    v1::PlateMark clear;
    clear.set_clear(true);
    clear.set_by("ann");
    clear.set_how("hand");
    ASSERT_TRUE(r.st().MarkPlate(bg, id, clear));
    ASSERT_TRUE(r.srv->refreshPrinter(bg, id));
  }

  // A report of an idle printer that takes commands and holds red PLA in slot 1
  // and green PLA in slot 6.
  void report(const std::string& id, v1::PrinterStatus status = v1::PRINTER_STATUS_IDLE,
              std::optional<v1::CurrentPrint> print = std::nullopt, int activeTray = -1) {
    v1::Printer p;
    p.set_id(id);
    p.set_online(true);
    p.set_status(status);
    p.set_control_allowed(true);
    // This and confirmed_at below carry the current fake time. What a tray holds goes out of date
    // (the feed plan cases refuse it after 901 s), so a test that moves the clock far reports
    // again before it expects a start.
    p.set_control_checked_at(clock.nowMs());
    // The indexes count from 0 while the texts for people count from 1: the tray with index 1
    // appears in the expected messages as "AMS slot 2".
    for (auto [index, color] : {std::pair{1, "#FF0000"}, {6, "#00FF00"}}) {
      auto* t = p.add_trays();
      t->set_index(index);
      t->set_material("PLA");
      t->set_color(color);
      t->set_confirmed_at(clock.nowMs());
      // The default of -1 matches neither index, so a plain report names no tray as feeding.
      t->set_active(index == activeTray);
    }
    // Without a print the field stays unset. A FINISHED or FAILED report sent that way is how the
    // tests end a running print.
    if (print) *p.mutable_current() = *print;
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    // Sent through the agent's own client, as a real report would be. The tests read the job's
    // state straight after, so whatever a report changes there must be done by the time this call
    // returns.
    auto res = a->client().ReportPrinters(bg, a->req(req));
    ASSERT_TRUE(res) << res.error().text();
  }

  // A bed of one part with a READY slice in the given colours, printing on the model.
  std::string bed(const std::string& name, const std::string& model, std::vector<std::string> colors) {
    // Takes the bed through the steps a job needs before it can start: the bed is created, a
    // pending slice is added and finished, and that slice is made the bed's own. The checks are
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    store::NewBed nb;
    nb.Name = name;
    store::NewBedItem it;
    it.EntryID = "e1";
    it.RevisionID = "r1";
    nb.Items = {it};
    nb.Target = v1::Target();
    nb.Target->set_model(model);
    auto id = r.st().CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    // The slice's id and key are derived from the bed's id, so several beds in one test do not
    // collide: bed "x" gets slice "s-x" and key "k-x".
    v1::Slice sl;
    sl.set_id("s-" + *id);
    sl.set_bed_id(*id);
    sl.set_state(v1::SLICE_STATE_PENDING);
    sl.set_created_at(clock.nowMs());
    EXPECT_TRUE(r.st().CreateSlice(bg, sl, {}, {"k-" + *id, "slicer"}));
    v1::FinishSliceRequest fin;
    fin.set_slice_id(sl.id());
    fin.set_ok(true);
    // Every bed made here has the same output hash, 64 times the letter a. The tests find it again
    // in the start's address and in the hand-off.
    fin.set_output_sha256(std::string(64, 'a'));
    auto* sum = fin.mutable_summary();
    sum->set_model(model);
    sum->set_material("PLA");
    // The forecast test counts on this value: 600 s is the 600'000 ms after which the started job
    // is expected to end.
    sum->set_estimate_seconds(600);
    // One filament per colour, in the order given, which is also the order of the tray mapping in
    // the start. An empty list names no filament, and the bed's own colour setting then decides.
    for (const auto& c : colors) sum->add_filaments()->set_color(c);
    EXPECT_TRUE(r.st().FinishSlice(bg, fin));
    auto b = r.st().Bed(bg, *id);
    // The call takes the bed's updated_at, so the bed is read again after the slice was finished
    // rather than using a time from before.
    EXPECT_TRUE(r.st().SetBedSlice(bg, *id, sl.id(), b->updated_at()));
    return *id;
  }

  std::string enqueue(const std::string& bedID) {
    // One copy. The first of the two flags parks a job in Later, so false here puts it in Ready,
    // behind the jobs already queued.
    auto jobs = r.st().Enqueue(bg, {bedID, "t", 1, false, false, std::nullopt});
    EXPECT_TRUE(jobs);
    return (*jobs)[0].id();
  }

  // Reads the store at each call, so calls before and after a pass show what the pass changed. The
  // job must exist, since the result is used unchecked.
  v1::Job job(const std::string& id) { return *r.st().Job(bg, id); }
  // The reasons are kept by the dispatcher under the server's lock, which is taken here for the
  // lookup. An empty string means that no reason is recorded, as for a job that has started.
  std::string waiting(const std::string& id) {
    base::MutexLock g(r.srv->mu());
    auto& w = r.srv->dispatch().waiting;
    auto it = w.find(id);
    return it == w.end() ? "" : it->second.why;
  }
  // Messages of other kinds are read and dropped, so a test that also wants controls must read the
  // stream itself. If the stream yields nothing, an empty message comes back and its job id
  // matches no job. Each call overwrites lastCommand, the id that answer() needs.
  v1::StartPrint nextStart() {
    for (;;) {
      auto m = a->next();
      if (!m) return {};
      if (m->has_start_print()) {
        lastCommand = m->id();
        return m->start_print();
      }
    }
  }
  // Starts that ran out of time are put back before new ones are looked for, so a printer freed by
  // the first step is judged by the second in the same pass.
  void pass() {
    r.srv->dispatch().expireStarts(bg);
    r.srv->dispatch().dispatch(bg);
  }
  std::string lastCommand;
};

// Three jobs for two printers: the first X1C job takes Ada, the second waits for her, and the
// third, for the A1 mini, is not held up by it and goes to Bea. The first is then followed until
// its print is seen running.
TEST_F(Dispatching, StartsOnTheRightPrinterAndIsConfirmedByItsReport) {
  std::string x1 = bed("Gear", "X1C", {"#FF0000", "#00FF00"});
  std::string mini = bed("Clip", "A1 mini", {"#00FF00"});
  std::string first = enqueue(x1), second = enqueue(x1), third = enqueue(mini);
  pass();

  auto sp = nextStart();
  EXPECT_EQ(sp.printer_id(), "P1");
  EXPECT_EQ(sp.job_id(), first);
  EXPECT_EQ(sp.url(), "/blobs/" + std::string(64, 'a'));
  EXPECT_EQ(sp.file_name(), "tarvo-" + first + ".gcode.3mf");
  // The bed's name and the first six characters of the job's id. The printer shows this name while
  // it prints, and by it a later report is matched to the job.
  EXPECT_EQ(sp.subtask_name(), "Gear " + first.substr(0, 6));
  EXPECT_EQ(sp.plate(), 1);
  EXPECT_TRUE(sp.use_ams());
  // One entry per filament of the slice, each the index of the tray that holds its colour. The
  // slice asks for red, then green, which gives 1, then 6; the clip below asks for green alone and
  // gets just 6.
  EXPECT_EQ(std::vector<int32_t>(sp.ams_mapping().begin(), sp.ams_mapping().end()), (std::vector<int32_t>{1, 6}));
  EXPECT_EQ(sp.bed_type(), "auto");
  EXPECT_TRUE(sp.bed_leveling());
  EXPECT_TRUE(sp.timelapse());
  auto sp2 = nextStart();
  EXPECT_EQ(sp2.printer_id(), "P2");
  EXPECT_EQ(sp2.job_id(), third);
  EXPECT_FALSE(sp2.timelapse());  // its bed moves in Y
  EXPECT_EQ(std::vector<int32_t>(sp2.ams_mapping().begin(), sp2.ams_mapping().end()), (std::vector<int32_t>{6}));

  EXPECT_EQ(job(first).state(), v1::JOB_STATE_STARTING);
  EXPECT_EQ(job(first).printer_id(), "P1");
  EXPECT_EQ(waiting(second), "Ada is busy");
  ASSERT_TRUE(r.srv->dispatch().awaited(first));

  // Two starts have been read by now, so lastCommand belongs to the second one and this answers
  // for Bea. Ada's start gets no answer: her report alone confirms it.
  ASSERT_TRUE(a->answer(lastCommand, true));
  v1::CurrentPrint cp;
  // The name must be the one the start carried. A print under any other name would count as
  // started outside the queue.
  cp.set_name(sp.subtask_name());
  cp.set_percent(1);
  report("P1", v1::PRINTER_STATUS_PRINTING, cp);
  EXPECT_EQ(job(first).state(), v1::JOB_STATE_PRINTING);
  EXPECT_FALSE(r.srv->dispatch().awaited(first));
  // Past the confirmation time nothing is put back: the print is running.
  clock.advance(481s);
  pass();
  EXPECT_EQ(job(first).state(), v1::JOB_STATE_PRINTING);
  EXPECT_EQ(waiting(second), "Ada is busy");
}

// No print starts while a host update installs, nor while its installation waits
// for the starts in progress; the queue goes on once it has failed.
TEST_F(Dispatching, NothingStartsWhileAHostUpdateInstalls) {
  std::string id = enqueue(bed("Gear", "X1C", {"#FF0000"}));
  {
    // The hold lasts as long as this object, so the block ends it before the next part. What keeps
    // the job queued further down is then the update manager alone.
    auto installing = r.srv->holdForUpdate();
    pass();
    EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  }
  update.begin();
  pass();
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  update.end();
  pass();
  EXPECT_EQ(nextStart().job_id(), id);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_STARTING);
}

// A failed start has two effects: the job returns to the front of the queue with the reason noted
// on it, and the printer gets no new start for 180 s. Without the rest, the next pass would send
// the same job to the same printer at once.
TEST_F(Dispatching, AFailedStartGoesBackToTheFrontAndThePrinterRests) {
  std::string x1 = bed("Gear", "X1C", {"#FF0000"});
  std::string id = enqueue(x1);
  std::string behind = enqueue(x1);
  pass();
  nextStart();
  ASSERT_TRUE(a->answer(lastCommand, false, "the SD card is full"));
  // What follows from an answer is run on the fake executor, so it has to be run dry before the
  // job's state is read.
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  EXPECT_EQ(job(id).failure(), "the printer did not start it: the SD card is full");
  // Positions count from 0. The job returns ahead of the one queued behind it, so a failure does
  // not cost it its turn.
  EXPECT_EQ(job(id).position(), 0);
  EXPECT_EQ(job(behind).position(), 1);
  EXPECT_FALSE(r.srv->dispatch().awaited(id));

  pass();
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  EXPECT_EQ(waiting(id), "Ada just failed to start a print");
  clock.advance(179s);
  // A fresh report of an idle printer does not shorten the rest: at 179 s the reason is still the
  // failed start. One second later, at exactly 180 s, the job goes out again.
  report("P1");
  pass();
  EXPECT_EQ(waiting(id), "Ada just failed to start a print");
  clock.advance(1s);  // the rest ends 180 s after the failure
  pass();
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_STARTING);
  auto sp = nextStart();
  EXPECT_EQ(sp.job_id(), id);

  // A refusal says how to let the printer take commands, and the printer is
  // then known to refuse them.
  ASSERT_TRUE(a->answer(lastCommand, false, "", true));
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  // The last argument of answer() marks a refusal. It needs no text from the agent: the message is
  // empty here, and the job gets the advice on what to turn on instead.
  EXPECT_EQ(job(id).failure(), "the printer refuses commands: turn on LAN Only and Developer Mode on its screen");
  pass();
  // The printer has also just failed to start a print, but the reason given is the refusal, which
  // does not pass with time and which someone has to see to.
  EXPECT_EQ(waiting(id), "Ada refuses commands (turn on LAN Only and Developer Mode on its screen)");
}

// An ok to the command is not a confirmation; a report that shows the print is. The limit counts
// as passed when more than 480 s have gone by, so the start stands at 480 s and is given up at 481
// s.
TEST_F(Dispatching, ASilentPrinterIsGivenUpAfter480Seconds) {
  std::string id = enqueue(bed("Gear", "X1C", {"#FF0000"}));
  pass();
  nextStart();
  ASSERT_TRUE(a->answer(lastCommand, true));  // said ok, but never shows the print
  clock.advance(480s);
  // The two halves of a pass are called apart in this test, so that the job can be looked at
  // between being put back and being considered again.
  r.srv->dispatch().expireStarts(bg);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_STARTING);  // exactly the limit is not yet expired
  clock.advance(1s);
  r.srv->dispatch().expireStarts(bg);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  EXPECT_EQ(job(id).failure(), "the printer never started it");
  report("P1");
  r.srv->dispatch().dispatch(bg);
  EXPECT_EQ(waiting(id), "Ada just failed to start a print");
}

// Putting a job back means writing to the store, and that may fail. The start must then stay on
// the awaited list: if it were dropped, the job would stay STARTING with nothing left to put it
// back.
TEST_F(Dispatching, AFailedPutBackKeepsTheStartAwaitedUntilItWorks) {
  std::string id = enqueue(bed("Gear", "X1C", {"#FF0000"}));
  pass();
  nextStart();
  // The store refuses to put the job back for a while.
  ASSERT_TRUE(r.st().db().exec(bg,
                               "CREATE TRIGGER no_put_back BEFORE UPDATE OF state ON jobs WHEN NEW.state = 1 "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  clock.advance(481s);
  r.srv->dispatch().expireStarts(bg);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_STARTING);
  ASSERT_TRUE(r.srv->dispatch().awaited(id)) << "the start must stay awaited";
  ASSERT_TRUE(r.st().db().exec(bg, "DROP TRIGGER no_put_back"));
  // The clock has not moved since the failed try. The start is still past its limit, so the next
  // call simply tries again and succeeds now that the trigger is gone.
  r.srv->dispatch().expireStarts(bg);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  EXPECT_EQ(job(id).failure(), "the printer never started it");
  EXPECT_FALSE(r.srv->dispatch().awaited(id));
}

// Each pass finds the reason for a waiting job anew. Publishing it every time would send clients a
// queue change per pass even when nothing is new, so just a changed reason is sent.
TEST_F(Dispatching, WaitsArePublishedOnlyWhenTheyChange) {
  std::string id = enqueue(bed("Gear", "X1C", {"#0000FF"}));
  auto sub = r.srv->hub().subscribe();
  pass();
  EXPECT_EQ(waiting(id), "Ada has no PLA in #0000FF loaded");
  // Empties the subscription as it counts, so the second count covers what came after the first
  // one. Events on other topics are taken out too but not counted.
  auto queueChanges = [&] {
    int n = 0;
    while (auto e = sub->tryPop()) n += (*e)->has_change() && (*e)->change().topic() == v1::TOPIC_QUEUE;
    return n;
  };
  EXPECT_EQ(queueChanges(), 1);
  pass();
  EXPECT_EQ(queueChanges(), 0);
}


// The queue service, called as the app calls it.
class Queueing : public Dispatching {
 protected:
  // Holds no server until SetUp sets it, so no method may be called before that. The tests call
  // the service's methods directly, and the errors they check are the ones the service returns.
  queueService q{nullptr};
  void SetUp() override {
    Dispatching::SetUp();
    q.s = r.srv.get();
  }
  template <class M>
  static connect::Request<M> rq(M m) {
    return connect::Request<M>(std::move(m));
  }
  v1::ListQueueResponse list() {
    auto res = q.ListQueue(bg, rq(v1::ListQueueRequest()));
    EXPECT_TRUE(res) << res.error().text();
    return res->msg;
  }
};

// Five jobs are queued so that each kind of place in the list is covered: one starting, one that
// lacks its filament, two waiting for a busy printer and one parked in Later. The same queue is
// then forecast, and moving and canceling are tried on it.
TEST_F(Queueing, EnqueueListAndWhyEachJobWaits) {
  v1::EnqueueRequest none;
  auto res = q.Enqueue(bg, rq(none));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(res.error().text(), "say which beds to queue");

  std::string gear = bed("Gear", "X1C", {"#FF0000"});
  std::string blue = bed("Blue", "X1C", {"#0000FF"});
  v1::EnqueueRequest er;
  er.add_bed_ids(gear);
  er.set_count(-3);  // counts as one
  res = q.Enqueue(bg, rq(er));
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_EQ(res->msg.jobs_size(), 1);
  std::string started = res->msg.jobs(0).id();
  // The request still names the gear bed, so this adds two more copies. The id of the first is
  // kept; the other is the fourth job in the list below.
  er.set_count(2);
  std::string second = q.Enqueue(bg, rq(er))->msg.jobs(0).id();
  v1::EnqueueRequest later;
  later.add_bed_ids(blue);
  later.set_later(true);
  std::string parked = q.Enqueue(bg, rq(later))->msg.jobs(0).id();
  v1::EnqueueRequest front;
  front.add_bed_ids(blue);
  // Goes ahead of all the gear jobs. It asks for blue, which Ada does not hold, so the pass steps
  // over it and starts the first gear job instead.
  front.set_front(true);
  std::string lacking = q.Enqueue(bg, rq(front))->msg.jobs(0).id();
  pass();

  auto l = list();
  ASSERT_EQ(l.jobs_size(), 5);
  EXPECT_EQ(l.jobs(0).id(), started);  // STARTING first, then Ready, then Later
  EXPECT_EQ(l.jobs(0).state(), v1::JOB_STATE_STARTING);
  EXPECT_EQ(l.jobs(0).waiting(), "");
  EXPECT_EQ(l.jobs(0).lines_size(), 0);
  EXPECT_EQ(l.jobs(1).id(), lacking);
  EXPECT_EQ(l.jobs(1).waiting(), "Ada has no PLA in #0000FF loaded");
  EXPECT_EQ(l.jobs(1).lines_size(), 0);  // a lasting reason keeps it out of every line
  EXPECT_EQ(l.jobs(2).id(), second);
  EXPECT_EQ(l.jobs(2).waiting(), "Ada is busy");
  EXPECT_EQ(l.jobs(2).bed_title(), "Gear");
  ASSERT_EQ(l.jobs(2).lines_size(), 1);  // busy is passing: it holds its place in Ada's line
  EXPECT_EQ(l.jobs(2).lines(0).printer_id(), "P1");
  EXPECT_EQ(l.jobs(2).lines(0).place(), 1);
  // The second of the two copies queued together. It stands behind its twin, and the blue job
  // ahead of both takes no place in the line.
  EXPECT_EQ(l.jobs(3).lines(0).place(), 2);
  EXPECT_EQ(l.jobs(4).id(), parked);
  EXPECT_TRUE(l.jobs(4).later());
  EXPECT_EQ(l.jobs(4).waiting(), "");
  EXPECT_EQ(l.jobs(4).lines_size(), 0);

  // The forecast of the same queue: every printer a lane, Ada running the
  // started job and then the second; the lacking job fits nowhere.
  auto fc = q.Forecast(bg, rq(v1::ForecastRequest()));
  ASSERT_TRUE(fc) << fc.error().text();
  ASSERT_EQ(fc->msg.lanes_size(), 2);
  EXPECT_EQ(fc->msg.lanes(0).printer_name(), "Ada");
  EXPECT_TRUE(fc->msg.lanes(0).running().sending());
  // The job is only being sent, so its whole estimate lies ahead: 600 s from now, or 600'000 ms.
  // The next print in the lane is expected to start at that same moment.
  EXPECT_EQ(fc->msg.lanes(0).running().ends_at(), clock.nowMs() + 600'000);
  // The two gear copies. The started job is the lane's running print and is not repeated here, the
  // parked one is left out of the forecast, and the blue one is listed as waiting with its reason.
  ASSERT_EQ(fc->msg.lanes(0).prints_size(), 2);
  EXPECT_EQ(fc->msg.lanes(0).prints(0).job_id(), second);
  EXPECT_EQ(fc->msg.lanes(0).prints(0).starts_at(), clock.nowMs() + 600'000);
  ASSERT_EQ(fc->msg.waiting_size(), 1);
  EXPECT_EQ(fc->msg.waiting(0).job_id(), lacking);
  EXPECT_EQ(fc->msg.waiting(0).why(), "Ada has no PLA in #0000FF loaded");

  v1::MoveJobRequest mv;
  mv.set_job_id(parked);
  mv.set_before_job_id(parked);
  auto moved = q.MoveJob(bg, rq(mv));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), base::Code::FailedPrecondition);
  EXPECT_EQ(moved.error().text(), "a print cannot go before itself");

  v1::CancelJobRequest cj;
  cj.set_job_id(started);
  auto canceled = q.CancelJob(bg, rq(cj));
  ASSERT_FALSE(canceled);  // a STARTING job is not the queue's to cancel
  EXPECT_EQ(canceled.error().code(), base::Code::FailedPrecondition);
  EXPECT_EQ(canceled.error().text(), "that print is starting on a printer now, so there is nothing to cancel in the "
                                     "queue: stop it on its printer instead");
  cj.set_job_id(parked);
  canceled = q.CancelJob(bg, rq(cj));
  ASSERT_TRUE(canceled) << canceled.error().text();
  EXPECT_EQ(canceled->msg.job().state(), v1::JOB_STATE_CANCELED);
}

// The listing reads its beds lighter than dispatch does; what a line hangs on in
// the bed itself (its colour, its items) is still judged.
TEST_F(Queueing, LinesJudgeWhatTheBedItselfSays) {
  // Writes the colour into the bed's settings by SQL, after bed() has made a slice that names
  // none. Whether Ada can print it then depends on the bed alone.
  auto byBed = [&](const std::string& name, const std::string& color) {
    std::string id = bed(name, "X1C", {});  // the slice names no colour: the bed's own is asked for
    EXPECT_TRUE(r.st().db().exec(bg, "UPDATE beds SET settings = ? WHERE id = ?",
                                 {"{\"color\": \"" + color + "\"}", id}));
    return id;
  };
  std::string red = enqueue(byBed("Red", "#FF0000"));
  std::string blue = enqueue(byBed("Blue", "#0000FF"));
  std::string emptied = bed("Emptied", "X1C", {"#FF0000"});
  std::string empty = enqueue(emptied);
  // The items are deleted after the job was queued, which leaves a job whose bed has become empty.
  // Its slice is still there and asks for red, which Ada holds, so the missing items are what must
  // keep it out of her line.
  ASSERT_TRUE(r.st().db().exec(bg, "DELETE FROM bed_items WHERE bed_id = ?", {emptied}));
  std::string plain = enqueue(bed("Plain", "X1C", {"#FF0000"}));
  // The same call as in enqueue(), but with the first flag set, which parks the job in Later.
  auto parked = r.st().Enqueue(bg, {bed("Parked", "X1C", {"#FF0000"}), "t", 1, true, false, std::nullopt});
  ASSERT_TRUE(parked && parked->size() == 1);

  std::map<std::string, int> lines;
  std::map<std::string, std::string> titles;
  auto l = list();
  for (const auto& j : l.jobs()) {
    lines[j.id()] = j.lines_size();
    titles[j.id()] = j.bed_title();
    // The size is checked first because reading the first line of a job that has none is not
    // allowed. Red holds place 1 and the blue and the emptied bed hold none, so Plain comes
    // second. No pass is made in this test: the listing judges the lines itself.
    if (j.id() == plain && j.lines_size() == 1) {
      EXPECT_EQ(j.lines(0).place(), 2);  // after Red, the only other one on Ada
    }
  }
  EXPECT_EQ(lines[red], 1);
  EXPECT_EQ(lines[blue], 0);   // Ada holds no blue
  EXPECT_EQ(lines[empty], 0);  // an empty bed prints nowhere
  EXPECT_EQ(lines[plain], 1);
  EXPECT_EQ(lines[(*parked)[0].id()], 0);
  // Titles come with the beds the lines read, and alone for the rest.
  EXPECT_EQ(titles[red], "Red");
  EXPECT_EQ(titles[empty], "Emptied");
  EXPECT_EQ(titles[(*parked)[0].id()], "Parked");
}

// Takes one job from printing to ended to marked failed. A refused call must change nothing,
// whereas a mark whose retry fails must still stand, so the state is checked after each call.
TEST_F(Queueing, MarkFailedAndItsRetry) {
  std::string gear = bed("Gear", "X1C", {"#FF0000"});
  std::string id = enqueue(gear);
  pass();
  nextStart();
  ASSERT_TRUE(a->answer(lastCommand, true));
  v1::CurrentPrint cp;
  cp.set_name("Gear " + id.substr(0, 6));
  report("P1", v1::PRINTER_STATUS_PRINTING, cp);
  ASSERT_EQ(job(id).state(), v1::JOB_STATE_PRINTING);

  v1::MarkFailedRequest mf;
  mf.set_job_id(id);
  mf.set_retry(true);
  auto res = q.MarkFailed(bg, rq(mf));
  ASSERT_FALSE(res);  // still printing: nothing changes
  EXPECT_EQ(res.error().code(), base::Code::FailedPrecondition);
  EXPECT_EQ(res.error().text(), "that print is printing now: only a print that has ended can be marked failed");
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_PRINTING);

  // A finished report without a print ends the job as succeeded. Just then can a person say that
  // the print failed after all.
  report("P1", v1::PRINTER_STATUS_FINISHED);
  ASSERT_EQ(job(id).state(), v1::JOB_STATE_SUCCEEDED);
  // The retry cannot be queued: the job is marked all the same, the change is
  // published, and the caller hears that no retry was queued.
  ASSERT_TRUE(r.st().db().exec(bg,
                               "CREATE TRIGGER no_jobs BEFORE INSERT ON jobs "
                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // Subscribed after the print has ended, so the events of the reports above cannot be taken for
  // the one that marking must publish.
  auto sub = r.srv->hub().subscribe();
  mf.set_note("warped");
  res = q.MarkFailed(bg, rq(mf));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("its retry could not be queued"), std::string::npos) << res.error().text();
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_FAILED);
  EXPECT_EQ(job(id).failure(), "warped");
  bool published = false;
  while (auto e = sub->tryPop()) {
    published = published || ((*e)->has_change() && (*e)->change().topic() == v1::TOPIC_JOBS &&
                               (*e)->change().id() == id);
  }
  EXPECT_TRUE(published);

  ASSERT_TRUE(r.st().db().exec(bg, "DROP TRIGGER no_jobs"));
  // The job is already marked, and marking it again is allowed: with an empty note the text
  // "warped" gives way to the default "marked failed". The insert works this time, and the retry
  // is attempt 2 because the first print counts as attempt 1.
  mf.set_note("");
  res = q.MarkFailed(bg, rq(mf));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->msg.job().failure(), "marked failed");
  EXPECT_EQ(res->msg.retry().retry_of(), id);
  EXPECT_EQ(res->msg.retry().attempt(), 2);
  EXPECT_EQ(res->msg.retry().state(), v1::JOB_STATE_QUEUED);

  // A print started outside the queue has nothing to send again.
  v1::CurrentPrint outside;
  // The name matches no start, so the server records the print as an external job of its own. It
  // is found below by that flag, since its id is not known here.
  outside.set_name("someone's");
  report("P1", v1::PRINTER_STATUS_PRINTING, outside);
  report("P1", v1::PRINTER_STATUS_FINISHED);
  auto ext = r.st().Jobs(bg, {});
  ASSERT_TRUE(ext);
  std::string extID;
  for (const auto& j : ext->first) {
    if (j.external()) extID = j.id();
  }
  ASSERT_FALSE(extID.empty());
  mf.set_job_id(extID);
  res = q.MarkFailed(bg, rq(mf));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "tarvo did not start this print, so it has nothing to send again: queue its file instead");
  // Unlike the retry that the store refused, this request is turned down before anything is
  // written, so the job keeps its state.
  EXPECT_EQ(job(extID).state(), v1::JOB_STATE_SUCCEEDED);
}

// A retry of a failed print gives the bed's copy back the uid that print cut, so
// the copy printed again carries it; a bed whose slice failed is not retried.
TEST_F(Queueing, ARetryPutsBackTheUidThePrintCut) {
  store::NewBed nb;
  nb.Name = "Tag";
  store::NewBedItem it;
  it.EntryID = "e1";
  it.RevisionID = "r1";
  it.Engrave = true;
  it.Uid = "old-uid";
  nb.Items = {it};
  nb.Target = v1::Target();
  nb.Target->set_model("X1C");
  std::string bedID = *r.st().CreateBed(bg, nb);
  // Reads the bed from the store at each call and returns a copy of the item, so every check sees
  // the uid as it stands at that moment.
  auto item = [&] { return r.st().Bed(bg, bedID)->items(0); };
  ASSERT_EQ(item().uid(), "old-uid");
  // A slice that cut the item's uid, finished as given, made the bed's slice.
  auto slice = [&](const std::string& id, std::string failure) {
    v1::Slice sl;
    sl.set_id(id);
    sl.set_bed_id(bedID);
    sl.set_state(v1::SLICE_STATE_PENDING);
    // The slice records which item it cut and with which uid. That is the record from which a
    // retry can tell what to put back once the item itself has moved on to another uid.
    auto* o = sl.add_objects();
    o->set_revision_id("r1");
    o->set_item_id(item().id());
    o->set_engrave(true);
    o->set_uid("old-uid");
    ASSERT_TRUE(r.st().CreateSlice(bg, sl, {}, {"k-" + id, "slicer"}));
    v1::FinishSliceRequest fin;
    fin.set_slice_id(id);
    // An empty failure text means that the slice succeeded. With a text the slice fails, yet it
    // still becomes the bed's slice, which is what the last part of the test needs.
    fin.set_ok(failure.empty());
    fin.set_error(failure);
    fin.set_output_sha256(std::string(64, 'a'));
    fin.mutable_summary()->set_model("X1C");
    fin.mutable_summary()->set_material("PLA");
    fin.mutable_summary()->add_filaments()->set_color("#FF0000");
    ASSERT_TRUE(r.st().FinishSlice(bg, fin));
    ASSERT_TRUE(r.st().SetBedSlice(bg, bedID, id, r.st().Bed(bg, bedID)->updated_at()));
  };
  slice("s-printed", "");
  std::string id = enqueue(bedID);
  pass();
  auto sp = nextStart();
  ASSERT_EQ(sp.job_id(), id);
  ASSERT_TRUE(a->answer(lastCommand, true));
  // Started: the uid is printed, so the copy has a new one.
  EXPECT_NE(item().uid(), "old-uid");
  v1::CurrentPrint cp;
  cp.set_name(sp.subtask_name());
  report("P1", v1::PRINTER_STATUS_PRINTING, cp);
  report("P1", v1::PRINTER_STATUS_FINISHED);
  ASSERT_EQ(job(id).state(), v1::JOB_STATE_SUCCEEDED);

  v1::MarkFailedRequest mf;
  mf.set_job_id(id);
  mf.set_retry(true);
  auto res = q.MarkFailed(bg, rq(mf));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->msg.retry().retry_of(), id);
  // Queuing the retry put the printed uid back in place of the new one. The slice no longer
  // matches the item it was made for, so the bed must also be marked stale, or the retry could be
  // sent with the wrong uid cut.
  EXPECT_EQ(item().uid(), "old-uid");
  EXPECT_TRUE(r.st().Bed(bg, bedID)->stale()) << "sliced again to cut the uid it has now";

  // Its slice failed: the job is marked, and no retry is queued.
  slice("s-failed", "no room");
  res = q.MarkFailed(bg, rq(mf));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), base::Code::FailedPrecondition);
  // Put together from the bed's name and the error the slice was finished with, so the caller
  // learns which bed has to be seen to and why.
  EXPECT_EQ(res.error().text(), "Tag cannot be queued yet: its slice failed: no room");
}

// A hand-off gives the sliced file to a person, who starts it from another app. The job counts as
// starting, but with no printer, and it has 1800 s to show up on one instead of the 480 s of a
// start that was sent.
TEST_F(Queueing, AHandOffAwaitsAPrinterForHalfAnHourWithoutRest) {
  std::string gear = bed("Gear", "X1C", {"#FF0000"});
  v1::EnqueueRequest later;
  later.add_bed_ids(gear);
  later.set_later(true);
  std::string parked = q.Enqueue(bg, rq(later))->msg.jobs(0).id();
  v1::HandOffRequest ho;
  ho.set_job_id(parked);
  auto res = q.HandOff(bg, rq(ho));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "that print is in Later: move it up to Ready first");

  std::string id = enqueue(gear);
  ho.set_job_id(id);
  res = q.HandOff(bg, rq(ho));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->msg.sha256(), std::string(64, 'a'));
  // Built like the name of a sent start: the bed's name and six characters of the job's id. A
  // print started under it can be told apart from others.
  EXPECT_EQ(res->msg.name(), "Gear " + id.substr(0, 6));
  EXPECT_EQ(res->msg.job().state(), v1::JOB_STATE_STARTING);
  EXPECT_EQ(res->msg.job().printer_id(), "");
  ASSERT_TRUE(r.srv->dispatch().awaited(id)->HandedOff);

  clock.advance(1800s);
  r.srv->dispatch().expireStarts(bg);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_STARTING);
  // As with sent starts, the limit itself is still in time: at 1800 s the job waits on, at 1801 s
  // it goes back to the queue.
  clock.advance(1s);
  r.srv->dispatch().expireStarts(bg);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_QUEUED);
  EXPECT_EQ(job(id).failure(), "no printer started it from Bambu Connect");
  // Half an hour has passed, so what Ada said about her trays is too old to start on. The fresh
  // report removes that obstacle, and the dispatch after it shows that no rest is in the way
  // either.
  report("P1");
  r.srv->dispatch().dispatch(bg);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_STARTING);  // no printer rests after a hand-off
}

// A hand-off is bound only to a print on a printer of its slice's model: a print
// on another model is someone else's. Binding it records the plate it prints on.
TEST_F(Queueing, AHandOffIsBoundToAPrintOnItsModelWithThatPrintersPlate) {
  printerService ps{nullptr};
  ps.s = r.srv.get();
  v1::CreateBuildPlateRequest cb;
  cb.set_type("Cool Plate");
  cb.set_name("smooth one");
  auto plate = ps.CreateBuildPlate(bg, rq(cb));
  ASSERT_TRUE(plate) << plate.error().text();
  // Puts the plate on Ada only. The job is queued and handed off before any printer is known for
  // it, so the plate can be noted on it no sooner than when her print is bound to it.
  v1::SetBuildPlateRequest sb;
  sb.set_printer_id("P1");
  sb.set_build_plate_id(plate->msg.plate().id());
  ASSERT_TRUE(ps.SetBuildPlate(bg, rq(sb)));

  std::string id = enqueue(bed("Gear", "X1C", {"#FF0000"}));
  v1::HandOffRequest ho;
  ho.set_job_id(id);
  ASSERT_TRUE(q.HandOff(bg, rq(ho)));

  // Bea, the A1 mini, starts a print of its own: not the X1C hand-off.
  v1::CurrentPrint clip;
  clip.set_name("clip");
  clip.set_task_id("51");
  report("P2", v1::PRINTER_STATUS_PRINTING, clip);
  EXPECT_EQ(job(id).state(), v1::JOB_STATE_STARTING);
  EXPECT_EQ(job(id).printer_id(), "");
  // Bea's print gets a job of its own, marked external. The hand-off must neither be bound to it
  // nor given up because of it.
  std::string other = r.srv->printer("P2")->current().job_id();
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other, id);
  EXPECT_TRUE(job(other).external());
  auto still = r.srv->dispatch().awaited(id);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->HandedOff);  // still waits for its own printer

  // Ada, the X1C, starts it from Bambu Connect under the name it was given there.
  v1::CurrentPrint gear;
  gear.set_name("Gear from the app");
  gear.set_task_id("52");
  report("P1", v1::PRINTER_STATUS_PRINTING, gear);
  // Read once, so the checks on the state, the printer and the plate all look at the same moment.
  // The print's name does not match the one handed out, so it was bound by the printer's model.
  auto j = job(id);
  EXPECT_EQ(j.state(), v1::JOB_STATE_PRINTING);
  EXPECT_EQ(j.printer_id(), "P1");
  EXPECT_EQ(r.srv->printer("P1")->current().job_id(), id);
  EXPECT_FALSE(r.srv->dispatch().awaited(id));
  EXPECT_EQ(j.build_plate().type(), "Cool Plate");
  EXPECT_EQ(j.build_plate().name(), "smooth one");
  EXPECT_EQ(j.build_plate().id(), plate->msg.plate().id());
}

// A target may carry several ways of choosing printers at once. Named printers win over the others
// when it is cleaned: the ids b, a, b become a, b, sorted and without the double, and both "any"
// and the model are dropped.
TEST(Targets, CleanedSpreadAndTaken) {
  v1::Target t;
  t.set_any(true);
  t.set_model("X1C");
  t.add_printer_ids("b");
  t.add_printer_ids("a");
  t.add_printer_ids("b");
  v1::Printer c;
  c.set_id("c");
  EXPECT_TRUE(printsOn(t, c));  // any, read before cleaning
  auto clean = queue::cleanTarget(&t);
  EXPECT_EQ(std::vector<std::string>(clean.printer_ids().begin(), clean.printer_ids().end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(clean.any());
  EXPECT_EQ(clean.model(), "");
  EXPECT_FALSE(printsOn(clean, c));
  EXPECT_EQ(queue::cleanTarget(nullptr).printer_ids_size(), 0);
  // With no printers named, "any" wins over the model, as a target for any printer cannot also ask
  // for one model.
  v1::Target anyModel;
  anyModel.set_any(true);
  anyModel.set_model("X1C");
  EXPECT_EQ(queue::cleanTarget(&anyModel).model(), "");
}

// A target is spread when its printers are of more than one model, which one slice cannot serve.
// An id that the server does not know adds no model, so P1 together with an unknown one counts as
// a single model.
TEST_F(Dispatching, SpreadOnlyOverTwoModels) {
  auto target = [](std::vector<std::string> ids) {
    v1::Target t;
    for (auto& id : ids) t.add_printer_ids(id);
    return t;
  };
  EXPECT_TRUE(r.srv->bedSettings().spread(target({"P1", "P2"})));  // an X1C and an A1 mini
  EXPECT_FALSE(r.srv->bedSettings().spread(target({"P1"})));
  EXPECT_FALSE(r.srv->bedSettings().spread(target({"P1", "nobody"})));  // unknown ids have no model
  v1::Target any;
  any.set_any(true);
  EXPECT_TRUE(r.srv->bedSettings().spread(any));
  EXPECT_EQ(r.srv->bedSettings().targetModels(target({"P2", "nobody", "P1"})),
            (std::vector<std::string>{"A1 mini", "X1C"}));
}

// The check needs the print to be at its first layer and a tray to be active; until both hold, it
// is left for the next report. Of the reports below, the first fails on the layer, the second on
// the tray, and the third finds tray 6 feeding where tray 1 was asked for.
TEST_F(Dispatching, AWrongColourAtTheFirstLayerPausesThePrintOnce) {
  std::string id = enqueue(bed("Gear", "X1C", {"#FF0000"}));
  pass();
  auto sp = nextStart();
  ASSERT_TRUE(a->answer(lastCommand, true));
  v1::CurrentPrint cp;
  cp.set_name(sp.subtask_name());
  report("P1", v1::PRINTER_STATUS_PRINTING, cp, 6);  // layer 0: not yet
  cp.set_layer(1);
  report("P1", v1::PRINTER_STATUS_PRINTING, cp);  // no active tray: the next report tries again
  report("P1", v1::PRINTER_STATUS_PRINTING, cp, 6);  // green where red was asked
  std::optional<v1::ConnectResponse> m;
  do m = a->next();
  while (m && !m->has_control());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->control().action(), v1::PRINT_ACTION_PAUSE);
  ASSERT_TRUE(a->answer(m->id(), true));
  std::vector<std::string> kinds{"color"};
  ASSERT_TRUE(ex.runUntilIdle());
  auto ev = r.st().PrinterEvents(bg, "P1", 0, 10, kinds);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->first.size(), 1u);
  EXPECT_EQ(ev->first[0].text(), "printing in #00FF00, asked for #FF0000: paused it");
  // Checked once: the next report leaves the print alone.
  report("P1", v1::PRINTER_STATUS_PRINTING, cp, 6);
  // The colours a start expects are kept under the server's lock until the check is made. With the
  // entry gone, later reports have nothing to compare with, so someone who resumes the print is
  // not stopped again.
  base::MutexLock g(r.srv->mu());
  EXPECT_FALSE(r.srv->dispatch().feeds.contains(id));
}

// The entry for the colour check is made when the start is sent and normally goes when the check
// is done. This print fails while still preparing, before any layer, so its end has to remove the
// entry or it would stay for good.
TEST_F(Dispatching, APrintThatEndsBeforeItsColourCheckLeavesNothingBehind) {
  std::string id = enqueue(bed("Gear", "X1C", {"#FF0000"}));
  pass();
  auto sp = nextStart();
  {
    // The lock covers this one look and is let go at the end of the block, before the reports
    // below make the server work on the same state.
    base::MutexLock g(r.srv->mu());
    ASSERT_TRUE(r.srv->dispatch().feeds.contains(id));
  }
  v1::CurrentPrint cp;
  cp.set_name(sp.subtask_name());
  report("P1", v1::PRINTER_STATUS_PREPARING, cp, 1);
  report("P1", v1::PRINTER_STATUS_FAILED);
  ASSERT_EQ(job(id).state(), v1::JOB_STATE_FAILED);
  base::MutexLock g(r.srv->mu());
  EXPECT_FALSE(r.srv->dispatch().feeds.contains(id));
}

TEST_F(Dispatching, AWrongColourIsAskedAboutAndTheAnswerIsDone) {
  enum class Said { Resume, Stop, TextOnly, Nothing };
  struct Case {
    std::string name;
    bool pauses;  // whether the printer takes the pause
    Said said;
    v1::PrintAction then;  // UNSPECIFIED: nothing more is sent
  } cases[] = {
      // Those that send nothing come before one that does: anything they sent
      // would come before the next pause.
      {"an answer carrying only text does nothing", true, Said::TextOnly, v1::PRINT_ACTION_UNSPECIFIED},
      {"an expired question does nothing", true, Said::Nothing, v1::PRINT_ACTION_UNSPECIFIED},
      {"a refused pause asks for help and awaits nothing", false, Said::Nothing, v1::PRINT_ACTION_UNSPECIFIED},
      {"resume resumes", true, Said::Resume, v1::PRINT_ACTION_RESUME},
      {"stop stops", true, Said::Stop, v1::PRINT_ACTION_STOP},
  };
  auto nextControl = [&] {
    std::optional<v1::ConnectResponse> m;
    do m = a->next();
    while (m && !m->has_control());
    return m;
  };
  // The cases share one store, so the notifications of earlier ones are still there. Remembering
  // their ids lets each case pick out the one that its own pause raised.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = enqueue(bed("Gear", "X1C", {"#FF0000"}));
    pass();
    std::optional<v1::ConnectResponse> m;
    // Besides finding the next start, this is where a case that must send nothing is checked: a
    // resume or stop left over from it would come up on the stream before the new start.
    do {
      m = a->next();
      ASSERT_TRUE(m);
      ASSERT_FALSE(m->has_control()) << "the case before sent " << v1::PrintAction_Name(m->control().action());
    } while (!m->has_start_print());
    const auto& sp = m->start_print();
    ASSERT_EQ(sp.job_id(), id);
    ASSERT_TRUE(a->answer(m->id(), true));
    v1::CurrentPrint cp;
    cp.set_name(sp.subtask_name());
    cp.set_layer(1);
    report("P1", v1::PRINTER_STATUS_PRINTING, cp, 6);  // green where red was asked
    auto pause = nextControl();
    ASSERT_TRUE(pause);
    ASSERT_EQ(pause->control().action(), v1::PRINT_ACTION_PAUSE);
    // Either the printer takes the pause, or it answers that it refuses commands. In the second
    // case there is nothing to resume or stop, so the notification asks for help and offers no
    // choices.
    ASSERT_TRUE(c.pauses ? a->answer(pause->id(), true) : a->answer(pause->id(), false, "", true));

    std::optional<v1::Notification> n;
    ASSERT_TRUE(ex.runUntilIdle());
    auto all = r.st().Notifications(bg, 0);
    ASSERT_TRUE(all);
    for (const auto& x : all->first) {
      if (x.id().starts_with("tarvo-color-") && !seen.contains(x.id())) n = x;
    }
    ASSERT_TRUE(n);
    seen.insert(n->id());
    std::string outcome = c.pauses ? "paused it" : "could not pause it: pause it on its screen";
    EXPECT_EQ(n->printer_id(), "P1");
    EXPECT_EQ(n->kind(), c.pauses ? "question" : "help");
    EXPECT_EQ(n->title(), "Ada is printing in #00FF00, not #FF0000");
    // Names the slot that holds the colour asked for, not the one that is feeding: red is in the
    // tray with index 1, which people know as slot 2. Tray 6 is told by its colour.
    EXPECT_EQ(n->body(), "Ada started Gear in #00FF00, but it asks for #FF0000 (AMS slot 2). tarvo " + outcome +
                             " at the start.");
    EXPECT_TRUE(n->urgent());
    // Six hours after the question was asked, or 21'600'000 ms. The expiry case below moves the
    // clock one second past that.
    EXPECT_EQ(n->expires_at(), clock.nowMs() + 6 * 3'600'000);
    ASSERT_EQ(n->choices_size(), c.pauses ? 2 : 0);
    if (c.pauses) {
      EXPECT_EQ(n->choices(0).id(), "resume");
      EXPECT_EQ(n->choices(0).label(), "I've seen to it: resume");
      EXPECT_EQ(n->choices(1).id(), "stop");
    }
    switch (c.said) {
      case Said::Resume:
      case Said::Stop:
        ASSERT_TRUE(r.srv->inbox().Answer(bg, n->id(), c.said == Said::Stop ? "stop" : "resume", "desk"));
        break;
      case Said::TextOnly:
        // Closes the question as answered, but with an empty choice and just a sender's name. The
        // printer must not be moved by an answer that picks neither resume nor stop.
        r.srv->inbox().close(bg, n->id(), "answered", "", "phone", false);
        break;
      case Said::Nothing:
        if (c.pauses) {
          clock.advance(std::chrono::hours(6) + 1s);
          r.srv->inbox().relayAndExpireNotifications(bg);
          ASSERT_EQ(r.st().Notification(bg, n->id())->state(), "expired");
        }
        break;
    }
    if (c.then != v1::PRINT_ACTION_UNSPECIFIED) {
      auto done = nextControl();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->control().action(), c.then);
      ASSERT_TRUE(a->answer(done->id(), true));
    }
    // The print ends and the plate is cleared for the next case.
    report("P1", v1::PRINTER_STATUS_FINISHED);
    ASSERT_TRUE(ex.runUntilIdle());
    ASSERT_NE(job(id).state(), v1::JOB_STATE_PRINTING);
    clearPlate("P1");
    report("P1");
  }
}

// The feed plans of a bed, as GetBed answers them: one per printer it may print
// on, by name, with the trays each would feed from and the first thing in the way.
TEST_F(Dispatching, FeedPlansSayWhichTraysFeedTheBedAndWhatStandsInTheWay) {
  // Another X1C, named before Ada; its client never said what its external spool holds.
  v1::Printer aaron;
  // Put into the server directly, without an agent. Its external spool has the right material and
  // colour but no confirmed_at, which is the one thing in the way of its plan.
  aaron.set_id("P3");
  aaron.set_name("Aaron");
  aaron.set_model("X1C");
  auto* ext = aaron.add_trays();
  ext->set_index(254);
  ext->set_external(true);
  ext->set_material("PLA");
  ext->set_color("#FF0000");
  r.srv->replacePrinter(aaron);

  // A bed of one part for X1Cs, its slice finished as given.
  auto planned = [&](std::vector<std::string> colors, std::string plate, std::string failure, bool items = true) {
    // Much like bed(), but the bed can also ask for a build plate, have a failed slice or have no
    // items, which are the things a feed plan is judged by.
    store::NewBed nb;
    nb.Name = "Gear";
    if (items) {
      store::NewBedItem it;
      it.EntryID = "e1";
      it.RevisionID = "r1";
      nb.Items = {it};
    }
    nb.Target = v1::Target();
    nb.Target->set_model("X1C");
    if (!plate.empty()) {
      nb.Settings = v1::SliceSettings();
      nb.Settings->set_plate_type(plate);
    }
    std::string id = *r.st().CreateBed(bg, nb);
    v1::Slice sl;
    sl.set_id("s-" + id);
    sl.set_bed_id(id);
    sl.set_state(v1::SLICE_STATE_PENDING);
    EXPECT_TRUE(r.st().CreateSlice(bg, sl, {}, {"k-" + id, "slicer"}));
    v1::FinishSliceRequest fin;
    fin.set_slice_id(sl.id());
    fin.set_ok(failure.empty());
    fin.set_error(failure);
    fin.set_output_sha256(std::string(64, 'a'));
    auto* sum = fin.mutable_summary();
    sum->set_model("X1C");
    sum->set_material("PLA");
    sum->set_filament("Bambu PLA Basic @BBL X1C");
    for (const auto& c : colors) sum->add_filaments()->set_color(c);
    EXPECT_TRUE(r.st().FinishSlice(bg, fin));
    EXPECT_TRUE(r.st().SetBedSlice(bg, id, sl.id(), r.st().Bed(bg, id)->updated_at()));
    return id;
  };
  bedService beds(r.srv.get());
  auto feeds = [&](const std::string& id) {
    v1::GetBedRequest req;
    req.set_id(id);
    auto res = beds.GetBed(bg, connect::Request<v1::GetBedRequest>(req));
    EXPECT_TRUE(res) << res.error().text();
    std::vector<v1::FeedPlan> out;
    if (res) out.assign(res->msg.feeds().begin(), res->msg.feeds().end());
    return out;
  };
  // Sets Ada's plate in the server's own copy, under the lock that guards it. An empty type takes
  // the plate off, so that one case does not leave it for the next.
  auto onAda = [&](std::string type) {
    base::MutexLock g(r.srv->mu());
    auto* p = r.srv->printerLocked("P1");
    if (type.empty()) p->clear_build_plate();
    else p->mutable_build_plate()->set_type(type);
  };

  // What a fitting plan holds, and the printers' order (the A1 mini takes no X1C bed).
  auto plans = feeds(planned({"#FF0000"}, "", ""));
  ASSERT_EQ(plans.size(), 2u);
  // Aaron comes first although his id, P3, is the higher one: the plans are ordered by the
  // printers' names.
  EXPECT_EQ(plans[0].printer_id(), "P3");
  EXPECT_EQ(plans[0].problem(), "the printer has not said what the external spool holds yet");
  ASSERT_EQ(plans[0].filaments_size(), 1);
  // A tray is chosen even though the plan has a problem, so a client can show both where the
  // filament would come from and what is still missing.
  EXPECT_EQ(plans[0].filaments(0).tray(), 254);
  EXPECT_EQ(plans[1].printer_id(), "P1");
  EXPECT_EQ(plans[1].problem(), "");
  ASSERT_EQ(plans[1].filaments_size(), 1);
  // Refers into plans, so it must not be used once the cases below assign new ones.
  const auto& f = plans[1].filaments(0);
  EXPECT_EQ(f.number(), 1);
  EXPECT_EQ(f.material(), "PLA");
  EXPECT_EQ(f.preset(), "Bambu PLA Basic @BBL X1C");
  EXPECT_EQ(f.color(), "#FF0000");
  EXPECT_FALSE(f.unused());
  EXPECT_EQ(f.tray(), 1);
  EXPECT_EQ(f.holds(), "#FF0000 (PLA)");

  // Where several things are wrong, one is told, and the cases below fix which: a failed slice
  // before the build plate, the plate before slicing, slicing before old trays, and a missing
  // filament before old trays as well.
  const std::string plateText = "Ada has the Cool Plate on; this bed wants the Textured PEI Plate";
  const std::string oldText =
      "the printer last said what AMS slot 2 holds 15 minutes ago, which is too long: waiting for it to say again";
  struct Case {
    std::string name;
    std::vector<std::string> colors;
    std::string wants, on;  // the bed's plate type, and Ada's
    std::string failure;
    bool stale, old;  // the bed to be sliced again; Ada's trays said 901 s ago
    std::string problem;
    // One entry per filament, with -1 where no tray holds it. The list is empty where the slice
    // failed or is still to be made, as there is nothing yet to match with trays.
    std::vector<int32_t> trays;
  } cases[] = {
      {"two colours from the AMS", {"#FF0000", "#00FF00"}, "", "", "", false, false, "", {1, 6}},
      {"a filament no tray holds", {"#0000FF"}, "", "", "", false, false, "Ada has no PLA in #0000FF loaded", {-1}},
      {"trays not said lately", {"#FF0000"}, "", "", "", false, true, oldText, {1}},
      {"a missing filament before old trays", {"#0000FF"}, "", "", "", false, true,
       "Ada has no PLA in #0000FF loaded", {-1}},
      {"the build plate before old trays", {"#FF0000"}, "Textured PEI Plate", "Cool Plate", "", false, true,
       plateText, {1}},
      {"the same plate is no problem", {"#FF0000"}, "Cool Plate", "Cool Plate", "", false, false, "", {1}},
      {"slicing", {"#FF0000"}, "", "", "", true, false, "slicing", {}},
      {"the build plate before slicing", {"#FF0000"}, "Textured PEI Plate", "Cool Plate", "", true, false, plateText,
       {}},
      {"slicing before old trays", {"#FF0000"}, "", "", "", true, true, "slicing", {}},
      {"a failed slice before the build plate", {"#FF0000"}, "Textured PEI Plate", "Cool Plate", "no room", false,
       false, "its slice failed: no room", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = planned(c.colors, c.wants, c.failure);
    if (c.stale) {
      ASSERT_TRUE(r.st().MarkBedStale(bg, id));
    }
    onAda(c.on);
    // Ada's last report is now 901 s old, 15 minutes and one second, which the text gives as 15
    // minutes. The clock moves after the bed was made, so this ages the trays and not the order of
    // the steps.
    if (c.old) clock.advance(901s);
    plans = feeds(id);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1].printer_id(), "P1");
    EXPECT_EQ(plans[1].problem(), c.problem);
    std::vector<int32_t> trays;
    for (const auto& pf : plans[1].filaments()) trays.push_back(pf.tray());
    EXPECT_EQ(trays, c.trays);
    onAda("");
    // Gives the trays the current time again, so the next case starts with fresh ones whether or
    // not this one moved the clock.
    report("P1");  // said again
  }

  // No plans for a bed without items or without a slice.
  EXPECT_TRUE(feeds(planned({"#FF0000"}, "", "", false)).empty());
  store::NewBed unsliced;
  unsliced.Name = "Clip";
  store::NewBedItem it;
  it.EntryID = "e1";
  it.RevisionID = "r1";
  unsliced.Items = {it};
  EXPECT_TRUE(feeds(*r.st().CreateBed(bg, unsliced)).empty());
}

TEST_F(Dispatching, UnreadSlotsAreReadAgainAtMostHourlyWhenNothingCouldStart) {
  // Replaces Ada's two known spools with an AMS slot and an external spool of unknown content. The
  // arguments set the obstacles to reading tags, and each check below takes one away to uncover
  // the next, until the reason is empty.
  auto reportUnread = [&](v1::PrinterStatus status, bool active, bool allowed = true) {
    v1::Printer p;
    p.set_id("P1");
    p.set_online(true);
    p.set_status(status);
    p.set_control_allowed(allowed);
    p.set_control_checked_at(clock.nowMs());
    auto* t = p.add_trays();
    t->set_index(2);  // an AMS slot with no material
    t->set_active(active);
    auto* ext = p.add_trays();
    ext->set_index(254);
    ext->set_external(true);
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(req)));
  };
  auto why = [&] { return r.srv->control().tagReadsWhy(bg, *r.srv->printer("P1")); };
  // The way to ask names the printer by its serial, which pastes whatever its name.
  reportUnread(v1::PRINTER_STATUS_IDLE, false, false);
  EXPECT_EQ(why(), "Ada is not known to take commands (tarvo check P1 asks it)");
  reportUnread(v1::PRINTER_STATUS_IDLE, false);
  EXPECT_EQ(why(), "Ada's plate is marked clear, so the queue could start a print on it while its AMS reads");
  v1::PlateMark used;
  used.set_clear(false);
  ASSERT_TRUE(r.st().MarkPlate(bg, "P1", used));
  ASSERT_TRUE(r.srv->refreshPrinter(bg, "P1"));
  // A paused printer counts as printing, because its print can still go on.
  reportUnread(v1::PRINTER_STATUS_PAUSED, false);
  EXPECT_EQ(why(), "Ada is printing");
  reportUnread(v1::PRINTER_STATUS_IDLE, true);
  EXPECT_EQ(why(), "Ada has filament loaded at its toolhead: unload it first, as Bambu Studio asks before it reads a tag");
  reportUnread(v1::PRINTER_STATUS_IDLE, false);
  EXPECT_EQ(why(), "");

  auto nextRead = [&] {
    for (;;) {
      auto m = a->next();
      if (!m || m->has_read_tags()) return m;
    }
  };
  r.srv->dispatch().readTagsDue(bg);
  auto m = nextRead();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->read_tags().printer_id(), "P1");
  v1::ReportCommandRequest done;
  done.set_command_id(m->id());
  done.set_ok(true);
  done.set_note("slot 3 holds PLA");
  // Reported through the client rather than with answer(), so that the command's result can carry
  // a note. The note ends up in the printer's event, after the words on what was done.
  ASSERT_TRUE(a->client().ReportCommand(bg, a->req(done)));
  std::vector<std::string> kinds{"command"};
  ASSERT_TRUE(ex.runUntilIdle());
  auto ev = r.st().PrinterEvents(bg, "P1", 0, 10, kinds);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->first.size(), 1u);
  EXPECT_EQ(ev->first[0].text(), "read the spools' tags again: slot 3 holds PLA");

  // Within the hour: not asked again. An hour later, the slot still unread: again.
  auto asked = [&] {
    base::MutexLock g(r.srv->mu());
    return r.srv->dispatch().tagsAsked["P1"];
  };
  const int64_t first = asked();
  clock.advance(std::chrono::minutes(59));
  // A new report before each try keeps Ada's state current and shows the slot still unread, so the
  // time since the last request is what decides: not at 59 minutes, again at exactly 60, which is
  // 3'600'000 ms later.
  reportUnread(v1::PRINTER_STATUS_IDLE, false);
  r.srv->dispatch().readTagsDue(bg);
  EXPECT_EQ(asked(), first);
  clock.advance(std::chrono::minutes(1));
  reportUnread(v1::PRINTER_STATUS_IDLE, false);
  r.srv->dispatch().readTagsDue(bg);
  EXPECT_EQ(asked(), first + 3'600'000);
  m = nextRead();
  ASSERT_TRUE(m);
  ASSERT_TRUE(a->answer(m->id(), true));
}

// A job whose bed is still being sliced keeps its turn: a ready job behind it that needs the same
// printer is held back, so it does not take Ada just before the slice is done. The hold ends after
// 20 minutes, so a slice that never comes cannot block her.
TEST_F(Dispatching, ASlicingBedAheadHoldsItsPrintersFor20Minutes) {
  // A bed still to be sliced, changed just now, ahead of a ready one.
  store::NewBed nb;
  nb.Name = "Big gear - v2";
  store::NewBedItem it;
  it.EntryID = "e1";
  it.RevisionID = "r1";
  nb.Items = {it};
  nb.Target = v1::Target();
  nb.Target->set_model("X1C");
  std::string slicing = enqueue(*r.st().CreateBed(bg, nb));
  std::string ready = enqueue(bed("Clip", "X1C", {"#FF0000"}));
  pass();
  EXPECT_EQ(waiting(slicing), "slicing");
  // The bed is called "Big gear - v2", but the text leaves out the part from the dash on.
  EXPECT_EQ(waiting(ready), "after Big gear on Ada, which is still slicing");
  EXPECT_EQ(job(ready).state(), v1::JOB_STATE_QUEUED);

  // Exactly 20 minutes is enough to end the hold. It is also longer than tray contents stay valid,
  // so without the report that follows, the ready job would wait for the trays instead.
  clock.advance(std::chrono::minutes(20));
  report("P1");  // the trays said again
  pass();
  EXPECT_EQ(job(ready).state(), v1::JOB_STATE_STARTING);
  // Passing the job by does not drop it: it stays in the queue with the same reason as before.
  EXPECT_EQ(waiting(slicing), "slicing");
}

}  // namespace
}  // namespace tarvo::server
