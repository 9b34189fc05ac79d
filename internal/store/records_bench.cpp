// The store's uid search, statistics and printer log against the bare SQLite
// cost of the same statements on their own connection.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/hotsql.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace {

using tarvo::base::Context;
using tarvo::store::Store;

// With 100 copies a slice this makes 2,000 slices; every third one, from the first, gets a job,
// which makes 667 jobs.
constexpr int kCopies = 200'000;
constexpr int kCopiesPerSlice = 100;
// Event i is logged at time i, so the benchmarks can use fractions of this number as times. Spread
// over 20 printers it gives each 50,000 events.
constexpr int kEvents = 1'000'000;
constexpr int kPrinters = 20;

// A database with copies in slices, jobs for a third of the slices, and a
// printer log; built once and shared by every benchmark.
struct Fixture {
  tarvo::testkit::TempDir dir;
  std::unique_ptr<Store> store;
  // A second connection to the store's own database file. It fills the tables and later runs the
  // bare statements, so both sides of a comparison read the same rows.
  sqlite3* bare = nullptr;

  Fixture() {
    // The store must open first: the inserts below go into its tables, and nothing here creates
    // them.
    auto s = Store::Open(dir.path().string());
    if (!s) {
      fmt::print(stderr, "open: {}\n", s.error().text());
      std::abort();
    }
    store = std::move(*s);
    sqlite3_open((dir.path() / "tarvo.db").c_str(), &bare);
    // One transaction around all the inserts; without it SQLite would commit each of the more than
    // a million rows by itself, and the set-up would take far longer.
    exec("BEGIN");
    exec("INSERT INTO folders (id, kind, name, added_at) VALUES ('f', 3, 'Uploads', 0)");
    exec("INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) VALUES ('e', 'f', 'p.stl', "
         "'Part', 1, 0, 0)");
    exec("INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) VALUES "
         "('r', 'e', 1, 'h', 1, 0, 2)");
    sqlite3_stmt* slice = prepare("INSERT INTO slices (id, name, state, created_at) VALUES (?, 'n', 3, ?)");
    sqlite3_stmt* copy = prepare("INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES (?, ?, 'r', ?)");
    sqlite3_stmt* job = prepare("INSERT INTO jobs (id, state, name, slice_id, printer_id, started_at) "
                                "VALUES (?, 5, 'j', ?, 'P', ?)");
    // A xorshift generator with a fixed start, so each run searches the same uids. The start must
    // not be zero, since shifts and xors of zero give zero for ever.
    uint64_t x = 88172645463325252ull;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < kCopies / kCopiesPerSlice; i++) {
      std::string id = fmt::format("s{:06}", i);
      bind(slice, {id}, {i});
      // The start time is i + 1, so that the first job does not get 0.
      if (i % 3 == 0) bind(job, {fmt::format("j{:06}", i), id}, {i + 1});
      for (int c = 0; c < kCopiesPerSlice; c++) {
        std::string uid(6, 'a');
        for (auto& ch : uid) ch = alphabet[next() % 36];
        bind(copy, {uid, id}, {c});
      }
    }
    sqlite3_stmt* event = prepare("INSERT INTO printer_events (printer_id, at, kind, text) VALUES (?, ?, ?, ?)");
    // Seven kinds, matched by the % 7 below; a change to one needs the other.
    static constexpr const char* kinds[] = {"state", "online", "offline", "plate", "error", "reading", "job"};
    for (int i = 0; i < kEvents; i++) {
      std::string printer = fmt::format("P{:02}", i % kPrinters);
      // SQLITE_TRANSIENT makes SQLite take its own copy, needed because printer is rebuilt on each
      // turn. The kinds and the text are literals that outlive the statement, so SQLITE_STATIC
      // spares the copy.
      sqlite3_bind_text(event, 1, printer.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(event, 2, i);
      sqlite3_bind_text(event, 3, kinds[next() % 7], -1, SQLITE_STATIC);
      sqlite3_bind_text(event, 4, "text", -1, SQLITE_STATIC);
      step(event);
    }
    // Finalized here because sqlite3_close refuses to close a connection that still has prepared
    // statements.
    for (auto* st : {slice, copy, job, event}) sqlite3_finalize(st);
    exec("COMMIT");
  }
  ~Fixture() { sqlite3_close(bare); }

