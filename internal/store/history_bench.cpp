// What the listings cost as the history behind them grows: a store of a month's
// soak (808 ended prints on 5 beds, their samples, 7 thousand printer events, 5
// prints queued), and the same store with its ended prints, samples and events
// repeated 99 times further back in time (80,800 prints, 713 thousand events).
// The statistics of the last 30 days, the queue and the beds list read the same
// month and the same beds in both: at 100x each should cost about what it costs
// at 1x (within 1.5 times). The history's pages and filters show a page of the
// newest prints that fit, so each should cost about the same at 100x too.
//
// Run by hand (the fill of 100x takes some seconds):
//   cmake --build build --target tarvo_store_history_bench
//   build/internal/store/tarvo_store_history_bench
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "internal/store/beds.h"
#include "internal/store/records.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace {

using tarvo::base::Context;
using tarvo::store::Store;

constexpr int64_t kDay = 24LL * 3600 * 1000;
constexpr int64_t kMonth = 30 * kDay;
constexpr int kBeds = 5, kPrinters = 4, kPrints = 808, kEvents = 7130, kSamplesPerPrint = 10;

const Context bg = Context::background();

template <class R>
void must(const R& r) {
  if (!r) {
    fmt::print(stderr, "fill: {}\n", r.error().text());
    std::abort();
  }
}

struct History {
  tarvo::testkit::TempDir dir;
  std::unique_ptr<Store> st;
  int64_t now = 0;

  explicit History(int times) {
    auto s = Store::Open(dir.path().string());
    if (!s) std::abort();
    st = std::move(*s);
    now = st->Now();
    auto exec = [&](const std::string& sql) { must(st->db().exec(bg, sql)); };
    exec("INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)");
    exec("INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
         "VALUES ('e1', 'lib', 'Gear.stl', 'Gear.stl', 1, 0, 0)");
    exec("INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
         "VALUES ('e2', 'lib', 'Bracket.stl', 'Bracket.stl', 1, 0, 0)");
    exec("INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
         "VALUES ('r1', 'e1', 1, 'abc', 1, 0, 2), ('r2', 'e2', 1, 'def', 1, 0, 2)");
    // A slice of each bed; the last bed's prints the Bracket, a fifth of them.
    for (int i = 0; i < kBeds; i++) {
      exec(fmt::format("INSERT INTO slices (id, name, state, created_at) VALUES ('s{0}', 's{0}', 3, 0)", i));
      exec(fmt::format("INSERT INTO slice_sources (slice_id, revision_id) VALUES ('s{}', '{}')", i,
                       i == kBeds - 1 ? "r2" : "r1"));
    }
    std::vector<std::string> beds;
    for (int i = 0; i < kBeds; i++) {
      tarvo::store::NewBed nb;
      if (i % 2) nb.Name = fmt::format("Bed {}", i);  // the others take their items' names
      tarvo::store::NewBedItem it;
      it.EntryID = "e1";
      it.RevisionID = "r1";
      nb.Items = {it};
      auto id = st->CreateBed(bg, nb);
      if (!id) std::abort();
      beds.push_back(*id);
    }
    // The month: ended prints (one in fifty failed) and their samples, and the
    // printers' events, spread over the last 30 days.
    exec("BEGIN");
    for (int i = 0; i < kPrints; i++) {
      const int64_t start = now - kMonth + i * (kMonth / kPrints);
      const std::string id = fmt::format("job{:05}", i);
      exec(fmt::format("INSERT INTO jobs (id, state, name, bed_id, slice_id, printer_id, chain, queued_at, started_at, "
                       "ended_at, percent) VALUES ('{0}', {1}, 'Gear', '{2}', 's{3}', 'P{4}', '{0}', {5}, {6}, {7}, 100)",
                       id, i % 50 ? 5 : 6, beds[static_cast<size_t>(i % kBeds)], i % kBeds, i % kPrinters,
                       start - 60000, start, start + 3600000));
      for (int k = 0; k < kSamplesPerPrint; k++) {
        exec(fmt::format("INSERT INTO samples (job_id, at, percent, layer, nozzle, bed, remaining) "
                         "VALUES ('{}', {}, {}, {}, 220, 60, {})",
                         id, start + k * 360000, k * 10, k * 5, 60 - k * 6));
      }
    }
    static constexpr const char* kinds[] = {"state", "state", "state", "plate", "reading", "error", "online", "offline"};
    for (int i = 0; i < kEvents; i++) {
      exec(fmt::format("INSERT INTO printer_events (printer_id, at, kind, text) VALUES ('P{}', {}, '{}', 'x')",
                       i % kPrinters, now - kMonth + i * (kMonth / kEvents), kinds[i % 8]));
    }
    exec("COMMIT");
    // The same month again and again further back, logged after it (as a copied
    // store would have them).
    if (times > 1) {
      exec(fmt::format("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < {0}) "
                       "INSERT INTO jobs (id, state, name, bed_id, slice_id, printer_id, chain, queued_at, started_at, "
                       "ended_at, percent) SELECT j.id || '-' || n, j.state, j.name, j.bed_id, j.slice_id, j.printer_id, "
                       "j.id || '-' || n, "
                       "j.queued_at - n * {1}, j.started_at - n * {1}, j.ended_at - n * {1}, j.percent "
                       "FROM jobs j, k",
                       times - 1, kMonth));
      exec(fmt::format("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < {0}) "
                       "INSERT INTO samples (job_id, at, percent, layer, nozzle, bed, remaining) "
                       "SELECT s.job_id || '-' || n, s.at - n * {1}, s.percent, s.layer, s.nozzle, s.bed, s.remaining "
                       "FROM samples s, k",
                       times - 1, kMonth));
      exec(fmt::format("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < {0}) "
                       "INSERT INTO printer_events (printer_id, at, kind, text) "
                       "SELECT e.printer_id, e.at - n * {1}, e.kind, e.text FROM printer_events e, k ORDER BY n, e.id",
                       times - 1, kMonth));
    }
    for (const auto& b : beds) {
      tarvo::store::NewJob nj;
      nj.BedID = b;
      nj.Name = "Gear";
      if (!st->Enqueue(bg, nj)) std::abort();
    }
    // No ANALYZE: a server's store never has one, and its plans are the ones measured.
  }
};

