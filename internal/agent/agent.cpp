// The agent's core: making it, running it, the dispatch of commands, command
// answers and the bytes it moves to and from the server.
#include "internal/agent/agent.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/link.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/hop/transport.h"

namespace tarvo::agent {

namespace {

// Sets the bearer token on every call of the agent's RPC client.
class AuthInterceptor final : public connect::Interceptor {
 public:
  explicit AuthInterceptor(std::string token) : token_(std::move(token)) {}
  connect::UnaryFunc wrapUnary(connect::UnaryFunc next) override {
    return [this, next = std::move(next)](const base::Context& ctx, connect::AnyRequest& req) {
      req.header.set("Authorization", "Bearer " + token_);
      return next(ctx, req);
    };
  }
  connect::StreamingClientFunc wrapStreamingClient(connect::StreamingClientFunc next) override {
    return [this, next = std::move(next)](const base::Context& ctx, const connect::Spec& spec) {
      auto conn = next(ctx, spec);
      if (conn) conn->requestHeader().set("Authorization", "Bearer " + token_);
      return conn;
    };
  }

 private:
  std::string token_;
};

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string statusLine(int status) {
  auto t = http::statusText(status);
  return t.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, t);
}

// The origin (scheme, host and port) of a URL, lower case; "" when it has none.
std::string originOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  std::string o(url.substr(0, scheme + 3 + (end == std::string_view::npos ? rest.size() : end)));
  // user info never names the host
  if (auto at = o.find('@', scheme + 3); at != std::string::npos) o.erase(scheme + 3, at - scheme - 2);
  return base::toLower(o);
}

}  // namespace

bool transient(const base::Error& err) {
  if (const Refusal* r = base::as<Refusal>(err)) {
    return r->status >= 500 || r->status == 429 || r->status == 408;
  }
  return true;
}

Agent::Agent(Config cfg, std::string version, base::Logger log)
    : cfg_(std::move(cfg)), version_(std::move(version)), log_(std::move(log)) {
  clock_ = cfg_.clock ? cfg_.clock : &base::systemClock();
  if (!cfg_.executor) ownExecutor_ = std::make_unique<base::ThreadExecutor>();
  executor_ = cfg_.executor ? cfg_.executor : ownExecutor_.get();
  tasks_ = std::make_shared<base::TaskGroup>(*executor_, withClock(base::Context::background()));
}

Agent::~Agent() {
  std::shared_ptr<base::TaskGroup> tasks;
  {
    base::MutexLock g(tasksMu_);
    tasks = tasks_;
  }
  tasks->stop();
}

base::Result<std::unique_ptr<Agent>> Agent::create(Config cfg, std::string version, base::Logger log) {
  std::unique_ptr<Agent> a(new Agent(std::move(cfg), std::move(version), std::move(log)));
  Config& c = a->cfg_;
  std::string token = c.token;
  if (token.empty()) {
    // A token is a line; a file far larger is another file named.
    auto read = base::readNamedFile(c.tokenFile, size_t{64} << 10);
    if (!read) return base::fail(base::wrapText(read.error(), "agent: the token file"));
    token = *read;
  }
  a->token_ = std::string(base::trim(token));
  // The token goes out as a header: one holding a line break is refused by every
  // call, and asking again cannot mend it.
  if (auto bad = http::headerBreak(a->token_)) {
    if (!c.token.empty()) return base::failf("agent: the token holds {}: give the token on one line", *bad);
    return base::failf("agent: the token in {} holds {}: write the token on one line", c.tokenFile, *bad);
  }
  auto bare = c.http ? c.http : std::shared_ptr<http::Sender>(std::make_shared<http::Client>());
  a->http_ = bare;
  auto named = std::make_shared<hop::Transport>(bare, hop::Via{false, false, c.server});
  a->rpc_ = tarvov1connect::NewAgentServiceClient(
      named, trimSlashes(c.server),
      {connect::withInterceptors({std::make_shared<AuthInterceptor>(a->token_)})});
  {
    // No other thread sees the agent yet: held for the analysis.
    base::MutexLock g(a->mu_);
    for (const auto& p : c.printers) a->printers_[p.serial] = a->newLink(p, false);
    if (!c.printersFile.empty()) {
      auto added = TARVO_TRY(loadAdded(c.printersFile));
      for (const auto& p : added) {
        if (!a->printers_.contains(p.serial)) a->printers_[p.serial] = a->newLink(p, true);
      }
      a->found_ = std::make_unique<Found>();
    }
  }
  if (c.worker && c.worker->workDir.empty()) return base::fail("agent: a worker needs work_dir");
  TARVO_TRY(a->makeWorker());
  if (c.onshape) {
    auto side = std::make_unique<OnshapeSide>();
    side->cfg = *c.onshape;
    side->shared = onshape::share(c.onshape->keep, c.onshape->keepMax);
    side->log = std::make_shared<base::Logger>(a->log_);
    a->onshape_ = std::move(side);
  }
  return a;
}

