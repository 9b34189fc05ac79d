// What the relay costs: ListPrinters relayed through the account backend (gate,
// client record, engine lookup) against the same call on the engine's own handler
// over the same HTTP stack; and the memory an idle account engine holds.
//
//   taskset -c 4-7 build/internal/cloud/cloud_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true    (one line)
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/cloud/testbackend.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cloud {
namespace {

// Resident memory of this process in KiB.
int64_t rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return 0;
}

struct World {
  testing::Backend backend;
  std::string credential;
  std::string appToken;
  std::unique_ptr<http::Server> direct;

  World() {
    credential = backend.client("acct-ada", v1::CLIENT_KIND_DESKTOP);
    auto h = backend.server().LegacyHandler(base::Context::background(), "acct-ada");
    auto folder = backend.dir() / "accounts" / base::sha256Hex("acct-ada");
    auto st = store::Store::Open(folder.string());
    appToken = *(*st)->MintToken(base::Context::background(), "bench", "app");
    (void)(*st)->Close();  // a bench store: nothing to keep
    direct = std::move(*http::Server::listen("127.0.0.1:0", *h));
  }
};

World& world() {
  static World w;  // for the whole run; its stand-in process ends with it
  return w;
}

// CPU time of the whole process (callers, server threads, engine) in µs.
double processCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

void call(benchmark::State& state, const std::string& base, const std::string& bearer) {
  auto hc = std::make_shared<http::Client>();
  connect::Client<v1::ListPrintersRequest, v1::ListPrintersResponse> c(hc, base + "/tarvo.v1.PrinterService/ListPrinters");
  connect::Request<v1::ListPrintersRequest> req;
  req.header.set("Authorization", "Bearer " + bearer);
  double cpu = state.thread_index() == 0 ? processCpuUs() : 0;
  for (auto _ : state) {
    auto res = c.callUnary(base::Context::background(), req);
    if (!res) state.SkipWithError(res.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  // The loop ends for every thread together: the first one counts the work of all.
  // Wall time on a busy machine moves with the other load; this does much less.
  if (state.thread_index() == 0) {
    state.counters["cpu_us_per_call"] =
        (processCpuUs() - cpu) / static_cast<double>(state.iterations() * state.threads());
  }
}

void BM_Relayed(benchmark::State& state) {
  auto& w = world();
  call(state, w.backend.base(), w.credential);
}

void BM_Direct(benchmark::State& state) {
  auto& w = world();
  call(state, "http://" + w.direct->address(), w.appToken);
}

BENCHMARK(BM_Direct)->Threads(1)->Threads(64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Relayed)->Threads(1)->Threads(64)->UseRealTime()->MinTime(2);

// The same call handed straight to the handlers in this process, without a socket:
// what the gate and the relay cost on their own, against the engine's own token
// check, with far less of the machine's other load in the figures.
class MemRequest final : public http::Request {
 public:
  MemRequest(std::string p, const std::string& bearer) {
    method = "POST";
    target = path = std::move(p);
    remoteAddr = "127.0.0.1:1";
    header.set("Content-Type", "application/json");
    header.set("Authorization", "Bearer " + bearer);
    contentLength = body_.size();
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, body_.size() - at_);
    std::memcpy(buf, body_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string body_ = "{}";
  size_t at_ = 0;
};

class MemWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int s) override {
    if (!status) status = s;
  }
  base::Status write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
    return {};
  }
  base::Status flush() override { return {}; }
  bool headerWritten() const override { return status != 0; }
  int status = 0;
  std::string body;

 private:
  http::Headers header_;
};

void inProcess(benchmark::State& state, const http::Handler& h, const std::string& bearer) {
  for (auto _ : state) {
    MemRequest r("/tarvo.v1.PrinterService/ListPrinters", bearer);
    MemWriter w;
    h(r, w);
    if (w.status != 200) state.SkipWithError(("status " + std::to_string(w.status) + ": " + w.body).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InProcessRelayed(benchmark::State& state) {
  auto& w = world();
  static const http::Handler h = w.backend.server().Handler();
  inProcess(state, h, w.credential);
}

void BM_InProcessDirect(benchmark::State& state) {
  auto& w = world();
  static const http::Handler h = *w.backend.server().LegacyHandler(base::Context::background(), "acct-ada");
  inProcess(state, h, w.appToken);
}

BENCHMARK(BM_InProcessDirect)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_InProcessRelayed)->Threads(1)->Threads(64)->UseRealTime();

// 100 engines opened and left idle: what each one holds.
void BM_IdleEngines(benchmark::State& state) {
  for (auto _ : state) {
    testing::Backend b;
    int64_t before = rssKiB();
    for (int i = 0; i < 100; ++i) {
      auto h = b.server().LegacyHandler(base::Context::background(), "acct-" + std::to_string(i));
      if (!h) state.SkipWithError(h.error().text().c_str());
    }
    int64_t after = rssKiB();
    state.counters["engines"] = static_cast<double>(b.server().engines());
    state.counters["KiB_per_engine"] = static_cast<double>(after - before) / 100;
    state.counters["KiB_total"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_IdleEngines)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::cloud

BENCHMARK_MAIN();
