// Statistics over a log of 500,000 and of 1,000,000 printer events (20 printers,
// 30 days), against the statements GetStats runs, stepped through on a connection
// of their own with every column read and nothing kept (Stats/sql), and against
// a bare SQL that sums the same time by state class (BareSql). GetStats should
// cost the same multiple of its statements at every size: what it adds grows
// with the events as they do. Stats/over-sql times the two in turn, round by
// round, for the ratio and its spread.
//
// Run by hand: taskset -c 2,3 build/internal/server/stats_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/printers/stats.h"
#include "internal/store/hotsql.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace {

using tarvo::base::Context;
using tarvo::store::Store;

constexpr int kPrinters = 20;
constexpr int64_t kStart = 1'767'571'200'000;     // 2026-01-05
constexpr int64_t kSpan = 30LL * 24 * 3600 * 1000;  // 30 days

struct Fixture {
  tarvo::testkit::TempDir dir;
  std::unique_ptr<Store> store;
  sqlite3* bare = nullptr;
  std::vector<tarvo::v1::Printer> printers;

  int events;

  explicit Fixture(int n) : events(n) {
    auto s = Store::Open(dir.path().string());
    if (!s) std::abort();
    store = std::move(*s);
    sqlite3_open((dir.path() / "tarvo.db").c_str(), &bare);
    sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ev = nullptr;
    sqlite3_prepare_v2(bare, "INSERT INTO printer_events (printer_id, at, kind, text) VALUES (?, ?, ?, ?)", -1, &ev,
                       nullptr);
    static constexpr const char* kinds[] = {"state", "state", "state", "plate", "reading", "error", "online"};
    static constexpr const char* states[] = {"printing: cube", "paused", "finished", "idle", "failed: clog"};
    static constexpr const char* plates[] = {"plate clear (hand)", "plate not clear (print)"};
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < events; i++) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::string printer = fmt::format("P{:02}", i % kPrinters);
      const char* kind = kinds[x % 7];
      std::string text = kind == std::string_view("state")   ? states[(x >> 8) % 5]
                         : kind == std::string_view("plate") ? plates[(x >> 8) % 2]
                         : kind == std::string_view("reading")
                             ? fmt::format("nozzle 210 °C, bed 60 °C, signal -{} dBm, printing", 40 + (x >> 8) % 40)
                             : fmt::format("HMS_0300_{:04}: fault", (x >> 8) % 60);
      sqlite3_bind_text(ev, 1, printer.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ev, 2, kStart + static_cast<int64_t>(i) * (kSpan / events));
      sqlite3_bind_text(ev, 3, kind, -1, SQLITE_STATIC);
      sqlite3_bind_text(ev, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ev);
      sqlite3_reset(ev);
    }
    sqlite3_finalize(ev);
    sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
    for (int p = 0; p < kPrinters; p++) {
      tarvo::v1::Printer pr;
      pr.set_id(fmt::format("P{:02}", p));
      pr.set_name(pr.id());
      printers.push_back(std::move(pr));
    }
  }
  ~Fixture() { sqlite3_close(bare); }
};

// One log of each size, made at its first use.
Fixture& fixture(int events) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[events];
  if (!f) f = std::make_unique<Fixture>(events);
  return *f;
}

tarvo::v1::GetStatsRequest window(bool zoned) {
  tarvo::v1::GetStatsRequest req;
  req.set_from(kStart);
  req.set_to(kStart + kSpan);
  req.set_zone(zoned ? "Europe/Helsinki" : "");
  return req;
}

void BM_Stats(benchmark::State& state) {
  auto& f = fixture(int(state.range(0)));
  auto req = window(state.range(1) != 0);
  for (auto _ : state) {
    auto r = tarvo::server::stats::compute(*f.store, Context::background(), req, kStart + kSpan, f.printers);
    if (!r || r->printers_size() != kPrinters) state.SkipWithError("stats");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * f.events);
}

// Each row of a statement stepped through, every column read once.
int64_t rows(sqlite3_stmt* st) {
  int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); c++) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
    n++;
  }
  sqlite3_reset(st);
  return n;
}

