// What the account backend's files share and nothing outside them sees.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  std::mutex mu;
  std::map<std::string, Attempt> items;  // by attempt id
};

struct Server::Registry {
  std::mutex mu;  // feed settings
  std::string feedUrl;
  std::shared_ptr<http::Sender> client;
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
struct EngineSlot {
  std::mutex mu;                             // held while the engine opens
  std::unique_ptr<AccountEngine> engine;     // set once, under mu and the engines lock
  std::atomic<AccountEngine*> ready{nullptr};
  bool failed = false;  // under mu: the opening failed and the slot was given up
};

struct Server::Engines {
  std::mutex mu;
  bool configured = false;
  EngineConfig config;  // set once while configured is false
  std::map<std::string, std::shared_ptr<EngineSlot>, std::less<>> items;  // by account id; under mu
  bool closed = false;

  // Opens account's engine; no lock held (config is fixed once configured).
  base::Result<std::unique_ptr<AccountEngine>> open(const std::string& account);
  static void stop(AccountEngine& e);
};

}  // namespace tarvo::cloud
