// The Store's one connection and what every area of it shares: the gate that
// hands the connection to one caller at a time, transactions, the clock every
// written time comes from, and how messages are kept as text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/store/errors.h"
#include "internal/store/sql.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvo::store {

class Core;

// The database handle: each statement waits for the connection, runs and gives
// it back. A SELECT runs on a connection of its own for reading when one is
// free, beside other reads and the writes; it still waits for a write or a
// transaction that came before it, so that it sees what they wrote.
class Db final : public Queryer {
 public:
  explicit Db(Core& s) : s_(s) {}
  base::Result<ExecResult> exec(const base::Context& ctx, std::string_view sql, Args args = {}) override;
  base::Status query(const base::Context& ctx, std::string_view sql, Args args,
                     const std::function<base::Status(const Row&)>& each) override;
  base::Status queryRow(const base::Context& ctx, std::string_view sql, Args args,
                        const std::function<void(const Row&)>& scan) override;

 private:
  // Runs run on a reader when sql only reads (beside the others), else on the
  // connection, held for it.
  base::Status onConn(const base::Context& ctx, std::string_view sql, const std::function<base::Status(Conn&)>& run);
  Core& s_;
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

// The connection under every area (a virtual base of each, so that the Store
// holds it once), and the few for reading beside it.
class Core {
 public:
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Closes the connection once the statements running and waiting are done.
  base::Status Close();

  // The clock every written time comes from, and the one its users compare
  // those times with: the system clock until set. Set before the store is
  // shared, with a clock that outlives it (the demo's replayed clock, a test's).
  void SetClock(const base::Clock& clock) { clock_ = &clock; }
  const base::Clock& clock() const { return *clock_; }
  // The clock's wall time, milliseconds since the epoch.
  int64_t Now() const { return clock_->nowMs(); }

  // Runs body in one transaction (begun IMMEDIATE: it writes); commits when it
  // succeeds, else rolls back and returns its error unchanged.
  base::Status tx(const base::Context& ctx, const std::function<base::Status(Tx&)>& body);

  // The handle every statement outside a transaction runs on.
  Db& db() { return db_; }
  // How many callers wait for the connection now.
  size_t waiting();
  // How many statements the store has run since it opened.
  uint64_t statements() const;

  // Connections for reads outside a transaction, opened as reads need them.
  static constexpr int kReaders = 4;

  // A message as the store keeps it: its canonical JSON on one line; "" for an
  // absent message, one with no field set, or one that cannot be encoded.
  static std::string encode(const google::protobuf::Message* m);
  static std::string encode(const google::protobuf::Message& m) { return encode(&m); }

  // Small maps of text to text as one JSON object ("" when empty), and back.
  static std::string encodeMap(const std::map<std::string, std::string>* m);
  static std::string encodeMap(const std::map<std::string, std::string>& m) { return encodeMap(&m); }
  static std::optional<std::map<std::string, std::string>> decodeMap(std::string_view text);

 protected:
  // The areas' constructors name it; only the Store's opens a connection.
  Core() = default;
  explicit Core(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  virtual ~Core();

  // The right to use the connection: one holder at a time, handed to the
  // waiters one by one in the order they came (a release wakes only the next);
  // a waiter whose context ends leaves the line. A waiter sleeps until its turn:
  // watching for it would take the CPU from the holder it waits for.
  base::Status acquire(const base::Context& ctx);
  void release();
  struct Hold {
    Core* s;
    ~Hold() { s->release(); }
  };

  // A connection to read on: one of the readers, or (none free) the connection
  // itself, held as acquire holds it. Reads wait in the same line as the rest.
  base::Result<Conn*> acquireRead(const base::Context& ctx);
  void releaseRead(Conn* c);
  struct ReadHold {
    Core* s;
    Conn* c;
    ~ReadHold() { s->releaseRead(c); }
  };
  // Reads may use readers on the database at path from now on.
  void readersAt(std::string path);

  std::unique_ptr<Conn> conn_;
  Db db_{*this};

 private:
  friend class Db;
  // Gives the connection to the next waiter, or frees it; gateMu_ held.
  void passOn() REQUIRES(gateMu_);
  // Waits for the caller's turn in the line (lock holds gateMu_): true when a read
  // (read) may go beside the others, false when the connection is the caller's.
  base::Result<bool> takeTurn(base::UniqueLock& lock, const base::Context& ctx, bool read) REQUIRES(gateMu_);

  const base::Clock* clock_ = &base::systemClock();
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // under gateMu_
    bool read = false;     // would read beside others
    bool shared = false;   // granted so: a reader is counted for it
  };
  // Whether a read may go beside the others now (gateMu_ held): a reader is free
  // or may be opened.
  bool readerRoom() const REQUIRES(gateMu_) { return !readerPath_.empty() && readersBusy_ < kReaders; }
  base::Mutex gateMu_;
  bool busy_ GUARDED_BY(gateMu_) = false;
  std::list<Waiter*> line_ GUARDED_BY(gateMu_);
  std::string readerPath_ GUARDED_BY(gateMu_);
  std::vector<std::unique_ptr<Conn>> readersFree_ GUARDED_BY(gateMu_);
  int readersBusy_ GUARDED_BY(gateMu_) = 0;  // reads going on beside the connection
  std::condition_variable readersDone_;      // readersBusy_ fell to 0
  std::atomic<uint64_t> readStatements_{0};  // run on readers
};

}  // namespace tarvo::store
