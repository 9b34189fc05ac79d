#include "internal/store/store.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/base/text.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>

namespace tarvo::store {
namespace {

// The database file is made readable by the owner only before the engine
// opens it; the engine gives its -wal and -shm files the same mode.
base::Status createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return base::ok();
    return base::failf("store: create {}: {}", path, std::strerror(errno));
  }
  // The umask may have taken bits away; set exactly owner read and write.
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::failf("store: create {}: {}", path, std::strerror(err));
  return base::ok();
}

// The number before the first "_" of a script's base name, read as a whole
// decimal number.
std::optional<int64_t> scriptNumber(std::string_view base) {
  auto us = base.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view digits = base.substr(0, us);
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return neg ? -v : v;
}

std::string_view baseName(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A store this program cannot trust, refused before anything writes to it (the turn
// to WAL and a migration both would): one whose header, or any page of any table or
// index, the engine finds malformed, or that holds a schema version past every one of
// scripts, written by a newer program. Every page of every b-tree is read through the
// engine's page statistics, mapped: under a second for a workshop's year or more,
// where the engine's quick check, which also decodes every row, takes several. The
// file is only read, so a refused store is left byte for byte. An empty file is a
// new store.
base::Status checkBeforeOpen(const std::string& path, std::span<const Script> scripts) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return base::ok();
  sqlite3* db = nullptr;
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  const auto damaged = [&](std::string_view what) {
    return base::failf("the database {} is damaged ({}): restore it from a backup, or move it away to start afresh",
                       path, what);
  };
  if (int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      rc != SQLITE_OK) {
    return base::failf("store: open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Each row of a statement as text; the engine's failure as its code and words.
  const auto rows = [&](const char* sql, std::vector<std::string>& out) -> int {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  };
  const auto failed = [&](int rc) {
    const int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return damaged(sqlite3_errmsg(db));
    return base::failf("store: check {}: {}", path, sqlite3_errmsg(db));
  };
  std::vector<std::string> ignored, corrupted;
  if (int rc = rows("PRAGMA mmap_size = 1099511627776", ignored); rc != SQLITE_OK) return failed(rc);
  if (int rc = rows("SELECT 'page ' || pageno || ' of ' || name || ' is malformed' FROM dbstat "
                    "WHERE pagetype = 'corrupted' LIMIT 1",
                    corrupted);
      rc != SQLITE_OK) {
    return failed(rc);
  }
  if (!corrupted.empty()) return damaged(corrupted[0]);
  std::vector<std::string> tables, versions;
  if (int rc = rows("SELECT name FROM sqlite_schema WHERE name = 'schema_version'", tables); rc != SQLITE_OK) {
    return failed(rc);
  }
  if (tables.empty()) return base::ok();
  if (int rc = rows("SELECT version FROM schema_version ORDER BY version", versions); rc != SQLITE_OK) return failed(rc);
  int64_t known = 0;
  for (const Script& sc : scripts) {
    if (auto n = scriptNumber(baseName(sc.name))) known = std::max(known, *n);
  }
  if (!versions.empty()) {
    auto last = base::parseInt(versions.back());
    if (last && *last > known) {
      return base::failf(
          "the database {} was written by a newer tarvo (its schema version {} is past this one's {}): run the "
          "newer tarvo, or restore a backup this one wrote",
          path, *last, known);
    }
  }
  return base::ok();
}

}  // namespace

Store::Store(std::unique_ptr<Conn> c) : Core(std::move(c)) {}

Core::~Core() = default;

Store::~Store() { (void)Close(); }  // no one is left to tell

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) { return openWith(dir, builtinScripts()); }

base::Result<std::unique_ptr<Store>> Store::openWith(const std::string& dir, std::span<const Script> scripts,
                                                     int target) {
  std::string path = dir + "/tarvo.db";
  TARVO_TRY(createPrivate(path));
  TARVO_TRY(checkBeforeOpen(path, scripts));
  auto conn = TARVO_TRY(Conn::open(path));
  std::unique_ptr<Store> s(new Store(std::move(conn)));
  if (auto r = s->migrateWith(scripts, target); !r) {
    (void)s->Close();  // the migration's error is the one to tell
    return base::fail(r.error());
  }
  s->readersAt(path);
  return s;
}

base::Status Core::Close() {
  // A statement another task is running, and those waiting before this, finish first.
  if (auto r = acquire(base::Context::background()); !r) return base::ok();  // closed already
  Hold hold{this};
  std::vector<std::unique_ptr<Conn>> readers;
  {
    base::UniqueLock lock(gateMu_);
    readerPath_.clear();
    readersDone_.wait(lock.native(), [&]() REQUIRES(gateMu_) { return readersBusy_ == 0; });
    readers.swap(readersFree_);
  }
  for (auto& c : readers) (void)c->close();  // they only read: nothing of theirs to lose
  auto r = conn_->close();
  conn_.reset();
  return r;
}

void Core::readersAt(std::string path) {
  base::MutexLock lock(gateMu_);
  readerPath_ = std::move(path);
}

base::Status Core::acquire(const base::Context& ctx) {
  base::UniqueLock lock(gateMu_);
  TARVO_TRY(takeTurn(lock, ctx, false));
  return base::ok();
}

base::Result<bool> Core::takeTurn(base::UniqueLock& lock, const base::Context& ctx, bool read) {
  bool shared = false;
  if (!busy_) {
    shared = read && readerRoom();
    if (shared) {
      readersBusy_++;
    } else {
      busy_ = true;
    }
  } else {
    Waiter self;
    self.read = read;
    auto place = line_.insert(line_.end(), &self);
    if (!ctx.waitFor(lock, self.cv, [&] { return self.granted; })) {
      line_.erase(place);
      return base::fail(ctx.cause());
    }
    // passOn took it out of the line: beside the others, or with busy_ left set
    // and the connection ours.
    shared = self.shared;
  }
  if (!shared && !conn_) {
    passOn();
    return base::fail(base::Error("store: closed"));
  }
  return shared;
}

size_t Core::waiting() {
  base::MutexLock lock(gateMu_);
  return line_.size();
}

void Core::release() {
  base::MutexLock lock(gateMu_);
  passOn();
}

void Core::passOn() {
  // Reads at the head of the line go on together, beside whoever comes next.
  while (!line_.empty()) {
    Waiter* next = line_.front();
    line_.pop_front();
    next->granted = true;
    if (next->read && readerRoom()) {
      readersBusy_++;
      next->shared = true;
      next->cv.notify_one();
      continue;
    }
    next->cv.notify_one();
    return;  // busy_ stays set: the connection is next's
  }
  busy_ = false;
}

base::Result<Conn*> Core::acquireRead(const base::Context& ctx) {
  std::string path;
  {
    base::UniqueLock lock(gateMu_);
    if (!TARVO_TRY(takeTurn(lock, ctx, true))) return conn_.get();
    if (!readersFree_.empty()) {
      Conn* c = readersFree_.back().release();
      readersFree_.pop_back();
      return c;
    }
    path = readerPath_;
  }
  if (path.empty()) {
    // Granted as Close began (it clears the path, then waits for us).
    releaseRead(nullptr);
    return base::fail(base::Error("store: closed"));
  }
  auto opened = Conn::open(path);
  if (opened) return opened->release();
  // No reader to be had (out of files?): the read waits for the connection instead.
  releaseRead(nullptr);
  TARVO_TRY(acquire(ctx));
  return conn_.get();
}

void Core::releaseRead(Conn* c) {
  if (c && c == conn_.get()) return release();
  base::MutexLock lock(gateMu_);
  if (c) readersFree_.emplace_back(c);
  if (--readersBusy_ == 0) readersDone_.notify_all();
}

namespace {

// Runs body between BEGIN IMMEDIATE and COMMIT, rolling back when it fails or the
// context ends. IMMEDIATE takes the write lock at once, so another process's lock is
// waited out here instead of failing at the first write.
base::Status inTransaction(Conn& c, const base::Context& ctx, const std::function<base::Status()>& body) {
  TARVO_TRY(c.exec(ctx, "BEGIN IMMEDIATE", {}));
  base::Context bg = base::Context::background();
  auto rollback = [&] {
    if (!sqlite3_get_autocommit(c.handle())) (void)c.exec(bg, "ROLLBACK", {});  // the body's error is the one to tell
  };
  if (auto r = body(); !r) {
    rollback();
    return r;
  }
  if (ctx.done()) {
    rollback();
    return base::fail(ctx.cause());
  }
  if (auto r = c.exec(bg, "COMMIT", {}); !r) {
    rollback();
    return base::fail(r.error());
  }
  return base::ok();
}

}  // namespace

base::Status Store::migrate() { return migrateTo(0); }
base::Status Store::migrateTo(int target) { return migrateWith(builtinScripts(), target); }

base::Status Store::migrateWith(std::span<const Script> scripts, int target) {
  // The runner is never cancelled: a half-applied schema is worse than a slow start.
  base::Context ctx = base::Context::background();
  TARVO_TRY(acquire(ctx));
  Hold hold{this};
  Conn& c = *conn_;
  TARVO_TRY(c.exec(ctx, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}));
  std::set<int64_t> applied;
  if (auto r = c.query(ctx, "SELECT version FROM schema_version", {},
                       [&](const Row& row) {
                         applied.insert(row.integer("version"));
                         return base::ok();
                       });
      !r) {
    return r;
  }
  std::vector<Script> sorted(scripts.begin(), scripts.end());
  std::sort(sorted.begin(), sorted.end(), [](const Script& a, const Script& b) { return a.name < b.name; });
  std::set<int64_t> mine;  // applied by this run (scripts may share a number)
  for (const Script& sc : sorted) {
    std::string_view base = baseName(sc.name);
    auto n = scriptNumber(base);
    if (!n) return base::failf("store: schema file {} is not numbered", base);
    if (applied.contains(*n) || (target > 0 && *n > target)) continue;
    TARVO_TRY(inTransaction(c, ctx, [&]() -> base::Status {
      // Another process opening the same folder (a command beside a starting server)
      // may have applied it since the versions were read: it runs once.
      bool theirs = false;
      TARVO_TRY(c.query(ctx, "SELECT 1 FROM schema_version WHERE version = ? LIMIT 1", {*n}, [&](const Row&) {
        theirs = !mine.contains(*n);
        return base::ok();
      }));
      if (theirs) return base::ok();
      if (auto r = c.execScript(ctx, sc.text); !r) return base::fail(base::wrap(r.error(), "store: apply {}", base));
      TARVO_TRY(c.exec(ctx, "INSERT INTO schema_version (version) VALUES (?)", {*n}));
      mine.insert(*n);
      return base::ok();
    }));
  }
  return base::ok();
}

