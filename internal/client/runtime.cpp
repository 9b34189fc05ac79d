// Run: the enrolled client's life. Register, run the agent against the account
// backend, heartbeat every 15 s, and carry out a pushed update when one comes.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/client/internal.h"
#include "internal/connect/connect.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/slicer/install.h"
#include "tarvo/v1/clients.pb.h"

namespace tarvo::client {

namespace fs = std::filesystem;

namespace {

// Whether Bambu Studio can be sliced with now.
bool studioReady(const Config& c) {
  if (!c.BambuStudio.empty()) return slicer::Open(c.BambuStudio).has_value();
  return slicer::Find().has_value();
}

// The agent's end, as its task reports it.
struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Status result;
};

// One started agent: cancelled and joined by stop().
struct Running {
  std::unique_ptr<agent::Agent> agent;
  base::CancelFunc cancel;
  std::thread task;
  std::shared_ptr<Ended> ended = std::make_shared<Ended>();

  void stop() {
    cancel();  // nothing before the agent started
    if (task.joinable()) task.join();
  }
  ~Running() { stop(); }
};

void startAgent(const base::Context& ctx, Running& r) {
  auto [child, cancel] = base::Context::withCancel(ctx);
  r.cancel = cancel;
  r.task = std::thread([a = r.agent.get(), ended = r.ended, child = child] {
    auto st = a->run(child);
    std::lock_guard l(ended->mu);
    ended->done = true;
    ended->result = std::move(st);
    ended->cv.notify_all();
  });
}

bool refused(const base::Error& e) {
  return e.code() == base::Code::Unauthenticated || e.code() == base::Code::PermissionDenied;
}

}  // namespace

