// Unary calls and stream fan-out on loopback: our server against connect-node
// serving the same procedures, like for like: the same client (ours, one kept-alive
// connection per client thread), the same request bytes and headers, the same
// handler work (echo, copy the x- headers, set a header and a trailer), the same
// client concurrency, both warmed up before timing, each server as shipped (ours
// with its default socket threads, node with its one event loop).
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target connect_bench
//   TARVO_PEERS=tools/peers build/internal/connect/connect_bench
//   (--benchmark_filter=Unary to leave the streams out)
// Each case runs 5 times; compare the _min and _median rows of real_time (per
// call; the lower the better) and the median of items_per_second. The spread
// between min and median says how noisy the figure is: on a shared machine the
// 8-thread cases are the noisiest.
//
// Over plain-text HTTP/2 the load comes from h2load (nghttp2's tools), gRPC against
// both servers.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/connect/connect.h"
#include "ping.pb.h"
#include "tarvotestconnect/ping.connect.h"

namespace tarvo::connect {
namespace {

using base::Context;
using tarvo::test::CountRequest;
using tarvo::test::CountResponse;
using tarvo::test::PingRequest;
using tarvo::test::PingResponse;

// What peer_server.cjs does for the same calls.
struct Echo final : tarvotestconnect::PingServiceHandler {
  base::Result<Response<PingResponse>> Ping(const Context&, const Request<PingRequest>& req) override {
    Response<PingResponse> res;
    for (const auto& [k, v] : req.header) {
      if (http::equalFold(k, "Authorization") || k.starts_with("X-") || k.starts_with("x-")) {
        res.msg.add_headers(k + "=" + v);
      }
    }
    res.header.set("X-Answer", "ours");
    res.trailer.set("X-Tail", "ours-done");
    res.msg.set_text(req.msg.text());
    res.msg.set_blob(req.msg.blob());
    return res;
  }
  base::Status Count(const Context&, const Request<CountRequest>& req, ServerStream<CountResponse>& s) override {
    s.responseHeader().set("X-Stream", "ours");
    CountResponse r;
    if (req.msg.pad() > 0) r.set_pad(std::string(req.msg.pad(), 'p'));
    for (int i = 1; i <= req.msg.up_to(); ++i) {
      r.set_n(i);
      TARVO_TRY(s.send(r));
    }
    s.responseTrailer().set("X-Sent", std::to_string(req.msg.up_to()));
    return base::ok();
  }
};

// connect-node serving the same service, started once for the whole run.
class NodePeer {
 public:
  explicit NodePeer(bool h2 = false) {
    const char* peers = std::getenv("TARVO_PEERS");
    if (!peers) return;
    // node wants the peers' folder as an absolute path.
    setenv("TARVO_PEERS", std::filesystem::absolute(peers).c_str(), 1);
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string script = std::string(TARVO_TESTDATA) + "/peer_server.cjs";
      std::string desc = PING_DESCRIPTOR_SET;
      execlp("node", "node", script.c_str(), desc.c_str(), h2 ? "h2" : "h1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30'000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') {
        port_ = nlohmann::json::parse(line).value("port", 0);
        break;
      }
      line.push_back(c);
    }
    close(fds[0]);
  }
  ~NodePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Servers {
  std::unique_ptr<http::Server> ours;
  NodePeer node;
  NodePeer nodeH2{true};
  Servers() {
    http::ServerOptions o;
    o.ioThreads = 2;
    auto [prefix, h] = tarvotestconnect::NewPingServiceHandler(std::make_shared<Echo>());
    ours = http::Server::listen("127.0.0.1:0", std::move(h), o).value();
  }
  std::string base(bool node) const {
    return node ? fmt::format("http://127.0.0.1:{}", this->node.port()) : "http://" + ours->address();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Every case: 5 runs of at least a second each, reported as their min, median,
// mean and spread.
void repeated(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", minimum);
}

constexpr int kWarmUp = 500;  // calls before timing: node's JIT and both servers' first allocations

// Each thread keeps its own stub (and so its own kept-alive connection).
void unary(benchmark::State& state, bool node) {
  if (node && servers().node.port() == 0) {
    state.SkipWithError("connect-node peer not started (set TARVO_PEERS)");
    return;
  }
  auto stub = tarvotestconnect::NewPingServiceClient(std::make_shared<http::Client>(), servers().base(node));
  Request<PingRequest> req;
  req.header.set("X-Bench", "1");
  req.msg.set_text("benchmark ping");
  req.msg.set_blob(std::string(static_cast<size_t>(state.range(0)), 'b'));
  for (int i = 0; i < kWarmUp; i++) {
    if (auto res = stub->Ping(Context::background(), req); !res) {
      state.SkipWithError(res.error().text().c_str());
      return;
    }
  }
  std::vector<double> lat;
  lat.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = stub->Ping(Context::background(), req);
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!res) {
      state.SkipWithError(res.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = benchmark::Counter(lat[lat.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(lat[lat.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}

void BM_UnaryOurs(benchmark::State& s) { unary(s, false); }
void BM_UnaryNode(benchmark::State& s) { unary(s, true); }
BENCHMARK(BM_UnaryOurs)->Arg(16)->Arg(4096)->ThreadRange(1, 8)->Apply(repeated);
BENCHMARK(BM_UnaryNode)->Arg(16)->Arg(4096)->ThreadRange(1, 8)->Apply(repeated);

// Several streams open at once, each taking range(0) messages: messages per second in all.
void fanout(benchmark::State& state, bool node) {
  if (node && servers().node.port() == 0) {
    state.SkipWithError("connect-node peer not started (set TARVO_PEERS)");
    return;
  }
  auto stub = tarvotestconnect::NewPingServiceClient(std::make_shared<http::Client>(), servers().base(node));
  Request<CountRequest> req;
  req.msg.set_up_to(static_cast<int>(state.range(0)));
  req.msg.set_pad(64);
  if (auto warm = stub->Count(Context::background(), req); warm) {
    while ((*warm)->receive()) {
    }
  }
  int64_t got = 0;
  for (auto _ : state) {
    auto s = stub->Count(Context::background(), req);
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      break;
    }
    while ((*s)->receive()) ++got;
    if ((*s)->err()) {
      state.SkipWithError((*s)->err()->text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(got);
}

void BM_FanoutOurs(benchmark::State& s) { fanout(s, false); }
void BM_FanoutNode(benchmark::State& s) { fanout(s, true); }
BENCHMARK(BM_FanoutOurs)->Arg(10'000)->Threads(1)->Threads(8)->Apply(repeated);
BENCHMARK(BM_FanoutNode)->Arg(10'000)->Threads(1)->Threads(8)->Apply(repeated);

// ---- HTTP/2: gRPC unary calls driven by h2load ----

struct Load {
  double seconds = 0;
  int64_t ok = 0;
  std::vector<double> latUs;  // per call
};

// One h2load run of n gRPC Ping calls from c connections with m streams each.
std::optional<Load> h2load(int port, int n, int c, int m) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tarvo-h2bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::string body = dir + "/ping.bin", log = dir + "/log.tsv";
  {
    PingRequest req;
    req.set_text("benchmark ping");
    req.set_blob(std::string(16, 'b'));
    FILE* f = fopen(body.c_str(), "wb");
    std::string env = envelope(0, req.SerializeAsString());
    fwrite(env.data(), 1, env.size(), f);
    fclose(f);
  }
  std::remove(log.c_str());  // h2load appends
  std::string cmd = fmt::format(
      "h2load -n {} -c {} -m {} -d {} -H 'content-type: application/grpc' -H 'te: trailers' --log-file={} "
      "http://127.0.0.1:{}/tarvo.test.PingService/Ping 2>&1",
      n, c, m, body, log, port);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char b[4096];
  while (size_t k = fread(b, 1, sizeof b, p)) out.append(b, k);
  if (pclose(p) != 0) {
    fprintf(stderr, "h2load: %s\n", out.c_str());
    return std::nullopt;
  }
  Load l;
  if (auto at = out.find("finished in "); at != std::string::npos) {
    // "finished in 139.68ms," or "2.05s," or "512.3us,"
    double v = 0;
    char unit[3] = {};
    if (std::sscanf(out.c_str() + at + 12, "%lf%2[mus]", &v, unit) == 2) {
      l.seconds = std::string_view(unit) == "ms" ? v / 1e3 : std::string_view(unit) == "us" ? v / 1e6 : v;
    }
  }
  FILE* lf = fopen(log.c_str(), "r");
  if (!lf) return std::nullopt;
  long long start = 0, us = 0;
  int status = 0;
  while (fscanf(lf, "%lld %d %lld", &start, &status, &us) == 3) {
    if (status == 200) l.ok++;
    l.latUs.push_back(static_cast<double>(us));
  }
  fclose(lf);
  std::sort(l.latUs.begin(), l.latUs.end());
  return l;
}

bool haveH2load() { return std::system("h2load --version >/dev/null 2>&1") == 0; }

// range(0): concurrent streams on one connection.
void h2unary(benchmark::State& state, bool node) {
  int port = node ? servers().nodeH2.port() : servers().ours->port();
  if (port == 0 || !haveH2load()) {
    state.SkipWithError("needs h2load (nghttp2-client) and, for node, TARVO_PEERS");
    return;
  }
  const int n = 20'000;
  int64_t calls = 0;
  std::vector<double> lat;
  for (auto _ : state) {
    auto l = h2load(port, n, 1, static_cast<int>(state.range(0)));
    if (!l || l->ok != n) {
      state.SkipWithError("h2load failed or calls failed");
      return;
    }
    state.SetIterationTime(l->seconds);
    calls += l->ok;
    lat.insert(lat.end(), l->latUs.begin(), l->latUs.end());
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(calls);
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  }
}

// New connections per second: 64 clients at a time, each one connection and one call.
void h2connections(benchmark::State& state, bool node) {
  int port = node ? servers().nodeH2.port() : servers().ours->port();
  if (port == 0 || !haveH2load()) {
    state.SkipWithError("needs h2load (nghttp2-client) and, for node, TARVO_PEERS");
    return;
  }
  const int n = 2000;
  int64_t conns = 0;
  for (auto _ : state) {
    // h2load's -c is both the clients and their concurrency; run in rounds of 64.
    double secs = 0;
    for (int done = 0; done < n; done += 64) {
      auto l = h2load(port, 64, 64, 1);
      if (!l || l->ok != 64) {
        state.SkipWithError("h2load failed or calls failed");
        return;
      }
      secs += l->seconds;
      conns += 64;
    }
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(conns);
}

void BM_H2UnaryOurs(benchmark::State& s) { h2unary(s, false); }
void BM_H2UnaryNode(benchmark::State& s) { h2unary(s, true); }
BENCHMARK(BM_H2UnaryOurs)->Arg(1)->Arg(64)->UseManualTime()->Iterations(3);
BENCHMARK(BM_H2UnaryNode)->Arg(1)->Arg(64)->UseManualTime()->Iterations(3);
void BM_H2ConnectionsOurs(benchmark::State& s) { h2connections(s, false); }
void BM_H2ConnectionsNode(benchmark::State& s) { h2connections(s, true); }
BENCHMARK(BM_H2ConnectionsOurs)->UseManualTime()->Iterations(1);
BENCHMARK(BM_H2ConnectionsNode)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace tarvo::connect

BENCHMARK_MAIN();