base::Status Core::tx(const base::Context& ctx, const std::function<base::Status(Tx&)>& body) {
  TARVO_TRY(acquire(ctx));
  Hold hold{this};
  Tx t(*conn_, ctx);
  return inTransaction(*conn_, ctx, [&] { return body(t); });
}

uint64_t Core::statements() const { return conn_->statements() + readStatements_.load(std::memory_order_relaxed); }

namespace {

// A statement that only reads, as a reader may run it.
bool readsOnly(std::string_view sql) {
  size_t i = sql.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || sql.size() - i < 7) return false;
  for (size_t k = 0; k < 6; k++) {
    if (std::tolower(static_cast<unsigned char>(sql[i + k])) != "select"[k]) return false;
  }
  char after = sql[i + 6];
  return !std::isalnum(static_cast<unsigned char>(after)) && after != '_';
}

}  // namespace

base::Result<ExecResult> Db::exec(const base::Context& ctx, std::string_view sql, Args args) {
  TARVO_TRY(s_.acquire(ctx));
  Core::Hold hold{&s_};
  return s_.conn_->exec(ctx, sql, args);
}

base::Status Db::onConn(const base::Context& ctx, std::string_view sql, const std::function<base::Status(Conn&)>& run) {
  if (readsOnly(sql)) {
    Conn* c = TARVO_TRY(s_.acquireRead(ctx));
    Core::ReadHold hold{&s_, c};
    if (c != s_.conn_.get()) s_.readStatements_.fetch_add(1, std::memory_order_relaxed);
    return run(*c);
  }
  TARVO_TRY(s_.acquire(ctx));
  Core::Hold hold{&s_};
  return run(*s_.conn_);
}