base::Status Runtime::Run(const base::Context& parent) const {
  const std::string version = releaseVersion(Version);
  const Config cfg = TARVO_TRY(LoadConfig(DataDir));
  base::Logger fallback(stderr, base::Level::Info);
  const base::Logger& log = Logger ? *Logger : fallback;
  auto hc = HTTP ? HTTP : defaultHttp();
  const base::Context ctx = Clock ? base::Context::withClock(parent, *Clock) : parent;

  // A credential revoked while the client was stopped is turned away at its first call.
  if (auto st = Register(ctx, cfg, version, CanUpdate, hc); !st) {
    return refused(st.error()) ? base::fail(kNotAuthorized) : st;
  }

  agent::Config ac;
  ac.server = cfg.Server;
  ac.token = cfg.Token;
  ac.printersFile = cfg.PrintersFile;
  if (cfg.Worker && studioReady(cfg)) ac.worker = agent::WorkerConfig{cfg.BambuStudio, cfg.WorkDir};
  auto running = std::make_unique<Running>();
  running->agent = TARVO_TRY(agent::Agent::create(ac, version, log));

  const fs::path statePath = DataDir / kUpdateFile;
  UpdateState rec;
  if (auto bytes = base::readFile(statePath)) rec = TARVO_TRY(decodeState(*bytes));
  auto save = [&]() { return savePrivate(statePath, encodeState(rec)); };
  if (!rec.Operation.empty() && rec.Version == version) {
    // The update took: this is the program it installed.
    rec.State = v1::CLIENT_UPDATE_STATE_SUCCEEDED;
    rec.Error.clear();
    TARVO_TRY(save());
  }

  auto svc = serviceClient(cfg, hc);
  auto heartbeat = [&](int state, const std::string& error, const std::string& operation) {
    connect::Request<v1::HeartbeatClientRequest> req;
    req.msg.set_version(version);
    req.msg.set_update_state(static_cast<v1::ClientUpdateState>(state));
    req.msg.set_update_error(error);
    req.msg.set_update_operation_id(operation);
    return svc->HeartbeatClient(ctx, req);
  };
  if (auto first = heartbeat(rec.State, rec.Error, rec.Operation); !first) {
    if (refused(first.error())) return base::fail(kNotAuthorized);
    return base::fail(std::move(first.error()));
  }

  startAgent(ctx, *running);
  log.info("headless client running", "name", cfg.Name, "server", cfg.Server, "version", version);

  hostupdate::Config uc;
  uc.Name = cfg.Name;
  uc.Version = version;
  uc.Executable = Executable;
  uc.Enabled = CanUpdate;
  uc.Reason = std::string(kNoService);
  uc.FeedURL = FeedURL;
  // Asks whichever agent runs when it is called; the agent is replaced only on this task.
  agent::Agent* current = running->agent.get();
  uc.Busy = [&current](const base::Context&) { return current->beginUpdate(); };
  hostupdate::Manager updates(uc);

  auto next = ctx.clock().steadyNow();
  while (true) {
    // A worker for a client that began without Bambu Studio, once it is found.
    if (cfg.Worker && !ac.worker && studioReady(cfg)) {
      if (running->agent->beginUpdate()) {
        running->stop();
        ac.worker = agent::WorkerConfig{cfg.BambuStudio, cfg.WorkDir};
        auto fresh = std::make_unique<Running>();
        fresh->agent = TARVO_TRY(agent::Agent::create(ac, version, log));
        running = std::move(fresh);
        current = running->agent.get();
        startAgent(ctx, *running);
        log.info("slicing worker started");
      }
    }

    bool installed = false;
    auto pass = [&]() -> base::Status {
      auto hb = heartbeat(rec.State, rec.Error, rec.Operation);
      if (!hb) {
        if (refused(hb.error())) return base::fail(kNotAuthorized);
        log.warn(kHeartbeatFailed);
        return {};
      }
      const auto& client = hb->msg.client();
      if (client.revoked()) return base::fail(kRevoked);
      if (!client.has_update()) return {};
      const auto& u = client.update();
      if (!rec.Operation.empty() && u.operation_id() == rec.Operation &&
          u.state() == v1::CLIENT_UPDATE_STATE_SUCCEEDED) {
        rec.State = v1::CLIENT_UPDATE_STATE_SUCCEEDED;
        rec.Error.clear();
        TARVO_TRY(save());
      }
      if (u.operation_id().empty() || u.version() == version || u.state() == v1::CLIENT_UPDATE_STATE_FAILED ||
          u.state() == v1::CLIENT_UPDATE_STATE_SUCCEEDED) {
        return {};
      }
      if (u.operation_id() != rec.Operation) {
        rec = UpdateState{u.operation_id(), u.version(), v1::CLIENT_UPDATE_STATE_PENDING, ""};
      }
      // A failed operation is not tried again.
      if (rec.State == v1::CLIENT_UPDATE_STATE_FAILED) return {};
      rec.State = v1::CLIENT_UPDATE_STATE_WAITING;
      rec.Error.clear();
      TARVO_TRY(save());
      // Once acknowledged, the backend hands a waiting client no new work.
      if (!heartbeat(rec.State, "", rec.Operation)) {
        log.warn(kDrainNotAcknowledged);
        return {};
      }
      if (auto drained = current->beginUpdate(); !drained) {
        rec.Error = drained.error().text();
        return save();
      }
      rec.State = v1::CLIENT_UPDATE_STATE_INSTALLING;
      if (auto st = save(); !st) {
        current->resume();
        return st;
      }
      auto attempt = updates.InstallTarget(ctx, u.version(), u.artifact_url(), u.sha256());
      if (!attempt.result) {
        rec.State = v1::CLIENT_UPDATE_STATE_FAILED;
        rec.Error = attempt.result.error().text();
        current->resume();
        log.warn("client update failed", "version", u.version(), "error", rec.Error);
        return save();
      }
      installed = true;
      return {};
    };
    TARVO_TRY(pass());

    if (installed) {
      TARVO_TRY(save());
      // Whatever its outcome: the new program reports again when it starts.
      (void)heartbeat(rec.State, "", rec.Operation);
      if (Restart) Restart();
      running->stop();
      return {};
    }

    // The next tick, the agent's end, or the context's end, whichever comes first.
    // Ticks missed while a pass took long are dropped, as a ticker drops them: at most
    // one waits, so a backend back after an hour away gets one heartbeat, not a burst.
    next += kHeartbeatEvery;
    if (auto now = ctx.clock().steadyNow(); next < now) next += (now - next) / kHeartbeatEvery * kHeartbeatEvery;
    auto ended = running->ended;
    std::unique_lock l(ended->mu);
    if (ctx.waitUntil(l, ended->cv, next, [&] { return ended->done; })) {
      if (ended->done) {
        base::Status result = std::move(ended->result);
        l.unlock();
        running->stop();
        return result;
      }
    }
    l.unlock();
    if (ctx.done()) {
      running->stop();
      return {};
    }
  }
}

}  // namespace tarvo::client
