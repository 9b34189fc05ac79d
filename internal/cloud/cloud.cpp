/*
 * Builds the account server's HTTP handler and guards the routes that need a signed-in account.
 * Handler() puts the routes into one mux; gate() wraps the relay, authenticates each request and
 * stores the caller in the context, where whoOf and deviceFrom look it up. A request made with a
 * device credential is also tracked in active_, so that cancelDevice can end it while it runs. The
 * revocations_ counter and clientMu_ settle the race between checking a credential and revoking
 * it. The version and address checks are plain functions that use no server state.
 */
#include "internal/cloud/cloud.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/cloud/internal.h"
#include "internal/http/withctx.h"

namespace tarvo::cloud {

// gate stores this value only for a request that came with a device credential; a session or an
// ordinary bearer token sets whoOf alone.
const DeviceIdentity* deviceFrom(const base::Context& ctx) {
  return ctx.value<DeviceIdentity>(kDeviceKey);
}
const identity::Who* whoOf(const base::Context& ctx) { return ctx.value<identity::Who>(kWhoKey); }

void refuse(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");  // a client that went away needs no answer
}

// ---- versions

namespace {

// Refuses leading zeros, so each number has one spelling: "0" passes, "01" and "" do not.
// compareDecimal depends on this.
bool decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Compares two decimals without leading zeros, of any length.
int compareDecimal(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger: "10" beats "9" by length, though as
  // text it sorts first. Nothing is converted to an integer, so nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Keeps empty pieces, so "1..2" gives three, the middle one empty, and returns at least one piece
// for any input. The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// Three decimals and an optional suffix: "1.2.3-rc.1" passes; "1.2", "1.02.3" and "1.2.3-" fail.
// The first dash splits the two, so the suffix may hold further dashes.
bool versionForm(std::string_view v) {
  std::string_view core = v, suffix;
  bool hasSuffix = false;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    suffix = v.substr(dash + 1);
    hasSuffix = true;
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return false;
  for (auto n : nums)
    if (!decimal(n)) return false;
  if (hasSuffix) {
    if (suffix.empty()) return false;
    for (char c : suffix) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

// Gives false when either text is malformed, so a false answer does not prove that a is older. The
// form check also guarantees the three numbers that the loop indexes.
bool versionAtLeast(std::string_view a, std::string_view b) {
  if (!versionForm(a) || !versionForm(b)) return false;
  auto cut = [](std::string_view v) {
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair{v, std::string_view()};
    return std::pair{v.substr(0, dash), v.substr(dash + 1)};
  };
  auto [ca, sa] = cut(a);
  auto [cb, sb] = cut(b);
  auto na = split(ca, '.'), nb = split(cb, '.');
  for (size_t i = 0; i < 3; ++i) {
    if (int c = compareDecimal(na[i], nb[i]); c != 0) return c > 0;
  }
  // With equal numbers, 1.2.0 is at least 1.2.0-rc1, but not the reverse. Two different suffixes
  // are not ranked: rc2 against rc1 gives false either way round.
  return sa == sb || sa.empty();
}

// ---- addresses

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "[::1]:80" into "::1" and "80". The port is required as a separator but its text is not
// checked and may be empty.
std::optional<HostPort> splitHostPort(std::string_view addr) {
  if (addr.starts_with("[")) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(addr.substr(0, colon));
  // An IPv6 address without brackets is refused, because its last group cannot be told from a
  // port.
  if (host.find(':') != std::string::npos) return std::nullopt;
  return HostPort{host, std::string(addr.substr(colon + 1))};
}

}  // namespace

bool adoptionAddress(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return false;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if (a == 0) return false;
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7f000000, 8) || in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) ||
           in(0x64400000, 10);
  }
  if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    if (std::memcmp(&v6, &any, sizeof v6) == 0) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // The mask drops the lowest bit, so first bytes fc and fd both match. Link-local fe80 does
    // not.
    return (v6.s6_addr[0] & 0xfe) == 0xfc;
  }
  return false;
}