bambu::Time Agent::now() const { return clock_->now(); }
base::SteadyTime Agent::steadyNow() const { return clock_->steadyNow(); }
base::Context Agent::withClock(const base::Context& ctx) const { return base::Context::withClock(ctx, *clock_); }

std::shared_ptr<Agent::Link> Agent::newLink(const PrinterConfig& pc, bool added) {
  auto l = std::make_shared<Link>();
  l->cfg = pc;
  l->added = added;
  std::weak_ptr<Link> weak = l;
  Hooks hooks;
  hooks.changed = [this] { markDirty(); };
  hooks.reconnected = [this, weak] { recheck(weak); };
  base::Logger plog = log_.with("printer", pc.name);
  if (cfg_.dial) {
    l->printer = cfg_.dial(pc, hooks, plog);
  } else {
    l->printer = dialLAN(pc, hooks, plog, cfg_.lanPorts, clock_);
  }
  return l;
}

std::shared_ptr<Agent::Link> Agent::printer(const std::string& serial) const {
  base::MutexLock g(mu_);
  auto it = printers_.find(serial);
  return it == printers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Agent::Link>> Agent::links() const {
  base::MutexLock g(mu_);
  std::vector<std::shared_ptr<Link>> out;
  for (const auto& [_, l] : printers_) out.push_back(l);
  return out;
}

bool Agent::holdsPrinters() const {
  if (found_) return true;
  base::MutexLock g(mu_);
  return !printers_.empty();
}

void Agent::markDirty() {
  base::MutexLock g(dirtyMu_);
  dirty_ = true;
  dirtyCv_.notify_all();
}

bool Agent::spawn(std::function<void(const base::Context&)> fn) {
  std::shared_ptr<base::TaskGroup> tasks;
  {
    base::MutexLock g(tasksMu_);
    tasks = tasks_;
  }
  return tasks->spawn(std::move(fn));
}

void Agent::stopTasks() {
  auto fresh = std::make_shared<base::TaskGroup>(*executor_, withClock(base::Context::background()));
  std::shared_ptr<base::TaskGroup> old;
  {
    base::MutexLock g(tasksMu_);
    old = std::exchange(tasks_, fresh);
  }
  old->stop();
}

int Agent::active() const {
  base::MutexLock g(lifecycle_);
  return active_;
}

base::Status Agent::run(const base::Context& parent) {
  base::Context ctx = withClock(parent);
  {
    base::MutexLock g(waitsMu_);
    waitsClosed_ = false;
  }
  for (const auto& l : links()) l->printer->start();
  auto [tasksCtx, stopOwn] = base::Context::withCancel(ctx);
  std::vector<std::thread> own;
  if (holdsPrinters()) own.emplace_back([this, c = tasksCtx] { report(c); });
  if (found_) own.emplace_back([this, c = tasksCtx] { listen(c); });
  if (worker_) own.emplace_back([this, c = tasksCtx] { worker_->run(c); });
  keepConnected(ctx);
  stopOwn();
  for (auto& t : own) t.join();
  // Commands and cameras use the links: they end first. The waits for videos go
  // before the tasks, so that no timer starts a look in the group after it.
  dropVideoWaits();
  stopTasks();
  for (const auto& l : links()) l->printer->stop();
  return {};
}

std::string_view Agent::stream() const {
  switch (stream_.load()) {
    case 1:
      return "resuming";
    case 2:
      return "connected";
    default:
      return "lost";
  }
}

base::Status Agent::beginUpdate() {
  base::MutexLock g(lifecycle_);
  if (active_ > 0) return base::fail("waiting for printer transfers and commands to finish");
  if (worker_ && worker_->busy()) return base::fail("waiting for the slicing worker to finish its work");
  draining_ = true;
  base::MutexLock m(mu_);
  if (sessionSet_) cancelSession_();
  return {};
}

void Agent::resume() {
  base::MutexLock g(lifecycle_);
  draining_ = false;
}

void Agent::runCommand(std::function<void(const base::Context&)> op) {
  // Called under lifecycle_. A command outlives the stream that brought it, and
  // ends with the agent's run.
  ++active_;
  if (!spawn([this, op = std::move(op)](const base::Context& c) {
        op(c);
        base::MutexLock g(lifecycle_);
        --active_;
      })) {
    --active_;  // stopping: the command is dropped, its answer the server's to miss
  }
}

// How the agent carries out one kind of command.
struct Agent::Handling {
  using Fn = void (*)(Agent&, const base::Context&, const std::string& id, const v1::ConnectResponse& msg);
  v1::ConnectResponse::CommandCase kind;
  bool task;    // runs on a command task of its own; else at once, on the stream's thread
  bool worker;  // the slicing worker's: dropped by an agent without one
  Fn fn;
};

const Agent::Handling* Agent::handling(int kind) {
  using C = v1::ConnectResponse;
  using Ctx = const base::Context&;
  using Id = const std::string&;
  static constexpr Handling kHandlings[] = {
      {C::kPing, false, false, [](Agent&, Ctx, Id, const C&) {}},
      {C::kStartPrint, true, false, [](Agent& a, Ctx c, Id id, const C& m) { a.startPrint(c, id, m.start_print()); }},
      {C::kControl, true, false, [](Agent& a, Ctx c, Id id, const C& m) { a.control(c, id, m.control()); }},
      {C::kCamera, false, false, [](Agent& a, Ctx, Id, const C& m) { a.camera(m.camera()); }},
      {C::kFetchSettings, true, false, [](Agent& a, Ctx c, Id, const C& m) { a.fetchSettings(c, m.fetch_settings()); }},
      {C::kCheckControl, true, false,
       [](Agent& a, Ctx c, Id id, const C& m) { a.checkControl(c, id, m.check_control().printer_id()); }},
      {C::kSetTray, true, false, [](Agent& a, Ctx c, Id id, const C& m) { a.setTray(c, id, m.set_tray()); }},
      {C::kAddPrinter, true, false, [](Agent& a, Ctx c, Id id, const C& m) { a.addPrinter(c, id, m.add_printer()); }},
      {C::kRemovePrinter, true, false,
       [](Agent& a, Ctx c, Id id, const C& m) { a.removePrinter(c, id, m.remove_printer()); }},
      {C::kMotion, true, false, [](Agent& a, Ctx c, Id id, const C& m) { a.motion(c, id, m.motion()); }},
      {C::kTimelapse, false, false, [](Agent& a, Ctx, Id, const C& m) { a.watchVideo(m.timelapse()); }},
      {C::kClearPrintError, true, false,
       [](Agent& a, Ctx c, Id id, const C& m) { a.clearError(c, id, m.clear_print_error()); }},
      {C::kReadTags, true, false, [](Agent& a, Ctx c, Id id, const C& m) { a.readTags(c, id, m.read_tags()); }},
      {C::kSlice, false, true, [](Agent& a, Ctx, Id, const C& m) { a.worker_->enqueue(m.slice()); }},
      {C::kDerive, false, true, [](Agent& a, Ctx, Id, const C& m) { a.worker_->enqueue(m.derive()); }},
      {C::kCancelSlices, false, true,
       [](Agent& a, Ctx, Id, const C& m) {
         a.worker_->cancel({m.cancel_slices().slice_ids().begin(), m.cancel_slices().slice_ids().end()});
       }},
      {C::kReadPreset, true, true, [](Agent& a, Ctx c, Id id, const C& m) { a.readPreset(c, id, m.read_preset()); }},
      {C::kOnshape, true, false, [](Agent& a, Ctx c, Id id, const C& m) { a.onshapeCall(c, id, m.onshape()); }},
  };
  for (const auto& h : kHandlings) {
    if (h.kind == kind) return &h;
  }
  return nullptr;
}

bool Agent::handles(int kind) { return handling(kind) != nullptr; }

// The stream's context is not the commands': they outlive it, and end with the run.
void Agent::handle(const base::Context& ctx, const v1::ConnectResponse& msg) {
  base::MutexLock g(lifecycle_);
  if (draining_) return;
  const Handling* h = handling(msg.command_case());
  if (!h) {
    log_.warn("unknown command", "id", msg.id());
    return;
  }
  if (h->worker && !worker_) {
    // This agent has no slicing worker: dropped.
    if (cfg_.worker || cfg_.onshape) log_.warn("unknown command", "id", msg.id());
    return;
  }
  // Onshape calls: only an agent that serves them, and one id once at a time
  // (the relay sends a call again when it cannot tell it still runs here).
  if (msg.command_case() == v1::ConnectResponse::kOnshape && (!onshape_ || !takeOnshapeCall(msg.id()))) return;
  if (!h->task) return h->fn(*this, ctx, msg.id(), msg);
  runCommand([this, fn = h->fn, msg](const base::Context& c) { fn(*this, c, msg.id(), msg); });
}

void Agent::reportCommand(const base::Context& ctx, const std::string& id, const std::optional<std::string>& error,
                          bool refused, const std::string& note) {
  v1::ReportCommandRequest req;
  req.set_command_id(id);
  req.set_ok(!error && !refused);
  req.set_refused(refused);
  if (error) req.set_error(*error);
  req.set_note(note);
  auto res = rpc_->ReportCommand(ctx, connect::Request<v1::ReportCommandRequest>(req));
  // Our own stop cuts the report short; the server hears of it from the lost stream.
  if (!res && !ctx.done()) log_.warn("report command", "id", id, "error", res.error().text());
}

std::string Agent::base() const { return trimSlashes(cfg_.server); }

base::Result<std::string> Agent::fetch(const base::Context& ctx, const std::string& url, size_t limit) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = (!url.empty() && url[0] == '/') ? base() + url : url;
  // The token is the server's: a URL of another origin is fetched without it.
  if (originOf(req.url) == originOf(base())) req.header.set("Authorization", "Bearer " + token_);
  auto res = TARVO_TRY(http_->send(ctx, std::move(req)));
  if (res->status != 200) {
    std::string body = res->readAll(4096).value_or("");
    if (body.size() > 4096) body.resize(4096);
    return base::fail(base::Error::typed(
        Refusal{res->status, false},
        fmt::format("agent: fetch {}: {}: {}", url, statusLine(res->status), base::trim(body))));
  }
  auto body = TARVO_TRY(res->readAll(limit + 1));
  if (body.size() > limit) body.resize(limit);  // cut there: the digest check then refuses it
  return body;
}

