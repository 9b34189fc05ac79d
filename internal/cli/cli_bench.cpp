// One read-only command as a whole process against a running server: tarvo printers
// --json, beside buf curl making the same call (ListPrinters) with the schema's
// descriptor set. Each iteration starts the program, reaches the server, prints the
// answer as JSON and ends; the server runs throughout, with five printers in its store.
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target cli_bench tarvo
//   build/internal/cli/cli_bench
// The goal: tarvo's time at most half of buf curl's.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "cmd/tarvo/serve_process.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace tarvo::cli {
namespace {

namespace fs = std::filesystem;

// tarvo serve with five printers, started once for both benchmarks.
struct Server {
  testkit::TempDir dir;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string token;
  fs::path schema;

  Server() {
    ::setenv("TARVO_BIN", TARVO_BIN_PATH, 0);  // the program this build made, unless told otherwise
    {
      fs::create_directories(dir / "data");
      auto st = store::Store::Open((dir / "data").string());
      if (!st) throw std::runtime_error(st.error().text());
      const auto bg = base::Context::background();
      for (int i = 1; i <= 5; ++i) {
        // Setup of a fresh store.
        (void)(*st)->SeePrinter(bg, fmt::format("01P00A00000000{}", i), fmt::format("printer {}", i), "X1C", "printers");
      }
      (void)(*st)->Close();  // a bench store: nothing to keep
    }
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    token = serve->mint("bench", "app");
    // buf curl takes a descriptor set by its ending.
    schema = dir / "tarvo.binpb";
    fs::copy_file(testkit::descriptorSet(), schema);
  }
  static Server& get() {
    static Server s;
    return s;
  }
};

void run(benchmark::State& state, const std::vector<std::string>& argv, const testkit::ProcessOptions& o) {
  for (auto _ : state) {
    auto r = testkit::runProcess(argv, o);
    if (r.status != 0 || r.out.find("printer 5") == std::string::npos) {
      state.SkipWithError((r.err + r.out).c_str());
      return;
    }
  }
}

void BM_TarvoPrintersJson(benchmark::State& state) {
  auto& s = Server::get();
  testkit::ProcessOptions o;
  o.env = {{"TARVO_SERVER", s.serve->url()}, {"TARVO_TOKEN", s.token}, {"HOME", s.dir.path().string()}};
  run(state, {testkit::tarvoBin(), "printers", "--json"}, o);
}
BENCHMARK(BM_TarvoPrintersJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BufCurlListPrinters(benchmark::State& state) {
  auto& s = Server::get();
  run(state,
      {testkit::peersDir() + "/node_modules/.bin/buf", "curl", "--schema", s.schema.string(), "-H",
       "Authorization: Bearer " + s.token, "--data", "{}", s.serve->url() + "/tarvo.v1.PrinterService/ListPrinters"},
      {});
}
BENCHMARK(BM_BufCurlListPrinters)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::cli
BENCHMARK_MAIN();
