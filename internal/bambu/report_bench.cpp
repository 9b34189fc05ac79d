// Merging recorded reports into a Status: one full report, the partial
// reports a printing printer sends, and the snapshot the link hands out.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/bambu/report.h"

namespace {

using tarvo::bambu::ReportState;

// Reads the file as bytes into one string; a file that cannot be opened gives an empty string, not
// an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& full() {
  // The static is filled on the first call and then kept, so later iterations time the merge, not
  // the disk.
  static const std::string s = readAll(std::string(BAMBU_TESTDATA) + "/full_report.json");
  return s;
}

const std::vector<std::string>& partials() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    std::istringstream in(readAll(std::string(BAMBU_TESTDATA) + "/partial_reports.jsonl"));
    for (std::string line; std::getline(in, line);) {
      // Blank lines are skipped because an empty text is no JSON message.
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }();
  return v;
}

void BM_MergeFullReport(benchmark::State& state) {
  // One state lives through the whole loop, so from the second iteration on the report merges into
  // a model that already holds it.
  ReportState s;
  for (auto _ : state) {
    auto r = s.apply(full(), tarvo::bambu::Time{});
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * full().size()));
}
BENCHMARK(BM_MergeFullReport);

void BM_MergePartialReports(benchmark::State& state) {
  ReportState s;
  (void)s.apply(full(), tarvo::bambu::Time{});  // measured, not checked
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // The index wraps round the recorded reports: with three of them, the order is 0, 1, 2, 0.
    const std::string& p = partials()[i++ % partials().size()];
    auto r = s.apply(p, tarvo::bambu::Time{});
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
    // The reports differ in length, so bytes are summed per merge rather than multiplied out at
    // the end.
    bytes += p.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MergePartialReports);

void BM_Snapshot(benchmark::State& state) {
  ReportState s;
  (void)s.apply(full(), tarvo::bambu::Time{});  // measured, not checked
  for (auto _ : state) {
    auto st = s.snapshot();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Snapshot);

}  // namespace

BENCHMARK_MAIN();
