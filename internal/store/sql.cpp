/*
 * Runs SQL text on one SQLite connection and hands the result rows to callbacks. exec, query and
 * queryRow all go through step, which takes the prepared statement from the cache, binds the
 * arguments, steps through the rows and resets the statement for its next use. While a statement
 * or script runs, an Interruption ties it to the caller's context through the interrupted_ flag,
 * which the busy and progress handlers read. The engine is opened without its own mutex, and the
 * cache and flag are shared by whatever runs on the connection, so one caller at a time may use
 * it.
 */
#include "internal/store/sql.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/store/errors.h"

namespace tarvo::store {

// A NULL column reads as 0 here and in real; isNull tells the two apart.
int64_t Row::integer(int col) const { return sqlite3_column_int64(st_, col); }
double Row::real(int col) const { return sqlite3_column_double(st_, col); }
bool Row::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int Row::columns() const { return sqlite3_column_count(st_); }

// Searches in a circle from the column after the last one found. With the names id, at, kind, a
// read of at leaves next_ at 2, so kind is found at once, and id after it wraps round to 0. If two
// columns share a name, the first one met from next_ on is taken.
int Row::index(std::string_view col) const {
  for (size_t k = 0; k < names_.size(); k++) {
    size_t i = (next_ + k) % names_.size();
    if (names_[i] == col) {
      next_ = i + 1;
      return static_cast<int>(i);
    }
  }
  std::fprintf(stderr, "store: no column %.*s in: %.*s\n", static_cast<int>(col.size()), col.data(),
               static_cast<int>(sql_.size()), sql_.data());
  std::abort();
}

std::string Row::text(int col) const { return std::string(view(col)); }

std::string_view Row::view(int col) const {
  // The text is asked for before its length: the call may convert the value, and the byte count
  // must be that of the converted text. NULL gives a null pointer and so reads as an empty view.
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

std::string Row::blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// The low byte of rc is the primary code: 517 (busy, snapshot) gives 5 (busy). With a handle, the
// message is that of the connection's latest call, so this must run before another call on it.
base::Error engineErrorOf(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  return base::Error::typed(EngineError{rc & 0xff, ext, msg}, msg);
}

// Interrupts the connection's running statement when the caller's context
// ends, for as long as it lives.
class Interruption {
 public:
  Interruption(Conn& c, const base::Context& ctx) : c_(c) {
    sqlite3* db = c.db_;
    std::atomic<bool>* flag = &c.interrupted_;
    hook_ = ctx.onDone([db, flag] {
      flag->store(true);
      sqlite3_interrupt(db);
    });
    // Catches a context that ended after step or execScript checked it but before the hook was in
    // place.
    if (ctx.done()) {
      flag->store(true);
      sqlite3_interrupt(db);
    }
  }
  ~Interruption() {
    // The hook goes first: if the flag were cleared before it, a context ending in between would
    // leave the flag set and stop the next statement.
    hook_.reset();
    c_.interrupted_.store(false);
  }

 private:
  Conn& c_;
  base::DoneHook hook_;
};

Conn::~Conn() { (void)close(); }  // no one is left to tell

// Returning 1 makes the engine try the lock again, 0 makes it give up with a busy error. count is
// the number of earlier calls for the same lock, from which the time already slept is worked out:
// for count 3 it is 1 + 2 + 5 = 8 ms, and the next delay is 10.
int Conn::busyHandler(void* self, int count) {
  // The engine's own waits, but one that gives up as soon as the caller's
  // context ends instead of sleeping out the whole timeout.
  static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int n = sizeof(delays) / sizeof(delays[0]);
  auto* c = static_cast<Conn*>(self);
  if (c->interrupted_.load()) return 0;
  int prior = 0;
  if (count < n) {
    for (int i = 0; i < count; i++) prior += delays[i];
  } else {
    prior = 0;
    for (int i = 0; i < n; i++) prior += delays[i];
    prior += (count - n) * delays[n - 1];
  }
  int delay = count < n ? delays[count] : delays[n - 1];
  if (prior >= kBusyTimeoutMs) return 0;
  // The last sleep is cut to end at the limit. The table adds up to 328 ms, so at count 58 prior
  // is 328 + 46 * 100 = 4928 and the delay becomes 72; the call after that gives up.
  if (prior + delay > kBusyTimeoutMs) delay = kBusyTimeoutMs - prior;
  // Sleep in short steps so that an interruption is seen soon.
  for (int slept = 0; slept < delay; slept += 5) {
    if (c->interrupted_.load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, delay - slept)));
  }
  return 1;
}

