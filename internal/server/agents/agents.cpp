#include "internal/server/agents/agents.h"

#include <algorithm>

#include "internal/bambu/printer.h"
#include "internal/base/coalesce.h"
#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/http/http.h"
#include "internal/server/beds/beds.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/library/library.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

constexpr std::chrono::seconds kStoreLimit{10};

// Whether a report goes on with the print the live record follows: the same
// print (by name, and by task where both say one), still under way.
bool stillPrinting(const v1::Printer& next, const v1::Printer& live) {
  auto st = next.status();
  if (st != v1::PRINTER_STATUS_PREPARING && st != v1::PRINTER_STATUS_PRINTING && st != v1::PRINTER_STATUS_PAUSED) {
    return false;
  }
  const auto &now = next.current(), &was = live.current();
  if (!now.job_id().empty() || was.job_id().empty() || now.name() != was.name()) return false;
  return now.task_id().empty() || was.task_id().empty() || now.task_id() == was.task_id();
}

bool has(const v1::ConnectRequest& req, v1::Capability c) {
  return std::find(req.capabilities().begin(), req.capabilities().end(), c) != req.capabilities().end();
}

}  // namespace

struct Agents::Timers {
  struct Armed {
    base::Timer timer;
    std::shared_ptr<std::atomic<bool>> fired;
  };
  base::Mutex mu;
  std::vector<Armed> armed GUARDED_BY(mu);  // ended with the Agents
};

Agents::Agents(Uses uses) : u_(uses), timers_(std::make_unique<Timers>()) {}

Agents::~Agents() {
  std::vector<Timers::Armed> armed;
  {
    base::MutexLock g(timers_->mu);
    armed.swap(timers_->armed);
  }
  armed.clear();  // waits for a callback that runs now
}

void Agents::armGraceKick() {
  Events* events = &u_.events;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  base::Timer t = u_.clock.after(workGrace + std::chrono::milliseconds(10), [events, fired] {
    fired->store(true);
    events->nudge();
  });
  base::MutexLock g(timers_->mu);
  // Fired ones are dropped as new ones come.
  std::erase_if(timers_->armed, [](const Timers::Armed& x) { return x.fired->load(); });
  timers_->armed.push_back({std::move(t), std::move(fired)});
}

std::pair<base::Context, base::CancelFunc> Agents::within(const base::Context& ctx, std::chrono::milliseconds d) const {
  return base::Context::withTimeout(base::Context::withClock(ctx, u_.clock), d);
}

std::optional<AgentConn> Agents::agent(std::string_view name) const {
  base::MutexLock g(u_.lock.mu());
  auto it = connected.find(name);
  if (it == connected.end()) return std::nullopt;
  return *it->second;
}

bool Agents::slicerConnected() const {
  base::MutexLock g(u_.lock.mu());
  for (const auto& [n, a] : connected) {
    if (a->worker) return true;
  }
  return false;
}

bool Agents::holds(std::string_view agent, std::string_view printerID) const {
  base::MutexLock g(u_.lock.mu());
  auto it = connected.find(agent);
  return it != connected.end() && it->second->printers.contains(printerID);
}

bool Agents::isDraining(std::string_view agent) const {
  base::MutexLock g(u_.lock.mu());
  return draining.contains(agent);
}

std::string Agents::readyWorker() const {
  base::MutexLock g(u_.lock.mu());
  for (const auto& [name, a] : connected) {
    if (a->worker && !draining.contains(name)) return name;
  }
  return {};
}

std::string Agents::onshapeAgent() const {
  base::MutexLock g(u_.lock.mu());
  const AgentConn* best = nullptr;
  for (const auto& [name, a] : connected) {
    // One registered at the same instant as the best so far does not replace it.
    if (a->onshape && (!best || a->since > best->since)) best = a.get();
  }
  return best ? best->name : std::string();
}

std::optional<std::string> Agents::workerSlicer() const {
  base::MutexLock g(u_.lock.mu());
  for (const auto& [name, a] : connected) {
    if (a->worker) return a->slicer;
  }
  return std::nullopt;
}

