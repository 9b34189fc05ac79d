/*
 * Exercises the store on real databases in fresh temporary directories: opening, values, errors,
 * JSON encoding, transactions, row access and use by several threads and processes. Tests open a
 * store with openAt, call it, and often check the outcome with raw SQL through rows, which gives
 * one string per row with its columns joined by "|". The concurrency tests fix the order of events
 * by handshakes: Held or a promise keeps a transaction or read open, and waiting() shows when the
 * others have joined the line. Only then is the open one let go, so that step must stay last.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "internal/base/clock.h"
#include "internal/store/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A failed stat gives 0xFFFF, which has bits outside the 07777 mask and so can never equal a real
// mode: a missing file fails the comparison with 0600.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

TEST(Open, DatabaseFilesAreTheOwnersOnly) {
  // The masks run from one that clears nothing to one that clears even the owner's write bit: a
  // plain create with 0600 under 0277 would leave 0400. The expected 0600 must therefore hold
  // whatever the umask is.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    testkit::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    // The umask belongs to the whole process, so it is changed just around the open and put back
    // before the first ASSERT, which could leave the test early.
    mode_t old = ::umask(mask);
    auto s = openAt(dir.path());
    ::umask(old);
    ASSERT_TRUE(s);
    // A write, with the store still open, makes sure the -wal and -shm files are there to look at;
    // SQLite normally removes them when the last connection closes.
    ASSERT_TRUE(s->PutValue(bg(), "k", "v"));
    for (const char* f : {"tarvo.db", "tarvo.db-wal", "tarvo.db-shm"}) {
      EXPECT_EQ(modeOf(dir / f), 0600u) << f << " with umask " << std::oct << mask;
    }
  }
}

TEST(Open, AMissingFolderFails) {
  testkit::TempDir dir;
  // Open creates the database file but not the directory meant to hold it.
  auto s = Store::Open((dir / "nowhere").string());
  ASSERT_FALSE(s.has_value());
}

TEST(Open, ReopeningRunsNothingAndKeepsTheData) {
  testkit::TempDir dir;
  {
    auto s = openAt(dir.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->PutValue(bg(), "tarvo_id", "abc"));
    ASSERT_TRUE(s->Close());
  }
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  // Equal counts mean no version is recorded twice. The number follows the built-in scripts, so it
  // has to change here when a script that records a version is added.
  EXPECT_EQ(rows(*s, "SELECT count(*), count(DISTINCT version) FROM schema_version"),
            std::vector<std::string>{"53|53"});
  EXPECT_EQ(*s->GetValue(bg(), "tarvo_id"), "abc");
}

TEST(Values, KeyValueAndStudios) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  // The clock follows this variable rather than copying it: assigning 2000 further down moves the
  // store's time.
  int64_t now = 1000;
  WallClock clock(now);
  s->SetClock(clock);

  // A key never written reads as a success with an empty value, the same answer as for a key
  // holding "" below. Callers cannot tell the two apart through GetValue.
  auto v = s->GetValue(bg(), "never");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "");
  // The explicit length keeps the leading zero byte; built from the bare literal the string would
  // be empty.
  std::string binary("\0\x01\xff", 3);
  ASSERT_TRUE(s->PutValue(bg(), "presets", binary));
  EXPECT_EQ(*s->GetValue(bg(), "presets"), binary);
  ASSERT_TRUE(s->PutValue(bg(), "presets", "second"));
  EXPECT_EQ(*s->GetValue(bg(), "presets"), "second");
  ASSERT_TRUE(s->PutValue(bg(), "empty", ""));
  EXPECT_EQ(*s->GetValue(bg(), "empty"), "");
  // A key that looks like SQL is only ever a value.
  ASSERT_TRUE(s->PutValue(bg(), "x'); DROP TABLE kv; --", "1"));
  EXPECT_EQ(*s->GetValue(bg(), "x'); DROP TABLE kv; --"), "1");

  // Unlike GetValue, a lookup here that finds nothing is an error, ErrNotFound.
  auto none = s->OnshapeStudio(bg(), "doc/mv/el/cfg");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::is(none.error(), ErrNotFound));
  ASSERT_TRUE(s->PutOnshapeStudio(bg(), "doc/mv/el/cfg", "first"));
  now = 2000;
  ASSERT_TRUE(s->PutOnshapeStudio(bg(), "doc/mv/el/cfg", "second"));
  EXPECT_EQ(*s->OnshapeStudio(bg(), "doc/mv/el/cfg"), "second");
  // One row with the later time: the second put replaced both the content and created_at instead
  // of adding a row.
  EXPECT_EQ(rows(*s, "SELECT created_at FROM onshape_studios"), std::vector<std::string>{"2000"});
}

TEST(Values, TheClockGivesEveryWrittenTime) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  base::FakeClock clock(42'000);
  s->SetClock(clock);
  EXPECT_EQ(s->Now(), 42'000);
  clock.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(s->PutOnshapeStudio(bg(), "k", "b"));
  // 42000 plus the 5 ms advance: times are stored in milliseconds and taken from the clock at the
  // write, not when the clock was set.
  EXPECT_EQ(rows(*s, "SELECT created_at FROM onshape_studios"), std::vector<std::string>{"42005"});
  ASSERT_TRUE(s->Close());
  // A closed store can still be called; it answers with an error instead of touching the
  // connection.
  auto after = s->GetValue(bg(), "k");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "store: closed");
}

TEST(Errors, TextsAndIdentity) {
  base::Error m = missing("no folder ab12");
  EXPECT_EQ(m.text(), "no folder ab12");
  EXPECT_TRUE(base::is(m, ErrNotFound));
  // Two layers of wrapping must hide neither the identity nor the typed error, since callers test
  // for both after errors have passed through several levels.
  base::Error wrapped = base::wrap(base::wrap(m, "move"), "rpc");
  EXPECT_TRUE(base::is(wrapped, ErrNotFound));
  ASSERT_NE(base::as<Missing>(wrapped), nullptr);
  EXPECT_EQ(base::as<Missing>(wrapped)->text, "no folder ab12");
  // The match goes one way: a particular missing thing is an ErrNotFound, but the general error is
  // not that particular one.
  EXPECT_FALSE(base::is(ErrNotFound, m));
  EXPECT_FALSE(base::is(m, ErrFinishedAlready));

  base::Error p = printing("Brackets");
  EXPECT_EQ(p.text(), "Brackets is printing: stop the print first");
  ASSERT_NE(base::as<Printing>(base::wrap(p, "save")), nullptr);
  EXPECT_EQ(base::as<Printing>(p)->Title, "Brackets");
  EXPECT_FALSE(base::is(p, ErrNotFound));

  base::Error t = badTag("a tag has at most 32 characters");
  EXPECT_EQ(t.text(), "a tag has at most 32 characters");
  EXPECT_NE(base::as<BadTag>(t), nullptr);

  struct Case {
    // A reference, not a copy, so the loops below can tell a case from the others by the address
    // of its error.
    const base::Error& e;
    const char* text;
  } cases[] = {
      {ErrNotFound, "store: not found"},
      {ErrFinishedAlready, "store: finished already"},
      {ErrUidTaken, "store: that uid is another copy's"},
      {ErrBedsChanged, "the beds have changed since: read them again"},
      {ErrFolderLoop, "a folder cannot go into itself or into a folder inside it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.text(), c.text);
    EXPECT_TRUE(base::is(base::wrap(c.e, "outer"), c.e));
    // Checks all 20 ordered pairs of the five errors, so none can be taken for another.
    for (const auto& other : cases) {
      if (&other.e != &c.e) {
        EXPECT_FALSE(base::is(c.e, other.e)) << c.text << " vs " << other.text;
      }
    }
  }
}

TEST(Encode, Messages) {
  // Both no message and a message with nothing set encode as the empty string, not as "{}".
  EXPECT_EQ(Store::encode(nullptr), "");
  v1::Rotation empty;
  EXPECT_EQ(Store::encode(empty), "");
  v1::Rotation r;
  r.set_z(0.5);
  r.set_w(1);
  EXPECT_EQ(Store::encode(r), R"({"z":0.5,"w":1})");
  v1::Job job;
  job.set_id("j1");
  job.set_queued_at(1700000000000);
  job.set_state(v1::JOB_STATE_QUEUED);
  // Protobuf's JSON form writes enums by name and 64-bit integers as quoted strings. The state
  // comes before the time although it was set after it, so the order of the setters does not
  // matter.
  EXPECT_EQ(Store::encode(job), R"({"id":"j1","state":"JOB_STATE_QUEUED","queuedAt":"1700000000000"})");
  // Text that is not valid UTF-8 cannot be canonical JSON: stored as absent.
  v1::Job bad;
  bad.set_name("\xff");
  EXPECT_EQ(Store::encode(bad), "");
}

TEST(Encode, Maps) {
  EXPECT_EQ(Store::encodeMap(nullptr), "");
  EXPECT_EQ(Store::encodeMap(std::map<std::string, std::string>{}), "");
  // Covers each kind of escaping: HTML characters, newline, quote and backslash, a control
  // character, the two Unicode line separators and a byte that is not UTF-8. That byte becomes
  // U+FFFD here, whereas encode gives up the whole message.
  std::map<std::string, std::string> m = {
      {"b", "<a&b>"}, {"a", "line\nend \"q\" \\"}, {"\xc3\xa9", "\u2028\u2029"}, {"bad", "\xff"}, {"c", "\x01"}};
  std::string want =
      R"({"a":"line\nend \"q\" \\","b":"\u003ca\u0026b\u003e","bad":"\ufffd","c":"\u0001","é":"\u2028\u2029"})";
  EXPECT_EQ(Store::encodeMap(m), want);
  auto back = Store::decodeMap(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("b"), "<a&b>");
  EXPECT_EQ(back->at("\xc3\xa9"), "\u2028\u2029");

  // Only an object whose values are strings decodes. The empty string is refused too, though
  // encodeMap gives it for an empty map, so absent text has to be handled before decoding.
  for (const char* bad : {"", "[]", "{", "{\"a\":1}", "null", "\"x\""}) {
    EXPECT_FALSE(Store::decodeMap(bad).has_value()) << bad;
  }
  auto empty = Store::decodeMap("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Tx, CommitsOrRollsBackAndKeepsTheError) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  auto r = s->tx(bg(), [&](Tx& t) -> base::Status {
    TARVO_TRY(t.exec(bg(), "INSERT INTO kv (key, value) VALUES ('a', x'01')"));
    // The insert has already succeeded here, so the count of 0 below shows a rollback and not a
    // statement that never ran. The error comes back with its text unchanged.
    return base::fail(missing("no bed b1"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no bed b1");
  EXPECT_TRUE(base::is(r.error(), ErrNotFound));
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM kv"), std::vector<std::string>{"0"});

  ASSERT_TRUE(s->tx(bg(), [&](Tx& t) -> base::Status {
    for (const char* k : {"a", "b"}) {
      TARVO_TRY(t.exec(bg(), "INSERT INTO kv (key, value) VALUES (?, x'01')", {k}));
    }
    std::string got;
    auto q = t.queryRow(bg(), "SELECT count(*) FROM kv", {}, [&](const Row& row) { got = row.text(0); });
    EXPECT_TRUE(q.has_value());
    // The transaction sees its own two rows before they are committed.
    EXPECT_EQ(got, "2");
    // A query without a row is ErrNotFound; the callback is not silently skipped.
    auto none = t.queryRow(bg(), "SELECT 1 FROM kv WHERE key = 'zz'", {}, [](const Row&) {});
    EXPECT_TRUE(!none && base::is(none.error(), ErrNotFound));
    return base::ok();
  }));
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM kv"), std::vector<std::string>{"2"});
}

// Columns are read by name, whatever their place in the SELECT list; a name
// the statement lacks stops the program instead of reading another column.
TEST(Rows, ReadByNameWhateverTheOrder) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  // Every column has a different place in the two lists, so a lookup by position would go wrong in
  // one of them.
  for (std::string_view sql : {"SELECT 'tag' AS name, 7 AS n, NULL AS gone, 1.5 AS r",
                               "SELECT NULL AS gone, 1.5 AS r, 7 AS n, 'tag' AS name"}) {
    auto r = s->db().queryRow(bg(), sql, {}, [&](const Row& row) {
      EXPECT_EQ(row.integer("n"), 7) << sql;
      EXPECT_EQ(row.text("name"), "tag") << sql;
      EXPECT_TRUE(row.isNull("gone")) << sql;
      EXPECT_EQ(row.real("r"), 1.5) << sql;
      EXPECT_EQ(row.text("name"), "tag") << sql;  // read again, out of order
    });
    EXPECT_TRUE(r.has_value()) << sql;
  }
}

TEST(RowsDeathTest, AnUnknownColumnStops) {
  // The threadsafe style runs the test binary anew for the dying child, instead of going on in a
  // fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  // Dies before any result.
  EXPECT_DEATH((void)s->db().queryRow(bg(), "SELECT 1 AS one", {}, [](const Row& row) { (void)row.integer("two"); }),
               "no column two in: SELECT 1 AS one");
}

TEST(Tx, ACancelledContextRollsBackAndInterrupts) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  // Not a structured binding: clang 14 (scripts/threadcheck) cannot capture one.
  auto [made, cancel] = base::Context::withCancel(bg());
  const base::Context ctx = made;
  // The cancel comes once the row is in, as the endless statement starts (or
  // just before): either way the statement ends and the row goes.
  std::promise<void> inserted;
  std::jthread canceller([cancel = cancel, f = inserted.get_future()] {
    f.wait();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = s->tx(ctx, [&](Tx& t) -> base::Status {
    TARVO_TRY(t.exec(ctx, "INSERT INTO kv (key, value) VALUES ('a', x'01')"));
    inserted.set_value();
    // Runs for ever unless interrupted.
    TARVO_TRY(t.exec(ctx,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                     "SELECT count(*) FROM n"));
    return base::ok();
  });
  ASSERT_FALSE(r.has_value());
  // The caller gets the context's own error, not SQLite's report of an interrupted statement.
  EXPECT_TRUE(base::is(r.error(), base::ErrCanceled)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM kv"), std::vector<std::string>{"0"});
  // The connection works after the interruption.
  EXPECT_TRUE(s->PutValue(bg(), "after", "1"));
}

// A transaction that holds the store's connection on a thread of its own from
// construction until release(); then it runs last, if given, and commits.
class Held {
 public:
  // Returns only once the transaction is open, so whatever the test starts next is sure to come
  // behind it. The function last runs on this object's thread, after release(), and its error
  // would roll the transaction back and fail the test.
  explicit Held(Store& s, std::function<base::Status(Tx&)> last = nullptr)
      : thread_([this, &s, last = std::move(last)] {
          auto r = s.tx(bg(), [&](Tx& t) -> base::Status {
            holding_.set_value();
            letGo_.get_future().wait();
            return last ? last(t) : base::ok();
          });
          EXPECT_TRUE(r.has_value()) << r.error().text();
        }) {
    holding_.get_future().wait();
  }
  ~Held() { release(); }
  void release() {
    // Makes a second call harmless: the destructor calls release() again after an explicit one,
    // and setting the promise twice would throw.
    if (!thread_.joinable()) return;
    letGo_.set_value();
    // After the join the transaction has ended, so callers of release() can rely on its commit.
    thread_.join();
  }

 private:
  // Declared before the thread because members are built in this order and the thread uses both
  // promises as soon as it starts.
  std::promise<void> holding_, letGo_;
  std::jthread thread_;
};

// Writers waiting for the connection get it one at a time in the order they
// came; one whose context ends leaves the line and the others keep their places.
TEST(Concurrency, WaitersGetTheConnectionInArrivalOrder) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  Held holder(*s);

  auto [cancellable, cancel] = base::Context::withCancel(bg());
  std::mutex mu;
  std::vector<int> served;
  // Sized before the threads start: each writes only its own element, and the test reads them
  // after the joins.
  std::vector<base::Status> results(5, base::ok());
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; i++) {
    base::Context ctx = i == 2 ? cancellable : bg();
    waiters.emplace_back([&, i, ctx] {
      results[i] = s->tx(ctx, [&](Tx&) {
        std::lock_guard<std::mutex> g(mu);
        served.push_back(i);
        return base::ok();
      });
    });
    // Each waiter must be seen in line before the next thread starts, or the scheduler would
    // choose the order of arrival. For i = 2 this waits for a count of 3.
    ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == static_cast<size_t>(i + 1); }));
  }
  cancel();
  // The count falls from 5 to 4 while the holder still has the connection: a cancelled waiter
  // leaves at once and does not wait for its turn.
  ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == 4; }));
  holder.release();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 3, 4}));
  ASSERT_FALSE(results[2].has_value());
  EXPECT_TRUE(base::is(results[2].error(), base::ErrCanceled)) << results[2].error().text();
  for (int i : {0, 1, 3, 4}) EXPECT_TRUE(results[i].has_value()) << i;
  EXPECT_EQ(s->waiting(), 0u);
}

// A held transaction's last step: k is written as it commits.
base::Status insertK(Tx& t) {
  TARVO_TRY(t.exec(bg(), "INSERT INTO kv (key, value) VALUES ('k', x'01')"));
  return base::ok();
}

// A read that comes while a transaction is open waits for it and sees what it
// wrote; reads go on together, and a write does not wait for a long read.
TEST(Concurrency, ReadsWaitForAWriteBeforeThemAndGoBesideEachOther) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  {
    Held holder(*s, insertK);
    auto read = std::async(std::launch::async, [&] { return rows(*s, "SELECT count(*) FROM kv"); });
    ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == 1; }));
    holder.release();
    // The count is 1 only if the read ran after insertK's commit; a read that had gone ahead would
    // see 0.
    EXPECT_EQ(read.get(), std::vector<std::string>{"1"});
  }

  // A long read (its rows held) while other reads and a write come and go.
  std::promise<void> inside, letGo;
  auto letGoDone = letGo.get_future().share();
  auto longRead = std::async(std::launch::async, [&] {
    int n = 0;
    auto r = s->db().query(bg(), "SELECT key FROM kv", {}, [&](const Row&) {
      // Signals on the first row only, since a second set_value would throw.
      if (n++ == 0) {
        inside.set_value();
        letGoDone.wait();
      }
      return base::ok();
    });
    return r.has_value() ? n : -1;
  });
  inside.get_future().wait();
  // Has to finish while the long read is still inside its callback; if writes waited for reads,
  // the test would hang here.
  EXPECT_TRUE(s->PutValue(bg(), "beside", "1"));
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM kv"), std::vector<std::string>{"2"});
  std::vector<std::future<std::vector<std::string>>> more;
  // Starts more reads than kReaders, and all of them must finish before the long read is let go
  // below.
  for (int i = 0; i < 2 * Store::kReaders; i++) {
    more.push_back(std::async(std::launch::async, [&] { return rows(*s, "SELECT count(*) FROM kv"); }));
  }
  for (auto& f : more) EXPECT_EQ(f.get(), std::vector<std::string>{"2"});
  letGo.set_value();
  EXPECT_EQ(longRead.get(), 1) << "the long read keeps the view it began with";
}

// Closing waits for reads going on; after it, reads fail cleanly.
TEST(Concurrency, CloseWaitsForReadsGoingOn) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->PutValue(bg(), "k", "v"));
  std::promise<void> inside, letGo;
  std::atomic<bool> readDone{false};
  std::jthread reader([&] {
    auto r = s->db().query(bg(), "SELECT key FROM kv", {}, [&](const Row&) {
      // The table holds one row, so this callback runs once and sets the promise once.
      inside.set_value();
      letGo.get_future().wait();
      return base::ok();
    });
    EXPECT_TRUE(r.has_value());
    readDone = true;
  });
  inside.get_future().wait();
  auto closed = std::async(std::launch::async, [&] {
    auto r = s->Close();
    EXPECT_TRUE(readDone.load()) << "closed under a read";
    return r;
  });
  // The timeout is the expected outcome: Close is still blocked by the open read.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  letGo.set_value();
  EXPECT_TRUE(closed.get().has_value());
  auto late = s->GetValue(bg(), "k");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "store: closed");
}

// A read in line before a Close is let go with it: it answers, or finds the store
// closed; it never reads some other database. Over a few rounds, for either to win.
TEST(Concurrency, AReadLetGoWithACloseAnswersOrFindsTheStoreClosed) {
  for (int round = 0; round < 20; round++) {
    testkit::TempDir dir;
    auto s = openAt(dir.path());
    ASSERT_TRUE(s);
    Held holder(*s, insertK);
    auto read = std::async(std::launch::async, [&] { return s->GetValue(bg(), "k"); });
    ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == 1; }));
    auto closed = std::async(std::launch::async, [&] { return s->Close(); });
    // With the read seen in line first and the Close second, the release always starts from the
    // same order; what varies between rounds is how far the read gets before the store closes.
    ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == 2; }));
    holder.release();
    auto got = read.get();
    EXPECT_TRUE(closed.get().has_value());
    if (got) {
      // This is the byte insertK committed. An empty value would mean a database without the row,
      // because GetValue reports an unset key as "".
      EXPECT_EQ(*got, "\x01");
    } else {
      EXPECT_EQ(got.error().text(), "store: closed") << "round " << round;
    }
  }
}

// Closing waits for the holder, and callers still waiting then fail cleanly.
TEST(Concurrency, CloseWaitsForTheHolderAndFailsTheLine) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  Held holder(*s, [](Tx& t) -> base::Status {
    TARVO_TRY(t.exec(bg(), "INSERT INTO kv (key, value) VALUES ('held', x'01')"));
    return base::ok();
  });
  base::Status closed = base::ok();
  std::jthread closer([&] { closed = s->Close(); });
  // Close stands in the same line as the other callers and is counted by waiting(), so the write
  // started next is certain to be behind it.
  ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == 1; }));
  base::Status late = base::ok();
  std::jthread waiter([&] { late = s->PutValue(bg(), "late", "1"); });
  ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == 2; }));
  holder.release();
  // Both joins come before the checks because closed and late are plain variables written by those
  // threads.
  closer.join();
  waiter.join();
  EXPECT_TRUE(closed.has_value());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "store: closed");
}

TEST(Concurrency, EightThreadsShareTheStore) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  constexpr int kThreads = 8, kEach = 50;
  std::atomic<int> failures{0};
  {
    // The inner block joins every thread at its end, before the failures and rows are counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // Keys such as "t3.7" are unique to a thread and round, so no other thread can overwrite
          // the value before it is read back.
          std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
          if (!s->PutValue(bg(), key, key)) failures++;
          auto v = s->GetValue(bg(), key);
          if (!v || *v != key) failures++;
          auto r = s->tx(bg(), [&](Tx& tx) -> base::Status {
            int64_t n = 0;
            TARVO_TRY(tx.queryRow(bg(), "SELECT count(*) FROM kv", {}, [&](const Row& row) { n = row.integer(0); }));
            TARVO_TRY(tx.exec(bg(), "INSERT INTO kv (key, value) VALUES (?, ?)",
                              {"tx." + key, Arg::blob(std::to_string(n))}));
            return base::ok();
          });
          if (!r) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Each round adds two rows, the key and its "tx." twin: 2 * 8 * 50 = 800.
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM kv"), std::vector<std::string>{std::to_string(2 * kThreads * kEach)});
}

TEST(Concurrency, AShortDeadlineGivesUpBehindATransaction) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  Held holder(*s);
  base::FakeClock clock;
  // The deadline runs on the fake clock, so the test decides when it passes: 149 ms leaves the
  // read in line and 1 ms more reaches the 150.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::withClock(bg(), clock), 150ms);
  auto v = std::async(std::launch::async, [&, ctx = ctx] { return s->GetValue(ctx, "k"); });
  ASSERT_TRUE(testkit::eventually([&] { return s->waiting() == 1; }));
  clock.advance(149ms);
  EXPECT_EQ(s->waiting(), 1u) << "gave up before its deadline";
  clock.advance(1ms);
  auto got = v.get();
  // Released only after the read has answered, which proves that it gave up while the transaction
  // was still open.
  holder.release();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is(got.error(), base::ErrDeadlineExceeded)) << got.error().text();
  EXPECT_EQ(s->waiting(), 0u);
  cancel();
  EXPECT_TRUE(s->PutValue(bg(), "k", "v"));
}

// Another process holding the write lock is waited for, not failed on.
TEST(Concurrency, AnotherProcessIsWaitedFor) {
  testkit::TempDir dir;
  {
    // Opened once so that the kv table exists for the other process, and closed again before the
    // fork, since an SQLite connection must not be carried into a child.
    auto s = openAt(dir.path());
    ASSERT_TRUE(s);
  }
  // The other process: its own connection holding a write transaction a while.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    sqlite3* db = nullptr;
    // The child leaves by _exit, so it never runs the parent's destructors, which include the
    // temporary directory's. Each failing step has its own exit code, seen in the status check at
    // the end.
    if (sqlite3_open((dir / "tarvo.db").c_str(), &db) != SQLITE_OK) ::_exit(2);
    // BEGIN IMMEDIATE takes the write lock straight away.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO kv (key, value) VALUES ('other', x'01')", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      ::_exit(3);
    }
    (void)!::write(ready[1], "x", 1);  // a wake already pending is enough
    ::usleep(1500 * 1000);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(4);
    sqlite3_close(db);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // Waits until the child holds the lock. If the child dies first, the pipe closes and read
  // returns 0, so the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The other holds the lock 1.5 s from here.
  auto start = std::chrono::steady_clock::now();

  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  auto minted = s->MintToken(bg(), "laptop", "app");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(minted.has_value()) << minted.error().text();
  // Less than the child's 1.5 s, because the timing starts a little after the child began its
  // sleep.
  EXPECT_GE(waited, 1000ms);
  auto tx = s->tx(bg(), [](Tx& t) -> base::Status {
    TARVO_TRY(t.exec(bg(), "INSERT INTO kv (key, value) VALUES ('mine', x'01')"));
    return base::ok();
  });
  EXPECT_TRUE(tx.has_value());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Both rows are there: the child's commit and the write that followed it.
  EXPECT_EQ(rows(*s, "SELECT key FROM kv ORDER BY key"), (std::vector<std::string>{"mine", "other"}));
}

}  // namespace
}  // namespace tarvo::store
