// The agent link through our generated client acting as agents: registration,
// reports, commands and their losses, held work, printer setup. Time is the
// server's fake clock; the only real waits are for the server to act.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "internal/http/http.h"
#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/beds/beds.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/slices/slices.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::AgentStub;
using testing::Running;
using C = v1::ConnectResponse;

// Command ids: 12 lower-case hex characters.
bool isId(const std::string& id) {
  return id.size() == 12 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Link : public ::testing::Test {
 protected:
  base::FakeClock clock{1'800'000'000'000};
  base::FakeExecutor ex{clock};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &ex;
            }};

  Agents& ag() { return r.srv->agents(); }
  std::string mint(const std::string& name, const std::string& role = "agent") {
    return *r.st().MintToken(base::Context::background(), name, role);
  }
  std::unique_ptr<AgentStub> stub(const std::string& token) { return std::make_unique<AgentStub>(r.url(), token); }
  bool logged(const std::string& what) { return count(what) > 0; }
  // Waits for the named agent's registration (a newer one than before, if given).
  void registered(const std::string& name, const std::optional<AgentConn>& before = std::nullopt) {
    ASSERT_TRUE(testkit::eventually([&] {
      auto a = ag().agent(name);
      return a && (!before || a->sinceSeq != before->sinceSeq) && !a->settling;
    }));
  }
  // The registration of the name, told apart by its place in the book's order.
  uint64_t registration(const std::string& name) {
    auto a = ag().agent(name);
    return a ? a->sinceSeq : 0;
  }
  // The client went away: the server learns it at its next writes on the stream;
  // its disconnect is over once it is logged.
  void dropped(AgentStub& a, const std::string& name) {
    uint64_t was = registration(name);
    size_t ends = count("agent disconnected\" agent=" + name);
    a.close();
    ASSERT_TRUE(testkit::eventually([&] {
      if (registration(name) != was) return true;
      C nothing;
      nothing.mutable_camera()->set_printer_id("-");
      (void)ag().send(name, nothing);  // a full queue is what is tested
      return false;
    }));
    ASSERT_TRUE(testkit::eventually([&] { return count("agent disconnected\" agent=" + name) > ends; }));
  }
  size_t count(const std::string& what) {
    std::lock_guard<std::mutex> g(r.linesMu);
    size_t n = 0;
    for (const auto& l : r.lines) n += l.find(what) != std::string::npos;
    return n;
  }
  v1::Printer live(const std::string& id) {
    auto p = r.srv->printer(id);
    EXPECT_TRUE(p) << id;
    return p ? *p : v1::Printer();
  }
  void report(AgentStub& a, v1::Printer p) {
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    auto res = a.client().ReportPrinters(base::Context::background(), a.req(req));
    ASSERT_TRUE(res) << res.error().text();
  }
  static v1::Printer online(const std::string& id) {
    v1::Printer p;
    p.set_id(id);
    p.set_online(true);
    p.set_status(v1::PRINTER_STATUS_IDLE);
    return p;
  }
};

