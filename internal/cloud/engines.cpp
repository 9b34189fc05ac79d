// One complete server per account, opened on first need, and the relay of an
// account's client requests to it. One account may take over an existing server's
// folder (adoption), served on a private listener with that server's own tokens.
#include <filesystem>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/blob/blob.h"
#include "internal/cloud/internal.h"
#include "internal/server/agents/agents.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/clients.pb.h"

namespace tarvo::cloud {

namespace fs = std::filesystem;

bool clientDraining(const v1::AccountClient& c);

// Works once: a second call fails, so the config never changes after `configured` turns true.
// `open` relies on that, since it reads `config` without holding `engines_->mu`. If creating the
// root fails, nothing is stored and the call can be repeated.
base::Status Server::ConfigureEngines(EngineConfig cfg) {
  base::MutexLock l(engines_->mu);
  if (engines_->configured) return base::fail("account engines already configured");
  // The two adoption fields must be both set or both empty; an account without a folder, or a
  // folder without an account, is refused.
  if (cfg.Root.empty() || cfg.AdoptionAccount.empty() != cfg.AdoptionDir.empty()) {
    return base::fail("tenant root and complete adoption mapping required");
  }
  TARVO_TRY(base::mkdirAll(cfg.Root, 0700));
  engines_->config = std::move(cfg);
  engines_->configured = true;
  return {};
}

// Runs under the slot's lock, not the engines' lock, so a slow open holds up only callers for the
// same account. It returns an engine whose loop is already running, or an error with the store
// closed again.
base::Result<std::unique_ptr<AccountEngine>> Server::Engines::open(const std::string& account) {
  fs::path dir;
  if (account == config.AdoptionAccount) {
    dir = config.AdoptionDir;
    std::error_code ec;
    // Checked before the `mkdirAll` below, so a wrong adoption path is reported instead of being
    // created as a new empty folder.
    if (!fs::is_regular_file(dir / "tarvo.db", ec)) return base::fail("adoption requires an existing database");
  } else {
    // Hashing gives a folder name of fixed length made only of hex digits, so slashes or ".." in
    // an account id cannot lead out of the root.
    dir = config.Root / base::sha256Hex(account);
  }
  TARVO_TRY(base::mkdirAll(dir, 0700));
  TARVO_TRY(base::mkdirAll(dir / "tmp", 0700));
  auto e = std::make_unique<AccountEngine>();
  e->store = TARVO_TRY(store::Store::Open(dir.string()));
  auto closeStore = [&] { (void)e->store->Close(); };  // the open's error is the one to tell
  base::Context bg = base::Context::background();
  auto bound = e->store->FindValue(bg, "cloud.account_id");
  if (!bound) {
    closeStore();
    return base::fail(bound.error());
  }
  // The first open writes the account id into the database and later opens compare against it. A
  // folder bound to "a" is therefore refused when opened for "b", whichever way the folder was
  // chosen.
  if (!*bound || (*bound)->empty()) {
    if (auto st = e->store->PutValue(bg, "cloud.account_id", account); !st) {
      closeStore();
      return base::fail(st.error());
    }
  } else if (**bound != account) {
    closeStore();
    return base::fail("database belongs to another account");
  }
  auto [ctx, cancel] = base::Context::withCancel(bg);
  server::Config sc;
  sc.Store = e->store.get();
  sc.AccountID = account;
  // A configured blob store is shared by the engines; otherwise each keeps its blobs in its own
  // folder.
  if (config.Blobs) {
    sc.Blobs = config.Blobs;
  } else {
    sc.Blobs = std::make_shared<blob::Dir>(dir / "blobs");
  }
  sc.Temp = dir / "tmp";
  sc.Data = dir;
  sc.Log = config.Logger;
  sc.Name = "Tarvo";
  sc.Version = config.Version;
  auto srv = server::Server::New(ctx, sc);
  if (!srv) {
    cancel();
    closeStore();
    return base::fail(srv.error());
  }
  e->server = std::move(*srv);
  e->cancel = cancel;
  // The loop gets a plain pointer and owns nothing. The server stays at the same heap address when
  // the `AccountEngine` is handed on, and `stop` joins the loop before destroying it.
  server::Server* s = e->server.get();
  // ctx = ctx: clang 14 (scripts/threadcheck) cannot capture a structured binding.
  e->loop = std::jthread([s, ctx = ctx] { s->Run(ctx); });
  return e;
}

// The order matters: cancel ends the loop's context, join waits until the loop has left the
// server, and only then does the server go, followed by the store it points to.
void Server::Engines::stop(AccountEngine& e) {
  e.cancel();
  if (e.loop.joinable()) e.loop.join();
  e.server.reset();
  (void)e.store->Close();
}

// Finds or opens an account's engine under two locks. The engines' lock covers the map and is
// released before the slot's lock is taken; later it is taken again while the slot's lock is held.
// Taking a slot's lock while holding the engines' lock would risk a deadlock. Without `create`, an
// account with no slot yields null, but a slot still opening is waited for.
base::Result<AccountEngine*> Server::engine(const std::string& account, bool create) {
  Engines& en = *engines_;
  std::shared_ptr<EngineSlot> slot;
  {
    base::MutexLock l(en.mu);
    if (en.closed || account.empty() || !en.configured) return base::fail("account engine unavailable");
    if (auto it = en.items.find(account); it != en.items.end()) {
      if (AccountEngine* e = it->second->ready.load()) return e;
      slot = it->second;
    } else if (!create) {
      return nullptr;
    } else {
      // Slots still opening count towards the limit too, as they are in the map before their
      // engine exists.
      if (en.items.size() >= kMaxEngines) return base::fail("account engine capacity reached");
      slot = std::make_shared<EngineSlot>();
      en.items.emplace(account, slot);
    }
  }
  // Whoever waits here finds the engine ready, or the slot given up.
  base::MutexLock sl(slot->mu);
  if (AccountEngine* e = slot->ready.load()) return e;
  // Only callers already holding this slot see the flag. The failed slot has left the map, so a
  // later call makes a new one and tries again.
  if (slot->failed) return base::fail("account engine unavailable");
  auto opened = en.open(account);
  if (opened) {
    // Clients left waiting to install drain in the new engine too.
    if (auto all = store_->clients(account)) {
      for (const auto& c : *all) {
        if (clientDraining(c)) (*opened)->server->agents().setClientDraining(c.id(), true);
      }
    }
  }
  // `Close` may have run during the open. Under this lock either `closed` is seen here and the new
  // engine is stopped, or the engine is published first and `Close` finds it in the map.
  base::MutexLock l(en.mu);
  if (!opened || en.closed) {
    slot->failed = true;
    if (auto it = en.items.find(account); it != en.items.end() && it->second == slot) en.items.erase(it);
    if (!opened) return base::fail(opened.error());
    Engines::stop(**opened);
    return base::fail("account engine unavailable");
  }
  slot->engine = std::move(*opened);
  slot->ready.store(slot->engine.get());
  return slot->engine.get();
}

// The slots are swapped out under the lock and stopped without it, because an opener needs that
// lock to finish. A second call returns at once.
void Server::Close() {
  if (!engines_) return;
  std::map<std::string, std::shared_ptr<EngineSlot>, std::less<>> slots;
  {
    base::MutexLock l(engines_->mu);
    if (engines_->closed) return;
    engines_->closed = true;
    slots.swap(engines_->items);
  }
  // An engine still opening is stopped by its opener, which finds the engines closed.
  for (auto& [id, slot] : slots) {
    // Cancelling all ready engines before joining any lets their loops wind down side by side
    // rather than one after another.
    if (AccountEngine* e = slot->ready.load()) e->cancel();
  }
  for (auto& [id, slot] : slots) {
    // Waits for an opener still holding the slot; it leaves `engine` empty after stopping its own,
    // hence the check below.
    base::MutexLock sl(slot->mu);
    if (slot->engine) Engines::stop(*slot->engine);
    slot->engine.reset();
    slot->ready.store(nullptr);
  }
}

size_t Server::engines() const {
  base::MutexLock l(engines_->mu);
  size_t n = 0;
  // Counts ready engines only: three slots with one still opening give 2.
  for (const auto& [id, slot] : engines_->items) n += slot->ready.load() != nullptr;
  return n;
}

base::Result<http::Handler> Server::LegacyHandler(const base::Context&, std::string_view account) {
  {
    base::MutexLock l(engines_->mu);
    if (!engines_->configured) return base::fail("account engines not configured");
  }
  AccountEngine* e = TARVO_TRY(engine(std::string(account)));
  return e->server->Handler();
}

base::Status Server::setDraining(const std::string& account, const v1::AccountClient& c) {
  {
    base::MutexLock l(engines_->mu);
    // Without account engines there is nothing to tell, so this counts as success.
    if (!engines_->configured) return {};
  }
  AccountEngine* e = TARVO_TRY(engine(account));
  e->server->agents().setClientDraining(c.id(), clientDraining(c));
  return {};
}

void Server::drainingChanged(const std::string& account, const std::vector<v1::AccountClient>& clients) {
  // Not open: it reads every client's state when it opens.
  auto e = engine(account, false);
  if (!e || !*e) return;
  for (const auto& c : clients) (*e)->server->agents().setClientDraining(c.id(), clientDraining(c));
}

// An empty result means no engine could answer, which differs from false, an engine's answer that
// the client is not draining.
std::optional<bool> Server::draining(const std::string& account, const std::string& client) {
  auto e = engine(account, false);
  if (!e || !*e) return std::nullopt;
  return (*e)->server->agents().isDraining(client);
}

base::Result<http::Handler> Server::accountHandler(const std::string& device, const std::string& account,
                                                   const std::string& handle) {
  // No client lock: a request that gets here is tracked by the gate, and ended by
  // any revocation after its check.
  auto c = device.empty() ? base::Result<v1::AccountClient>(base::fail(ErrNoRow)) : store_->client(account, device);
  if (!c || c->revoked()) return base::fail("account client unavailable");
  AccountEngine* e = TARVO_TRY(engine(account));
  // The person's handle is who added what the client adds, unless it says otherwise.
  return e->server->AccountHandler(c->id(), c->kind() == v1::CLIENT_KIND_HEADLESS ? "agent" : "app", handle);
}

void Server::serveAccount(http::Request& r, http::ResponseWriter& w) {
  const DeviceIdentity* d = deviceFrom(r.ctx());
  const identity::Who* who = whoOf(r.ctx());
  auto h = d ? accountHandler(d->id, d->account, who ? who->handle : std::string())
             : base::Result<http::Handler>(base::fail("account client unavailable"));
  if (!h) return refuse(w, 403, "registered account client required");
  (*h)(r, w);
}

// ---- adoption

base::Result<std::function<void()>> serveAdoption(const base::Context& stop, Server& s, std::string_view addr,
                                                  std::string_view account, const base::Logger& log) {
  // With no address the listener is off, and the caller still gets a function it can call.
  if (addr.empty()) return std::function<void()>([] {});
  if (account.empty() || !adoptionAddress(addr)) {
    return base::fail("adoption listener requires a fixed account and private IP address");
  }
  // The engine is obtained before listening, so a database that cannot be opened fails the start
  // and not the first request.
  auto engine = TARVO_TRY(s.LegacyHandler(stop, account));
  auto filtered = [engine](http::Request& r, http::ResponseWriter& w) {
    if (r.path.starts_with("/tarvo.v1.PairService/") || r.path.find("HostUpdate") != std::string::npos ||
        r.path.starts_with("/tarvo.v1.AccountService/")) {
      return refuse(w, 410, "sign in to the account service");
    }
    engine(r, w);
  };
  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.shutdownTimeout = std::chrono::milliseconds(0);
  auto hs = http::Server::listen(addr, filtered, opts);
  if (!hs) return base::fail(hs.error());
  std::shared_ptr<http::Server> server(std::move(*hs));
  log.info("adoption listener serving", "listen", server->address(), "account", std::string(account));
  // `close` can be reached from the stop hook, the check below and the returned function. Its
  // copies share this flag, so the server is shut down once.
  auto once = std::make_shared<std::once_flag>();
  auto close = [server, once] { std::call_once(*once, [&] { server->shutdown(); }); };
  auto hook = std::make_shared<base::DoneHook>(stop.onDone(close));
  if (stop.done()) close();
  return std::function<void()>([hook, close] {
    hook->reset();
    close();
  });
}

}  // namespace tarvo::cloud
