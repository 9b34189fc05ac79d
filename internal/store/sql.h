// The store's one SQLite connection: bound arguments, cached prepared
// statements, and the three statement operations that the database handle and
// an open transaction share (queryer).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvo::store {

// One value bound to a "?" of a statement. Values never become SQL text.
class Arg {
 public:
  enum class Kind { Null, Int, Real, Text, Blob };
  Arg(std::nullptr_t) : kind_(Kind::Null) {}
  template <std::integral T>
  Arg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  // A generated enum's value: bound as its number, never written into the text.
  template <class E>
    requires std::is_enum_v<E>
  Arg(E v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  Arg(double v) : kind_(Kind::Real), d_(v) {}
  Arg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::Text), s_(v) {}
  Arg(const char* v) : kind_(Kind::Text), s_(v) {}
  static Arg blob(std::string_view bytes) {
    Arg a(bytes);
    a.kind_ = Kind::Blob;
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t integer() const { return i_; }
  double real() const { return d_; }
  std::string_view text() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

// The arguments of one statement; they must outlive the call.
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> l) : s_(l.begin(), l.size()) {}
  Args(const std::vector<Arg>& v) : s_(v) {}
  std::span<const Arg> span() const { return s_; }

 private:
  std::span<const Arg> s_;
};

// The current row of a result set; valid only inside the callback. Columns are
// read by name (a column's own name, or its AS name), so that a change of a
// SELECT list cannot shift what a reader takes; a name the statement does not
// have is a fault of the program and stops it. Reading by position is for rows
// whose columns are not known in advance.
class Row {
 public:
  Row(sqlite3_stmt* st, const std::vector<std::string>& names, std::string_view sql)
      : st_(st), names_(names), sql_(sql) {}
  int64_t integer(std::string_view col) const { return integer(index(col)); }
  double real(std::string_view col) const { return real(index(col)); }
  std::string text(std::string_view col) const { return text(index(col)); }
  // The text in place, valid until the next row: for readers that keep none of it.
  std::string_view view(std::string_view col) const { return view(index(col)); }
  std::string blob(std::string_view col) const { return blob(index(col)); }
  bool isNull(std::string_view col) const { return isNull(index(col)); }

  int64_t integer(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string_view view(int col) const;
  std::string blob(int col) const;
  bool isNull(int col) const;
  int columns() const;

 private:
  int index(std::string_view col) const;

  sqlite3_stmt* st_;
  const std::vector<std::string>& names_;
  std::string_view sql_;
  mutable size_t next_ = 0;  // readers mostly go in SELECT order: look there first
};

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// What the database handle and an open transaction both offer.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual base::Result<ExecResult> exec(const base::Context& ctx, std::string_view sql, Args args = {}) = 0;
  // Calls each for every row, in order; an error from each stops and is returned.
  virtual base::Status query(const base::Context& ctx, std::string_view sql, Args args,
                             const std::function<base::Status(const Row&)>& each) = 0;
  // Calls scan for the first row; ErrNotFound when there is none.
  virtual base::Status queryRow(const base::Context& ctx, std::string_view sql, Args args,
                                const std::function<void(const Row&)>& scan) = 0;
};

// The ids of table's key column id (a TEXT primary key; table, where and order are
// the caller's own text) that start with prefix, newest
// row first: a range on the key, [prefix, the prefix with its last byte raised), so
// that only the matching ids are read.
base::Result<std::vector<std::string>> idsStarting(Queryer& q, const base::Context& ctx, std::string_view table,
                                                   std::string_view where, std::string_view order,
                                                   std::string_view prefix);


// The connection with its statement cache. Not locked itself: Db and Tx hold
// the right to use it while they run a statement.
class Conn {
 public:
  ~Conn();
  // Opens path with the store's settings (WAL, foreign keys, busy timeout,
  // synchronous NORMAL).
  static base::Result<std::unique_ptr<Conn>> open(const std::string& path);
  base::Status close();

  base::Result<ExecResult> exec(const base::Context& ctx, std::string_view sql, Args args);
  base::Status query(const base::Context& ctx, std::string_view sql, Args args,
                     const std::function<base::Status(const Row&)>& each);
  // Calls scan for the first row only; ErrNotFound when there is none.
  base::Status queryRow(const base::Context& ctx, std::string_view sql, Args args,
                        const std::function<void(const Row&)>& scan);
  // Runs a batch of statements without arguments (the schema scripts).
  base::Status execScript(const base::Context& ctx, std::string_view sql);

  sqlite3* handle() { return db_; }
  // Statements run so far (script batches aside): what a benchmark counts.
  uint64_t statements() const { return statements_.load(std::memory_order_relaxed); }

 private:
  Conn() = default;
  std::atomic<uint64_t> statements_{0};
  struct Prepared {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> names;  // of the result columns
  };
  base::Result<Prepared*> prepare(std::string_view sql);
  base::Status step(const base::Context& ctx, std::string_view sql, Args args,
                    const std::function<base::Status(const Row&)>& each, bool onlyFirst, bool* found);
  // The error of a failed step: the context's when it ended, else the engine's.
  base::Error stepError(const base::Context& ctx, int rc) const;
  static int busyHandler(void* self, int count);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Prepared> cache_;
  std::atomic<bool> interrupted_{false};
  friend class Interruption;
};

// Another process's lock is waited out at most this long.
inline constexpr int kBusyTimeoutMs = 5000;

base::Error engineErrorOf(sqlite3* db, int rc);

// "?, ?, ?" for the n values of an IN list, which are always bound, never written in.
std::string placeholders(size_t n);
// Text for LIKE ... ESCAPE '\' that matches itself only: its %, _ and \ escaped.
std::string likeEscape(std::string_view text);
// A LIKE pattern matching text literally anywhere.
inline std::string likeContains(std::string_view text) { return "%" + likeEscape(text) + "%"; }
// A search text, in characters, at most: the engine refuses a LIKE pattern over
// 50,000 bytes, and a person searches with a few words, never a page.
inline constexpr size_t kMaxSearchText = 1000;
// InvalidArgument for a longer search text.
base::Status checkSearchText(std::string_view text);

}  // namespace tarvo::store