TEST_F(Link, RegistersRefusesReplacesAndEnds) {
  auto box = mint("box");
  auto a = stub(box);
  a->open({"P1", "P2"});
  auto first = a->next(true);
  ASSERT_TRUE(first && first->has_ping());
  EXPECT_TRUE(isId(first->id())) << first->id();
  registered("box");
  for (auto id : {"P1", "P2"}) {
    EXPECT_EQ(live(id).agent(), "box");
    EXPECT_EQ(live(id).name(), std::string("name of ") + id);
    report(*a, online(id));
    EXPECT_TRUE(live(id).online());
  }

  struct Refusal {
    std::string name, role;
    v1::ConnectRequest req;
    base::Code code;
    std::string text;
  };
  v1::ConnectRequest holdsP2, appWithPrinter, appOnshape;
  holdsP2.add_printers()->set_id("P2");
  appWithPrinter.add_capabilities(v1::CAPABILITY_ONSHAPE);
  appWithPrinter.add_printers()->set_id("P9");
  appOnshape.add_capabilities(v1::CAPABILITY_WORKER);
  Refusal refusals[] = {
      {"other", "agent", holdsP2, base::Code::AlreadyExists, "printer is already connected through another client"},
      {"desk", "app", appWithPrinter, base::Code::PermissionDenied, "an app token connects only as an Onshape agent"},
      {"desk2", "app", appOnshape, base::Code::PermissionDenied, "an app token connects only as an Onshape agent"},
  };
  for (auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto s = stub(mint(c.name, c.role));
    s->open(c.req);
    EXPECT_EQ(s->ended(), c.text);
    EXPECT_EQ(s->code(), c.code);
    EXPECT_FALSE(ag().agent(c.name));
  }
  EXPECT_EQ(live("P2").agent(), "box");

  // A second stream of the same name replaces the first, which ends cleanly; the
  // printers stay online under it and nobody is told the agent left.
  auto before = ag().agent("box");
  auto a2 = stub(box);
  a2->open({"P1", "P2"});
  registered("box", before);
  EXPECT_EQ(a->ended(), "");
  EXPECT_TRUE(live("P1").online());
  EXPECT_FALSE(logged("agent disconnected"));

  // Its end takes both printers offline and writes it in their logs.
  report(*a2, online("P1"));
  dropped(*a2, "box");
  for (auto id : {"P1", "P2"}) {
    EXPECT_FALSE(live(id).online());
    EXPECT_EQ(live(id).status(), v1::PRINTER_STATUS_OFFLINE);
  }
  EXPECT_TRUE(logged("agent disconnected"));
  base::Result<std::pair<std::vector<v1::PrinterEvent>, bool>> events;
  ASSERT_TRUE(testkit::eventually([&] {
    events = r.st().PrinterEvents(base::Context::background(), "P1", 0, 10, {});
    return events && !events->first.empty();
  }));
  EXPECT_EQ(events->first[0].kind(), "offline");
  EXPECT_EQ(events->first[0].text(), "its agent (box) disconnected");

  // A printer whose agent left passes to the next agent that lists it.
  auto o = stub(mint("third"));
  o->open({"P2"});
  registered("third");
  EXPECT_EQ(live("P2").agent(), "third");
}

TEST_F(Link, ReportsApplyOnlyToTheCallersPrinters) {
  auto box = stub(mint("box"));
  {
    v1::ReportPrintersRequest req;
    *req.add_printers() = online("P1");
    auto res = box->client().ReportPrinters(base::Context::background(), box->req(req));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code(), base::Code::FailedPrecondition);
    EXPECT_EQ(res.error().text(), "connect first");
  }
  box->open({"P1"});
  registered("box");
  auto other = stub(mint("other"));
  other->open({"P2"});
  registered("other");
  ASSERT_TRUE(r.st().RenamePrinter(base::Context::background(), "P1", "Named by a person"));
  ASSERT_TRUE(r.srv->refreshPrinter(base::Context::background(), "P1"));

  const bool allowed = live("P1").control_allowed();
  auto p = online("P1");
  p.set_name("reported name");
  p.set_control_allowed(!allowed);  // without a check time: not taken
  p.set_firmware("01.02");
  report(*box, p);
  auto got = live("P1");
  EXPECT_TRUE(got.online());
  EXPECT_EQ(got.name(), "Named by a person");
  EXPECT_EQ(got.model(), "X1C");  // kept when the report has none
  EXPECT_EQ(got.firmware(), "01.02");
  EXPECT_EQ(got.control_allowed(), allowed);
  // Codes the agent did not word get the printers' own texts; worded ones stay.
  auto e = p;
  auto* hms = e.add_errors();
  hms->set_code("HMS_0300_1000_0002_0002");
  auto* own = e.add_errors();
  own->set_code("0300_400C");
  own->set_message("as the agent said");
  report(*box, e);
  got = live("P1");
  ASSERT_EQ(got.errors_size(), 2);
  EXPECT_TRUE(got.errors(0).message().starts_with("The resonance frequency of the X-axis")) << got.errors(0).message();
  EXPECT_EQ(got.errors(1).message(), "as the agent said");
  // A report about another agent's printer changes nothing.
  report(*other, online("P1"));
  report(*box, online("P2"));
  EXPECT_FALSE(live("P2").online());
  // With a check time, the permission is taken and stored.
  p.set_control_checked_at(5);
  report(*box, p);
  EXPECT_EQ(live("P1").control_allowed(), !allowed);
  EXPECT_EQ(r.st().Printer(base::Context::background(), "P1")->ControlAllowed, !allowed);
}

// One command of each kind, as its sender makes it.
struct Kind {
  std::string name;
  bool pending;  // sent with command(): its answer is awaited
  bool kept;     // stays pending 20 s for a reconnect
  std::string lostStart;
  std::function<void(C&)> fill;
};

