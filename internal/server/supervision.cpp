/*
 * Works out which vision client, check interval and notification client are in force, and puts
 * them where the guard and the inbox read them. loadWatchSettings reads the stored values, builds
 * new clients from them or from the start configuration, and swaps the results in under the server
 * lock.
 */
#include "internal/server/supervision.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/server/inbox.h"
#include "internal/server/server.h"
#include "internal/server/settings.h"
#include "internal/store/store.h"

namespace tarvo::server {

Supervision::Supervision(Server& srv) : s(srv), tasks_(srv.clock()) {}
Supervision::~Supervision() { stop(); }

// No key means no client, so a null result stands for checks that cannot be made.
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

// The vision client, the check interval and the notification app client: stored
// settings first, else what the process was started with.
void Settings::loadWatchSettings(const base::Context& ctx) {
  auto value = [&](std::string_view key) { return s.st().GetValue(ctx, key).value_or(""); };
  const Config& cfg = s.config();
  std::shared_ptr<const vision::Client> v;
  // The stored key brings the stored model with it, even an empty one; the endpoint and CA file
  // come from the start configuration in both cases.
  if (std::string key = value("vision.key"); !key.empty()) {
    v = visionFrom(key, value("vision.model"), cfg.Vision ? cfg.Vision->Endpoint : "",
                   cfg.Vision ? cfg.Vision->CAFile : "");
  } else if (cfg.Vision) {
    v = visionFrom(cfg.Vision->Key, cfg.Vision->Model, cfg.Vision->Endpoint, cfg.Vision->CAFile);
  }
  bool off = value("vision.off") == "1";
  auto every = kCheckEvery;
  // A missing, unreadable, zero or negative value keeps kCheckEvery; a positive one is held
  // between kCheckEveryMin and kCheckEveryMax.
  if (auto secs = base::parseInt(value("vision.check_every_seconds")); secs && *secs > 0) {
    every = std::clamp(std::chrono::seconds(*secs), std::chrono::seconds(kCheckEveryMin),
                       std::chrono::seconds(kCheckEveryMax));
  }
  std::shared_ptr<reach::Client> r;
  std::string addr = value("reach.address"), key = value("reach.key");
  // Address and key count only as a pair: with one of them missing, both are taken from the start
  // configuration, so a key is not sent to an address it was not set with.
  if (!addr.empty() && !key.empty()) {
    r = std::make_shared<reach::Client>();
    r->Base = addr;
    r->Key = key;
    if (cfg.Reach) r->CAFile = cfg.Reach->CAFile;
  } else if (cfg.Reach && !cfg.Reach->Base.empty() && !cfg.Reach->Key.empty()) {
    r = std::make_shared<reach::Client>();
    r->Base = cfg.Reach->Base;
    r->Key = cfg.Reach->Key;
    r->CAFile = cfg.Reach->CAFile;
  }
  if (r) {
    // An address that would carry the key in the clear is no client at all.
    if (auto ok = r->check(); !ok) {
      s.log().warn("inbox: the person's own app is not used", "error", ok.error().text());
      r.reset();
    }
  }
  // Locked only now, after the reads and the building, so others wait just for four assignments
  // and see them change together.
  std::lock_guard<std::mutex> g(s.mu());
  s.supervision().vision = std::move(v);
  s.supervision().visionOff = off;
  s.supervision().checkEvery = every;
  s.inbox().vesk = std::move(r);
}

}  // namespace tarvo::server