std::vector<std::string> Agents::workersTakingWork() const {
  std::vector<std::string> out;
  base::MutexLock g(u_.lock.mu());
  for (const auto& [name, a] : connected) {
    if (a->worker && !a->settling && !draining.contains(name)) out.push_back(name);
  }
  return out;
}

void Agents::setClientDraining(std::string_view name, bool on) {
  base::MutexLock g(u_.lock.mu());
  if (on) {
    draining.emplace(name);
  } else if (auto it = draining.find(name); it != draining.end()) {
    draining.erase(it);
  }
}

base::Status Agents::registerStream(const base::Context& ctx, const v1::ConnectRequest& req,
                                    const std::shared_ptr<AgentConn>& a) {
  const store::Token* tok = principal(ctx);
  if (!tok) return base::fail(base::Error(base::Code::Unauthenticated, "a token is required"));
  a->name = tok->Name;
  a->resumes = req.has_held();
  if (has(req, v1::CAPABILITY_WORKER)) {
    a->worker = true;
    a->slicer = req.slicer_version();
  }
  a->onshape = has(req, v1::CAPABILITY_ONSHAPE);
  a->setup = has(req, v1::CAPABILITY_PRINTER_SETUP);
  if (tok->Role == "app" && (a->worker || a->setup || req.printers_size() > 0 || !a->onshape)) {
    return base::fail(base::Error(base::Code::PermissionDenied, "an app token connects only as an Onshape agent"));
  }
  if (!u_.config.AccountID.empty() && tok->Role == "agent" && a->onshape) {
    return base::fail(base::Error(base::Code::PermissionDenied, "headless clients cannot provide Onshape sessions"));
  }
  {
    base::MutexLock g(u_.lock.mu());
    for (const auto& p : req.printers()) {
      const v1::Printer* live = u_.live.printerLocked(p.id());
      if (!live || live->agent().empty() || live->agent() == a->name) continue;
      if (connected.contains(live->agent())) {
        return base::fail(
            base::Error(base::Code::AlreadyExists, "printer is already connected through another client"));
      }
    }
  }
  for (const auto& p : req.printers()) {
    if (p.id().empty()) continue;
    a->printers.insert(p.id());
    if (auto row = u_.printers.SeePrinter(ctx, p.id(), p.name(), p.model(), a->name); !row) {
      return base::fail(connectErr(row.error()));
    }
    if (auto st = u_.live.refreshPrinter(ctx, p.id()); !st) return base::fail(connectErr(st.error()));
    base::MutexLock g(u_.lock.mu());
    if (v1::Printer* live = u_.live.printerLocked(p.id())) live->set_removable(p.removable());
  }
  if (a->worker && req.presets().models_size() > 0) {
    // Kept for the next start; this run holds them in memory either way.
    if (auto bytes = wire::encode(req.presets())) {
      if (auto saved = u_.values.PutValue(ctx, "presets", *bytes); !saved) {
        u_.log.error("slices: keep the slicer's presets", "error", saved.error());
      }
    }
    if (auto saved = u_.values.PutValue(ctx, "slicer", req.slicer_version()); !saved) {
      u_.log.error("slices: keep the slicer's version", "error", saved.error());
    }
    u_.bedSettings.takeSlicer(req.presets(), req.slicer_version());
    // Every set may be read and saved: on tasks of their own, which this stream's
    // end does not cancel, so that the registrations waiting behind this one do
    // not wait for that too.
    Beds* beds = &u_.beds;
    Room* room = &u_.room;
    u_.inbox.tasks().spawn([beds](const base::Context& c) { beds->mendColors(c); });
    u_.inbox.tasks().spawn([room](const base::Context& c) { (void)room->followDefaults(c); });  // it logs its own failures
    if (auto st = u_.sliceRows.AdoptSlices(ctx, u_.bedSettings.slicerIdentity()); !st) {
      u_.log.error("slices: adopt the slices made before the slicer was recorded", "error", st.error());
    }
    u_.events.publishChange(v1::TOPIC_PRESETS);
  }
  {
    base::MutexLock g(u_.lock.mu());
    if (auto it = connected.find(a->name); it != connected.end()) it->second->out->close();
    a->settling = true;
    a->since = u_.clock.nowMs();
    a->sinceSeq = ++seq;
    connected[a->name] = a;
  }
  resumeWork(ctx, *a, req);
  {
    base::MutexLock g(u_.lock.mu());
    resumeCommandsLocked(*a);
  }
  // Without the server lock: the relay asks for the Onshape agent and sends.
  const auto& held = req.held().onshape_call_ids();
  u_.library.onshapeJoined(a->name, a->onshape, {held.begin(), held.end()});
  {
    base::MutexLock g(u_.lock.mu());
    a->settling = false;
  }
  return {};
}

