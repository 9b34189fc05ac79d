// What the account backend's files share and nothing outside them sees.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/cloud/cloud.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tarvo::cloud {

// A plain-text refusal: the message and a line end.
void refuse(http::ResponseWriter& w, int status, std::string_view text);

struct Server::Attempt {
  std::string secret;  // SHA-256 of the poll secret
  std::string device;
  int kind = 1;
  int64_t expires = 0;  // Unix ms
  int64_t began = 0;    // Unix ms
  std::string from;     // the address that began it
  std::string token;    // once approved: the credential
  std::string account;
  std::string handle;
};

struct Server::Attempts {
  base::Mutex mu;
  std::map<std::string, Attempt> items GUARDED_BY(mu);  // by attempt id
};

struct Server::Registry {
  base::Mutex mu;
  std::string feedUrl GUARDED_BY(mu);
  std::shared_ptr<http::Sender> client GUARDED_BY(mu);
  std::atomic<int> reads{0};
};

struct AccountEngine {
  std::unique_ptr<store::Store> store;
  std::unique_ptr<server::Server> server;
  base::CancelFunc cancel;
  std::jthread loop;
};

// An account's place among the engines: taken under the engines lock, then the
// engine opens under the slot's own lock, so that opening one account's engine
// (a database, a server) holds up no other account.
struct Server::EngineSlot {
  // Held while the engine opens.
  base::Mutex mu ACQUIRED_AFTER(Server::clientMu_) ACQUIRED_BEFORE(Server::activeMu_);
  std::unique_ptr<AccountEngine> engine GUARDED_BY(mu);  // set once, under mu and the engines lock
  std::atomic<AccountEngine*> ready{nullptr};
  bool failed GUARDED_BY(mu) = false;  // the opening failed and the slot was given up
};

struct Server::Engines {
  base::Mutex mu ACQUIRED_AFTER(EngineSlot::mu, Server::clientMu_) ACQUIRED_BEFORE(Server::activeMu_);
  bool configured GUARDED_BY(mu) = false;
  EngineConfig config;  // set once under mu while configured is false; read without it after
  std::map<std::string, std::shared_ptr<EngineSlot>, std::less<>> items GUARDED_BY(mu);  // by account id
  bool closed GUARDED_BY(mu) = false;

  // Opens account's engine; no lock held (config is fixed once configured).
  base::Result<std::unique_ptr<AccountEngine>> open(const std::string& account);
  static void stop(AccountEngine& e);
};

}  // namespace tarvo::cloud
