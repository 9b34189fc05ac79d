#include "internal/server/server.h"

#include <algorithm>

#include "internal/server/loop.h"
#include "internal/wire/wire.h"

namespace tarvo::server {

const store::Token* principal(const base::Context& ctx) { return ctx.value<store::Token>(kPrincipalKey); }

base::Error connectErr(base::Error err) {
  if (err.hasCode()) return err;
  if (base::is(err, store::ErrNotFound)) return base::Error(base::Code::NotFound, err.text());
  return base::Error(base::Code::Internal, err.text());
}

std::optional<base::Error> connectErr(std::optional<base::Error> err) {
  if (!err) return std::nullopt;
  return connectErr(std::move(*err));
}

Server::Server(Config cfg)
    : cfg_(std::move(cfg)), st_(cfg_.Store), blobs_(cfg_.Blobs), clock_(cfg_.Clock ? cfg_.Clock : &base::systemClock()) {
  if (cfg_.Temp.empty()) cfg_.Temp = std::filesystem::temp_directory_path();
  if (cfg_.Log) {
    log_ = cfg_.Log;
  } else {
    ownLog_ = std::make_unique<base::Logger>();
    log_ = ownLog_.get();
  }
}

Server::~Server() {
  telQueue_.close();
  if (telWriter_.joinable()) telWriter_.join();
}

base::Result<std::unique_ptr<Server>> Server::New(const base::Context& ctx, Config cfg) {
  if (!cfg.Store) return base::fail("server: a store is required");
  if (!cfg.Blobs) return base::fail("server: a byte store is required");
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  if (auto st = s->restore(ctx); !st) return base::fail(st.error());
  return s;
}

base::Status Server::restore(const base::Context& ctx) {
  // 1. The hub, the kick and the maps exist with the object.
  // 2. The layout engine, the Onshape relay, the long-call book, the filament table.
  makeLayoutEngine();
  makeOnshapeRelay();
  longCalls_ = std::make_unique<longcall::Calls>();
  longCalls_->who = [](const base::Context& c) {
    const store::Token* t = principal(c);
    return t ? t->Name : std::string();
  };
  longCalls_->Patience = std::chrono::seconds(60);
  longCalls_->Keep = std::chrono::minutes(10);
  longCalls_->Limit = std::chrono::minutes(10);
  longCalls_->clock = clock_;
  makeFilamentTable();
  // 3. The relocatable local store reports its changes.
  watchLocalStorage();
  // 4. Plate changer kinds, material defaults, first versions of old sets.
  if (auto st = loadChangerKinds(ctx); !st) return st;
  if (auto st = loadMaterialDefaults(ctx); !st) return st;
  if (auto st = versionOldSets(ctx); !st) return st;
  // 5. Every stored printer as an offline record.
  if (auto st = restorePrinters(ctx); !st) return st;
  // 6. The preset catalogue and the slicer's version.
  restoreSlicerState(ctx);
  // 7. - 10.
  if (auto st = keyOldSlices(ctx); !st) return st;
  if (auto st = reserveMissingUids(ctx); !st) return st;
  if (auto st = awaitStartsAgain(ctx); !st) return st;
  if (auto st = requeueSlicingSlices(ctx); !st) return st;
  // 11. - 13.
  makeInbox();
  loadWatchSettings(ctx);
  resumeAsks(ctx);

  telWriter_ = std::jthread([this] {
    auto bg = base::Context::background();
    while (auto e = telQueue_.pop(bg)) {
      auto [c, cancel] = base::Context::withTimeout(bg, std::chrono::seconds(10));
      std::vector<v1::TelemetryEvent> one{std::move(*e)};
      if (auto st = st_->AddTelemetry(c, one); !st) log_->warn("telemetry: keep", "error", st.error().text());
      cancel();
      --telPending_;
    }
  });
  return {};
}

base::Status Server::restorePrinters(const base::Context& ctx) {
  auto rows = st_->Printers(ctx);
  if (!rows) return base::fail(rows.error());
  std::map<std::string, v1::Printer, std::less<>> made;
  for (const auto& row : *rows) {
    v1::Printer p;
    p.set_id(row.ID);
    p.set_status(v1::PRINTER_STATUS_OFFLINE);
    p.set_name(row.Name);
    if (!row.Model.empty()) p.set_model(row.Model);
    p.set_agent(row.Agent);
    p.set_plate_clear(row.PlateClear);
    p.set_plate_changed_at(row.PlateChangedAt);
    if (row.PlateMark) *p.mutable_plate_mark() = *row.PlateMark;
    p.set_control_allowed(row.ControlAllowed);
    if (row.Broken) *p.mutable_broken() = *row.Broken;
    if (row.Changer) *p.mutable_plate_changer() = *row.Changer;
    if (row.BuildPlate) *p.mutable_build_plate() = *row.BuildPlate;
    for (const auto& c : row.CodesAside) p.add_codes_aside(c);
    // A failed read of the last end leaves the printer not stopped.
    if (auto last = st_->LastEnd(ctx, row.ID); last && *last == v1::JOB_STATE_CANCELED) p.set_stopped(true);
    made[row.ID] = std::move(p);
  }
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [id, p] : made) printers_[id] = std::move(p);
  return {};
}