std::vector<Kind> kinds() {
  const std::string general = "The printers' client lost its connection to the server before it answered";
  const std::string move = "The printers' client lost its connection to the server after the move was sent";
  const std::string start = "The printers' client lost its connection to the server after the start was sent";
  return {
      {"start_print", true, false, start, [](C& c) { c.mutable_start_print()->set_printer_id("P1"); }},
      {"control", true, true, general, [](C& c) { c.mutable_control()->set_printer_id("P1"); }},
      {"camera", false, false, "", [](C& c) { c.mutable_camera()->set_printer_id("P1"); }},
      {"slice", false, false, "", [](C& c) { c.mutable_slice(); }},
      {"derive", false, false, "", [](C& c) { c.mutable_derive(); }},
      {"fetch_settings", false, false, "", [](C& c) { c.mutable_fetch_settings(); }},
      {"onshape", false, false, "", [](C& c) { c.mutable_onshape(); }},
      {"check_control", true, true, general, [](C& c) { c.mutable_check_control(); }},
      {"set_tray", true, true, general, [](C& c) { c.mutable_set_tray(); }},
      {"jog", true, false, move, [](C& c) { c.mutable_motion(); }},
      {"home", true, true, move, [](C& c) { c.mutable_motion()->set_home(true); }},
      {"timelapse", false, false, "", [](C& c) { c.mutable_timelapse(); }},
      {"read_preset", false, false, "", [](C& c) { c.mutable_read_preset(); }},
      {"cancel_slices", false, false, "", [](C& c) { c.mutable_cancel_slices()->add_slice_ids("s1"); }},
      {"clear_print_error", true, true, general, [](C& c) { c.mutable_clear_print_error(); }},
      {"read_tags", true, true, general, [](C& c) { c.mutable_read_tags(); }},
  };
}

TEST_F(Link, EveryKindIsSentAndAnswered) {
  auto box = stub(mint("box"));
  box->open({"P1"});
  registered("box");
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    C cmd;
    k.fill(cmd);
    std::shared_ptr<PendingCommand> pc;
    if (k.pending) {
      auto made = ag().command("P1", "job1", cmd);
      ASSERT_TRUE(made) << made.error().text();
      pc = *made;
    } else {
      ASSERT_TRUE(ag().send("box", cmd));
    }
    auto got = box->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->command_case(), cmd.command_case());
    EXPECT_TRUE(isId(got->id()));
    if (!pc) continue;
    EXPECT_EQ(got->id(), pc->cmd.id());
    ASSERT_TRUE(box->answer(got->id(), false, "it is printing", true));
    auto answer = pc->done.tryPop();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "it is printing");
    EXPECT_FALSE(pc->lost);
    // A second answer to the same id is received and dropped.
    EXPECT_TRUE(box->answer(got->id(), true));
  }
  // Answers of another agent's command, and of an unknown id.
  auto other = stub(mint("other"));
  C ctl;
  ctl.mutable_control();
  auto pc = *ag().command("P1", "", ctl);
  auto wrong = other->answer(pc->cmd.id(), true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), base::Code::PermissionDenied);
  EXPECT_EQ(wrong.error().text(), "command belongs to another client");
  EXPECT_TRUE(box->answer("000000000000", true));
  // An answer with a verdict teaches the printer's control permission.
  ASSERT_TRUE(box->answer(pc->cmd.id(), true));
  EXPECT_TRUE(live("P1").control_allowed());
  EXPECT_EQ(live("P1").control_checked_at(), clock.nowMs());
  // A printer nobody knows.
  auto none = ag().command("P404", "", ctl);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), base::Code::NotFound);
  EXPECT_EQ(none.error().text(), "no printer P404");
  base::MutexLock g(r.srv->mu());
  EXPECT_EQ(ag().pendingCountLocked(), 0u);
}

// A kind without its row would be held from draining agents, never kept and lost
// with the common words: each kind of the wire has one.
TEST(Commands, EveryKindOfTheWireHasARow) {
  const auto* oneof = C::descriptor()->FindOneofByName("command");
  ASSERT_NE(oneof, nullptr);
  for (int i = 0; i < oneof->field_count(); i++) {
    auto kind = static_cast<C::CommandCase>(oneof->field(i)->number());
    EXPECT_TRUE(Agents::listed(kind)) << oneof->field(i)->name();
  }
}