bool loopbackAddress(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return false;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// ---- the Server

Server::Server(Store* store, identity::Auth* auth, std::string origin, base::Sealer sealer)
    : store_(store), auth_(auth), origin_(std::move(origin)), sealer_(std::move(sealer)) {}

// Trailing slashes are cut because foreignOrigin compares this text exactly with the Origin
// header, which browsers send without a path.
base::Result<std::unique_ptr<Server>> Server::New(Store* store, identity::Auth* auth, std::string baseUrl,
                                                  std::string_view key) {
  if (!store || !auth) return base::fail("cloud store and identity are required");
  auto sealer = TARVO_TRY(base::Sealer::make(key));
  while (baseUrl.ends_with('/')) baseUrl.pop_back();
  std::unique_ptr<Server> s(new Server(store, auth, std::move(baseUrl), std::move(sealer)));
  s->attempts_ = std::make_unique<Attempts>();
  s->registry_ = std::make_unique<Registry>();
  s->engines_ = std::make_unique<Engines>();
  return s;
}

Server::~Server() { Close(); }

int64_t Server::nowMs() const {
  static const base::SystemClock system;
  return (clock_ ? *clock_ : system).nowMs();
}

base::Result<std::string> Server::sealProof(std::string_view token) const { return sealer_.seal(token); }

base::Result<std::string> Server::openProof(std::string_view sealed) const {
  if (sealed.size() < base::Sealer::kNonceSize) return base::fail("invalid credential");
  return sealer_.open(sealed);
}

std::pair<base::Context, std::function<void()>> Server::trackDevice(const base::Context& ctx, const std::string& id) {
  // Without a seen value the revocation check is skipped, so the result holds a pair and can be
  // dereferenced.
  return *trackDevice(ctx, id, std::nullopt);
}

// Registers a request under its device and returns a child context with the function that ends the
// tracking. seen must be the counter as read before the credential check; nullopt means that a
// revocation came in between and the caller must check again.
std::optional<std::pair<base::Context, std::function<void()>>> Server::trackDevice(const base::Context& ctx,
                                                                                  const std::string& id,
                                                                                  std::optional<uint64_t> seen) {
  auto [child, cancel] = base::Context::withCancel(ctx);
  uint64_t key;
  {
    base::MutexLock l(activeMu_);
    // Compared under the same lock as the insert below. cancelDevice raises the counter under it
    // too, so it either finds this entry or makes this test fail.
    if (seen && *seen != revocations_.load()) {
      cancel();
      return std::nullopt;
    }
    key = ++nextActive_;
    active_[id][key] = cancel;
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  // cancel = cancel: clang 14 (scripts/threadcheck) cannot capture a structured binding.
  auto release = [this, id, key, cancel = cancel, released] {
    // The release may be called several times, by TrackedLate's finish, cut and destructor; the
    // exchange lets just the first one act.
    if (released->exchange(true)) return;
    cancel();
    base::MutexLock l(activeMu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    it->second.erase(key);
    // Dropping the empty entry keeps active_ from growing with devices that have no request
    // running.
    if (it->second.empty()) active_.erase(it);
  };
  return std::pair{child, std::function<void()>(release)};
}

// The counter covers all devices: revoking one also sends other devices' requests that are between
// check and tracking to a second look at their own row. Entries stay in active_ until their
// release removes them.
void Server::cancelDevice(const std::string& id) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock l(activeMu_);
    // Every request checked before this point and not yet tracked is checked again.
    revocations_.fetch_add(1);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    for (auto& [k, c] : it->second) cancels.push_back(c);
  }
  // Called outside activeMu_: a cancellation runs callbacks that may release.
  for (auto& c : cancels) c();
}

// A request without an Origin header passes, as clients other than browsers usually send none. Two
// or more are refused even if they are equal.
bool Server::foreignOrigin(const http::Headers& h) const {
  auto origins = h.values("Origin");
  return origins.size() > 1 || (origins.size() == 1 && origins[0] != origin_);
}

// Takes one of three paths: no bearer token goes to the identity's own check, an ordinary token to
// whoToken, and a device credential to the store. The store's sealed proof is opened into a token,
// whose account must equal the one recorded with the proof.
base::Result<identity::Who> Server::authenticate(const http::Request& r, std::optional<DeviceIdentity>& device) {
  std::string_view auth = r.header.get("Authorization");
  if (!auth.starts_with("Bearer ")) return auth_->check(r);
  std::string_view token = auth.substr(7);
  if (!token.starts_with(kCredentialPrefix)) return auth_->whoToken(r.ctx(), token);
  auto proof = store_->DeviceProof(token);
  if (!proof) return base::fail(identity::ErrNotSignedIn);
  auto opened = openProof(proof->proof);
  if (!opened) return base::fail(identity::ErrNotSignedIn);
  // An error from whoToken passes through unchanged, so an unavailable identity service becomes a
  // 503 in gate and not a 401.
  auto who = TARVO_TRY(auth_->whoToken(r.ctx(), *opened));
  if (who.account != proof->account) return base::fail(identity::ErrNotSignedIn);
  DeviceIdentity d;
  d.id = std::string(split(token, '_')[1]);
  d.account = proof->account;
  d.kind = proof->kind;
  // Set last, so a refused credential leaves device empty.
  device = std::move(d);
  return who;
}

namespace {

// The answer of a tracked device request: when the handler hands its answer over
// to be ended later (a stream), the request stays tracked until that answer ends.
class TrackedLate final : public http::LateWriter {
 public:
  TrackedLate(std::shared_ptr<http::LateWriter> in, std::function<void()> release)
      : in_(std::move(in)), release_(std::move(release)) {}
  // Covers an answer dropped without finish or cut, which would otherwise stay tracked.
  ~TrackedLate() override { release_(); }
  base::Status write(std::string_view d) override { return in_->write(d); }
  bool backlogged() const override { return in_->backlogged(); }
  void whenRoom(std::function<void()> fn) override { in_->whenRoom(std::move(fn)); }
  size_t queued() const override { return in_->queued(); }
  void whenBelow(size_t b, std::function<void()> fn) override { in_->whenBelow(b, std::move(fn)); }
  void whenReadEnded(std::function<void()> fn) override { in_->whenReadEnded(std::move(fn)); }
  // The answer is finished before the release, because the release cancels the request's context.
  void finish(http::Headers trailer) override {
    in_->finish(std::move(trailer));
    release_();
  }
  void cut() override {
    in_->cut();
    release_();
  }

 private:
  std::shared_ptr<http::LateWriter> in_;
  std::function<void()> release_;
};

class TrackedWriter final : public http::ResponseWriter {
 public:
  TrackedWriter(http::ResponseWriter& in, std::function<void()> release) : in_(in), release_(std::move(release)) {}
  http::Headers& header() override { return in_.header(); }
  void writeHeader(int s) override { in_.writeHeader(s); }
  base::Status write(std::string_view d) override { return in_.write(d); }
  base::Status flush() override { return in_.flush(); }
  bool headerWritten() const override { return in_.headerWritten(); }
  http::Headers& trailer() override { return in_.trailer(); }
  // When the inner writer cannot detach, detached_ stays false and gate does the release itself.
  std::shared_ptr<http::LateWriter> detach() override {
    auto late = in_.detach();
    if (!late) return nullptr;
    detached_ = true;
    return std::make_shared<TrackedLate>(std::move(late), release_);
  }
  bool detached() const { return detached_; }

 private:
  http::ResponseWriter& in_;
  std::function<void()> release_;
  bool detached_ = false;
};

}  // namespace

http::Handler Server::gate(http::Handler h) {
  return [this, h = std::move(h)](http::Request& r, http::ResponseWriter& w) {
    if (foreignOrigin(r.header)) return refuse(w, 403, "origin refused");
    // Taken before the credential is checked: a revocation after this point
    // sends the request back to the client lock below.
    uint64_t seen = revocations_.load();
    std::optional<DeviceIdentity> device;
    auto who = authenticate(r, device);
    if (!who) {
      if (base::is(who.error(), identity::ErrIdentityUnavailable)) return refuse(w, 503, "Service Unavailable");
      return refuse(w, 401, "Unauthorized");
    }
    if (who->account.empty()) return refuse(w, 401, "unauthorized");
    base::Context ctx = base::Context::withValue(r.ctx(), std::string(kWhoKey), *who);
    std::function<void()> release;
    if (device) {
      // A revocation deletes the row and then ends the device's tracked requests.
      // Tracked before any revocation since the check: it will be ended. Otherwise
      // the row is read again under the lock the revokers hold.
      if (checkedHook_) checkedHook_(device->id);
      auto tracked = trackDevice(ctx, device->id, seen);
      if (!tracked) {
        // Revokers hold this lock, so the device cannot be revoked between reading its row and
        // tracking the request. That is why the second trackDevice needs no seen value.
        base::UniqueLock l(clientMu_);
        auto live = store_->deviceLive(device->id, device->account);
        // A failed read counts as a revoked device.
        if (!live || !*live) {
          l.unlock();
          return refuse(w, 401, "unauthorized");
        }
        tracked = trackDevice(ctx, device->id);
      }
      // Built on the tracked child context, so that cancelDevice reaches whatever the handler
      // waits on.
      ctx = base::Context::withValue(tracked->first, std::string(kDeviceKey), *device);
      release = tracked->second;
    }
    w.header().set("Cache-Control", "no-store");
    http::RequestWithContext cr(r, ctx);
    if (!release) return h(cr, w);
    TrackedWriter tw(w, release);
    h(cr, tw);
    // After a detach the TrackedLate holds the release; calling it here would cancel a stream that
    // is still running.
    if (!tw.detached()) release();
  };
}

// ---- routes

namespace {

constexpr std::string_view kLanding = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>Tarvo</title></head>
<body>
<h1>Tarvo</h1>
<p>Your printers, queue, library and connected clients.</p>
<p><a href="/auth/signin">Sign in</a></p>
</body>
</html>
)";

}  // namespace

