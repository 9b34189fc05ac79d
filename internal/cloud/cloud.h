// The account backend: many accounts of the identity service served from one
// process. People sign in with a browser; their desktop apps and headless clients
// get device credentials (signin.cpp), register as clients of the account
// (registry.cpp) and reach their account's own server engine through the relay
// (engines.cpp). This file's Server holds the route table, the gate every account
// route passes, and the bookkeeping of each device's requests in flight.
//
// Lock order, declared on the locks (ACQUIRED_AFTER): clientMu_, an engine slot's
// lock, the engines lock, then activeMu_, the last: nothing is taken while it is
// held. The attempts lock is never held with clientMu_. A relayed call takes none
// of clientMu_ and the store's connection while its rows are in memory.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/seal.h"
#include "internal/cloud/store.h"
#include "internal/http/http.h"
#include "internal/identity/identity.h"

namespace tarvo::blob {
class Store;
}
namespace tarvo::store {
class Store;
}
namespace tarvo::server {
class Server;
}
namespace tarvo::v1 {
class AccountClient;
class ApproveClientSignInRequest;
class ApproveClientSignInResponse;
}

namespace tarvo::cloud {

struct AccountEngine;

// The device behind a request, put on its context by the gate.
struct DeviceIdentity {
  std::string id;       // 64 hex digits
  std::string account;  // the account id
  int kind = 0;         // the ClientKind it signed in as; 0 without a role row
};
inline constexpr std::string_view kDeviceKey = "tarvo.cloud.device";
inline constexpr std::string_view kWhoKey = "tarvo.cloud.who";
const DeviceIdentity* deviceFrom(const base::Context& ctx);
const identity::Who* whoOf(const base::Context& ctx);

struct EngineConfig {
  std::filesystem::path Root;  // the engines' folders
  std::string Version;
  std::string AdoptionAccount;           // the account whose engine is AdoptionDir
  std::filesystem::path AdoptionDir;     // an existing server's data folder
  std::shared_ptr<blob::Store> Blobs;    // shared by all engines; none: a folder each
  const base::Logger* Logger = nullptr;
};

// At most this many engines are open at once.
inline constexpr size_t kMaxEngines = 100;
// At most this many sign-in attempts wait at once, and at most this many from one address.
inline constexpr size_t kMaxAttempts = 100;
inline constexpr size_t kMaxAttemptsPerAddress = 10;

// Whether version is three dot-separated decimals without leading zeros and an
// optional "-" suffix of letters, digits, "." and "-".
bool versionForm(std::string_view v);
// Whether a counts as at least b (a suffix counts below the same release without one).
bool versionAtLeast(std::string_view a, std::string_view b);
// Whether an address may carry the adoption listener: an IP literal, loopback,
// private or carrier-grade NAT, never unspecified.
bool adoptionAddress(std::string_view addr);
// Whether an address is an IP literal on loopback (the profiling listener's only place).
bool loopbackAddress(std::string_view addr);

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Store* store, identity::Auth* auth, std::string baseUrl,
                                                   std::string_view key);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status ConfigureEngines(EngineConfig cfg);
  // The route table; the Server must outlive it.
  http::Handler Handler();
  // The body limit of a request's route (after Handler).
  uint64_t bodyLimit(std::string_view method, std::string_view path) const;
  // Every account route passes this.
  http::Handler gate(http::Handler h);
  // Stops every engine; none opens again.
  void Close();

  // The whole ordinary handler of an account's engine (its own API tokens).
  base::Result<http::Handler> LegacyHandler(const base::Context& ctx, std::string_view account);

  // The client release feed and the HTTP client it is read with (tests point both
  // at their own feed).
  void setFeed(std::string url, std::shared_ptr<http::Sender> client);
  // The clock attempts and records are stamped with.
  void setClock(const base::Clock* clock) { clock_ = clock; }
  void setLogger(const base::Logger* log) { log_ = log; }
  // Open engines now.
  size_t engines() const;
  // Feed reads so far.
  int feedReads() const;
  // Whether account's engine holds client back as draining; none while it is not open.
  std::optional<bool> draining(const std::string& account, const std::string& client);

  // Tests only: runs in the gate after a device's credential is checked and before
  // its request is registered as in flight.
  void setCheckedHook(std::function<void(const std::string& device)> fn) { checkedHook_ = std::move(fn); }

  // A request registered as in flight for a device: the derived context and its release.
  std::pair<base::Context, std::function<void()>> trackDevice(const base::Context& ctx, const std::string& id);
  // Ends every request in flight of the device.
  void cancelDevice(const std::string& id);

  struct Attempt;
  struct Attempts;
  struct EngineSlot;
  struct Engines;
  struct Registry;

 private:
  Server(Store* store, identity::Auth* auth, std::string origin, base::Sealer sealer);

  int64_t nowMs() const;
  base::Result<std::string> sealProof(std::string_view token) const;
  base::Result<std::string> openProof(std::string_view sealed) const;

  // trackDevice, unless a revocation came after seen was read.
  std::optional<std::pair<base::Context, std::function<void()>>> trackDevice(const base::Context& ctx,
                                                                            const std::string& id,
                                                                            std::optional<uint64_t> seen);

  // A request whose "Origin" is not ours: another one, or more than one (which of
  // two the browser meant cannot be known). No Origin at all is not foreign.
  bool foreignOrigin(const http::Headers& h) const;
  // Who is calling, as the gate finds it; the device too when a credential is used.
  base::Result<identity::Who> authenticate(const http::Request& r, std::optional<DeviceIdentity>& device);

  // signin.cpp
  void mountSignIn(http::Mux& mux);
  void finishPage(http::Request& r, http::ResponseWriter& w);
  base::Status approveAttempt(Attempt& a, std::string_view token, const identity::Who& who);
  base::Result<v1::ApproveClientSignInResponse> approveClientSignIn(const base::Context& ctx,
                                                                    const http::Headers& header,
                                                                    const v1::ApproveClientSignInRequest& req);
  // registry.cpp
  void mountRegistry(http::Mux& mux);
  // engines.cpp
  void serveAccount(http::Request& r, http::ResponseWriter& w);
  base::Result<http::Handler> accountHandler(const std::string& device, const std::string& account,
                                             const std::string& handle);
  base::Status setDraining(const std::string& account, const v1::AccountClient& c);
  // The open engine of account; opened when create, else none when not open.
  base::Result<AccountEngine*> engine(const std::string& account, bool create = true);
  // Tells account's engine, if open, which of these clients drain.
  void drainingChanged(const std::string& account, const std::vector<v1::AccountClient>& clients);

  friend class CloudAccountService;
  friend class ClientServiceImpl;

  Store* store_;
  identity::Auth* auth_;
  std::string origin_;
  base::Sealer sealer_;
  const base::Clock* clock_ = nullptr;
  const base::Logger* log_ = nullptr;

  std::unique_ptr<Attempts> attempts_;
  // Held while clients and devices rows (in the store) are checked or changed, and
  // while a request is registered after its device's row was read again.
  base::Mutex clientMu_;
  base::Mutex activeMu_ ACQUIRED_AFTER(clientMu_);
  std::unordered_map<std::string, std::map<uint64_t, base::CancelFunc>> active_ GUARDED_BY(activeMu_);
  uint64_t nextActive_ GUARDED_BY(activeMu_) = 0;
  std::atomic<uint64_t> revocations_{0};  // devices revoked so far; changed under activeMu_
  std::function<void(const std::string&)> checkedHook_;

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Engines> engines_;
  std::unique_ptr<http::Mux> mux_;
};

// Serves the adoption account's engine on a private address, its pairing and
// update paths answered 410. The returned function stops it.
base::Result<std::function<void()>> serveAdoption(const base::Context& stop, Server& s, std::string_view addr,
                                                  std::string_view account, const base::Logger& log);

// The profiling listener: refused unless addr is on loopback. Runs until stopped.
class Profiles {
 public:
  static std::unique_ptr<Profiles> serve(std::string_view addr, const base::Logger& log);
  ~Profiles();
  std::string address() const;

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace tarvo::cloud