base::Status Db::query(const base::Context& ctx, std::string_view sql, Args args,
                       const std::function<base::Status(const Row&)>& each) {
  return onConn(ctx, sql, [&](Conn& c) { return c.query(ctx, sql, args, each); });
}

base::Status Db::queryRow(const base::Context& ctx, std::string_view sql, Args args,
                          const std::function<void(const Row&)>& scan) {
  return onConn(ctx, sql, [&](Conn& c) { return c.queryRow(ctx, sql, args, scan); });
}

base::Result<ExecResult> Tx::exec(const base::Context& ctx, std::string_view sql, Args args) {
  if (ctx_.done()) return base::fail(ctx_.cause());
  return c_.exec(ctx, sql, args);
}

base::Status Tx::query(const base::Context& ctx, std::string_view sql, Args args,
                       const std::function<base::Status(const Row&)>& each) {
  if (ctx_.done()) return base::fail(ctx_.cause());
  return c_.query(ctx, sql, args, each);
}

base::Status Tx::queryRow(const base::Context& ctx, std::string_view sql, Args args,
                          const std::function<void(const Row&)>& scan) {
  if (ctx_.done()) return base::fail(ctx_.cause());
  return c_.queryRow(ctx, sql, args, scan);
}

base::Result<std::string> SettingsArea::GetValue(const base::Context& ctx, std::string_view key) {
  std::string value;
  auto r = db_.queryRow(ctx, "SELECT value FROM kv WHERE key = ?", {key},
                        [&](const Row& row) { value = row.blob("value"); });
  if (!r) {
    if (base::is(r.error(), ErrNotFound)) return std::string();
    return base::fail(r.error());
  }
  return value;
}