TEST_F(Link, AStreamsEndLosesItsCommandsOrKeepsThemForAReconnect) {
  for (auto away : {5s, 25s}) {
    SCOPED_TRACE(away.count());
    auto box = stub(mint("box" + std::to_string(away.count())));
    const std::string name = "box" + std::to_string(away.count());
    box->open({"P1"});
    registered(name);
    std::vector<std::pair<Kind, std::shared_ptr<PendingCommand>>> sent;
    for (const auto& k : kinds()) {
      if (!k.pending) continue;
      C cmd;
      k.fill(cmd);
      sent.emplace_back(k, *ag().command("P1", "", cmd));
      ASSERT_TRUE(box->next());
    }
    dropped(*box, name);
    for (auto& [k, pc] : sent) {
      SCOPED_TRACE(k.name);
      auto answer = pc->done.tryPop();
      EXPECT_EQ(answer.has_value(), !k.kept);
      if (answer) {
        EXPECT_TRUE(pc->lost);
        EXPECT_TRUE(answer->error().starts_with(k.lostStart)) << answer->error();
        EXPECT_FALSE(answer->ok());
      }
    }
    clock.advance(away);
    auto before = ag().agent(name);
    box->open({"P1"});
    registered(name, before);
    for (auto& [k, pc] : sent) {
      SCOPED_TRACE(k.name);
      if (!k.kept) continue;
      if (away < 20s) {
        auto again = box->next();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id(), pc->cmd.id());  // sent again with its id
        ASSERT_TRUE(box->answer(again->id(), true));
        auto answer = pc->done.tryPop();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok());
        EXPECT_FALSE(pc->lost);
      } else {
        auto answer = pc->done.tryPop();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(pc->lost);
        EXPECT_TRUE(answer->error().starts_with(k.lostStart)) << answer->error();
      }
    }
    // Answered once and no more.
    for (auto& [k, pc] : sent) EXPECT_FALSE(pc->done.tryPop()) << k.name;
    // Gone before the next round's agent lists P1, which is refused while this one holds it.
    dropped(*box, name);
  }
}

TEST_F(Link, AFullQueueDrainingAndAbsentAgentsFailTheSenderAtOnce) {
  // An agent whose stream does not take its commands off its queue.
  auto stuck = std::make_shared<AgentConn>();
  stuck->name = "stuck";
  {
    base::MutexLock g(r.srv->mu());
    ag().plantLocked(stuck);
  }
  C slice;
  slice.mutable_slice();
  for (size_t i = 0; i < AgentConn::kOut; i++) ASSERT_TRUE(ag().send("stuck", slice));
  auto full = ag().send("stuck", slice);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "The printers' client is not keeping up with stuck's commands: its connection is slow or stuck");
  EXPECT_EQ(stuck->out->size(), AgentConn::kOut);

  auto away = ag().send("nobody", slice);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(), "The printers' client is not connected, so the printer cannot be reached right now");

  auto box = stub(mint("box"));
  box->open({"P1"});
  registered("box");
  ag().setClientDraining("box", true);
  C control, onshape;
  control.mutable_control();
  onshape.mutable_onshape();
  EXPECT_TRUE(ag().send("box", control));
  EXPECT_TRUE(ag().send("box", onshape));
  auto refused = ag().send("box", slice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), errClientAway.text());
  ag().setClientDraining("box", false);
  EXPECT_TRUE(ag().send("box", slice));

  // The printer's agent came back without it: a command for it goes nowhere.
  auto before = ag().agent("box");
  box->open({"P2"});
  registered("box", before);
  EXPECT_EQ(live("P1").agent(), "box");
  C ctl;
  ctl.mutable_control();
  auto notHeld = ag().command("P1", "", ctl);
  ASSERT_FALSE(notHeld);
  EXPECT_EQ(notHeld.error().text(), errClientAway.text());
  base::MutexLock g(r.srv->mu());
  EXPECT_EQ(ag().pendingCountLocked(), 0u);
}

TEST_F(Link, PingsEveryTwentySecondsOnTheClock) {
  auto box = stub(mint("box"));
  box->open({});
  ASSERT_TRUE(box->next(true)->has_ping());
  registered("box");
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(20s - 1ms);
    C mark;
    mark.mutable_timelapse();
    ASSERT_TRUE(ag().send("box", mark));
    ASSERT_TRUE(box->next(true)->has_timelapse());  // no ping before it
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(1ms);
    auto p = box->next(true);
    ASSERT_TRUE(p && p->has_ping());
  }
}

TEST_F(Link, AnOpenStreamHoldsNoRequestThread) {
  constexpr int kAgents = 40;
  std::vector<std::unique_ptr<AgentStub>> agents;
  for (int i = 0; i < kAgents; i++) {
    agents.push_back(stub(mint("a" + std::to_string(i))));
    agents.back()->open({});
  }
  for (int i = 0; i < kAgents; i++) registered("a" + std::to_string(i));
  EXPECT_LT(http::requestThreadsBusy(), kAgents / 2);
  // Each still gets its commands.
  for (int i = 0; i < kAgents; i += 13) {
    C mark;
    mark.mutable_timelapse();
    ASSERT_TRUE(ag().send("a" + std::to_string(i), mark));
    auto got = agents[i]->next();
    ASSERT_TRUE(got && got->has_timelapse()) << i;
  }
}

