/*
 * Stores device credentials, device roles, client records and update operations through one SQLite
 * connection, with a short-lived memory copy of device and client rows in front of it. A lookup by
 * key tries memory under rowsMu_ alone; on a miss it takes mu_, reads the table and keeps the row
 * before letting mu_ go. A write that can outdate a kept row takes mu_, drops that row and then
 * runs, so the next lookup reads the table. Statements with bound values go through Stmt, which
 * reuses prepared ones until Close finalizes them. Where both locks are needed, mu_ is taken
 * first.
 */
#include "internal/cloud/store.h"

#include <chrono>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "tarvo/v1/clients.pb.h"

namespace tarvo::cloud {

namespace {

// Run on each Open, so every statement must be harmless on a database that already has its tables.
// No foreign key ties device_roles to devices: a role can be written without a device row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS clients (
  account TEXT NOT NULL,
  id TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (account, id)
);
CREATE TABLE IF NOT EXISTS client_updates (
  account TEXT NOT NULL,
  operation TEXT NOT NULL,
  hash BLOB NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (account, operation)
);
CREATE TABLE IF NOT EXISTS device_roles (
  id TEXT PRIMARY KEY,
  kind INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  hash BLOB NOT NULL,
  proof BLOB NOT NULL,
  expires INTEGER NOT NULL
);
)sql";

// sqlite3_errmsg describes the connection's latest failed call, so this must run before another
// call is made on db, with mu_ still held.
base::Error sqlError(sqlite3* db, std::string_view what) {
  return base::Error(fmt::format("cloud store: {}: {}", what, sqlite3_errmsg(db)));
}

// Empty parts are kept: "a__b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into s, which must outlive them.
std::vector<std::string_view> splitParts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('_', start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Unambiguous whatever the two texts hold.
std::string clientKey(std::string_view account, std::string_view id) {
  // The length in front tells where the account ends: ("ab", "c") gives "2:abc" while ("a", "bc")
  // gives "1:abc".
  return fmt::format("{}:{}{}", account.size(), account, id);
}

}  // namespace

// The member pointer picks which map to search, so one body serves both kinds of row. It returns a
// copy, which stays valid after the lock is released.
template <class Row>
std::optional<Row> Store::recall(Rows<Row> Store::*rows, const std::string& key) const {
  auto now = std::chrono::steady_clock::now();
  base::MutexLock l(rowsMu_);
  const auto& items = (this->*rows).items;
  auto it = items.find(key);
  // A row exactly kRowCacheAge old is already a miss. It stays in the map until it is replaced,
  // dropped or swept by rememberLocked.
  if (it == items.end() || now - it->second.at >= kRowCacheAge) return std::nullopt;
  return it->second.row;
}

// The caller must hold mu_ from its read of the table up to this call, or a write in between could
// be hidden by the older row.
template <class Row>
void Store::rememberLocked(Rows<Row> Store::*rows, const std::string& key, const Row& row) {
  auto now = std::chrono::steady_clock::now();
  base::MutexLock l(rowsMu_);
  auto& items = (this->*rows).items;
  // Replacing a key that is present needs no room, so only a new key in a full map makes space.
  if (items.size() >= kRowCacheEntries && !items.contains(key)) {
    std::erase_if(items, [&](const auto& e) { return now - e.second.at >= kRowCacheAge; });
    // With nothing expired to sweep, one entry goes in no particular order; losing it costs only
    // another read of the table.
    if (items.size() >= kRowCacheEntries) items.erase(items.begin());
  }
  items.insert_or_assign(key, typename Rows<Row>::Entry{row, now});
}

template <class Row>
void Store::forgetLocked(Rows<Row> Store::*rows, const std::string& key) {
  base::MutexLock l(rowsMu_);
  (this->*rows).items.erase(key);
}

// Hex digits hold no underscore, so an id and a secret made here can be joined with "_" and split
// again.
std::string randomID() { return base::hexEncode(base::randomBytes(32)); }