  void exec(const char* sql) { sqlite3_exec(bare, sql, nullptr, nullptr, nullptr); }
  // The length is passed along, so the view needs no terminating zero. The caller owns the
  // statement and finalizes it.
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(bare, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    return st;
  }
  // Binds texts then integers in order and runs the insert.
  void bind(sqlite3_stmt* st, std::vector<std::string> texts, std::vector<int64_t> ints) {
    int i = 1;
    for (auto& t : texts) sqlite3_bind_text(st, i++, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    for (auto v : ints) sqlite3_bind_int64(st, i++, v);
    step(st);
  }
  // The reset makes the statement ready for its next row; it does not clear the bindings, which
  // the next call overwrites.
  void step(sqlite3_stmt* st) {
    sqlite3_step(st);
    sqlite3_reset(st);
  }
};

// Built on the first call. The benchmarks call it ahead of their timing loop, so filling the
// database is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The bare cost: the same statement on a connection of its own, each column
// of each row read once.
int64_t bareRows(sqlite3_stmt* st) {
  int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Reading as text makes SQLite convert integer columns too, and DoNotOptimize keeps the
    // compiler from dropping reads whose result is unused.
    for (int c = 0; c < sqlite3_column_count(st); c++) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
    n++;
  }
  sqlite3_reset(st);
  return n;
}

void BM_SearchUids(benchmark::State& state) {
  auto& f = fixture();
  auto ctx = Context::background();
  for (auto _ : state) {
    auto r = f.store->SearchUids(ctx, "a1", 30);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchUids)->Unit(benchmark::kMillisecond);

void BM_SearchUidsBare(benchmark::State& state) {
  auto& f = fixture();
  sqlite3_stmt* st = f.prepare(tarvo::store::hot::kSearchUids);
  for (auto _ : state) {
    // The statement takes the search text in two parameters, so it is bound twice; the third is
    // the same limit of 30 that the store's benchmark passes.
    sqlite3_bind_text(st, 1, "a1", 2, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, "a1", 2, SQLITE_STATIC);
    sqlite3_bind_int(st, 3, 30);
    benchmark::DoNotOptimize(bareRows(st));
  }
  sqlite3_finalize(st);
}
BENCHMARK(BM_SearchUidsBare)->Unit(benchmark::kMillisecond);

// A statistics window over the whole log: the standing before it and the
// events inside it.
void BM_StatEvents(benchmark::State& state) {
  auto& f = fixture();
  auto ctx = Context::background();
  for (auto _ : state) {
    // The window starts in the middle of the log: the first call looks back over 500,000 events,
    // the second covers the 500,000 from there on.
    auto before = f.store->StatEventsBefore(ctx, kEvents / 2);
    auto between = f.store->StatEventsBetween(ctx, kEvents / 2, kEvents);
    if (!before || !between) state.SkipWithError("stats");
    benchmark::DoNotOptimize(between);
  }
}
BENCHMARK(BM_StatEvents)->Unit(benchmark::kMillisecond);

void BM_StatEventsBare(benchmark::State& state) {
  auto& f = fixture();
  sqlite3_stmt* before = f.prepare(tarvo::store::hot::kStatEventsBefore);
  sqlite3_stmt* between = f.prepare(tarvo::store::hot::kStatEventsBetween);
  for (auto _ : state) {
    sqlite3_bind_int64(before, 1, kEvents / 2);
    sqlite3_bind_int64(between, 1, kEvents / 2);
    sqlite3_bind_int64(between, 2, kEvents);
    benchmark::DoNotOptimize(bareRows(before) + bareRows(between));
  }
  sqlite3_finalize(before);
  sqlite3_finalize(between);
}
BENCHMARK(BM_StatEventsBare)->Unit(benchmark::kMillisecond);

void BM_PrinterLogPage(benchmark::State& state) {
  auto& f = fixture();
  auto ctx = Context::background();
  for (auto _ : state) {
    auto r = f.store->PrinterEvents(ctx, "P07", kEvents / 2, 100, {});
    // Half the log holds 25,000 events of P07, so a page short of 100 means that the read went
    // wrong and its time would mislead.
    if (!r || r->first.size() != 100) state.SkipWithError("page");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrinterLogPage)->Unit(benchmark::kMicrosecond);

void BM_PrinterLogPageBare(benchmark::State& state) {
  auto& f = fixture();
  sqlite3_stmt* st = f.prepare(tarvo::store::hot::kPrinterEventsPage);
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, "P07", 3, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, kEvents / 2);
    // One row more than the page of 100 that the store's benchmark asks for.
    sqlite3_bind_int(st, 3, 101);
    benchmark::DoNotOptimize(bareRows(st));
  }
  sqlite3_finalize(st);
}
BENCHMARK(BM_PrinterLogPageBare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