TEST_F(Link, HeldWorkWaitsForItsWorkerOrGoesBack) {
  using std::chrono::milliseconds;
  testing::Looping loop(*r.srv, ex);
  auto caps = {v1::CAPABILITY_WORKER};

  // A worker that lists its work: its items wait the grace, then the pass that the
  // grace's own kick starts puts them back.
  auto w = stub(mint("w"));
  w->open({}, v1::HeldWork(), caps);
  registered("w");
  ag().handWork("s1", "w", true, clock.nowMs());
  ag().handWork("s2", "w", true, clock.nowMs());
  dropped(*w, "w");
  EXPECT_TRUE(logged("work: a worker lost its connection; its work waits for it"));
  EXPECT_TRUE(ag().workHolder("s1")->lost);
  // It comes back within the grace listing one of the two.
  clock.advance(60s);
  v1::HeldWork held;
  held.add_slice_ids("s1");
  w->open({}, held, caps);
  registered("w");
  EXPECT_FALSE(ag().workHolder("s1")->lost);
  EXPECT_FALSE(ag().workHolder("s2"));
  EXPECT_TRUE(logged("why=\"its worker came back without it\""));
  EXPECT_TRUE(logged("kept=1"));

  // Gone again, for good.
  dropped(*w, "w");
  int passes = r.srv->passes();
  ASSERT_TRUE(ex.advance(ag().workGrace));
  EXPECT_GT(r.srv->passes(), passes);  // the loop's own tick
  EXPECT_TRUE(ag().workHolder("s1"));
  ASSERT_TRUE(ex.advance(milliseconds(10)));
  EXPECT_FALSE(ag().workHolder("s1"));
  EXPECT_TRUE(logged("why=\"its worker did not come back\""));

  // A worker that does not list its work loses it as its stream ends.
  auto v = stub(mint("v"));
  v->open({}, std::nullopt, caps);
  registered("v");
  ag().handWork("d1", "v", false, clock.nowMs());
  dropped(*v, "v");
  EXPECT_FALSE(ag().workHolder("d1"));
  EXPECT_TRUE(logged("why=\"its worker disconnected\""));
}

TEST_F(Link, AWorkerIsToldToCancelSlicesThatAreNotItsToMake) {
  auto caps = {v1::CAPABILITY_WORKER};
  ag().handWork("held-by-u", "u", true, clock.nowMs());
  auto w = stub(mint("w"));
  v1::HeldWork held;
  held.add_slice_ids("held-by-u");
  held.add_slice_ids("unknown");
  w->open({}, held, caps);
  auto cancel = w->next();
  ASSERT_TRUE(cancel && cancel->has_cancel_slices());
  EXPECT_EQ(std::vector<std::string>(cancel->cancel_slices().slice_ids().begin(),
                                     cancel->cancel_slices().slice_ids().end()),
            (std::vector<std::string>{"held-by-u", "unknown"}));
  EXPECT_EQ(ag().workHolder("held-by-u")->worker, "u");  // the other keeps it
  EXPECT_TRUE(logged("work: a worker holds slices that are not its to make"));
}

TEST_F(Link, AWorkersCatalogueIsTheServersOnlyWithPrinterModels) {
  auto sub = r.srv->hub().subscribe();
  v1::ConnectRequest none;
  none.add_capabilities(v1::CAPABILITY_WORKER);
  none.set_slicer_version("1.0");
  auto w = stub(mint("w"));
  w->open(none);
  registered("w");
  auto stored = r.st().GetValue(base::Context::background(), "slicer");
  EXPECT_TRUE(!stored || stored->empty()) << *stored;
  v1::ConnectRequest some = none;
  some.set_slicer_version("2.0");
  some.mutable_presets()->add_models();
  auto before = ag().agent("w");
  w->open(some);
  registered("w", before);
  EXPECT_EQ(*r.st().GetValue(base::Context::background(), "slicer"), "2.0");
  EXPECT_TRUE(ag().slicerConnected());
  bool presets = false;
  while (auto e = sub->tryPop()) presets = presets || ((*e)->has_change() && (*e)->change().topic() == v1::TOPIC_PRESETS);
  EXPECT_TRUE(presets);
}