namespace {

v1::ConnectResponse pingMessage() {
  v1::ConnectResponse m;
  m.set_id(newId());
  m.mutable_ping();
  return m;
}

}  // namespace

// Every wake (a command queued, the queue closed, the ping's timer, the stream's
// end, room for more) runs one step on a shared thread, one step at a time; none
// before start() has set up what a step reads.
class Agents::Pump : public std::enable_shared_from_this<Agents::Pump> {
 public:
  Pump(Agents& ag, std::shared_ptr<AgentConn> a, std::shared_ptr<connect::DetachedConn> live)
      : ag_(ag), a_(std::move(a)), live_(std::move(live)),
        runner_([](std::function<void()> fn) { connect::postDetached(std::move(fn)); }, [this] { step(); }) {}

  void start() {
    self_ = shared_from_this();
    std::weak_ptr<Pump> weak = self_;
    auto wake = [weak] {
      if (auto p = weak.lock()) p->kick();
    };
    a_->out->onWake(wake);
    next_ = ag_.u_.clock.steadyAfter(ag_.pingEvery);
    timer_ = ag_.u_.clock.at(next_, wake);
    hook_ = live_->ctx().onDone(wake);
    // An agent shuts its sending side only as it leaves, never to read on: its FIN
    // ends the link at once, as a reset would, so that no command goes to a link it
    // has left (and is said lost) while its next one comes.
    live_->whenReadEnded([weak] {
      if (auto p = weak.lock()) {
        p->left_ = true;
        p->kick();
      }
    });
    runner_.release(self_);  // what came meanwhile, a stream already ended
  }

  void kick() { runner_.kick(shared_from_this()); }

 private:
  void step() {
    const base::Clock& clock = ag_.u_.clock;
    std::weak_ptr<Pump> weak = weak_from_this();
    for (;;) {
      if (left_ || live_->ctx().done() || a_->out->closed()) return finish(base::ok());
      if (live_->backlogged()) {
        live_->whenReady([weak] {
          if (auto p = weak.lock()) p->kick();
        });
        return;
      }
      if (clock.steadyNow() >= next_) {
        if (auto st = live_->send(pingMessage()); !st) return finish(st);
        // Armed before the clock is read again, so a clock moved meanwhile is seen.
        next_ = clock.steadyAfter(ag_.pingEvery);
        timer_ = clock.at(next_, [weak] {
          if (auto p = weak.lock()) p->kick();
        });
        continue;
      }
      std::optional<v1::ConnectResponse> cmd = a_->out->tryPop();
      if (!cmd) return;
      // Commands left in a queue a newer stream closed are never sent on this one.
      if (a_->out->closed()) return finish(base::ok());
      if (auto st = live_->send(*cmd); !st) return finish(st);
    }
  }

  void finish(const base::Status& st) {
    if (!runner_.end()) return;
    a_->out->onWake(nullptr);
    timer_.reset();
    hook_.reset();
    // The store work may wait: never on the threads that detached streams share.
    // The stream ends after it, as an operation returns after its own: until then
    // a server shutting down waits for it.
    http::runOnRequestThreads([p = std::move(self_), st] {
      p->ag_.disconnect(p->a_);
      p->live_->end(st);
    });
  }

