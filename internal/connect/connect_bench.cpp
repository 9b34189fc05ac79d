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
//
// Open streams (BM_OpenWatchStreams): 1,000 held server streams, each a Watch as
// the server runs it (a hub subscriber with its heartbeat), opened against a
// server in a process of its own; the counters are that process's resident memory
// and threads added per open stream, with the streams detached (ours as shipped),
// held in place by their operations (one thread each), and on connect-node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "internal/server/hub.h"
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
  pid_t pid() const { return pid_; }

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

// ---- Open Watch streams: memory and threads per stream ----

// The server side of BM_OpenWatchStreams, run as "connect_bench --watch-server
// detached|inplace": Count with hold is a Watch stream on a hub of ints.
struct Watching final : tarvotestconnect::PingServiceHandler {
  bool detached = true;
  server::Hub<int> hub;
  base::Result<Response<PingResponse>> Ping(const Context&, const Request<PingRequest>&) override {
    return Response<PingResponse>();
  }
  base::Status Count(const Context& ctx, const Request<CountRequest>& req, ServerStream<CountResponse>& s) override {
    int upTo = req.msg.up_to();
    auto snapshot = [upTo] {
      std::vector<int> v;
      for (int i = 1; i <= upTo; ++i) v.push_back(i);
      return v;
    };
    auto message = [](int e) {
      CountResponse r;
      r.set_n(e);
      return r;
    };
    if (auto live = detached ? s.detach() : nullptr) {
      server::DetachedWatch<int> out;
      out.send = [live, message](const int& e) { return live->send(message(e)); };
      out.backlogged = [live] { return live->backlogged(); };
      out.whenReady = [live](std::function<void()> fn) { live->whenReady(std::move(fn)); };
      out.end = [live](const base::Status& st) { live->end(st); };
      out.post = [](std::function<void()> fn) { postDetached(std::move(fn)); };
      server::watchEventsDetached<int>(live->ctx(), hub, snapshot, 0, std::move(out), std::chrono::seconds(20));
      return base::ok();
    }
    return server::watchEvents<int>(ctx, hub, snapshot, 0, [&](const int& e) { return s.send(message(e)); },
                                    std::chrono::seconds(20));
  }
};

int watchServer(bool detached) {
  auto svc = std::make_shared<Watching>();
  svc->detached = detached;
  auto [prefix, h] = tarvotestconnect::NewPingServiceHandler(svc);
  http::ServerOptions o;
  o.maxConnections = 8192;
  auto srv = http::Server::listen("127.0.0.1:0", std::move(h), o).value();
  fmt::print("{{\"port\":{}}}\n", srv->port());
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

// A server process of ours for the case, stopped when the object goes.
struct WatchServerProcess {
  pid_t pid = -1;
  int port = 0;
  int in = -1;
  explicit WatchServerProcess(bool detached) {
    int out[2], inp[2];
    if (pipe(out) != 0 || pipe(inp) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(inp[0], 0);
      close(out[0]);
      close(out[1]);
      close(inp[0]);
      close(inp[1]);
      execl("/proc/self/exe", "connect_bench", "--watch-server", detached ? "detached" : "inplace",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(inp[0]);
    in = inp[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (!line.empty()) port = nlohmann::json::parse(line).value("port", 0);
  }
  ~WatchServerProcess() {
    if (in >= 0) close(in);
    if (pid > 0) {
      int st;
      waitpid(pid, &st, 0);
    }
  }
};

// VmRSS in KiB and Threads of a process.
std::pair<int64_t, int64_t> residentAndThreads(pid_t pid) {
  FILE* f = fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return {0, 0};
  char line[256];
  int64_t rss = 0, threads = 0;
  while (fgets(line, sizeof line, f)) {
    std::sscanf(line, "VmRSS: %ld", &rss);
    std::sscanf(line, "Threads: %ld", &threads);
  }
  fclose(f);
  return {rss, threads};
}

// Opens one held Count stream over HTTP/1.1 (Connect streaming) and waits for
// its first message; -1 on failure.
int openHeldStream(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  CountRequest req;
  req.set_up_to(1);
  req.set_hold(true);
  std::string body = envelope(0, req.SerializeAsString());
  std::string msg = fmt::format(
      "POST /tarvo.test.PingService/Count HTTP/1.1\r\nHost: x\r\nContent-Type: application/connect+proto\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  char b[4096];
  if (poll(&p, 1, 30'000) <= 0 || recv(fd, b, sizeof b, 0) <= 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// range(0): open streams; 0 ours detached, 1 ours held in place, 2 connect-node.
void openWatchStreams(benchmark::State& state, int server) {
  const int n = static_cast<int>(state.range(0));
  std::optional<WatchServerProcess> ours;
  std::optional<NodePeer> node;
  pid_t pid = 0;
  int port = 0;
  if (server == 2) {
    node.emplace();
    pid = node->pid();
    port = node->port();
  } else {
    ours.emplace(server == 0);
    pid = ours->pid;
    port = ours->port;
  }
  if (port == 0 || pid <= 0) {
    state.SkipWithError("the server did not start (connect-node needs TARVO_PEERS)");
    return;
  }
  double perStreamKiB = 0, threadsPerStream = 0;
  for (auto _ : state) {
    // A few streams first, so that what every server sets up once is not counted.
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) fds.push_back(openHeldStream(port));
    auto [rss0, threads0] = residentAndThreads(pid);
    for (int i = 0; i < n; ++i) fds.push_back(openHeldStream(port));
    bool ok = std::none_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; });
    auto [rss1, threads1] = residentAndThreads(pid);
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    if (!ok) {
      state.SkipWithError("a stream did not open");
      return;
    }
    perStreamKiB = static_cast<double>(rss1 - rss0) / n;
    threadsPerStream = static_cast<double>(threads1 - threads0) / n;
  }
  state.counters["KiB_per_stream"] = perStreamKiB;
  state.counters["threads_per_stream"] = threadsPerStream;
}

void BM_OpenWatchStreamsOurs(benchmark::State& s) { openWatchStreams(s, 0); }
void BM_OpenWatchStreamsOursInPlace(benchmark::State& s) { openWatchStreams(s, 1); }
void BM_OpenWatchStreamsNode(benchmark::State& s) { openWatchStreams(s, 2); }
BENCHMARK(BM_OpenWatchStreamsOurs)->Arg(1000)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenWatchStreamsOursInPlace)->Arg(1000)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenWatchStreamsNode)->Arg(1000)->Iterations(1)->UseRealTime();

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

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--watch-server") {
    return tarvo::connect::watchServer(std::string_view(argv[2]) == "detached");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