base::Result<std::unique_ptr<Conn>> Conn::open(const std::string& path) {
  // The engine counts every allocation under one mutex of the process unless
  // told not to, and the store's readers would queue on it: nothing reads the count.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  std::unique_ptr<Conn> c(new Conn());
  int rc = sqlite3_open_v2(path.c_str(), &c->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The engine usually leaves a handle even when opening fails, and the message is read from it
    // before c closes it.
    base::Error e = engineErrorOf(c->db_, rc);
    return base::fail(e);
  }
  sqlite3_extended_result_codes(c->db_, 1);
  // Both handlers keep the Conn's address, which stays the same when the unique_ptr is moved to
  // the caller.
  sqlite3_busy_handler(c->db_, &Conn::busyHandler, c.get());
  // sqlite3_interrupt is forgotten when it lands before a statement starts (the
  // engine clears it as the first statement begins): the flag, read every few
  // thousand steps, stops a statement whose context ended at any moment.
  sqlite3_progress_handler(
      c->db_, 1000, [](void* self) { return static_cast<Conn*>(self)->interrupted_.load() ? 1 : 0; }, c.get());
  static constexpr std::string_view settings[] = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA foreign_keys = ON",
      "PRAGMA synchronous = NORMAL",
  };
  for (auto s : settings) {
    // A new file turns to WAL under an exclusive lock; two processes creating the
    // same store at once both hold a shared one, and the engine answers one of them
    // busy at once rather than wait (each would wait for the other). It tries again.
    for (int waited = 0;; waited += 10) {
      auto r = c->query(base::Context::background(), s, {}, [](const Row&) { return base::ok(); });
      if (r) break;
      // Only a busy answer is tried again. waited counts this loop's own sleeps of 10 ms, so it
      // gives up after 500 of them.
      if ((sqlite3_errcode(c->db_) & 0xff) != SQLITE_BUSY || waited >= kBusyTimeoutMs) return base::fail(r.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return c;
}

// The cached statements are finalized first, since sqlite3_close refuses while one is left. After
// a success db_ is null and a further call does nothing, which lets the destructor call it again.
base::Status Conn::close() {
  for (auto& [sql, p] : cache_) sqlite3_finalize(p.st);
  cache_.clear();
  if (!db_) return base::ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return base::fail(engineErrorOf(db_, rc));
  db_ = nullptr;
  return base::ok();
}

// A statement stopped for its context fails with a mere interrupt or busy code, so the context's
// cause is told instead.
base::Error Conn::stepError(const base::Context& ctx, int rc) const {
  if (ctx.done()) return ctx.cause();
  return engineErrorOf(db_, rc);
}

// The cache is keyed by the exact text, and an entry stays until close. The returned pointer
// outlasts later insertions, because an unordered_map does not move its elements when it grows.
base::Result<Conn::Prepared*> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              &tail);
  if (rc != SQLITE_OK) return base::fail(engineErrorOf(db_, rc));
  // A text of only spaces or comments compiles without an error but yields no statement.
  if (!st) return base::fail(base::Error("store: empty statement"));
  Prepared p{st, {}};
  for (int i = 0; i < sqlite3_column_count(st); i++) {
    const char* name = sqlite3_column_name(st, i);
    p.names.emplace_back(name ? name : "");
  }
  return &cache_.emplace(std::move(key), std::move(p)).first->second;
}