  Agents& ag_;
  std::shared_ptr<AgentConn> a_;
  std::shared_ptr<connect::DetachedConn> live_;
  // Written before the runner's release or by its steps only.
  base::SteadyTime next_{};
  base::Timer timer_;
  base::DoneHook hook_;
  std::atomic<bool> left_ = false;  // the agent has shut its sending side
  std::shared_ptr<Pump> self_;  // kept until the end's store work is done
  base::Coalescer runner_;
};

base::Status Agents::connect(const base::Context& ctx, const v1::ConnectRequest& req,
                             connect::ServerStream<v1::ConnectResponse>& stream) {
  auto a = std::make_shared<AgentConn>();
  {
    base::MutexLock reg(registration);
    TARVO_TRY(registerStream(ctx, req, a));
  }
  u_.log.info("agent connected", "agent", a->name, "printers", a->printers.size(), "worker", a->worker, "onshape",
               a->onshape, "version", req.version());
  if (a->onshape) u_.events.publishChange(v1::TOPIC_ONSHAPE);
  if (a->setup || !a->printers.empty()) u_.events.publishChange(v1::TOPIC_PRINTERS);
  u_.events.nudge();
  // A stream that can be detached waits without holding a thread.
  if (auto live = stream.detach()) {
    if (auto st = live->send(pingMessage()); !st) {
      disconnect(a);
      live->end(st);
      return {};
    }
    std::make_shared<Pump>(*this, a, std::move(live))->start();
    return {};
  }
  return serveInPlace(ctx, a, stream);
}

base::Status Agents::serveInPlace(const base::Context& ctx, const std::shared_ptr<AgentConn>& a,
                                  connect::ServerStream<v1::ConnectResponse>& stream) {
  struct Leave {
    Agents& ag;
    const std::shared_ptr<AgentConn>& a;
    ~Leave() { ag.disconnect(a); }
  } leave{*this, a};
  auto ping = [&] { return stream.send(pingMessage()); };
  TARVO_TRY(ping());
  const auto& out = a->out;
  const base::Clock& clock = u_.clock;
  const base::Context onClock = base::Context::withClock(ctx, clock);
  auto next = clock.steadyAfter(pingEvery);
  for (;;) {
    if (ctx.done() || out->closed()) return {};
    if (clock.steadyNow() >= next) {
      TARVO_TRY(ping());
      next = clock.steadyAfter(pingEvery);
      continue;
    }
    auto [until, release] = base::Context::withDeadline(onClock, next);
    std::optional<v1::ConnectResponse> cmd = out->pop(until);
    release();
    // Commands left in a queue a newer stream closed are never sent on this one.
    if (out->closed()) return {};
    if (cmd) TARVO_TRY(stream.send(*cmd));
  }
}

void Agents::disconnect(const std::shared_ptr<AgentConn>& a) {
  std::vector<v1::Printer> copies;
  std::vector<std::string> wasOnline;
  {
    base::MutexLock g(u_.lock.mu());
    auto it = connected.find(a->name);
    if (it == connected.end() || it->second != a) return;  // a newer stream holds the name
    connected.erase(it);
    for (const auto& id : a->printers) {
      v1::Printer* p = u_.live.printerLocked(id);
      if (!p) continue;
      if (p->online()) wasOnline.push_back(id);
      p->set_online(false);
      p->set_access_code_refused(false);
      p->set_status(v1::PRINTER_STATUS_OFFLINE);
      copies.push_back(*p);
    }
    loseCommandsLocked(a->name, ++seq);
  }
  auto [ctx, cancel] = within(base::Context::background(), kStoreLimit);
  workerLeft(ctx, *a);
  if (a->onshape) {
    u_.library.onshapeLeft(a->name);
    u_.events.publishChange(v1::TOPIC_ONSHAPE);
  }
  for (const auto& p : copies) u_.events.publishPrinter(p);
  u_.log.info("agent disconnected", "agent", a->name);
  for (const auto& id : wasOnline) {
    v1::PrinterEvent ev;
    ev.set_at(u_.clock.nowMs());
    ev.set_kind("offline");
    ev.set_text("its agent (" + a->name + ") disconnected");
    if (auto saved = u_.printers.AddPrinterEvent(ctx, ev, id); !saved) {
      u_.log.error("agents: record the printer offline", "printer", id, "error", saved.error());
    }
  }
  cancel();
  u_.events.nudge();
}

