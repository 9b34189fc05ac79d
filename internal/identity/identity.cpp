/*
 * Turns a request's sealed cookie into an account and gates handlers on the result. The usual path
 * runs from token, which opens the cookie, to whoToken, which tries the cache and then asks over
 * the network, to require, which puts the account and the token on the request's context for
 * whoFrom and tokenFrom. The same sealer protects sign-ins in progress, and a second record
 * remembers which of them were spent. Methods are const and handlers may run at once, so the cache
 * and the spent record are mutable, each behind its own mutex.
 */
#include "internal/identity/identity.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/http/cookie.h"
#include "internal/http/withctx.h"

namespace tarvo::identity {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// require writes under these two keys and whoFrom and tokenFrom read them back, so the key and the
// stored type must change on both sides together.
constexpr std::string_view kWhoKey = "identity.who";
constexpr std::string_view kTokenKey = "identity.token";
// Past this many entries a remember first sweeps the stale ones.
constexpr size_t kCacheSweepAbove = 4096;

std::string trimSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Works on decoded code points, not bytes, so that the range 0x7F to 0x9F catches U+0085 (bytes C2
// 85) yet leaves "À" (bytes C3 80) alone, though its second byte lies in that range.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = base::decodeRune(s.substr(i));
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
    i += width;
  }
  return false;
}

// A browser reads "//host/x" as another host and treats a backslash like a slash, so a leading "/"
// alone does not prove that a path stays here.
bool localShape(std::string_view s) {
  return !s.empty() && s.starts_with('/') && !s.starts_with("//") && s.find('\\') == std::string_view::npos &&
         !hasControl(s);
}

// Copies the token into the closure, so the editor does not depend on the caller's view staying
// alive.
api::RequestEditorFn bearer(std::string_view token) {
  return [value = "Bearer " + std::string(token)](const base::Context&, api::Request& r) -> base::Status {
    r.header.set("Authorization", value);
    return base::ok();
  };
}

int64_t unixMs(api::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A cause named in the middle of a text: the sentinel's words first, and base::is finds it.
base::Error wrapped(const base::Error& sentinel, std::string_view detail) {
  // For example, detail "token expired" under ErrNotSignedIn reads "identity client: not signed
  // in: token expired".
  return base::withCause(base::Error(fmt::format("{}: {}", sentinel.text(), detail)), sentinel);
}

bool wantsPage(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") &&
         r.header.get("Accept").find("text/html") != std::string_view::npos && r.header.get("HX-Request").empty();
}

}  // namespace

bool Who::in(std::string_view group) const { return std::find(groups.begin(), groups.end(), group) != groups.end(); }

std::optional<Identity> Who::identity(std::string_view provider) const {
  for (const auto& i : identities) {
    if (i.provider == provider) return i;
  }
  return std::nullopt;
}

// The shape is tested twice because escapes hide in the raw text: "/%5Cx" passes the first test,
// but its decoded path starts with "/\" and fails the second. "/app?x=1" passes both and comes
// back unchanged, query included.
std::string localPath(std::string_view text) {
  auto u = base::parseUrl(text);
  if (!u || !u->scheme.empty() || !u->host.empty() || u->hasUser) return "/";
  if (!localShape(text) || !localShape(u->path)) return "/";
  return std::string(text);
}

std::string cacheKey(std::string_view token) { return base::sha256Hex(token); }

// Headers are set before writeHeader, which sends the status and headers off ahead of the body.
void fail(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(std::string(message) + "\n");  // a client that went away needs no answer
}