// A new catalogue's colour mending runs on a task of its own: another agent
// registers while it is held, and once let go it still mends the set.
TEST_F(Link, AnotherAgentRegistersWhileANewCataloguesMendingRuns) {
  const auto bg = base::Context::background();
  store::NewBed nb;
  nb.Name = "Front";
  v1::SliceSettings st;
  st.set_model("X1C");
  st.set_filament("Bambu PLA Basic @BBL X1C");
  st.set_color("#000000");
  st.set_color_code("33102");  // PETG's black on a PLA bed
  nb.Settings = st;
  auto bed = r.st().CreateBed(bg, nb);
  ASSERT_TRUE(bed) << bed.error().text();
  auto code = [&] { return r.st().Bed(bg, *bed)->settings().color_code(); };

  auto open = std::make_shared<std::latch>(1);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  r.srv->beds().beforeMending = [open, entered] {
    entered->store(true);
    open->wait();
  };
  v1::ConnectRequest cr;
  cr.add_capabilities(v1::CAPABILITY_WORKER);
  cr.set_slicer_version("02.00.00.00");
  *cr.mutable_presets() = testing::bambuCatalog();
  auto w = stub(mint("w"));
  auto box = stub(mint("box"));
  std::future<void> wOpened, boxOpened;  // an open returns once its registration is over
  struct Release {
    std::shared_ptr<std::latch> open;
    void now() {
      if (!open->try_wait()) open->count_down();
    }
    ~Release() { now(); }  // an assertion that ends the test early lets the mending go too
  } release{open};

  wOpened = std::async(std::launch::async, [&] { w->open(cr); });
  ASSERT_TRUE(testkit::eventually([&] { return entered->load(); }));
  boxOpened = std::async(std::launch::async, [&] { box->open({"P1"}); });
  registered("box");
  registered("w");
  EXPECT_EQ(live("P1").agent(), "box");
  EXPECT_EQ(code(), "33102");  // still held

  release.now();
  EXPECT_TRUE(testkit::eventually([&] { return code() == "10101"; }));
}

TEST_F(Link, ExternalSettingsOnlyFromThePrintersAgent) {
  auto box = stub(mint("box"));
  box->open({"P1"});
  registered("box");
  auto other = stub(mint("other"));
  other->open({"P2"});
  registered("other");
  auto job = r.st().ExternalJob(base::Context::background(), "P1", "benchy", "benchy", "7", clock.nowMs());
  ASSERT_TRUE(job);
  v1::ReportExternalSettingsRequest req;
  req.set_job_id(job->id());
  (*req.mutable_settings())["layer_height"] = "0.2";
  auto wrong = other->client().ReportExternalSettings(base::Context::background(), other->req(req));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), base::Code::PermissionDenied);
  EXPECT_EQ(wrong.error().text(), "external print belongs to another client");
  EXPECT_FALSE(r.st().ExternalSettings(base::Context::background(), job->id()).value_or(std::nullopt));
  ASSERT_TRUE(box->client().ReportExternalSettings(base::Context::background(), box->req(req)));
  auto kept = r.st().ExternalSettings(base::Context::background(), job->id());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept).at("layer_height"), "0.2");
  req.set_job_id("no-such-job");
  auto unknown = box->client().ReportExternalSettings(base::Context::background(), box->req(req));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), base::Code::NotFound);
}

TEST(AccountServer, HeadlessAgentsDoNotServeOnshape) {
  Running r(nullptr, [](Config& c) { c.AccountID = "acct"; });
  AgentStub a(r.url(), r.agent);
  v1::ConnectRequest req;
  req.add_capabilities(v1::CAPABILITY_ONSHAPE);
  a.open(req);
  EXPECT_EQ(a.ended(), "headless clients cannot provide Onshape sessions");
  EXPECT_EQ(a.code(), base::Code::PermissionDenied);
}

