// The HTTP surface: every service and route, token authentication and roles.
#include <limits>

#include "internal/addedby/addedby.h"
#include "internal/base/text.h"
#include "internal/http/withctx.h"
#include "internal/longcall/longcall.h"
#include "internal/server/camera/camera.h"
#include "internal/server/server.h"
#include "internal/server/services.h"
#include "internal/server/telemetry/telemetry.h"
#include "internal/store/store.h"

namespace tarvo::server {

namespace {

constexpr std::string_view kOpenPaths[] = {"/healthz", "/tarvo.v1.PairService/Join", "/tarvo.v1.PairService/About"};

// Calls that answer from the store and the server's memory, never waiting on
// another call, an agent, a printer or a long task: they may run on the I/O
// thread that read them. A call that may wait must not be listed.
constexpr std::string_view kQuickProcedures[] = {
    "/tarvo.v1.SettingsService/ListTelemetry", "/tarvo.v1.SettingsService/GetSettings",
    "/tarvo.v1.PrinterService/ListPrinters",   "/tarvo.v1.PrinterService/ListPrinterEvents",
    "/healthz",
};

bool isOpen(std::string_view path) {
  for (auto p : kOpenPaths) {
    if (p == path) return true;
  }
  return false;
}


}  // namespace

bool allowed(std::string_view role, std::string_view method, std::string_view path, std::string_view agentPrefix) {
  bool app = role == "app", agent = role == "agent";
  if (path.starts_with("/blobs/")) return app || agent;
  if (path.starts_with("/camera/")) return method == "PUT" ? agent : app;
  if (path.starts_with(agentPrefix)) {
    std::string_view rest = path.substr(agentPrefix.size());
    if (rest == "Connect" || rest == "FinishOnshape") return app || agent;
    return agent;
  }
  if (path.starts_with("/tarvo.v1.")) return app;
  return false;
}

base::Context Server::callerContext(const base::Context& ctx, const http::Request& r, const store::Token& tok,
                                    std::string_view fallback) {
  std::string by = addedby::FromRequest(r.header.get("Tarvo-By"));
  if (by.empty()) by = addedby::Clean(fallback);
  if (by.empty()) by = tok.Name;
  return addedby::With(base::Context::withValue(ctx, std::string(kPrincipalKey), tok), by);
}

void Server::buildRoutes() {
  mux_ = std::make_unique<http::Mux>();
  std::vector<connect::Option> opts = {
      connect::withReadMaxBytes(static_cast<int64_t>(kReadMaxBytes)),
      connect::withInterceptors({longCalls_->interceptor(), telemetry_->interceptor()}),
  };
  auto mount = [&](std::pair<std::string, http::Handler> h) { mux_->handle(h.first, std::move(h.second)); };
  using namespace tarvov1connect;
  mount(NewPrinterServiceHandler(std::make_shared<printerService>(this), opts));
  mount(NewWatchServiceHandler(std::make_shared<watchService>(this), opts));
  mount(NewQueueServiceHandler(std::make_shared<queueService>(this), opts));
  mount(NewHistoryServiceHandler(std::make_shared<historyService>(this), opts));
  mount(NewStatsServiceHandler(std::make_shared<statsService>(this), opts));
  mount(NewLibraryServiceHandler(std::make_shared<libraryService>(this), opts));
  mount(NewSliceServiceHandler(std::make_shared<sliceService>(this), opts));
  mount(NewTaskServiceHandler(std::make_shared<taskService>(this), opts));
  mount(NewBedServiceHandler(std::make_shared<bedService>(this), opts));
  mount(NewFolderServiceHandler(std::make_shared<folderService>(this), opts));
  mount(NewOnshapeServiceHandler(std::make_shared<onshapeService>(this), opts));
  mount(NewSettingsServiceHandler(std::make_shared<settingsService>(this), opts));
  mount(NewNotificationServiceHandler(std::make_shared<notificationService>(this), opts));
  mount(NewAgentServiceHandler(std::make_shared<agentService>(this), opts));
  mount(NewPairServiceHandler(std::make_shared<pairService>(this), opts));
  mount(NewTagServiceHandler(std::make_shared<tagService>(this), opts));
  for (auto p : kQuickProcedures) mux_->runInline(p);

  // Uploads are bounded by their own rule (2 GiB, refused with its own words).
  mux_->handle(
      "PUT /blobs/", [this](http::Request& r, http::ResponseWriter& w) { serveBlobs(r, w); },
      std::numeric_limits<uint64_t>::max());
  mux_->handle("GET /blobs/", [this](http::Request& r, http::ResponseWriter& w) { serveBlobs(r, w); });
  auto cameraRoute = [this](http::Request& r, http::ResponseWriter& w) {
    std::string_view printer = std::string_view(r.path).substr(std::string_view("/camera/").size());
    if (r.method == "PUT") return camera().put(r, w, printer);
    camera().get(r, w, printer);
  };
  mux_->handle("PUT /camera/", cameraRoute);
  mux_->handle("GET /camera/", cameraRoute);
  mux_->unknown(connect::unknownProcedure);
  mux_->handle("GET /healthz", [](http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    (void)w.write("ok\n");  // a client that went away needs no answer
  });
}

const http::Mux& Server::routes() {
  std::call_once(routesOnce_, [this] { buildRoutes(); });
  return *mux_;
}

uint64_t Server::bodyLimit(std::string_view method, std::string_view path) const {
  return const_cast<Server*>(this)->routes().bodyLimit(method, path);
}

bool Server::runsInline(std::string_view path) const { return const_cast<Server*>(this)->routes().inlineOk(path); }

http::Handler Server::Handler() {
  const http::Mux& mux = routes();
  return [this, &mux](http::Request& r, http::ResponseWriter& w) {
    // The server's own time on its procedures' answers, so that a client words "ago"
    // and "the last day" as the server does (a demo's server runs days behind this
    // computer's clock). Bytes and health checks go without.
    if (r.path.starts_with("/tarvo.v1.")) w.header().set("Date", base::httpDate(clock().nowMs()));
    if (isOpen(r.path)) return mux.serve(r, w);
    std::string_view auth = r.header.get("Authorization");
    if (!auth.starts_with("Bearer ")) return http::error(w, "a token is required", 401);
    std::string_view text = base::trim(auth.substr(7));
    auto tok = st_->Authenticate(r.ctx(), text);
    if (!tok) return http::error(w, "that token is not valid", 401);
    if (!allowed(tok->Role, r.method, r.path, kAgentPrefix)) return http::error(w, "this token cannot do that", 403);
    http::RequestWithContext cr(r, callerContext(r.ctx(), r, *tok, ""));
    mux.serve(cr, w);
  };
}

http::Handler Server::AccountHandler(std::string name, std::string role, std::string by) {
  const http::Mux& mux = routes();
  return [this, &mux, name = std::move(name), role = std::move(role), by = std::move(by)](http::Request& r,
                                                                                          http::ResponseWriter& w) {
    if (r.path.starts_with("/tarvo.v1.")) w.header().set("Date", base::httpDate(clock().nowMs()));
    static constexpr std::string_view kRefused[] = {
        "/tarvo.v1.SettingsService/GetHostUpdate", "/tarvo.v1.SettingsService/CheckHostUpdate",
        "/tarvo.v1.SettingsService/InstallHostUpdate", "/tarvo.v1.SettingsService/MoveStorage",
        "/tarvo.v1.SettingsService/LocateFile"};
    bool refused = r.path.starts_with("/tarvo.v1.PairService/") || r.path.starts_with("/tarvo.v1.AccountService/");
    for (auto p : kRefused) refused = refused || r.path == p;
    if (refused || !allowed(role, r.method, r.path, kAgentPrefix)) {
      return http::error(w, "this client cannot do that", 403);
    }
    store::Token tok;
    tok.Name = name;
    tok.Role = role;
    http::RequestWithContext cr(r, callerContext(r.ctx(), r, tok, by));
    mux.serve(cr, w);
  };
}

}  // namespace tarvo::server
