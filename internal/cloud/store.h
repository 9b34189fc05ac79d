// "cloud.db": the account backend's own small database. Clients of each account,
// the update operations their desktop apps asked for, the kind each device signed in
// as, and the device credentials (only the digest of their secret).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace tarvo::v1 {
class AccountClient;
}

namespace tarvo::cloud {

// A missing row, found with base::is.
inline const base::Error ErrNoRow = base::Error::sentinel("cloud store: no such row");

// The product's name and "cloud", the first part of every device credential.
inline constexpr std::string_view kCredentialWord = "tarvocloud";
inline constexpr std::string_view kCredentialPrefix = "tarvocloud_";
// How long a credential lasts from its making or its last renewal.
inline constexpr int64_t kCredentialSeconds = 30 * 24 * 3600;
// Device and client rows read on every relayed call are kept in memory this long
// at most, and at most this many of each; every write through the Store drops its
// row at once.
inline constexpr std::chrono::seconds kRowCacheAge{30};
inline constexpr size_t kRowCacheEntries = 4096;

// 32 bytes of the system's random source as 64 lower-case hex digits.
std::string randomID();

class Store {
 public:
  // Makes dir (0700) and opens "cloud.db" in it, creating the tables.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  base::Status Close();

  // Unix seconds; tests move it.
  void setNow(std::function<int64_t()> nowSeconds);
  int64_t nowSeconds() const;

  // ---- device credentials
  // A new device with its credential: "tarvocloud_" + device id + "_" + secret.
  base::Result<std::string> MintDevice(std::string_view account, std::string_view proof);
  struct Proof {
    std::string account;
    std::string proof;
    int kind = 0;  // the device's role; 0 without one
  };
  // The account and sealed proof of a credential that is well formed, known,
  // unexpired and whose secret matches. The row is served from memory while fresh.
  base::Result<Proof> DeviceProof(std::string_view credential);
  base::Status RevokeDevice(std::string_view credential);
  // Whether the device's row exists for account.
  base::Result<bool> deviceLive(std::string_view id, std::string_view account);
  // Rows changed by setting the expiry of (id, account).
  base::Result<int> renewDevice(std::string_view id, std::string_view account, int64_t expires);
  base::Status deleteDevice(std::string_view account, std::string_view id);

  // ---- device roles
  base::Status putRole(std::string_view id, int kind);
  // The kind kept for the device; 0 when there is none.
  base::Result<int> role(std::string_view id);

  // ---- clients
  // ErrNoRow when missing. Served from memory while fresh.
  base::Result<v1::AccountClient> client(std::string_view account, std::string_view id);
  base::Status saveClient(std::string_view account, const v1::AccountClient& c);
  base::Result<std::vector<v1::AccountClient>> clients(std::string_view account);

  // ---- update operations
  struct Kept {
    std::string hash;
    std::string data;
  };
  base::Result<std::optional<Kept>> update(std::string_view account, std::string_view operation);
  // Writes every record, then keeps the operation, in one transaction.
  base::Status commitUpdate(std::string_view account, std::string_view operation, std::string_view hash,
                            std::string_view data, const std::vector<v1::AccountClient>& records);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  class Stmt;
  base::Status execLocked(const char* sql) REQUIRES(mu_);
  base::Status saveClientLocked(std::string_view account, const v1::AccountClient& c) REQUIRES(mu_);

  struct DeviceRow {
    std::string account;
    std::string hash;  // SHA-256 of the secret
    std::string proof;
    int64_t expires = 0;
    int kind = 0;
  };
  // Rows kept in memory. Filled and dropped only with mu_ held, so that a read
  // racing a write never puts back what the write replaced; looked up under
  // rowsMu_ alone. Each of the three takes rowsMu_ itself, given which rows.
  template <class Row>
  struct Rows {
    struct Entry {
      Row row;
      std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<std::string, Entry> items;
  };
  template <class Row>
  std::optional<Row> recall(Rows<Row> Store::*rows, const std::string& key) const;
  template <class Row>
  void rememberLocked(Rows<Row> Store::*rows, const std::string& key, const Row& row) REQUIRES(mu_);
  template <class Row>
  void forgetLocked(Rows<Row> Store::*rows, const std::string& key) REQUIRES(mu_);

  mutable base::Mutex mu_;  // the one connection
  sqlite3* db_ GUARDED_BY(mu_);
  std::unordered_map<const char*, sqlite3_stmt*> cache_ GUARDED_BY(mu_);  // by the statement's text (a literal)
  // Its own lock: every credential check reads the clock, and must not wait
  // behind a write on the connection.
  mutable base::Mutex nowMu_;
  std::function<int64_t()> now_ GUARDED_BY(nowMu_);

  mutable base::Mutex rowsMu_ ACQUIRED_AFTER(mu_);
  Rows<DeviceRow> devices_ GUARDED_BY(rowsMu_);                         // by device id
  Rows<std::shared_ptr<const v1::AccountClient>> clients_ GUARDED_BY(rowsMu_);  // by clientKey
};

}  // namespace tarvo::cloud