// One statement, prepared once per connection and kept; values are always bound.
// Used with mu_ held; reset for the next use when it goes.
class Store::Stmt {
 public:
  // The cache compares the pointer, not the characters, so sql must be a literal that lives as
  // long as the Store.
  Stmt(Store& st, const char* sql) REQUIRES(st.mu_) : db_(st.db_) {
    auto it = st.cache_.find(sql);
    if (it != st.cache_.end()) {
      s_ = it->second;
    } else if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) == SQLITE_OK) {
      st.cache_[sql] = s_;
    } else {
      // A failed prepare is not cached and is tried again next time. Until then step answers
      // SQLITE_ERROR, so callers need no separate check.
      s_ = nullptr;
    }
  }
  // Without the reset, a SELECT stopped at its first row would keep its read open on the
  // connection. Callers take the lock before making the Stmt, so this runs before mu_ is released.
  ~Stmt() {
    if (!s_) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  // Parameters count from 1, columns in col and num from 0.
  Stmt& text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once. MintDevice needs that: the digest it
  // passes is a temporary, gone before step runs.
  Stmt& blob(int i, std::string_view v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // SQLite gives a null pointer for an empty blob as well as for NULL, so both become an empty
  // string. The bytes are copied because the pointer dies at the next step or reset.
  std::string col(int i) {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  int64_t num(int i) { return sqlite3_column_int64(s_, i); }
  base::Error error(std::string_view what) const { return sqlError(db_, what); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

base::Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& dir) {
  TARVO_TRY(base::mkdirAll(dir, 0700));
  sqlite3* db = nullptr;
  auto path = (dir / "cloud.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // It is null only when SQLite could not allocate it, and closing null does nothing.
    auto err = base::Error(fmt::format("cloud store: open {}: {}", path, db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return base::fail(err);
  }
  // From here the Store owns the handle, and its destructor closes it on any return.
  std::unique_ptr<Store> s(new Store(db));
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  base::Status made;
  {
    // The lock ends with this block because Close, called on failure, takes mu_ itself.
    base::MutexLock l(s->mu_);
    made = s->execLocked("PRAGMA journal_mode = WAL");
    if (made) made = s->execLocked(kSchema);
  }
  if (!made) {
    (void)s->Close();  // the open's error is the one to tell
    return base::fail(made.error());
  }
  return s;
}

Store::~Store() { (void)Close(); }  // no one is left to tell

base::Status Store::Close() {
  base::MutexLock l(mu_);
  // A second Close succeeds without doing anything, which the destructor relies on after an
  // explicit one.
  if (!db_) return {};
  {
    // recall never looks at db_, so rows left here would still be served after the close.
    base::MutexLock rl(rowsMu_);
    devices_.items.clear();
    clients_.items.clear();
  }
  // sqlite3_close refuses a connection that still has prepared statements, so they are finalized
  // first.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  db_ = nullptr;
  // The text comes from the code alone, since db_ has been given up by now.
  if (rc != SQLITE_OK) return base::fail(fmt::format("cloud store: close: {}", sqlite3_errstr(rc)));
  return {};
}

base::Status Store::execLocked(const char* sql) {
  char* msg = nullptr;
  // Takes no values, so it suits fixed SQL only. On failure SQLite allocates msg, which is copied
  // before sqlite3_free releases it.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return base::fail(fmt::format("cloud store: {}", text));
  }
  return {};
}

void Store::setNow(std::function<int64_t()> nowSeconds) {
  base::MutexLock l(nowMu_);
  now_ = std::move(nowSeconds);
}

int64_t Store::nowSeconds() const {
  // The function is copied under the lock and called outside it, so a clock that is slow or calls
  // setNow does not hold nowMu_.
  std::function<int64_t()> f;
  {
    base::MutexLock l(nowMu_);
    f = now_;
  }
  if (f) return f();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The secret leaves only in the returned text; the table gets its SHA-256, so a lost credential
// cannot be read back. With the clock at 1900000000, expires becomes 1902592000, thirty days
// later.
base::Result<std::string> Store::MintDevice(std::string_view account, std::string_view proof) {
  std::string id = randomID(), secret = randomID();
  int64_t expires = nowSeconds() + kCredentialSeconds;
  base::MutexLock l(mu_);
  Stmt s(*this, "INSERT INTO devices (id, account, hash, proof, expires) VALUES (?, ?, ?, ?, ?)");
  s.text(1, id).text(2, account).blob(3, base::sha256(secret)).blob(4, proof).integer(5, expires);
  if (s.step() != SQLITE_DONE) return base::fail(s.error("mint device"));
  return std::string(kCredentialPrefix) + id + "_" + secret;
}

base::Result<Store::Proof> Store::DeviceProof(std::string_view credential) {
  auto parts = splitParts(credential);
  // A credential "tarvocloud_ab_cd" splits into the word, the id "ab" and the secret "cd"; any
  // other number of parts is refused before the table is read.
  if (parts.size() != 3 || parts[0] != kCredentialWord) return base::fail("invalid cloud credential");
  int64_t now = nowSeconds();
  std::string id(parts[1]);
  // A row from memory goes through the same expiry and secret checks below as one just read.
  auto row = recall(&Store::devices_, id);
  if (!row) {
    base::MutexLock l(mu_);
    // The role comes with the row: one read where the gate needs both.
    Stmt s(*this,
           "SELECT d.account, d.hash, d.proof, d.expires, COALESCE(r.kind, 0) FROM devices d "
           "LEFT JOIN device_roles r ON r.id = d.id WHERE d.id = ?");
    s.text(1, id);
    int rc = s.step();
    // An unknown id is not remembered, so a device minted later is found at once.
    if (rc == SQLITE_DONE) return base::fail(ErrNoRow);
    if (rc != SQLITE_ROW) return base::fail(s.error("read device"));
    row = DeviceRow{s.col(0), s.col(1), s.col(2), s.num(3), static_cast<int>(s.num(4))};
    rememberLocked(&Store::devices_, id, *row);
  }
  // Both comparisons are made whatever the first gives, and the digest in constant time.
  bool fresh = now < row->expires;
  // A stored digest of the wrong length counts as a mismatch. Expiry is exclusive: a credential
  // whose expires equals now is already refused.
  bool match = row->hash.size() == 32 && base::constantTimeEqual(row->hash, base::sha256(parts[2]));
  if (!fresh || !match) return base::fail("cloud credential expired or invalid");
  return Proof{row->account, row->proof, row->kind};
}

base::Status Store::RevokeDevice(std::string_view credential) {
  auto parts = splitParts(credential);
  if (parts.size() != 3) return base::fail("invalid credential");
  base::MutexLock l(mu_);
  // A lookup that misses after this drop has to wait for mu_, so it reads the table only once the
  // row is deleted. Deleting a row that is not there also succeeds.
  forgetLocked(&Store::devices_, std::string(parts[1]));
  Stmt s(*this, "DELETE FROM devices WHERE id = ?");
  s.text(1, parts[1]);
  if (s.step() != SQLITE_DONE) return base::fail(s.error("revoke device"));
  return {};
}

// Asks the table, not memory, and does not look at expires: an expired device whose row remains
// still counts.
base::Result<bool> Store::deviceLive(std::string_view id, std::string_view account) {
  base::MutexLock l(mu_);
  Stmt s(*this, "SELECT 1 FROM devices WHERE id = ? AND account = ?");
  s.text(1, id).text(2, account);
  int rc = s.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(s.error("read device"));
}

base::Result<int> Store::renewDevice(std::string_view id, std::string_view account, int64_t expires) {
  base::MutexLock l(mu_);
  // The kept row holds the old expiry and would go on being judged by it.
  forgetLocked(&Store::devices_, std::string(id));
  Stmt s(*this, "UPDATE devices SET expires = ? WHERE id = ? AND account = ?");
  s.integer(1, expires).text(2, id).text(3, account);
  if (s.step() != SQLITE_DONE) return base::fail(s.error("renew device"));
  // Zero means no row has this id under this account. The count belongs to the connection's latest
  // change, so it is read before mu_ is released.
  return sqlite3_changes(db_);
}

base::Status Store::deleteDevice(std::string_view account, std::string_view id) {
  base::MutexLock l(mu_);
  // Dropped by id alone, even if the account turns out not to match; that costs one extra read and
  // nothing else.
  forgetLocked(&Store::devices_, std::string(id));
  Stmt s(*this, "DELETE FROM devices WHERE account = ? AND id = ?");
  s.text(1, account).text(2, id);
  if (s.step() != SQLITE_DONE) return base::fail(s.error("delete device"));
  return {};
}

base::Status Store::putRole(std::string_view id, int kind) {
  base::MutexLock l(mu_);
  // A kept device row carries the kind too, so a new role has to drop it.
  forgetLocked(&Store::devices_, std::string(id));
  Stmt s(*this, "INSERT OR REPLACE INTO device_roles (id, kind) VALUES (?, ?)");
  s.text(1, id).integer(2, kind);
  if (s.step() != SQLITE_DONE) return base::fail(s.error("keep device role"));
  return {};
}

base::Result<int> Store::role(std::string_view id) {
  base::MutexLock l(mu_);
  Stmt s(*this, "SELECT kind FROM device_roles WHERE id = ?");
  s.text(1, id);
  int rc = s.step();
  if (rc == SQLITE_ROW) return static_cast<int>(s.num(0));
  if (rc == SQLITE_DONE) return 0;
  return base::fail(s.error("read device role"));
}

base::Result<v1::AccountClient> Store::client(std::string_view account, std::string_view id) {
  std::string key = clientKey(account, id);
  // The kept message is shared and const; the caller gets its own copy to change.
  if (auto kept = recall(&Store::clients_, key)) return **kept;
  base::MutexLock l(mu_);
  Stmt s(*this, "SELECT data FROM clients WHERE account = ? AND id = ?");
  s.text(1, account).text(2, id);
  int rc = s.step();
  if (rc == SQLITE_DONE) return base::fail(ErrNoRow);
  if (rc != SQLITE_ROW) return base::fail(s.error("read client"));
  auto c = std::make_shared<v1::AccountClient>();
  // A record that fails to decode is not kept, so each call reads it again and reports the error.
  if (!c->ParseFromString(s.col(0))) return base::fail("cloud store: a client record does not decode");
  rememberLocked(&Store::clients_, key, std::shared_ptr<const v1::AccountClient>(c));
  return *c;
}

base::Status Store::saveClientLocked(std::string_view account, const v1::AccountClient& c) {
  // Dropped whether or not the write (or its transaction) holds.
  forgetLocked(&Store::clients_, clientKey(account, c.id()));
  std::string data;
  if (!c.SerializeToString(&data)) return base::fail("cloud store: encode client");
  Stmt s(*this, "INSERT OR REPLACE INTO clients (account, id, data) VALUES (?, ?, ?)");
  s.text(1, account).text(2, c.id()).blob(3, data);
  if (s.step() != SQLITE_DONE) return base::fail(s.error("save client"));
  return {};
}

base::Status Store::saveClient(std::string_view account, const v1::AccountClient& c) {
  base::MutexLock l(mu_);
  return saveClientLocked(account, c);
}

// Reads the table and leaves the memory rows alone. An account without clients gives an empty
// list, and one undecodable record fails the whole call.
base::Result<std::vector<v1::AccountClient>> Store::clients(std::string_view account) {
  base::MutexLock l(mu_);
  Stmt s(*this, "SELECT data FROM clients WHERE account = ? ORDER BY id");
  s.text(1, account);
  std::vector<v1::AccountClient> out;
  for (;;) {
    int rc = s.step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return base::fail(s.error("list clients"));
    v1::AccountClient c;
    if (!c.ParseFromString(s.col(0))) return base::fail("cloud store: a client record does not decode");
    out.push_back(std::move(c));
  }
}

base::Result<std::optional<Store::Kept>> Store::update(std::string_view account, std::string_view operation) {
  base::MutexLock l(mu_);
  Stmt s(*this, "SELECT hash, data FROM client_updates WHERE account = ? AND operation = ?");
  s.text(1, account).text(2, operation);
  int rc = s.step();
  // A missing operation is an ordinary answer here, an empty optional, unlike client, which fails
  // with ErrNoRow.
  if (rc == SQLITE_DONE) return std::optional<Kept>();
  if (rc != SQLITE_ROW) return base::fail(s.error("read update operation"));
  return std::optional<Kept>(Kept{s.col(0), s.col(1)});
}

base::Status Store::commitUpdate(std::string_view account, std::string_view operation, std::string_view hash,
                                 std::string_view data, const std::vector<v1::AccountClient>& records) {
  // Held until the commit or rollback is done, so no lookup can read a record halfway through and
  // keep it in memory.
  base::MutexLock l(mu_);
  // IMMEDIATE takes the write lock now, so waiting for another writer happens before any record is
  // written.
  TARVO_TRY(execLocked("BEGIN IMMEDIATE"));
  auto body = [&]() REQUIRES(mu_) -> base::Status {
    for (const auto& c : records) TARVO_TRY(saveClientLocked(account, c));
    // A plain INSERT: committing the same operation twice for an account breaks the primary key,
    // and the rollback undoes the records written with it.
    Stmt s(*this, "INSERT INTO client_updates (account, operation, hash, data) VALUES (?, ?, ?, ?)");
    s.text(1, account).text(2, operation).blob(3, hash).blob(4, data);
    if (s.step() != SQLITE_DONE) return base::fail(s.error("keep update operation"));
    return {};
  };
  if (auto st = body(); !st) {
    (void)execLocked("ROLLBACK");  // the body's error is the one to tell
    return st;
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
  // then fail; hence the rollback.
  if (auto st = execLocked("COMMIT"); !st) {
    (void)execLocked("ROLLBACK");  // the body's error is the one to tell
    return st;
  }
  return {};
}

}  // namespace tarvo::cloud
