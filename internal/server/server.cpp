#include "internal/server/server.h"

#include <algorithm>
#include <map>

#include "internal/hostupdate/hostupdate.h"
#include "internal/longcall/longcall.h"
#include "internal/server/agents/agents.h"
#include "internal/server/camera/camera.h"
#include "internal/server/changers/changers.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/library/library.h"
#include "internal/server/loop.h"
#include "internal/server/onshape/onshape.h"
#include "internal/server/settings/settings.h"
#include "internal/server/slices/slices.h"
#include "internal/server/storage/storage.h"
#include "internal/server/supervision/supervision.h"
#include "internal/server/tasks/tasks.h"
#include "internal/server/telemetry/telemetry.h"
#include "internal/server/tracking/tracking.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

const store::Token* principal(const base::Context& ctx) { return ctx.value<store::Token>(kPrincipalKey); }

std::string callerName(const base::Context& ctx) {
  const store::Token* tok = principal(ctx);
  return tok ? tok->Name : std::string();
}

base::Error connectErr(base::Error err) {
  if (err.hasCode()) return err;
  if (base::is(err, store::ErrNotFound)) return base::Error(base::Code::NotFound, err.text());
  return base::Error(base::Code::Internal, err.text());
}

std::optional<base::Error> connectErr(std::optional<base::Error> err) {
  if (!err) return std::nullopt;
  return connectErr(std::move(*err));
}

struct Server::Printers {
  std::map<std::string, v1::Printer, std::less<>> byId;
};

Server::Server(Config cfg)
    : cfg_(std::move(cfg)), st_(cfg_.Store), blobs_(cfg_.Blobs), clock_(cfg_.Store ? &cfg_.Store->clock() : &base::systemClock()) {
  const bool ownUploads = !cfg_.Temp.empty();
  if (!ownUploads) cfg_.Temp = std::filesystem::temp_directory_path();
  if (cfg_.Log) {
    log_ = cfg_.Log;
  } else {
    ownLog_ = std::make_unique<base::Logger>();
    log_ = ownLog_.get();
  }
  if (cfg_.Executor) {
    executor_ = cfg_.Executor;
  } else {
    ownExecutor_ = std::make_unique<base::ThreadExecutor>();
    executor_ = ownExecutor_.get();
  }
  printers_ = std::make_unique<Printers>();
  agents_ = std::make_unique<Agents>(*this);
  camera_ = std::make_unique<Camera>(*this);
  tasks_ = std::make_unique<Tasks>(*this);
  dispatch_ = std::make_unique<Dispatch>(*this);
  changers_ = std::make_unique<Changers>(*this);
  tracking_ = std::make_unique<Tracking>(*this);
  slices_ = std::make_unique<Slices>(*this);
  library_ = std::make_unique<Library>(*this);
  onshape_ = std::make_unique<Onshape>(*this);
  inbox_ = std::make_unique<Inbox>(*this);
  supervision_ = std::make_unique<Supervision>(*this);
  storage_ = std::make_unique<Storage>(*this, ownUploads);
  settings_ = std::make_unique<Settings>(*this);
  telemetry_ = std::make_unique<Telemetry>(*this);
}

Server::~Server() {
  // A registry sweep reads the store and publishes.
  library_->stopRegistry();
  library_->stopChecks();
  library_->stopExports();
  // The person's questions and the camera checks wait on tasks that use the rest.
  supervision_->stop();
  inbox_->stop();
  // Studio loads ask Onshape through the agents and write the store.
  onshape_.reset();
  // Features may still run work of their own that reads the rest of the server.
  telemetry_.reset();
  dispatch_->stop();
  agents_.reset();
}

std::shared_lock<base::RWLock> Server::holdForWork() {
  // Never waits: a pass that finds an installation under way skips its new work.
  std::shared_lock<base::RWLock> hold(hostLifecycle_, std::try_to_lock);
  if (hold.owns_lock() && cfg_.HostUpdate && cfg_.HostUpdate->Installing()) hold.unlock();
  return hold;
}

base::Result<std::unique_ptr<Server>> Server::New(const base::Context& ctx, Config cfg) {
  if (!cfg.Store) return base::fail("server: a store is required");
  if (!cfg.Blobs) return base::fail("server: a byte store is required");
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  TARVO_TRY(s->restore(ctx));
  return s;
}