History& history(int times) {
  static std::map<int, std::unique_ptr<History>> made;
  auto& h = made[times];
  if (!h) h = std::make_unique<History>(times);
  return *h;
}

// What the statistics of the last 30 days read: each printer's standing before the
// window, the window's events and its ended prints.
void BM_Stats30Days(benchmark::State& state) {
  auto& h = history(static_cast<int>(state.range(0)));
  const int64_t from = h.now - kMonth, to = h.now + 1;
  for (auto _ : state) {
    size_t n = 0;
    auto before = h.st->StatEventsBefore(bg, from);
    auto each = h.st->EachStatEventBetween(bg, from, to, [&](const tarvo::store::StatEventView&) {
      ++n;
      return tarvo::base::ok();
    });
    auto jobs = h.st->StatJobs(bg, from, to);
    if (!before || !each || !jobs) return state.SkipWithError("stats");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Stats30Days)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// What the queue listing reads of the store: the queue and each queued bed.
void BM_Queue(benchmark::State& state) {
  auto& h = history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto q = h.st->Queue(bg);
    if (!q) return state.SkipWithError("queue");
    for (const auto& j : *q) benchmark::DoNotOptimize(h.st->Bed(bg, j.bed_id()));
  }
}
BENCHMARK(BM_Queue)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_Beds(benchmark::State& state) {
  auto& h = history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto b = h.st->Beds(bg, tarvo::store::BedFilter{});
    if (!b || b->size() != kBeds) return state.SkipWithError("beds");
  }
}
BENCHMARK(BM_Beds)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// A page of the history, newest first, as each filter lists it.
void page(benchmark::State& state, const std::function<void(tarvo::store::JobFilter&)>& filter, size_t want) {
  tarvo::store::JobFilter f;
  filter(f);
  auto& h = history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = h.st->Jobs(bg, f);
    if (!page || page->first.size() != want) return state.SkipWithError("history");
  }
}

void BM_HistoryPage(benchmark::State& state) {
  page(state, [](auto&) {}, 100);
}
BENCHMARK(BM_HistoryPage)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_HistoryByPart(benchmark::State& state) {
  page(state, [](auto& f) { f.EntryID = "e2"; }, 100);
}
BENCHMARK(BM_HistoryByPart)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_HistoryFailed(benchmark::State& state) {
  page(
      state,
      [](auto& f) {
        f.States = {tarvo::v1::JOB_STATE_FAILED};
        f.Limit = 10;
      },
      10);
}
BENCHMARK(BM_HistoryFailed)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_HistoryTextMatching(benchmark::State& state) {
  page(state, [](auto& f) { f.Text = "gear"; }, 100);
}
BENCHMARK(BM_HistoryTextMatching)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_HistoryTextMatchingNothing(benchmark::State& state) {
  page(state, [](auto& f) { f.Text = "sprocket"; }, 0);
}
BENCHMARK(BM_HistoryTextMatchingNothing)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