namespace {

base::Status bindAll(sqlite3* db, sqlite3_stmt* st, Args args) {
  auto a = args.span();
  // The engine would silently take an unbound parameter as NULL, so a wrong count is refused here.
  if (static_cast<int>(a.size()) != sqlite3_bind_parameter_count(st)) {
    return base::failf("store: statement takes {} arguments, given {}", sqlite3_bind_parameter_count(st),
                       a.size());
  }
  for (size_t i = 0; i < a.size(); i++) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a[i].kind()) {
      case Arg::Kind::Null: rc = sqlite3_bind_null(st, idx); break;
      case Arg::Kind::Int: rc = sqlite3_bind_int64(st, idx, a[i].integer()); break;
      case Arg::Kind::Real: rc = sqlite3_bind_double(st, idx, a[i].real()); break;
      case Arg::Kind::Text: {
        auto t = a[i].text();
        // SQLITE_STATIC means the engine keeps the pointer and copies nothing, so the text must
        // live until Resetter clears the bindings. A null pointer would bind NULL, hence the ""
        // for an empty view.
        rc = sqlite3_bind_text64(st, idx, t.data() ? t.data() : "", t.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::Blob: {
        auto b = a[i].text();
        // An empty blob is bound as one of zero length, as a null data pointer would make it NULL.
        rc = b.empty() ? sqlite3_bind_zeroblob(st, idx, 0)
                       : sqlite3_bind_blob64(st, idx, b.data(), b.size(), SQLITE_STATIC);
        break;
      }
    }
    if (rc != SQLITE_OK) return base::fail(engineErrorOf(db, rc));
  }
  return base::ok();
}

// Resets a cached statement for its next use, whatever happened.
struct Resetter {
  sqlite3_stmt* st;
  ~Resetter() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

base::Result<ExecResult> Conn::exec(const base::Context& ctx, std::string_view sql, Args args) {
  TARVO_TRY(step(
      ctx, sql, args, [](const Row&) { return base::ok(); }, false, nullptr));
  // Both numbers belong to the connection, not the statement: after a BEGIN they are still those
  // of earlier writes.
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

base::Status Conn::query(const base::Context& ctx, std::string_view sql, Args args,
                         const std::function<base::Status(const Row&)>& each) {
  return step(ctx, sql, args, each, false, nullptr);
}

base::Status Conn::queryRow(const base::Context& ctx, std::string_view sql, Args args,
                            const std::function<void(const Row&)>& scan) {
  bool found = false;
  TARVO_TRY(step(
      ctx, sql, args,
      [&](const Row& row) {
        scan(row);
        return base::ok();
      },
      true, &found));
  if (!found) return base::fail(ErrNotFound);
  return base::ok();
}

// each must not run the same text on this connection: the cache would hand it the very statement
// being stepped.
base::Status Conn::step(const base::Context& ctx, std::string_view sql, Args args,
                        const std::function<base::Status(const Row&)>& each, bool onlyFirst, bool* found) {
  if (found) *found = false;
  statements_.fetch_add(1, std::memory_order_relaxed);
  if (ctx.done()) return base::fail(ctx.cause());
  auto p = TARVO_TRY(prepare(sql));
  sqlite3_stmt* st = p->st;
  // Placed before the binding, so that a failed bind or an error from each also leaves the
  // statement reset and without pointers to the caller's values.
  Resetter reset{st};
  TARVO_TRY(bindAll(db_, st, args));
  Interruption in(*this, ctx);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (found) *found = true;
    TARVO_TRY(each(Row(st, p->names, sql)));
    if (onlyFirst) return base::ok();
  }
  if (rc != SQLITE_DONE) return base::fail(stepError(ctx, rc));
  return base::ok();
}

// Stops at the first statement that fails; those before it stay done unless the caller has a
// transaction open, as the migration does.
base::Status Conn::execScript(const base::Context& ctx, std::string_view sql) {
  if (ctx.done()) return base::fail(ctx.cause());
  Interruption in(*this, ctx);
  // The engine reads up to a zero byte, which a string_view need not have.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::fail(stepError(ctx, rc));
  return base::ok();
}

// For n of 0 the result is empty, and SQLite takes IN () as matching nothing.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += i ? ", ?" : "?";
  return s;
}

std::string likeEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped too, or a text ending in one would swallow the % that likeContains
    // adds. 5%_a becomes 5\%\_a.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

base::Status checkSearchText(std::string_view text) {
  if (base::runeCount(text) <= kMaxSearchText) return base::ok();
  return base::fail(base::invalid(
      fmt::format("the search text is longer than {} characters: search for a shorter part of it", kMaxSearchText)));
}

base::Result<std::vector<std::string>> idsStarting(Queryer& q, const base::Context& ctx, std::string_view table,
                                                   std::string_view where, std::string_view order,
                                                   std::string_view prefix) {
  // The upper bound is the prefix with its last byte raised: "ab" gives ids from "ab" up to but
  // without "ac". A byte 0xff cannot be raised, so it is dropped and the one before it raised
  // instead. An empty prefix has no upper bound.
  std::string to(prefix);
  while (!to.empty() && static_cast<unsigned char>(to.back()) == 0xff) to.pop_back();
  if (!to.empty()) to.back() = static_cast<char>(static_cast<unsigned char>(to.back()) + 1);
  std::vector<Arg> args{Arg(prefix)};
  std::string sql = fmt::format("SELECT id FROM {} WHERE id >= ?", table);
  // where may hold no "?" of its own, since only the bounds are bound.
  if (!where.empty()) sql += fmt::format(" AND {}", where);
  if (!to.empty()) {
    sql += " AND id < ?";
    // The Arg only views to, which must stay unchanged until the query has run.
    args.emplace_back(to);
  }
  sql += fmt::format(" ORDER BY {}", order);
  std::vector<std::string> ids;
  TARVO_TRY(q.query(ctx, sql, args, [&](const Row& row) {
    ids.push_back(row.text("id"));
    return base::ok();
  }));
  return ids;
}

}  // namespace tarvo::store
