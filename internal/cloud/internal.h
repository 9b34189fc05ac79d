// What the account backend's files share and nothing outside them sees.
#pragma once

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

struct Server::Engines {
  std::mutex mu;
  bool configured = false;
  EngineConfig config;
  std::map<std::string, std::unique_ptr<AccountEngine>> items;  // by account id
  bool closed = false;

  // The open engine of account, opened when needed; under mu.
  base::Result<AccountEngine*> engineLocked(const std::string& account);
};

}  // namespace tarvo::cloud