base::Status Server::reserveMissingUids(const base::Context& ctx) {
  auto n = st_->ReserveMissingUids(ctx);
  if (!n) return base::fail(n.error());
  if (*n > 0)
    log_->info("uids: reserved a uid for each copy of the beds made before, which are sliced again with them", "beds",
               *n);
  return {};
}

base::Status Server::awaitStartsAgain(const base::Context& ctx) {
  auto jobs = st_->ActiveJobs(ctx);
  if (!jobs) return base::fail(jobs.error());
  int64_t now = clock_->nowMs();
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& a : *jobs) {
    if (a.Job.state() != v1::JOB_STATE_STARTING) continue;
    // The confirmation is awaited afresh from this start, with its full time.
    starting_[a.Job.id()] = now;
    handedOff_[a.Job.id()] = a.Job.printer_id().empty();
  }
  return {};
}

base::Status Server::requeueSlicingSlices(const base::Context& ctx) {
  const v1::SliceState slicing[] = {v1::SLICE_STATE_SLICING};
  auto slices = st_->SlicesInState(ctx, slicing);
  if (!slices) return base::fail(slices.error());
  // No worker holds them any more; one that cannot be set back stays as it is.
  for (const auto& s : *slices) (void)st_->RequeueSlice(ctx, s.id());
  return {};
}

std::optional<Server::Awaited> Server::awaited(std::string_view jobID) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = starting_.find(jobID);
  if (it == starting_.end()) return std::nullopt;
  auto h = handedOff_.find(jobID);
  return Awaited{it->second, h != handedOff_.end() && h->second};
}

void Server::restoreSlicerState(const base::Context& ctx) {
  auto bytes = st_->GetValue(ctx, "presets");
  if (!bytes || bytes->empty()) return;
  v1::PresetCatalog cat;
  if (!wire::decode(*bytes, cat)) return;  // an unreadable catalogue is skipped without a word
  auto version = st_->GetValue(ctx, "slicer");
  {
    std::lock_guard<std::mutex> g(mu_);
    presets_ = std::move(cat);
    slicerVersion_ = version ? *version : std::string();
  }
  mendColors(ctx);
  followDefaults(ctx);
}

std::optional<v1::Printer> Server::printer(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = printers_.find(id);
  if (it == printers_.end()) return std::nullopt;
  return it->second;
}

std::vector<v1::Printer> Server::printerList() const {
  std::vector<v1::Printer> out;
  {
    std::lock_guard<std::mutex> g(mu_);
    out.reserve(printers_.size());
    for (const auto& [id, p] : printers_) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [](const v1::Printer& a, const v1::Printer& b) { return a.name() < b.name(); });
  return out;
}

void Server::replacePrinter(const v1::Printer& p) {
  {
    std::lock_guard<std::mutex> g(mu_);
    printers_[p.id()] = p;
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

std::vector<std::string_view> Server::passSteps() {
  return {"expire starts",    "slice beds",  "dispatch",  "watch paused printers",
          "read tags",        "assign work", "guard",     "relay and expire notifications",
          "part updates",     "part registry"};
}

void Server::pass(const base::Context& ctx) {
  // In exactly this order; each step handles and logs its own failures.
  expireStarts(ctx);
  sliceBeds(ctx);
  dispatch(ctx);
  watchPauses(ctx);
  readTagsDue(ctx);
  assignWork(ctx);
  guard(ctx);
  relayAndExpireNotifications(ctx);
  watchPartUpdates(ctx);
  watchRegistry(ctx);
  ++passes_;
}

void Server::Run(const base::Context& ctx) {
  runLoop(base::Context::withClock(ctx, *clock_), kick_, cfg_.LoopPeriod, [this](const base::Context& c) { pass(c); });
}

}  // namespace tarvo::server
