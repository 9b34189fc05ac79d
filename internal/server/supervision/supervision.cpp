#include "internal/server/supervision/supervision.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/server.h"
#include "internal/server/settings/settings.h"
#include "internal/store/store.h"

namespace tarvo::server {

Supervision::Supervision(Server& srv) : s(srv), tasks_(srv.executor(), base::Context::withClock(base::Context::background(), srv.clock())) {}
Supervision::~Supervision() { stop(); }

std::shared_ptr<const vision::Client> visionFrom(std::string key, std::string model, std::string endpoint,
                                                 std::string caFile) {
  if (key.empty()) return nullptr;
  auto c = std::make_shared<vision::Client>();
  c->Key = std::move(key);
  c->Model = std::move(model);
  c->Endpoint = std::move(endpoint);
  c->CAFile = std::move(caFile);
  return c;
}

KeyState Settings::askService(const base::Context& ctx, const VisionSettings& v) {
  auto c = visionFrom(v.Key, v.Model, v.Endpoint, v.CAFile);
  if (!c) return KeyState{0, false, "no key"};
  auto ks = c->CheckKey(ctx);
  return KeyState{ks.Remaining, ks.Limited, ks.Problem};
}

// The vision client, the check interval and the notification app client made from
// the settings in force (stored ones first, else what the process was started with).
void Settings::applyWatchClients() {
  std::shared_ptr<const vision::Client> v;
  if (auto vs = visionClient()) {
    v = visionFrom(vs->Key, vs->Model, vs->Endpoint, vs->CAFile);
  }
  std::shared_ptr<reach::Client> r;
  if (auto rs = vesk(); rs && !rs->Base.empty() && !rs->Key.empty()) {
    r = std::make_shared<reach::Client>();
    r->Base = rs->Base;
    r->Key = rs->Key;
    r->CAFile = rs->CAFile;
    // An address that would carry the key in the clear is no client at all.
    if (auto ok = r->check(); !ok) {
      s.log().warn("inbox: the person's own app is not used", "error", ok.error().text());
      r.reset();
    }
  }
  const bool off = watchingOff();
  const auto every = checkInterval();
  base::MutexLock g(s.mu());
  s.supervision().vision = std::move(v);
  s.supervision().visionOff = off;
  s.supervision().checkEvery = every;
  s.inbox().setClientLocked(std::move(r));
}

}  // namespace tarvo::server