TEST(Ledger, Operations) {
  WorkLedger l;
  l.hand("b", "w1", true, 1000);
  l.hand("a", "w1", true, 1000);
  l.hand("d", "w2", false, 1000);
  EXPECT_FALSE(l.adopt("a", "w2", true, 2000));
  EXPECT_TRUE(l.adopt("c", "w2", true, 2000));
  EXPECT_EQ(l.loads(), (std::map<std::string, int>{{"w1", 2}, {"w2", 2}}));
  // A worker runs one piece at a time: a's time has not started behind b.
  EXPECT_EQ(l.overdue(1000 + 900'001, 900'000), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(l.overdue(1000 + 900'000, 900'000).empty());  // exactly the limit is not over it
  EXPECT_EQ(l.lose("w1", 5000), 2);
  EXPECT_EQ(l.lose("w1", 6000), 0);
  // Lost items are not overdue, and c waits behind the derive d.
  EXPECT_TRUE(l.overdue(10'000'000, 900'000).empty());
  EXPECT_TRUE(l.expired(5000 + 120'000, 120'000).empty());
  auto gone = l.expired(5000 + 120'001, 120'000);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].id, "a");
  auto [kept, removed] = l.resume("w2", true, {"c"});
  EXPECT_EQ(kept, 1);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, "d");
  // With d gone, c's time starts at the next look.
  EXPECT_TRUE(l.overdue(20'000'000, 900'000).empty());
  EXPECT_EQ(l.overdue(20'900'001, 900'000), std::vector<std::string>{"c"});
  // Results are taken from the holder, or from a worker the piece was taken from.
  EXPECT_TRUE(l.mayFinish("c", "w2"));
  EXPECT_TRUE(l.mayFinish("a", "w1"));
  EXPECT_FALSE(l.mayFinish("a", "w2"));
  EXPECT_FALSE(l.mayFinish("c", "w1"));
  EXPECT_EQ(l.drop("c"), "w2");
  EXPECT_FALSE(l.busy());
}

TEST_F(Link, PrintersAreSetUpThroughTheAgentThatHeardThem) {
  C setupCmd;
  auto app = mint("ann2", "app");
  (void)app;  // made for its side effect
  {
    auto none = ag().setupAgentFor("S1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), base::Code::Unavailable);
    EXPECT_EQ(none.error().text(), "no agent that can add printers is connected");
  }
  auto caps = {v1::CAPABILITY_PRINTERS, v1::CAPABILITY_PRINTER_SETUP};
  auto box = stub(mint("box"));
  box->open({}, std::nullopt, caps);
  registered("box");
  // One setup agent that heard nothing is chosen anyway; the request is cleaned first.
  v1::AddPrinterRequest add;
  add.set_serial("  01s00abc ");
  add.set_access_code("1234567");
  auto bad = ag().addPrinter(base::Context::background(), add);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the access code is the eight characters shown under LAN Only on the printer's screen");
  add.set_access_code(" 12345678 ");
  add.set_name(" Shelf ");
  auto adding = std::async(std::launch::async, [&] { return ag().addPrinter(base::Context::background(), add); });
  auto got = box->next();
  ASSERT_TRUE(got && got->has_add_printer());
  EXPECT_EQ(got->add_printer().serial(), "01S00ABC");
  EXPECT_EQ(got->add_printer().access_code(), "12345678");
  EXPECT_EQ(got->add_printer().name(), "Shelf");
  // The agent answers, then comes back with the printer, which the server looks
  // for every 250 ms.
  ASSERT_TRUE(box->answer(got->id(), true));
  auto before = ag().agent("box");
  v1::ConnectRequest back;
  for (auto c : caps) back.add_capabilities(c);
  back.add_printers()->set_id("01S00ABC");
  back.mutable_printers(0)->set_removable(true);
  box->open(back);
  registered("box", before);
  while (adding.wait_for(10ms) != std::future_status::ready) clock.advance(250ms);
  auto added = adding.get();
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->agent(), "box");

  // Found printers: a repeat with new seen_at values publishes nothing.
  v1::ReportFoundRequest found;
  auto* f = found.add_printers();
  f->set_serial("01S00ABC");
  f->set_name("b");
  f->set_seen_at(1);
  auto* g = found.add_printers();
  g->set_serial("S2");
  g->set_name("a");
  store::Token tok;
  tok.Name = "box";
  tok.Role = "agent";
  ASSERT_TRUE(ag().reportFound(base::Context::withValue(base::Context::background(), std::string(kPrincipalKey), tok),
                               found));
  auto list = ag().findPrinters();
  EXPECT_TRUE(list.listening());
  ASSERT_EQ(list.printers_size(), 2);
  EXPECT_EQ(list.printers(0).serial(), "S2");
  EXPECT_FALSE(list.printers(0).added());
  EXPECT_TRUE(list.printers(1).added());

  // Removing: the config file's printers stay; the answer's sentence passes through.
  v1::RemovePrinterRequest rm;
  rm.set_id("01S00ABC");
  auto removing = std::async(std::launch::async, [&] { return ag().removePrinter(base::Context::background(), rm); });
  auto del = box->next();
  ASSERT_TRUE(del && del->has_remove_printer());
  ASSERT_TRUE(box->answer(del->id(), false, "01S00ABC is set in the agent's config file", true));
  auto st = removing.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), base::Code::FailedPrecondition);
  EXPECT_EQ(st.error().text(), "01S00ABC is set in the agent's config file");

  // A printer that is printing stays; one nobody knows cannot go.
  v1::Printer busy;
  busy.set_id("01S00ABC");
  busy.set_online(true);
  busy.set_status(v1::PRINTER_STATUS_PRINTING);
  busy.mutable_current()->set_name("benchy");
  report(*box, busy);
  // A print nobody queued is external: the server asks the agent for its settings.
  auto fetch = box->next();
  ASSERT_TRUE(fetch && fetch->has_fetch_settings());
  EXPECT_EQ(fetch->fetch_settings().subtask_name(), "benchy");
  auto printing = ag().removePrinter(base::Context::background(), rm);
  ASSERT_FALSE(printing);
  EXPECT_EQ(printing.error().text(), "the printer is printing: remove it once it is done");
  rm.set_id("P404");
  auto unknown = ag().removePrinter(base::Context::background(), rm);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), base::Code::NotFound);
  EXPECT_EQ(unknown.error().text(), "no printer P404");
  // Done printing: it goes, from the store and the live records.
  busy.clear_current();
  busy.set_status(v1::PRINTER_STATUS_IDLE);
  report(*box, busy);
  rm.set_id("01S00ABC");
  removing = std::async(std::launch::async, [&] { return ag().removePrinter(base::Context::background(), rm); });
  del = box->next();
  ASSERT_TRUE(del && del->has_remove_printer());
  ASSERT_TRUE(box->answer(del->id(), true));
  ASSERT_TRUE(removing.get());
  EXPECT_FALSE(r.srv->printer("01S00ABC"));

  // Found printers come only from setup agents.
  auto plain = stub(mint("plain"));
  plain->open({});
  registered("plain");
  v1::ReportFoundRequest heard;
  auto notSetup = plain->client().ReportFound(base::Context::background(), plain->req(heard));
  ASSERT_FALSE(notSetup);
  EXPECT_EQ(notSetup.error().text(), "connect first, as an agent that sets up printers");

  // A draining setup agent is not used.
  ag().setClientDraining("box", true);
  EXPECT_EQ(ag().setupAgentFor("S2").error().text(), "no agent that can add printers is connected");
  EXPECT_FALSE(ag().findPrinters().listening());
  ag().setClientDraining("box", false);

  // With two setup agents that heard nothing, nobody is guessed.
  auto two = stub(mint("two"));
  two->open({}, std::nullopt, caps);
  registered("two");
  EXPECT_EQ(*ag().setupAgentFor("S2"), "box");
  auto which = ag().setupAgentFor("S3");
  ASSERT_FALSE(which);
  EXPECT_EQ(which.error().code(), base::Code::FailedPrecondition);
}