base::Result<std::unique_ptr<Auth>> Auth::make(Config cfg) {
  // Trailing slashes must go before anything else uses these addresses: baseUrl is later compared
  // as exact text with the token's audience and the Origin header, and it is bound into each
  // sealed cookie.
  cfg.identityUrl = trimSlashes(std::move(cfg.identityUrl));
  cfg.baseUrl = trimSlashes(std::move(cfg.baseUrl));
  if (cfg.identityUrl.empty() || cfg.baseUrl.empty()) {
    return base::fail("identity client: IdentityURL and BaseURL are required");
  }
  auto base = base::parseUrl(cfg.baseUrl);
  if (!base || base->host.empty() || !base->rawPath.empty() || !base->rawQuery.empty() || !base->opaque.empty()) {
    return base::fail("identity client: BaseURL must be an origin like https://print.example.com");
  }
  const bool secure = base->scheme == "https";
  const bool loopback = base->hostname() == "localhost" || base->hostname() == "127.0.0.1";
  if (!secure && !(base->scheme == "http" && loopback)) {
    return base::fail("identity client: BaseURL must be https, or http on localhost");
  }
  if (cfg.key.size() != base::Sealer::kKeySize) return base::fail("identity client: Key must be exactly 32 bytes");
  if (cfg.callbackPath.empty()) cfg.callbackPath = "/auth/callback";
  if (!cfg.callbackPath.starts_with('/')) return base::fail("identity client: CallbackPath must start with /");
  // Browsers accept a "__Host-" cookie only with Secure and Path=/, so the prefix cannot be used
  // over plain http. A name set in the config is taken as it is.
  if (cfg.cookie.empty()) cfg.cookie = secure ? "__Host-session" : "session";
  // Zero or a negative duration means unset, here and for recheck.
  if (cfg.sessionTtl <= 0ms) cfg.sessionTtl = std::chrono::hours(24 * 30);
  if (cfg.recheck <= 0ms) cfg.recheck = std::chrono::minutes(5);
  if (cfg.maxUsedSignins == 0) cfg.maxUsedSignins = kMaxUsedSignins;
  if (!cfg.httpClient) {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    cfg.httpClient = std::make_shared<http::Client>(o);
  }
  // The constructor dereferences the logger, so it must hold a value by now.
  if (!cfg.logger) cfg.logger.emplace();
  auto sealer = TARVO_TRY(base::Sealer::make(cfg.key));
  auto client = TARVO_TRY(api::newClientWithResponses(cfg.identityUrl, {api::withHTTPClient(cfg.httpClient)}));
  return std::unique_ptr<Auth>(new Auth(std::move(cfg), std::move(client), std::move(sealer), secure));
}

// cfg_ is declared first in the class and so is initialised first; clock_ and log_ read from cfg_,
// not from the moved-out parameter. A clock given in the config is held by reference and must
// outlive the Auth.
Auth::Auth(Config cfg, api::ClientWithResponses api, base::Sealer sealer, bool secure)
    : cfg_(std::move(cfg)),
      api_(std::move(api)),
      sealer_(std::move(sealer)),
      secure_(secure),
      clock_(cfg_.clock ? *cfg_.clock : base::systemClock()),
      log_(*cfg_.logger) {}

// An unacceptable destination turns into "/" and gives "/auth/signin?dest=%2F", so callers may
// pass raw request targets.
std::string Auth::signInUrl(std::string_view dest) const {
  return "/auth/signin?dest=" + http::queryEscape(localPath(dest));
}

std::string Auth::silentSignInUrl(std::string_view dest) const { return signInUrl(dest) + "&prompt=none"; }

// ---- Sealed cookies

base::Result<std::string> Auth::seal(std::string_view json) const {
  // baseUrl goes in as associated data, and open must pass the same text. Changing the configured
  // origin or the key therefore ends the sessions and sign-ins already handed out.
  auto sealed = TARVO_TRY(sealer_.seal(json, cfg_.baseUrl));
  return base::base64UrlEncode(sealed);
}

base::Result<std::string> Auth::open(std::string_view text) const {
  auto raw = base::base64UrlDecode(text);
  // A value shorter than the nonce cannot have come from seal, so it is turned away before
  // decryption.
  if (!raw || raw->size() < base::Sealer::kNonceSize) return base::fail("bad cookie");
  return sealer_.open(*raw, cfg_.baseUrl);
}

// The one-letter names are the cookie's format, read back by openPending. "n" is written just for
// silent sign-ins and is taken as false when absent.
base::Result<std::string> Auth::sealPending(const Pending& p) const {
  json j = {{"s", p.state}, {"v", p.verifier}, {"d", p.dest}, {"a", p.at}};
  if (p.silent) j["n"] = true;
  return seal(j.dump());
}