namespace {

// A step of New's restore or of the main loop's pass, named for its work.
template <class R>
struct Step {
  std::string_view name;
  R (*run)(Server&, const base::Context&);
};

template <class R, size_t N>
std::vector<std::string_view> names(const Step<R> (&steps)[N]) {
  std::vector<std::string_view> out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

using Ctx = const base::Context&;

// A restore step that cannot fail.
template <auto F>
base::Status sure(Server& s, Ctx c) {
  F(s, c);
  return {};
}

// A pass, in exactly this order; each step handles and logs its own failures.
constexpr Step<void> kPass[] = {
    {"expire starts", [](Server& s, Ctx c) { s.dispatch().expireStarts(c); }},
    {"slice beds", [](Server& s, Ctx c) { s.slices().sliceBeds(c); }},
    {"dispatch", [](Server& s, Ctx c) { s.dispatch().dispatch(c); }},
    {"watch paused printers", [](Server& s, Ctx c) { s.supervision().watchPauses(c); }},
    {"read tags", [](Server& s, Ctx c) { s.dispatch().readTagsDue(c); }},
    {"assign work",
     [](Server& s, Ctx c) {
       // What lost workers did not come back for goes first, so it can be handed out again.
       s.agents().putBackLostWork(c);
       s.slices().assignWork(c);
     }},
    {"guard", [](Server& s, Ctx c) { s.supervision().guard(c); }},
    {"relay and expire notifications", [](Server& s, Ctx c) { s.inbox().relayAndExpireNotifications(c); }},
    {"part updates", [](Server& s, Ctx c) { s.library().watchPartUpdates(c); }},
    {"part registry", [](Server& s, Ctx c) { s.library().watchRegistry(c); }},
};

}  // namespace

// New's restore, in exactly this order. A step that returns an error fails New
// with it unchanged; the others are best effort.
struct Server::Restore {
  static constexpr Step<base::Status> kSteps[] = {
      {"uploads left behind", sure<[](Server& s, Ctx) { s.storage().clearUploads(); }>},
      {"layout engine", sure<[](Server& s, Ctx) { s.library().makeLayoutEngine(); }>},
      {"onshape relay", sure<[](Server& s, Ctx) { s.library().makeOnshapeRelay(); }>},
      {"long calls", sure<[](Server& s, Ctx) { s.makeLongCalls(); }>},
      {"filament table", sure<[](Server& s, Ctx) { s.slices().makeFilamentTable(); }>},
      {"local storage", sure<[](Server& s, Ctx) { s.storage().watchLocalStorage(); }>},
      {"changer kinds", [](Server& s, Ctx c) { return s.changers().loadChangerKinds(c); }},
      {"material defaults", [](Server& s, Ctx c) { return s.slices().loadMaterialDefaults(c); }},
      {"versions of old sets", [](Server& s, Ctx c) { return s.slices().versionOldSets(c); }},
      {"printers", [](Server& s, Ctx c) { return s.restorePrinters(c); }},
      {"slicer state", sure<[](Server& s, Ctx c) { s.slices().restoreSlicerState(c); }>},
      {"keys of old slices", [](Server& s, Ctx c) { return s.slices().keyOldSlices(c); }},
      {"missing uids", [](Server& s, Ctx c) { return s.slices().reserveMissingUids(c); }},
      {"awaited starts", [](Server& s, Ctx c) { return s.dispatch().awaitStartsAgain(c); }},
      {"slices left slicing", [](Server& s, Ctx c) { return s.slices().requeueSlicingSlices(c); }},
      {"inbox", sure<[](Server& s, Ctx) { s.inbox().makeInbox(); }>},
      {"watch settings", sure<[](Server& s, Ctx c) { s.settings().loadWatchSettings(c); }>},
      {"open asks", sure<[](Server& s, Ctx c) { s.inbox().resumeAsks(c); }>},
      {"telemetry writer", sure<[](Server& s, Ctx) { s.telemetry().start(); }>},
  };
};

std::vector<std::string_view> Server::restoreSteps() { return names(Restore::kSteps); }
std::vector<std::string_view> Server::passSteps() { return names(kPass); }

base::Status Server::restore(const base::Context& ctx) {
  // The hub, the kick, the features and their maps exist with the object.
  for (const auto& step : Restore::kSteps) TARVO_TRY(step.run(*this, ctx));
  return {};
}

void Server::makeLongCalls() {
  longCalls_ = std::make_unique<longcall::Calls>();
  longCalls_->who = [](const base::Context& c) {
    const store::Token* t = principal(c);
    return t ? t->Name : std::string();
  };
  longCalls_->Patience = std::chrono::seconds(60);
  longCalls_->Keep = std::chrono::minutes(10);
  longCalls_->Limit = std::chrono::minutes(10);
  longCalls_->clock = clock_;
  longCalls_->executor = executor_;
}

namespace {

// The fields of a live record that the store owns.
void fromRow(const store::PrinterRow& row, v1::Printer& p) {
  p.set_id(row.ID);
  p.set_name(row.Name);
  if (!row.Model.empty()) p.set_model(row.Model);
  p.set_agent(row.Agent);
  p.set_plate_clear(row.PlateClear);
  p.set_plate_changed_at(row.PlateChangedAt);
  if (row.PlateMark) *p.mutable_plate_mark() = *row.PlateMark;
  else p.clear_plate_mark();
  p.set_control_allowed(row.ControlAllowed);
  if (row.Broken) *p.mutable_broken() = *row.Broken;
  else p.clear_broken();
  if (row.Changer) *p.mutable_plate_changer() = *row.Changer;
  else p.clear_plate_changer();
  if (row.BuildPlate) *p.mutable_build_plate() = *row.BuildPlate;
  else p.clear_build_plate();
  p.clear_codes_aside();
  for (const auto& c : row.CodesAside) p.add_codes_aside(c);
}

}  // namespace

base::Status Server::restorePrinters(const base::Context& ctx) {
  auto rows = TARVO_TRY(st_->Printers(ctx));
  std::map<std::string, v1::Printer, std::less<>> made;
  for (const auto& row : rows) {
    v1::Printer p;
    p.set_status(v1::PRINTER_STATUS_OFFLINE);
    fromRow(row, p);
    // A failed read of the last end leaves the printer not stopped.
    if (auto last = st_->LastEnd(ctx, row.ID); last && *last == v1::JOB_STATE_CANCELED) p.set_stopped(true);
    made[row.ID] = std::move(p);
  }
  base::MutexLock g(mu());
  for (auto& [id, p] : made) printers_->byId[id] = std::move(p);
  return {};
}

base::Status Server::refreshPrinter(const base::Context& ctx, std::string_view id) {
  // Two reloads side by side could land in the other order: the plate a person
  // just marked clear would be put back to the row read before the mark.
  base::MutexLock one(refreshMu_);
  auto row = TARVO_TRY(st_->Printer(ctx, id));
  v1::Printer copy;
  {
    base::MutexLock g(mu());
    auto [it, made] = printers_->byId.try_emplace(std::string(id));
    if (made) it->second.set_status(v1::PRINTER_STATUS_OFFLINE);
    fromRow(row, it->second);
    copy = it->second;
  }
  publishPrinter(copy);  // never under the server lock
  return {};
}

v1::Printer* Server::printerLocked(std::string_view id) {
  auto it = printers_->byId.find(id);
  return it == printers_->byId.end() ? nullptr : &it->second;
}

void Server::erasePrinterLocked(std::string_view id) {
  auto it = printers_->byId.find(id);
  if (it != printers_->byId.end()) printers_->byId.erase(it);
}

std::optional<v1::Printer> Server::printer(std::string_view id) const {
  base::MutexLock g(mu());
  auto it = printers_->byId.find(id);
  if (it == printers_->byId.end()) return std::nullopt;
  return it->second;
}

std::vector<v1::Printer> Server::printerList() const {
  std::vector<v1::Printer> out;
  {
    base::MutexLock g(mu());
    out.reserve(printers_->byId.size());
    for (const auto& [id, p] : printers_->byId) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [](const v1::Printer& a, const v1::Printer& b) { return a.name() < b.name(); });
  return out;
}

void Server::replacePrinter(const v1::Printer& p) {
  {
    base::MutexLock g(mu());
    printers_->byId[p.id()] = p;
  }
  publishPrinter(p);  // never under the server lock
}

void Server::publish(Event e) { hub_.publish(e); }

void Server::publishPrinter(const v1::Printer& p) {
  auto e = std::make_shared<v1::WatchResponse>();
  *e->mutable_printer() = p;
  hub_.publish(std::move(e));
}

void Server::publishChange(v1::Topic topic, std::string_view id) {
  auto e = std::make_shared<v1::WatchResponse>();
  e->mutable_change()->set_topic(topic);
  e->mutable_change()->set_id(std::string(id));
  hub_.publish(std::move(e));
}

void Server::pass(const base::Context& ctx) {
  // A stop ends the pass between its steps. The step under way finishes on its own
  // context (each is short), so a normal stop does not fail its reads half-way and
  // log them as errors.
  const base::Context own = base::Context::detached(ctx);
  for (const auto& step : kPass) {
    if (ctx.done()) return;
    step.run(*this, own);
  }
  ++passes_;
}

void Server::Run(const base::Context& ctx) {
  runLoop(base::Context::withClock(ctx, *clock_), kick_, cfg_.LoopPeriod, [this](const base::Context& c) { pass(c); });
}

}  // namespace tarvo::server