base::Status Agents::reportPrinters(const base::Context& ctx, const v1::ReportPrintersRequest& req) {
  const store::Token* tok = principal(ctx);
  std::string name = tok ? tok->Name : std::string();
  std::set<std::string, std::less<>> mine;
  {
    base::MutexLock g(u_.lock.mu());
    auto it = connected.find(name);
    if (it == connected.end()) return base::fail(base::precondition("connect first"));
    mine = it->second->printers;
  }
  for (const auto& p : req.printers()) {
    if (mine.contains(p.id())) applyReport(ctx, name, p);
  }
  return {};
}

void Agents::applyReport(const base::Context& ctx, const std::string& agent, const v1::Printer& reported) {
  v1::Printer next = reported;
  // The printers' own texts for codes the agent did not word (a table lookup).
  for (auto& e : *next.mutable_errors()) {
    if (e.message().empty()) e.set_message(bambu::words(next.id(), e.code()));
  }
  v1::Printer copy, prev;
  bool controlChanged = false, asideChanged = false, kick = false;
  {
    base::MutexLock g(u_.lock.mu());
    v1::Printer* live = u_.live.printerLocked(reported.id());
    if (!live || live->agent() != agent) return;
    next.set_name(live->name());
    next.set_agent(live->agent());
    next.set_plate_clear(live->plate_clear());
    next.set_plate_changed_at(live->plate_changed_at());
    if (live->has_plate_mark()) *next.mutable_plate_mark() = live->plate_mark();
    else next.clear_plate_mark();
    *next.mutable_codes_aside() = live->codes_aside();
    if (next.model().empty()) next.set_model(live->model());
    if (next.online()) {
      std::set<std::string> now;
      for (const auto& e : next.errors()) now.insert(e.code());
      auto* aside = next.mutable_codes_aside();
      int before = aside->size();
      aside->erase(std::remove_if(aside->begin(), aside->end(), [&](const std::string& c) { return !now.contains(c); }),
                   aside->end());
      asideChanged = aside->size() != before;
    }
    if (live->has_broken()) *next.mutable_broken() = live->broken();
    else next.clear_broken();
    if (live->has_plate_changer()) *next.mutable_plate_changer() = live->plate_changer();
    else next.clear_plate_changer();
    if (live->has_build_plate()) *next.mutable_build_plate() = live->build_plate();
    else next.clear_build_plate();
    next.set_stopped(live->stopped());
    next.set_removable(live->removable());
    if (next.has_current() && live->has_current() && next.current().name() == live->current().name()) {
      if (live->current().has_check()) *next.mutable_current()->mutable_check() = live->current().check();
      else next.mutable_current()->clear_check();
      // The tracker names the print's job only after its store writes: until then a
      // stop or a pause asked meanwhile must still find it.
      if (stillPrinting(next, *live)) next.mutable_current()->set_job_id(live->current().job_id());
    }
    if (next.control_checked_at() != 0) {
      controlChanged = next.control_allowed() != live->control_allowed();
    } else {
      next.set_control_allowed(live->control_allowed());
      next.set_control_checked_at(live->control_checked_at());
    }
    kick = next.status() != live->status() || next.online() != live->online() ||
           next.errors_size() != live->errors_size() || controlChanged;
    nameTrays(u_.bedSettings.colorsLocked(), next);
    prev = *live;
    *live = next;
    copy = next;
  }
  // The live record has taken the report: what follows from it is written to its
  // end, though the agent leave meanwhile (its stop), or a job's start or end
  // would never be recorded.
  const base::Context own = base::Context::detached(ctx);
  // Stored before the prints are followed: marking the plate used reloads the
  // printer from the store, which would bring back the codes just pruned.
  if (asideChanged) {
    std::vector<std::string> codes(copy.codes_aside().begin(), copy.codes_aside().end());
    if (auto st = u_.printers.SetCodesAside(own, copy.id(), codes); !st) {
      u_.log.warn("record codes set aside", "printer", copy.id(), "error", st.error());
    }
  }
  // The prints followed, before the printer is published: the tracker writes
  // the current print's job and whether it was stopped into the live record.
  if (followReport) followReport(own, prev, copy);
  if (controlChanged) {
    if (auto st = u_.printers.SetControlAllowed(own, copy.id(), copy.control_allowed()); !st) {
      u_.log.warn("record control", "printer", copy.id(), "error", st.error());
    }
  }
  u_.events.publishPrinter(copy);
  if (kick) u_.events.nudge();
}