std::optional<Auth::Pending> Auth::openPending(std::string_view text) const {
  auto plain = open(text);
  if (!plain) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
  // none on the next line.
  json j = json::parse(*plain, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Pending p;
  p.state = j.value("s", "");
  p.verifier = j.value("v", "");
  p.dest = j.value("d", "");
  p.silent = j.value("n", false);
  // Only a sign-in started within its 600 s can be finished: the cookie's Max-Age
  // binds the browser alone, and a copied cookie must not outlive it.
  auto at = j.find("a");
  // Requiring "a" also keeps the two kinds of sealed cookie apart: a session holds "t" and "i", so
  // it opens under the same key but is not taken for a sign-in.
  if (at == j.end() || !at->is_number_integer()) return std::nullopt;
  p.at = at->get<int64_t>();
  if (clock_.nowMs() - p.at > kSigninLifeMs) return std::nullopt;
  return p;
}

namespace {

// The state is 16 random bytes of ours: its first 8 tell it apart well enough.
std::optional<uint64_t> usedKey(std::string_view state) {
  // Text that does not decode or is shorter than 8 bytes gives no key, and both callers then treat
  // the sign-in as already used. The byte order of the copy does not matter, as keys are compared
  // only within this process.
  auto raw = base::base64UrlDecode(state);
  if (!raw || raw->size() < sizeof(uint64_t)) return std::nullopt;
  uint64_t key = 0;
  std::memcpy(&key, raw->data(), sizeof key);
  return key;
}

}  // namespace

// Looks without marking, so a fresh answer here reserves nothing; useUp makes the binding
// decision.
bool Auth::used(const Pending& p) const {
  auto key = usedKey(p.state);
  if (!key) return true;
  std::lock_guard lock(usedMu_);
  return used_.contains(*key);
}

// Lookup and insert happen under one lock, so of two callbacks racing with the same state one gets
// fresh and the other used.
Auth::Use Auth::useUp(const Pending& p) const {
  auto key = usedKey(p.state);
  if (!key) return Use::used;
  const int64_t now = clock_.nowMs();
  std::lock_guard lock(usedMu_);
  // used_ and usedOrder_ hold the same keys and must shrink together. The queue is in order of
  // finishing, not of expiry, so the sweep stops at the first live entry and an expired one behind
  // it waits for a later call.
  while (!usedOrder_.empty() && usedOrder_.front().first <= now) {
    used_.erase(usedOrder_.front().second);
    usedOrder_.pop_front();
  }
  if (used_.contains(*key)) return Use::used;
  // A full list refuses new sign-ins rather than forget a used one early.
  if (used_.size() >= cfg_.maxUsedSignins) return Use::busy;
  used_.insert(*key);
  // The time to forget counts from the start of the sign-in, not from now: one begun at 1,000 ms
  // is due at 601,000 ms.
  usedOrder_.emplace_back(p.at + kSigninLifeMs, *key);
  return Use::fresh;
}

// The time of sign-in is sealed in with the token, so the browser cannot move it, and token
// measures the session's age from it.
base::Result<std::string> Auth::sealSession(std::string_view token) const {
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_.nowMs()));
  return seal(json{{"t", token}, {"i", base::formatRfc3339(now)}}.dump());
}

// Every failure looks the same to callers, an empty string: no cookie, one that does not open,
// missing fields, an unreadable time or a session past its age. No network call is made here.
std::string Auth::token(const http::Request& r) const {
  auto value = http::cookieValue(r.header, cfg_.cookie);
  if (!value || value->empty()) return {};
  auto plain = open(*value);
  if (!plain) return {};
  json j = json::parse(*plain, nullptr, false);
  if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) return {};
  // A session lasts SessionTTL from its sign-in whatever the browser keeps: a
  // stolen cookie dies with it, not with its token.
  if (!j.contains("i") || !j["i"].is_string()) return {};
  auto issued = base::parseRfc3339(j["i"].get<std::string>());
  if (!issued) return {};
  const auto age = std::chrono::milliseconds(clock_.nowMs()) - issued->time_since_epoch();
  if (age > cfg_.sessionTtl) return {};
  return j["t"].get<std::string>();
}