// The mux is built on the first call and reused afterwards. Its handlers capture this, so the
// Server must outlive them.
http::Handler Server::Handler() {
  if (!mux_) {
    mux_ = std::make_unique<http::Mux>();
    http::Mux& mux = *mux_;
    auth_->routes(mux);
    mountSignIn(mux);
    mountRegistry(mux);
    auto relay = gate([this](http::Request& r, http::ResponseWriter& w) { serveAccount(r, w); });
    // Uploads are bounded by the engine's own rule.
    mux.handle("/blobs/", relay, std::numeric_limits<uint64_t>::max());
    mux.handle("/camera/", relay);
    mux.handle("GET /healthz", [](http::Request&, http::ResponseWriter& w) { w.writeHeader(204); });
    // Takes what no other route matched: the RPC paths go through the gate, the exact path "/"
    // shows the landing page without sign-in, and the rest gets 404.
    mux.handle("/", [relay](http::Request& r, http::ResponseWriter& w) {
      if (r.path.starts_with("/tarvo.v1.")) return relay(r, w);
      if ((r.method == "GET" || r.method == "HEAD") && r.path == "/") {
        w.header().set("Content-Type", "text/html; charset=utf-8");
        w.writeHeader(200);
        (void)w.write(kLanding);  // a client that went away needs no answer
        return;
      }
      refuse(w, 404, "404 page not found");
    });
  }
  return mux_->handler();
}

// Until Handler() has built the mux, every path has the default limit; afterwards the route
// decides, which gives /blobs/ its larger one.
uint64_t Server::bodyLimit(std::string_view method, std::string_view path) const {
  return mux_ ? mux_->bodyLimit(method, path) : http::Mux::kDefaultBodyLimit;
}

}  // namespace tarvo::cloud