// The three statements GetStats runs for the window, as it binds them, on the
// fixture's own connection.
struct WindowSql {
  sqlite3_stmt *before = nullptr, *between = nullptr, *jobs = nullptr;
  explicit WindowSql(sqlite3* db) {
    auto prepare = [&](std::string_view sql) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &st, nullptr);
      return st;
    };
    before = prepare(tarvo::store::hot::kStatEventsBefore);
    between = prepare(tarvo::store::hot::kStatEventsBetween);
    jobs = prepare(tarvo::store::hot::kStatJobs);
  }
  ~WindowSql() {
    sqlite3_finalize(before);
    sqlite3_finalize(between);
    sqlite3_finalize(jobs);
  }
  // Every row of the three, every column read; the rows there were.
  int64_t run() {
    sqlite3_bind_int64(before, 1, kStart);
    sqlite3_bind_int64(jobs, 1, kStart);
    sqlite3_bind_int64(jobs, 2, kStart + kSpan);
    sqlite3_bind_int(jobs, 3, tarvo::v1::JOB_STATE_SUCCEEDED);
    sqlite3_bind_int(jobs, 4, tarvo::v1::JOB_STATE_FAILED);
    sqlite3_bind_int(jobs, 5, tarvo::v1::JOB_STATE_CANCELED);
    sqlite3_bind_int64(between, 1, kStart);
    sqlite3_bind_int64(between, 2, kStart + kSpan);
    return rows(before) + rows(jobs) + rows(between);
  }
};

void BM_StatsSql(benchmark::State& state) {
  auto& f = fixture(int(state.range(0)));
  WindowSql sql(f.bare);
  for (auto _ : state) {
    if (sql.run() < f.events / 2) state.SkipWithError("too few rows");
  }
  state.SetItemsProcessed(state.iterations() * f.events);
}

// GetStats over its statements, round by round: each round times one of each,
// in turn (the other first every other round), so that what disturbs the
// machine in a round falls on both. Counters: the ratio's median and range
// over the rounds, and each side's median time.
void BM_StatsOverSql(benchmark::State& state) {
  auto& f = fixture(int(state.range(0)));
  auto req = window(state.range(1) != 0);
  WindowSql sql(f.bare);
  std::vector<double> ratios, statsMs, sqlMs;
  auto time = [](auto&& work) {
    auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    double a = 0, b = 0;
    auto stats = [&] {
      a = time([&] {
        auto r = tarvo::server::stats::compute(*f.store, Context::background(), req, kStart + kSpan, f.printers);
        if (!r || r->printers_size() != kPrinters) state.SkipWithError("stats");
        benchmark::DoNotOptimize(r);
      });
    };
    auto bare = [&] { b = time([&] { benchmark::DoNotOptimize(sql.run()); }); };
    if (ratios.size() % 2 == 0) {
      stats(), bare();
    } else {
      bare(), stats();
    }
    state.SetIterationTime(a / 1e3);
    ratios.push_back(a / b);
    statsMs.push_back(a);
    sqlMs.push_back(b);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["over_sql"] = median(ratios);
  state.counters["over_sql_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["over_sql_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["stats_ms"] = median(statsMs);
  state.counters["sql_ms"] = median(sqlMs);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"events", "zoned"})->Args({500'000, 0})->Args({1'000'000, 0})->Args({500'000, 1})->Args({1'000'000, 1});
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_Stats)->Name("Stats")->Apply(sizes);
BENCHMARK(BM_StatsOverSql)
    ->Name("Stats/over-sql")
    ->ArgNames({"events", "zoned"})
    ->Args({500'000, 0})
    ->Args({1'000'000, 0})
    ->Args({500'000, 1})
    ->Args({1'000'000, 1})
    ->Iterations(11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsSql)
    ->Name("Stats/sql")
    ->ArgName("events")
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The time of each printer summed by state class in SQL alone: every span from
// one event to the next goes to the class of the last state event.
void BM_StatsBareSql(benchmark::State& state) {
  auto& f = fixture(1'000'000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(f.bare,
                     "SELECT printer_id, cls, SUM(next_at - at) FROM ("
                     " SELECT printer_id, at,"
                     "  CASE WHEN kind <> 'state' THEN '' WHEN text LIKE 'printing%' THEN 'printing'"
                     "   WHEN text LIKE 'paused%' THEN 'paused' ELSE 'other' END AS cls,"
                     "  LEAD(at, 1, ?2) OVER (PARTITION BY printer_id ORDER BY at, id) AS next_at"
                     " FROM printer_events WHERE at >= ?1 AND at < ?2"
                     " AND kind IN ('state', 'online', 'offline', 'plate', 'error', 'reading'))"
                     " GROUP BY printer_id, cls",
                     -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, kStart);
    sqlite3_bind_int64(st, 2, kStart + kSpan);
    int64_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, 2);
    sqlite3_reset(st);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * f.events);
}
BENCHMARK(BM_StatsBareSql)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