void Auth::setCookie(http::ResponseWriter& w, const std::string& name, const std::string& value,
                     std::chrono::milliseconds lifetime) const {
  http::Cookie c{name, value, "/", std::nullopt, true, secure_, "Lax"};
  if (value.empty()) {
    // A negative age tells the browser to drop the cookie. Below, the lifetime is cut to whole
    // seconds: 1,500 ms gives 1, while 999 ms gives 0 and so sets no age at all.
    c.maxAge = -1;
  } else if (auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count(); seconds > 0) {
    c.maxAge = seconds;
  }
  http::setCookie(w.header(), c);
}

// ---- The token check and the who-cache

base::Result<Who> Auth::check(const http::Request& r) const {
  std::string t = token(r);
  if (t.empty()) return base::fail(ErrNotSignedIn);
  return whoToken(r.ctx(), t);
}

std::optional<Who> Auth::who(const http::Request& r) const {
  auto w = check(r);
  if (!w) return std::nullopt;
  return std::move(*w);
}

// The lock is not held during the network call, so a slow answer does not block other requests,
// and several requests with the same uncached token may each ask. On an outage the entry stays but
// is not served: recall has already judged it stale.
base::Result<Who> Auth::whoToken(const base::Context& ctx, std::string_view token) const {
  if (token.empty()) return base::fail(ErrNotSignedIn);
  if (auto fresh = recall(token)) return std::move(*fresh);
  auto w = whoami(ctx, token);
  if (w) {
    remember(token, *w);
  } else if (base::is(w.error(), ErrNotSignedIn)) {
    forget(token);
  }
  return w;
}

base::Result<Who> Auth::whoami(const base::Context& ctx, std::string_view token) const {
  auto res = api_.whoamiWithResponse(ctx, {bearer(token)});
  if (!res) return base::fail(wrapped(ErrIdentityUnavailable, res.error().text()));
  if (res->statusCode() == 401) return base::fail(ErrNotSignedIn);
  // Any other answer without a usable 200 body, say a 429 or a 500, counts as an outage and not as
  // a refusal, so require keeps the person's cookie.
  if (!res->json200) {
    return base::fail(wrapped(ErrIdentityUnavailable, fmt::format("identity answered {}", res->statusCode())));
  }
  const api::Whoami& me = *res->json200;
  // A genuine token issued for another service must not sign anyone in here, so the audience has
  // to equal this origin exactly.
  if (me.token.audience != cfg_.baseUrl) {
    return base::fail(wrapped(ErrNotSignedIn,
                              fmt::format("token audience is {}, not this service", base::quote(me.token.audience))));
  }
  if (me.token.expiresAt && unixMs(*me.token.expiresAt) < clock_.nowMs()) {
    return base::fail(wrapped(ErrNotSignedIn, "token expired"));
  }
  Who w;
  w.account = me.account;
  w.handle = me.handle;
  w.groups = me.groups;
  for (const auto& i : me.identities) w.identities.push_back({i.provider.value, i.id, i.handle});
  if (me.avatar) w.avatar = Avatar{me.avatar->id, me.avatar->width, me.avatar->height, me.avatar->source};
  w.tokenId = me.token.id;
  if (me.token.expiresAt) w.expiresAt = unixMs(*me.token.expiresAt);
  return w;
}

std::optional<Who> Auth::recall(std::string_view token) const {
  const std::string key = cacheKey(token);
  // Steady time keeps a change of the wall clock from stretching or cutting an entry's life.
  // Sessions use wall time instead, because their start is stored in the cookie.
  const auto now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || now - it->second.checked > cfg_.recheck) return std::nullopt;
  return it->second.who;
}

void Auth::remember(std::string_view token, const Who& who) const {
  const std::string key = cacheKey(token);
  const auto now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  // The sweep drops stale entries alone, so with more fresh ones than this the cache goes on
  // growing.
  if (cache_.size() > kCacheSweepAbove) {
    std::erase_if(cache_, [&](const auto& e) { return now - e.second.checked > cfg_.recheck; });
  }
  cache_[key] = Cached{who, now};
}

void Auth::forget(std::string_view token) const {
  const std::string key = cacheKey(token);
  std::lock_guard lock(mu_);
  cache_.erase(key);
}

