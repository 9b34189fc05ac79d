// The stream to the server: the connect loop with its back-off, one stream from
// opening to end, and the watchdog that drops a server gone quiet.
#include <fmt/format.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"

namespace tarvo::agent {

namespace {

constexpr std::string_view kStates[] = {"lost", "resuming", "connected"};

constexpr auto kQuiet = std::chrono::seconds(90);
constexpr auto kLongStream = std::chrono::seconds(60);
constexpr auto kMaxBackoff = std::chrono::seconds(30);

}  // namespace

void Agent::setStream(int state) {
  int prev = stream_.exchange(state);
  if (prev == state) return;
  if (state == 2) {
    log_.info("connected to the server", "server", cfg_.server);
    // The server has registered the stream (its first message comes after that):
    // every printer is reported afresh now, and the printers found on the network,
    // and not before, when it would refuse them.
    forceReport();
    if (found_) found_->kick();
  } else {
    log_.debug("stream", "from", kStates[prev], "to", kStates[state]);
  }
}

v1::ConnectRequest Agent::connectRequest() {
  v1::ConnectRequest req;
  req.set_version(version_);
  bool printers = holdsPrinters();
  if (printers) req.add_capabilities(v1::CAPABILITY_PRINTERS);
  if (found_) req.add_capabilities(v1::CAPABILITY_PRINTER_SETUP);
  if (printers) {
    for (const auto& l : links()) {
      auto* p = req.add_printers();
      p->set_id(l->cfg.serial);
      p->set_name(l->cfg.name);
      p->set_model(l->cfg.model);
      p->set_removable(l->added);
    }
  }
  req.mutable_held();
  return req;
}

base::Status Agent::session(const base::Context& ctx, bool signedIn) {
  v1::ConnectRequest req = TARVO_TRY(connectRequest(ctx));
  if (onshape_) {
    if (signedIn) req.add_capabilities(v1::CAPABILITY_ONSHAPE);
    base::MutexLock g(mu_);
    for (const auto& id : onshapeCalls_) req.mutable_held()->add_onshape_call_ids(id);
  }
  auto [sctx, cancel] = base::Context::withCancel(ctx);
  {
    base::MutexLock g(lifecycle_);
    if (draining_) {
      cancel();
      return {};
    }
    base::MutexLock m(mu_);
    cancelSession_ = cancel;
    sessionSet_ = true;
  }
  setStream(1);
  // The watchdog runs from the call on: a server that never answers it is as quiet.
  auto quiet = [this, cancel = cancel] {
    log_.warn("the server went quiet");
    cancel();
  };
  base::Timer watchdog = clock_->after(kQuiet, quiet);
  // A change of the app's sign-in ends the stream: the next one says what holds.
  std::jthread login;
  if (onshape_) {
    login = std::jthread([this, sctx = sctx, cancel = cancel, signedIn] {
      awaitLogin(sctx, signedIn);
      if (sctx.done()) return;
      log_.info("the Onshape login changed", "signed_in", !signedIn);
      cancel();
    });
  }
  struct EndLogin {
    std::jthread& t;
    const base::CancelFunc& cancel;
    ~EndLogin() {
      cancel();
      if (t.joinable()) t.join();
    }
  } endLogin{login, cancel};
  auto stream = rpc_->Connect(sctx, connect::Request<v1::ConnectRequest>(req));
  if (!stream) {
    watchdog.reset();
    cancel();
    return base::fail(stream.error());
  }
  if (worker_) worker_->connected();
  while ((*stream)->receive()) {
    watchdog = clock_->after(kQuiet, quiet);
    setStream(2);
    handle(sctx, (*stream)->msg());
  }
  watchdog.reset();
  std::optional<base::Error> err = (*stream)->err();
  (void)(*stream)->close();  // the stream's own error is what is reported
  cancel();
  if (err) return base::fail(*err);
  return {};
}

void Agent::keepConnected(const base::Context& ctx) {
  std::chrono::milliseconds backoff(1000);
  while (!ctx.done()) {
    bool draining;
    {
      base::MutexLock g(lifecycle_);
      draining = draining_;
    }
    if (draining) {
      if (!ctx.sleep(std::chrono::seconds(1))) return;
      continue;
    }
    bool in = false;
    if (onshape_) {
      in = signedIn(ctx);
      // Serving nothing but Onshape, it stays away while the app is signed out.
      if (!in && onshapeOnly()) {
        awaitLogin(ctx, false);
        continue;
      }
    }
    auto began = steadyNow();
    auto st = session(ctx, in);
    setStream(0);
    if (ctx.done()) return;
    auto lasted = steadyNow() - began;
    std::chrono::milliseconds wait = lasted > kLongStream ? std::chrono::milliseconds(1000) : backoff;
    log_.warn("server stream ended; reconnecting", "error", st ? std::string() : st.error().text(), "in",
              base::duration(wait));
    if (!ctx.sleep(wait)) return;
    backoff = std::min<std::chrono::milliseconds>(wait * 2, kMaxBackoff);
  }
}

}  // namespace tarvo::agent
