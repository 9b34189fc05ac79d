// Statistics over a log of 1,000,000 printer events (20 printers, 30 days)
// against the bare SQL that sums the same time by state class on its own
// connection.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/server/printers/stats.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace {

using tarvo::base::Context;
using tarvo::store::Store;

constexpr int kEvents = 1'000'000;
constexpr int kPrinters = 20;
constexpr int64_t kStart = 1'767'571'200'000;     // 2026-01-05
constexpr int64_t kSpan = 30LL * 24 * 3600 * 1000;  // 30 days

struct Fixture {
  tarvo::testkit::TempDir dir;
  std::unique_ptr<Store> store;
  sqlite3* bare = nullptr;
  std::vector<tarvo::v1::Printer> printers;

  Fixture() {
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
    for (int i = 0; i < kEvents; i++) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::string printer = fmt::format("P{:02}", i % kPrinters);
      const char* kind = kinds[x % 7];
      std::string text = kind == std::string_view("state")   ? states[(x >> 8) % 5]
                         : kind == std::string_view("plate") ? plates[(x >> 8) % 2]
                         : kind == std::string_view("reading")
                             ? fmt::format("nozzle 210 °C, bed 60 °C, signal -{} dBm, printing", 40 + (x >> 8) % 40)
                             : fmt::format("HMS_0300_{:04}: fault", (x >> 8) % 60);
      sqlite3_bind_text(ev, 1, printer.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ev, 2, kStart + static_cast<int64_t>(i) * (kSpan / kEvents));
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

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Stats(benchmark::State& state) {
  auto& f = fixture();
  tarvo::v1::GetStatsRequest req;
  req.set_from(kStart);
  req.set_to(kStart + kSpan);
  req.set_zone(state.range(0) ? "Europe/Helsinki" : "");
  for (auto _ : state) {
    auto r = tarvo::server::stats::compute(*f.store, Context::background(), req, kStart + kSpan, f.printers);
    if (!r || r->printers_size() != kPrinters) state.SkipWithError("stats");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Stats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The time of each printer summed by state class in SQL alone: every span from
// one event to the next goes to the class of the last state event.
void BM_StatsBareSql(benchmark::State& state) {
  auto& f = fixture();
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
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_StatsBareSql)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