base::Status Agent::upload(const base::Context& ctx, const std::string& sha256, const std::string& name,
                           const std::string& kind, const std::string& body) {
  auto once = [&]() -> base::Status {
    http::ClientRequest req;
    req.method = "PUT";
    req.url = fmt::format("{}/blobs/{}?kind={}&name={}", base(), sha256, kind, http::queryEscape(name));
    req.header.set("Authorization", "Bearer " + token_);
    req.body = body;
    auto res = TARVO_TRY(http_->send(ctx, std::move(req)));
    if (res->status == 200 || res->status == 201) return {};
    std::string text = res->readAll(4096).value_or("");
    if (text.size() > 4096) text.resize(4096);
    return base::fail(base::Error::typed(Refusal{res->status, true},
                                         fmt::format("agent: upload: {}: {}", statusLine(res->status), base::trim(text))));
  };
  std::chrono::seconds wait(2);
  for (int attempt = 1;; ++attempt) {
    auto st = once();
    if (st) return {};
    const Refusal* r = base::as<Refusal>(st.error());
    if ((r && r->status < 500) || attempt == 8 || ctx.done()) return st;  // a stop is no reason to try again
    log_.warn("upload: trying again", "name", name, "try", attempt, "in", base::duration(wait), "error",
              st.error().text());
    TARVO_TRY(ctx.sleep(wait));
    wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(60));
  }
}

bool Agent::pushFrame(const base::Context& ctx, const std::string& serial, std::string jpeg) {
  if (jpeg.size() > kMaxFrame) return true;  // the server refuses it; the next one may fit
  http::ClientRequest req;
  req.method = "PUT";
  req.url = base() + "/camera/" + serial;
  req.header.set("Authorization", "Bearer " + token_);
  req.header.set("Content-Type", "image/jpeg");
  req.body = std::move(jpeg);
  auto res = http_->send(ctx, std::move(req));
  if (!res) return true;
  return (*res)->status != 410;
}

}  // namespace tarvo::agent