base::Result<std::optional<std::string>> SettingsArea::FindValue(const base::Context& ctx, std::string_view key) {
  std::string value;
  auto r = db_.queryRow(ctx, "SELECT value FROM kv WHERE key = ?", {key},
                        [&](const Row& row) { value = row.blob("value"); });
  if (!r) {
    if (base::is(r.error(), ErrNotFound)) return std::optional<std::string>();
    return base::fail(r.error());
  }
  return std::optional<std::string>(std::move(value));
}

base::Status SettingsArea::PutValue(const base::Context& ctx, std::string_view key, std::string_view value) {
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO kv (key, value) VALUES (?, ?) "
                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                     {key, Arg::blob(value)}));
  return base::ok();
}

base::Result<std::string> SettingsArea::OnshapeStudio(const base::Context& ctx, std::string_view key) {
  std::string bodies;
  TARVO_TRY(db_.queryRow(ctx, "SELECT bodies FROM onshape_studios WHERE key = ?", {key},
                         [&](const Row& row) { bodies = row.blob("bodies"); }));
  return bodies;
}

base::Status SettingsArea::PutOnshapeStudio(const base::Context& ctx, std::string_view key, std::string_view bodies) {
  TARVO_TRY(db_.exec(ctx, "INSERT OR REPLACE INTO onshape_studios (key, bodies, created_at) VALUES (?, ?, ?)",
                     {key, Arg::blob(bodies), Now()}));
  return base::ok();
}

}  // namespace tarvo::store
