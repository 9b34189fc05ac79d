// The Store: the only reader and writer of a server's database "tarvo.db".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/errors.h"
#include "internal/store/sql.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {

// A schema script built into the program: "schema/014_timelapse.sql" and its text.
struct Script {
  std::string_view name;
  std::string_view text;
};

// The scripts of internal/store/schema, in ascending name order.
std::span<const Script> builtinScripts();

// An API token without its secret.
struct Token {
  std::string ID;
  std::string Name;
  std::string Role;
  int64_t CreatedAt = 0;
  int64_t LastUsedAt = 0;  // 0 when never used
};

// One row of the blob index.
struct Blob {
  std::string SHA256;
  int64_t Size = 0;
  std::string Location;
  int64_t CreatedAt = 0;
  std::string Kind;
};

// The storage one blob kind takes.
struct Use {
  std::string Kind;
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// The blob kinds in their fixed order; "other" takes every kind not known.
inline constexpr std::string_view kBlobKinds[] = {"timelapse", "slice", "part", "onshape", "picture", "other"};

class Store;

// The database handle: each statement waits for the one connection, runs and
// gives it back.
class Db final : public Queryer {
 public:
  explicit Db(Store& s) : s_(s) {}
  base::Result<ExecResult> exec(const base::Context& ctx, std::string_view sql, Args args = {}) override;
  base::Status query(const base::Context& ctx, std::string_view sql, Args args,
                     const std::function<base::Status(const Row&)>& each) override;
  base::Status queryRow(const base::Context& ctx, std::string_view sql, Args args,
                        const std::function<void(const Row&)>& scan) override;

 private:
  Store& s_;
};

// An open transaction; it holds the connection from begin to commit or rollback.
class Tx final : public Queryer {
 public:
  Tx(Conn& c, const base::Context& ctx) : c_(c), ctx_(ctx) {}
  base::Result<ExecResult> exec(const base::Context& ctx, std::string_view sql, Args args = {}) override;
  base::Status query(const base::Context& ctx, std::string_view sql, Args args,
                     const std::function<base::Status(const Row&)>& each) override;
  base::Status queryRow(const base::Context& ctx, std::string_view sql, Args args,
                        const std::function<void(const Row&)>& scan) override;

 private:
  Conn& c_;
  base::Context ctx_;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating) "tarvo.db" in dir and applies every pending script.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  // The same with another set of scripts; for tests of the runner.
  static base::Result<std::unique_ptr<Store>> openWith(const std::string& dir, std::span<const Script> scripts,
                                                       int target = 0);

  base::Status Close();

  // The clock every written time comes from (milliseconds since the epoch).
  // Called before the store is shared.
  void SetClock(std::function<int64_t()> now);
  // The same from a clock that outlives the store (the demo's replayed clock).
  void SetClock(const base::Clock& clock);
  int64_t Now() const;

  // Applies every pending script (target <= 0), or those numbered at most target.
  base::Status migrate();
  base::Status migrateTo(int target);
  base::Status migrateWith(std::span<const Script> scripts, int target);

  // Runs body in one transaction (begun IMMEDIATE: it writes); commits when it
  // succeeds, else rolls back and returns its error unchanged.
  base::Status tx(const base::Context& ctx, const std::function<base::Status(Tx&)>& body);

  // The handle every statement outside a transaction runs on.
  Db& db() { return db_; }

  // A message as the store keeps it: its canonical JSON on one line; "" for an
  // absent message, one with no field set, or one that cannot be encoded.
  static std::string encode(const google::protobuf::Message* m);
  static std::string encode(const google::protobuf::Message& m) { return encode(&m); }

  // Small maps of text to text as one JSON object ("" when empty), and back.
  static std::string encodeMap(const std::map<std::string, std::string>* m);
  static std::string encodeMap(const std::map<std::string, std::string>& m) { return encodeMap(&m); }
  static std::optional<std::map<std::string, std::string>> decodeMap(std::string_view text);

  // Key-value table: the kept bytes, or "" without an error when absent.
  base::Result<std::string> GetValue(const base::Context& ctx, std::string_view key);
  base::Status PutValue(const base::Context& ctx, std::string_view key, std::string_view value);

  // Onshape part studios as tessellated at one exact state.
  base::Result<std::string> OnshapeStudio(const base::Context& ctx, std::string_view key);
  base::Status PutOnshapeStudio(const base::Context& ctx, std::string_view key, std::string_view bodies);

  // API tokens.
  base::Result<std::string> MintToken(const base::Context& ctx, std::string_view name, std::string_view role);
  base::Result<Token> Authenticate(const base::Context& ctx, std::string_view text);
  base::Result<std::vector<Token>> Tokens(const base::Context& ctx);
  base::Status RevokeToken(const base::Context& ctx, std::string_view name);
  static std::string hashSecret(std::string_view secret);

  // Blob index.
  base::Result<Blob> GetBlob(const base::Context& ctx, std::string_view sha256);
  base::Status PutBlob(const base::Context& ctx, const Blob& b);
  base::Status NameBlob(const base::Context& ctx, std::string_view sha256, std::string_view kind);
  base::Result<std::vector<Use>> StorageUse(const base::Context& ctx);
  base::Result<std::vector<std::string>> MissingBlobs(const base::Context& ctx, std::span<const std::string> hashes);

  // ---- Beds and bed items, tags, folders, saved groups and versions, copy uids,
  //      the queue and the print history (beds.cpp, queue.cpp, ...).

  // (end of beds and the queue)

  // ---- Printers and their log, plates, changers, slices and keys, the library,
  //      part checks, the registry, notifications, watching, telemetry and statistics
  //      (printers.cpp, slices.cpp, library.cpp, ...).

  // (end of printers, slices and records)

 private:
  friend class Db;
  explicit Store(std::unique_ptr<Conn> c);

  // The right to use the connection: one holder at a time, waiting callers
  // give up when their context ends.
  base::Status acquire(const base::Context& ctx);
  void release();
  struct Hold {
    Store* s;
    ~Hold() { s->release(); }
  };

  std::unique_ptr<Conn> conn_;
  Db db_{*this};
  std::function<int64_t()> now_;
  // Finished slices by id, a read cache of the slice operations; absent until
  // first used. finishedMu_ guards it alone and is never held over a statement.
  std::mutex finishedMu_;
  std::unique_ptr<std::map<std::string, v1::Slice>> finished_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool busy_ = false;
};

}  // namespace tarvo::store