base::Status Agents::reportCommand(const base::Context& ctx, const v1::ReportCommandRequest& req) {
  const store::Token* tok = principal(ctx);
  std::string name = tok ? tok->Name : std::string();
  std::shared_ptr<PendingCommand> pc;
  {
    base::MutexLock g(u_.lock.mu());
    auto it = pending.find(req.command_id());
    if (it != pending.end()) {
      if (it->second->agent != name) {
        return base::fail(base::Error(base::Code::PermissionDenied, "command belongs to another client"));
      }
      pc = it->second;
      pending.erase(it);
    }
  }
  if (!pc) return {};  // answered already, given up, or never sent
  if (!pc->printerID.empty() && (req.ok() || req.refused())) {
    if (auto live = u_.live.printer(pc->printerID)) {
      if (req.ok() != live->control_allowed()) {
        if (auto saved = u_.printers.SetControlAllowed(ctx, pc->printerID, req.ok()); !saved) {
          u_.log.error("agents: record whether the printer takes commands", "printer", pc->printerID, "error",
                        saved.error());
        }
      }
      {
        base::MutexLock g(u_.lock.mu());
        if (v1::Printer* p = u_.live.printerLocked(pc->printerID)) p->set_control_checked_at(u_.clock.nowMs());
      }
      (void)u_.live.refreshPrinter(ctx, pc->printerID);  // a failure leaves the old record shown
    }
  }
  (void)pc->done.tryPush(req);  // answered already: the first answer stands
  return {};
}

base::Status Agents::reportExternalSettings(const base::Context& ctx, const v1::ReportExternalSettingsRequest& req) {
  const store::Token* tok = principal(ctx);
  std::string name = tok ? tok->Name : std::string();
  auto job = u_.jobs.ActiveJob(ctx, req.job_id());
  if (!job) return base::fail(connectErr(job.error()));
  bool mine = false;
  if (job->Job.external()) {
    base::MutexLock g(u_.lock.mu());
    const v1::Printer* p = u_.live.printerLocked(job->Job.printer_id());
    auto it = connected.find(name);
    mine = p && p->agent() == name && it != connected.end() && it->second->printers.contains(p->id());
  }
  if (!mine) return base::fail(base::Error(base::Code::PermissionDenied, "external print belongs to another client"));
  std::map<std::string, std::string> settings(req.settings().begin(), req.settings().end());
  if (auto st = u_.jobs.SetExternalSettings(ctx, req.job_id(), settings); !st) return base::fail(connectErr(st.error()));
  u_.events.publishChange(v1::TOPIC_JOBS, req.job_id());
  return {};
}

void Agents::makeOnshapeRelay() {
  // Made before any stream is served; the relay lives as long as the server.
  u_.library.makeOnshapeRelay(
      [this](std::string_view agent, v1::ConnectResponse cmd) { return send(agent, std::move(cmd)); },
      [this] { return onshapeAgent(); });
}

}  // namespace tarvo::server