// Revoking needs the token's id, so the service is asked for it first. This calls the API directly
// and not whoami, whose audience and expiry checks would stop a token this service refuses from
// being revoked.
void Auth::revoke(const base::Context& ctx, std::string_view token) const {
  auto me = api_.whoamiWithResponse(ctx, {bearer(token)});
  if (!me || !me->json200) return;
  // The answer changes nothing here: a token that cannot be revoked is the service's to expire.
  (void)api_.revokeTokenWithResponse(ctx, me->json200->token.id, {bearer(token)});
}

void Auth::signOutAtIdentity(const base::Context& ctx, std::string_view token) const {
  auto res = api_.signOutWithResponse(ctx, {bearer(token)});
  if (!res) {
    log_.warn("identity client: sign out at identity", "error", res.error());
    return;
  }
  // A 401 means the token is already dead, so there is nothing left to end. Any other status falls
  // back to revoking this one token; a call that failed outright is just logged.
  if (res->statusCode() == 204 || res->statusCode() == 401) return;
  log_.warn("identity client: sign out at identity", "status", res->statusCode());
  revoke(ctx, token);
}

// ---- Guards

http::Handler Auth::require(http::Handler h) const {
  // The handler captures this, so the Auth must outlive it. An empty token needs no case of its
  // own, as whoToken answers it with ErrNotSignedIn without a call.
  return [this, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    std::string t = token(r);
    auto who = whoToken(r.ctx(), t);
    if (!who) {
      // This comes before the cookie is removed, so that an outage does not sign people out.
      if (base::is(who.error(), ErrIdentityUnavailable)) {
        log_.warn("identity client: whoami", "error", who.error());
        fail(w, 503, "sign-in is unavailable; try again shortly");
        return;
      }
      // Removes a cookie that no longer works; a visitor who sent none gets no Set-Cookie.
      if (http::cookieValue(r.header, cfg_.cookie)) setCookie(w, cfg_.cookie, "", {});
      if (wantsPage(r)) {
        w.header().set("Location", signInUrl(r.target));
        w.writeHeader(303);
        return;
      }
      fail(w, 401, "sign in required");
      return;
    }
    auto ctx = base::Context::withValue(r.ctx(), std::string(kWhoKey), std::move(*who));
    ctx = base::Context::withValue(ctx, std::string(kTokenKey), t);
    http::RequestWithContext inner(r, std::move(ctx));
    h(inner, w);
  };
}

// The check is wrapped inside require, so the account is already on the context when it runs.
// Groups come from the cached answer, so a change of membership can take up to recheck to show.
http::Handler Auth::requireGroup(std::string group, http::Handler h) const {
  return require([group = std::move(group), h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    auto who = whoFrom(r.ctx());
    if (!who || !who->in(group)) {
      fail(w, 403, "this needs membership of " + group);
      return;
    }
    h(r, w);
  });
}

std::optional<Who> whoFrom(const base::Context& ctx) {
  const Who* w = ctx.value<Who>(kWhoKey);
  if (!w) return std::nullopt;
  return *w;
}

std::string tokenFrom(const base::Context& ctx) {
  const std::string* t = ctx.value<std::string>(kTokenKey);
  return t ? *t : std::string();
}

// ---- Where a request comes from

bool Auth::sameOrigin(const http::Request& r) const {
  // One Origin only: with two, which one the browser meant is anybody's guess.
  if (r.header.values("Origin").size() > 1) return false;
  // An Origin that is present decides alone, and "null" is refused as unequal. Sec-Fetch-Site is
  // asked just when Origin is absent or empty, and with neither header the answer is no.
  if (auto origin = r.header.get("Origin"); !origin.empty()) return origin == cfg_.baseUrl;
  return r.header.get("Sec-Fetch-Site") == "same-origin";
}

std::string Auth::referrer(const http::Request& r) const {
  auto u = base::parseUrl(r.header.get("Referer"));
  // Scheme and host must both match, so a page on another port or over another scheme counts as
  // foreign and gives "/".
  if (!u || !u->hasHost || u->scheme + "://" + u->host != cfg_.baseUrl) return "/";
  std::string out = u->rawPath;
  if (!u->rawQuery.empty()) out += "?" + u->rawQuery;
  return out;
}

}  // namespace tarvo::identity