TEST_F(Link, SetupWaitsSixtySecondsOnTheClock) {
  auto box = stub(mint("box"));
  box->open({}, std::nullopt, {v1::CAPABILITY_PRINTER_SETUP});
  registered("box");
  v1::AddPrinterRequest add;
  add.set_serial("S1");
  add.set_access_code("12345678");
  auto adding = std::async(std::launch::async, [&] { return ag().addPrinter(base::Context::background(), add); });
  ASSERT_TRUE(box->next());
  ASSERT_TRUE(clock.waitForTimers(2));  // the stream's ping and the answer's wait
  clock.advance(60s);
  auto res = adding.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), base::Code::DeadlineExceeded);
  EXPECT_EQ(res.error().text(), "The printers' client did not answer in 1m0s: it may be disconnected or busy");
  {
    base::MutexLock g(r.srv->mu());
    EXPECT_EQ(ag().pendingCountLocked(), 0u);
  }
  // Added, but the agent does not come back with it within 20 s.
  adding = std::async(std::launch::async, [&] { return ag().addPrinter(base::Context::background(), add); });
  auto cmd = box->next();
  ASSERT_TRUE(cmd && cmd->has_add_printer());
  ASSERT_TRUE(box->answer(cmd->id(), true));
  while (adding.wait_for(10ms) != std::future_status::ready) clock.advance(250ms);
  res = adding.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), base::Code::Unavailable);
  EXPECT_EQ(res.error().text(), "the printer was added, but its agent has not come back yet");
  EXPECT_GE(clock.nowMs(), 1'800'000'000'000 + 60'000 + 20'000);
}

}  // namespace
}  // namespace tarvo::server
