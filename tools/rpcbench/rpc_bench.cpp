// SettingsService/ListTelemetry (limit 10) under load: tarvo's server (its store, token
// check and interceptors, with the default socket threads) beside two peers doing the
// same work, the token lookup and the telemetry read, the same two statements on a copy
// of the same database:
//   grpc  a stock gRPC C++ server (Debian's, the callback API, its default threads), one
//         SQLite connection per thread (grpc_peer.cpp);
//   node  connect-node on its one event loop, SQLite by sql.js (telemetry_peer.cjs);
//   pool  tarvo again on a copy of its store, every handler on the request threads (no
//         procedure marked to run on the I/O thread that read it), for what that costs;
//   serve the tarvo program itself (`tarvo serve`, TARVO_BIN) on another copy, as a
//         workshop runs it, when TARVO_BIN is set.
// Over gRPC on plain-text HTTP/2 (one connection with 1 or 64 concurrent streams, and 4
// connections of 16 streams, as gateways and agents multiplex calls; all of them) and
// over Connect on HTTP/1.1 (1 or 64 connections; not the gRPC server, which speaks no
// HTTP/1.1). The load is h2load's (nghttp2-client) for every server, every
// answer is checked to be the same bytes, and each server runs in a process of its own
// pinned to the same cores, the load on others.
//
// Run by hand:
//   cmake --build build --target rpc_bench
//   TARVO_PEERS=tools/peers TARVO_BIN=build/cmd/tarvo/tarvo build/tools/rpcbench/rpc_bench
//   (TARVO_BENCH_SERVER_CPUS=2,3 and TARVO_BENCH_LOAD_CPUS=4,5 by default;
//   TARVO_BENCH_ROUNDS=3 and TARVO_BENCH_IO_THREADS, tarvo's I/O threads, the server's default otherwise)
// The cases run in rounds, each round every server in turn (every other round the other
// way round), so that a disturbance of the shared machine falls on all alike. Per run:
// calls/s, p50 and p99 of the call time, and cpu_us_per_call, the server process's CPU
// time (all threads, user and system) over the calls, and switches_per_call, its
// threads' context switches over the calls, thread by thread (how often a call's work
// waits on or hands over to another thread). After the runs a table gives each
// figure's median over the rounds with its range, and tarvo's and serve's calls/s over
// each peer's, round by round. Figures measured with it, and how: docs/http.md, "Cost of a call".
//
// Beside them, GETs of stored files of 1, 60 and 300 KB from tarvo's server, one call at
// a time on one connection, kept-alive HTTP/1.1 against h2c: a browser on the LAN speaks
// HTTP/1.1, and each answer's client reads it whole before it asks again
// (--benchmark_filter=Files runs these alone).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/blob/blob.h"
#include "internal/connect/connect.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::rpcbench {

int runGrpcPeer(const std::string& dbPath);

namespace {

const base::Context bg = base::Context::background();
constexpr size_t kFileSizes[] = {1'000, 60'000, 300'000};
constexpr std::string_view kPath = "/tarvo.v1.SettingsService/ListTelemetry";

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// "2,3" or "2-3" as a CPU set.
cpu_set_t cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find(',', i);
    std::string part = list.substr(i, j == std::string::npos ? std::string::npos : j - i);
    size_t dash = part.find('-');
    int lo = std::atoi(part.c_str()), hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi; c++) CPU_SET(c, &set);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return set;
}

// ---- the servers, each a process of its own ----

// Serves the tarvo server on the store in dir until standard input closes; quick
// calls run on the I/O threads unless pooled.
int serveTarvo(const std::filesystem::path& dir, bool pooled) {
  auto st = store::Store::Open((dir / "data").string());
  if (!st) return 1;
  base::Logger log{[](std::string_view) {}, base::Level::Error};
  server::Config cfg;
  cfg.Store = st->get();
  cfg.Blobs = std::make_shared<blob::Dir>(dir / "blobs");
  cfg.Temp = dir / "uploads";
  cfg.Log = &log;
  auto srv = server::Server::New(bg, cfg);
  if (!srv) return 1;
  http::ServerOptions opts;
  // TARVO_BENCH_IO_THREADS: the server's I/O threads, to try other counts (the default otherwise).
  if (int n = std::atoi(env("TARVO_BENCH_IO_THREADS", "0").c_str()); n > 0) opts.ioThreads = n;
  if (!pooled) opts.routeInline = [s = srv->get()](std::string_view p) { return s->runsInline(p); };
  auto http = http::Server::listen("127.0.0.1:0", (*srv)->Handler(), opts);
  if (!http) return 1;
  fmt::print("{{\"port\":{}}}\n", (*http)->port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  (*http)->shutdown();
  return 0;
}

// A server process: started pinned to the server cores, told to stop by closing its
// standard input; its first line of output is JSON naming its ports. With a log, its
// standard error goes there and it is a tarvo program: the port is the one its
// "serving" line names, and it is stopped with SIGTERM.
struct Process {
  pid_t pid = -1;
  int in = -1;
  bool terminate = false;
  nlohmann::json ports;

  explicit Process(std::vector<std::string> argv, const std::filesystem::path& log = {}) {
    terminate = !log.empty();
    int out[2], inp[2];
    // Close-on-exec: a server started later must not hold this one's input open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(inp, O_CLOEXEC) != 0) return;
    cpu_set_t set = cpus(env("TARVO_BENCH_SERVER_CPUS", "2,3"));
    int err = terminate ? open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    pid = fork();
    if (pid == 0) {
      sched_setaffinity(0, sizeof set, &set);
      dup2(out[1], 1);
      dup2(inp[0], 0);
      if (err >= 0) dup2(err, 2);
      close(out[0]);
      close(out[1]);
      close(inp[0]);
      close(inp[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(inp[0]);
    if (err >= 0) close(err);
    in = inp[1];
    if (terminate) {
      close(out[0]);
      // "msg=serving ... address=127.0.0.1:PORT" once it listens.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        std::ifstream f(log);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t at = text.find("msg=serving");
        size_t addr = at == std::string::npos ? at : text.find("address=", at);
        size_t end = addr == std::string::npos ? addr : text.find_first_of(" \n", addr);
        if (end == std::string::npos) continue;
        std::string a = text.substr(addr + 8, end - addr - 8);
        ports = {{"port", std::atoi(a.substr(a.rfind(':') + 1).c_str())}};
        break;
      }
      return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 60'000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (!line.empty()) ports = nlohmann::json::parse(line, nullptr, false);
  }
  ~Process() {
    if (in >= 0) close(in);
    if (pid > 0 && terminate) kill(pid, SIGTERM);
    if (pid > 0) {
      int st;
      waitpid(pid, &st, 0);
    }
  }
  int port(const char* name) const { return ports.is_object() ? ports.value(name, 0) : 0; }
  // CPU time of all its threads so far, in seconds.
  double cpuSeconds() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid));
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  // Context switches so far of each thread alive now, by thread id. The process's own
  // total cannot be read from outside, and a sum over the live threads drops those of
  // a thread that ends (the pool lets idle threads go), so a run's count is taken
  // thread by thread (see switchesSince).
  std::map<std::string, int64_t> switches() const {
    std::map<std::string, int64_t> byThread;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream f(t.path() / "status");
      std::string line;
      int64_t n = 0;
      while (std::getline(f, line)) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
          n += std::atoll(line.c_str() + line.find(':') + 1);
        }
      }
      byThread[t.path().filename().string()] = n;
    }
    return byThread;
  }
  // The switches made since `before` by the threads alive now (a thread born since, or
  // one whose id was used again, counts from zero); one that ended within the run is
  // missed, so a low bound.
  int64_t switchesSince(const std::map<std::string, int64_t>& before) const {
    int64_t n = 0;
    for (const auto& [tid, now] : switches()) {
      auto it = before.find(tid);
      n += it == before.end() || now < it->second ? now : now - it->second;
    }
    return n;
  }
};

enum Who { Tarvo, Grpc, Node, Pooled, Serve };
constexpr const char* whoNames[] = {"tarvo", "grpc", "node", "pool", "serve"};
enum Proto { H2, H1 };
constexpr const char* protoNames[] = {"grpc-h2c", "connect-h1"};

struct World {
  testkit::TempDir dir;
  std::string token;
  size_t answerBytes = 0;  // the ListTelemetry answer every server must give
  std::map<size_t, std::string> files;  // a stored file's SHA-256 by its size
  std::optional<Process> servers[5];

  World() {
    std::filesystem::create_directories(dir / "data");
    {
      auto st = std::move(*store::Store::Open((dir / "data").string()));
      token = *st->MintToken(bg, "bench", "app");
      std::vector<v1::TelemetryEvent> events(20);
      int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      for (size_t i = 0; i < events.size(); i++) {
        events[i].set_at(now - int64_t(i));
        events[i].set_source("bench");
        events[i].set_kind(i % 2 ? "slow" : "failed");
        events[i].set_what("/tarvo.v1.QueueService/ListQueue");
        events[i].set_ms(int64_t(2000 + i));
        events[i].set_code(i % 2 ? "" : "unavailable");
        events[i].set_message(i % 2 ? "" : "unavailable: the store is busy: try again");
      }
      (void)st->AddTelemetry(bg, events);  // setup of a fresh store
      auto newest = *st->Telemetry(bg, now - 24 * 3600 * 1000LL, 10);
      v1::ListTelemetryResponse res;
      for (auto& e : newest) *res.add_events() = e;
      answerBytes = res.ByteSizeLong();
      blob::Dir bytes(dir / "blobs");
      for (size_t size : kFileSizes) {
        std::string text(size, 'f');
        for (size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
        std::string sha = base::sha256Hex(text);
        blob::StringReader body(text);
        auto at = bytes.Put(bg, sha, int64_t(size), "", body);
        if (at) (void)st->PutBlob(bg, {sha, int64_t(size), *at, 0, "other"});
        files[size] = sha;
      }
    }
    // The peers' copies, taken with the store closed; sql.js reads a file without a
    // write-ahead log.
    std::filesystem::copy_file(dir / "data" / "tarvo.db", dir / "grpc.db");
    std::filesystem::copy_file(dir / "data" / "tarvo.db", dir / "node.db");
    std::filesystem::create_directories(dir / "pool");
    std::filesystem::copy(dir / "data", dir / "pool" / "data", std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(dir / "serve");
    std::filesystem::copy(dir / "data", dir / "serve" / "data", std::filesystem::copy_options::recursive);
    sqlite3* db = nullptr;
    sqlite3_open((dir / "node.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    servers[Tarvo].emplace(std::vector<std::string>{self, "--serve-tarvo", dir.path().string()});
    servers[Pooled].emplace(std::vector<std::string>{self, "--serve-tarvo-pool", (dir / "pool").string()});
    servers[Grpc].emplace(std::vector<std::string>{self, "--serve-grpc", (dir / "grpc.db").string()});
    if (const char* bin = std::getenv("TARVO_BIN"); bin && *bin) {
      servers[Serve].emplace(std::vector<std::string>{std::filesystem::absolute(bin).string(), "serve", "-data",
                                                      (dir / "serve" / "data").string(), "-listen", "127.0.0.1:0",
                                                      "-blobs", (dir / "serve" / "blobs").string()},
                             dir / "serve.log");
    }
    const char* peers = std::getenv("TARVO_PEERS");
    if (peers) {
      setenv("TARVO_PEERS", std::filesystem::absolute(peers).c_str(), 1);
      servers[Node].emplace(std::vector<std::string>{"node", TELEMETRY_PEER_SCRIPT, TARVO_V1_DESCRIPTOR_SET,
                                                     (dir / "node.db").string()});
    }
  }

  int port(Who w, Proto p) const {
    if (!servers[w]) return 0;
    if (w == Node) return servers[w]->port(p == H2 ? "h2" : "h1");
    return servers[w]->port("port");
  }
};

World& world() {
  static World w;
  return w;
}

// ---- the load ----

struct Load {
  double seconds = 0;
  int64_t succeeded = 0;
  double dataPerCall = 0;
  std::vector<double> latUs;
};

// ListTelemetry's calls, or GETs of get when set.
std::optional<Load> h2load(int port, Proto proto, int n, int conns, int streams, std::string_view get = {}) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tarvo-rpcbench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  std::string body = dir + "/body", log = dir + "/log.tsv";
  v1::ListTelemetryRequest req;
  req.set_limit(10);
  std::string msg = req.SerializeAsString();
  {
    std::ofstream f(body, std::ios::binary);
    f << (proto == H2 ? connect::envelope(0, msg) : msg);
  }
  std::remove(log.c_str());  // h2load appends
  std::string how = proto == H2 ? fmt::format("-c {} -m {}", conns, streams) : fmt::format("--h1 -c {} -m 1", streams);
  if (get.empty()) {
    how += proto == H2 ? fmt::format(" -H 'content-type: application/grpc' -H 'te: trailers' -d {}", body)
                       : fmt::format(" -H 'content-type: application/proto' -H 'connect-protocol-version: 1' -d {}", body);
  }
  std::string cmd = fmt::format(
      "taskset -c {} h2load -n {} {} -H 'authorization: Bearer {}' --log-file={} "
      "http://127.0.0.1:{}{} 2>&1",
      env("TARVO_BENCH_LOAD_CPUS", "4,5"), n, how, world().token, log, port, get.empty() ? kPath : get);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char b[4096];
  while (size_t k = fread(b, 1, sizeof b, p)) out.append(b, k);
  if (pclose(p) != 0) {
    std::fprintf(stderr, "h2load: %s\n", out.c_str());
    return std::nullopt;
  }
  Load l;
  if (auto at = out.find("finished in "); at != std::string::npos) {
    double v = 0;
    char unit[3] = {};
    if (std::sscanf(out.c_str() + at + 12, "%lf%2[mus]", &v, unit) == 2) {
      l.seconds = std::string_view(unit) == "ms" ? v / 1e3 : std::string_view(unit) == "us" ? v / 1e6 : v;
    }
  }
  if (auto at = out.find(" done, "); at != std::string::npos) l.succeeded = std::atoll(out.c_str() + at + 7);
  // "traffic: 1.23MB (1289500) total, ... 8.60MB (8600000) data"
  if (auto at = out.find(") data"); at != std::string::npos) {
    size_t open = out.rfind('(', at);
    l.dataPerCall = std::atof(out.c_str() + open + 1) / n;
  }
  std::ifstream lf(log);
  long long start = 0, us = 0;
  int status = 0;
  while (lf >> start >> status >> us) l.latUs.push_back(double(us));
  std::sort(l.latUs.begin(), l.latUs.end());
  return l;
}

std::string caseName(Proto proto, int conns, int streams) {
  return conns == 1 ? fmt::format("{}/{}", protoNames[proto], streams)
                    : fmt::format("{}/{}x{}", protoNames[proto], conns, streams);
}

struct Figures {
  double callsPerSecond, p50, p99, cpuPerCall, switchesPerCall;
};
// Every run's figures by case ("grpc-h2c/64") and server, in round order.
std::map<std::string, std::map<int, std::vector<Figures>>> results;

// The state's run of load, n calls whose answers are each want bytes, with the server's
// CPU time and switches over it; its figures, also the state's counters, or none when
// a call failed (the run is then skipped).
std::optional<Figures> measure(benchmark::State& state, const Process& server, int n, double want,
                               const std::function<std::optional<Load>()>& load) {
  Figures f{};
  for (auto _ : state) {
    double cpu0 = server.cpuSeconds();
    auto sw0 = server.switches();
    auto l = load();
    double cpu1 = server.cpuSeconds();
    int64_t sw = server.switchesSince(sw0);
    if (!l || l->succeeded != n || l->dataPerCall != want || l->latUs.empty()) {
      state.SkipWithError("h2load failed or a call failed");
      return std::nullopt;
    }
    state.SetIterationTime(l->seconds);
    f = {n / l->seconds, l->latUs[l->latUs.size() / 2], l->latUs[l->latUs.size() * 99 / 100], (cpu1 - cpu0) * 1e6 / n,
         double(sw) / n};
  }
  state.counters["calls_per_s"] = f.callsPerSecond;
  state.counters["p50_us"] = f.p50;
  state.counters["p99_us"] = f.p99;
  state.counters["cpu_us_per_call"] = f.cpuPerCall;
  state.counters["switches_per_call"] = f.switchesPerCall;
  return f;
}

void run(benchmark::State& state, Who who, Proto proto, int conns, int streams) {
  World& w = world();
  int port = w.port(who, proto);
  if (port == 0) {
    state.SkipWithError(who == Node    ? "connect-node did not start (set TARVO_PEERS)"
                        : who == Serve ? "tarvo serve did not start (set TARVO_BIN)"
                                       : "the server did not start");
    return;
  }
  // Warmed (node's JIT, first allocations, every thread's connection) and checked:
  // every server gives the same answer.
  static std::map<std::tuple<int, int, int, int>, bool> warm;
  size_t want = w.answerBytes + (proto == H2 ? 5 : 0);
  if (!warm[{who, proto, conns, streams}]) {
    auto l = h2load(port, proto, 2000, conns, streams);
    if (!l || l->succeeded != 2000 || l->dataPerCall != double(want)) {
      static std::string why;
      why = fmt::format("the warm-up calls failed or gave {} bytes, not {}", l ? l->dataPerCall : 0, want);
      state.SkipWithError(why.c_str());
      return;
    }
    warm[{who, proto, conns, streams}] = true;
  }
  // About three seconds of calls each (node makes a tenth of the others' calls/s).
  const int n = (conns * streams == 1 ? 10'000 : 40'000) / (who == Node ? 8 : 1);
  auto f = measure(state, *w.servers[who], n, double(want), [&] { return h2load(port, proto, n, conns, streams); });
  if (f) results[caseName(proto, conns, streams)][who].push_back(*f);
}

// GETs of the stored file of bytes, one at a time on one connection, from tarvo's server.
void files(benchmark::State& state, Proto proto, size_t bytes) {
  World& w = world();
  int port = w.port(Tarvo, proto);
  if (port == 0) {
    state.SkipWithError("the server did not start");
    return;
  }
  const std::string path = "/blobs/" + w.files[bytes];
  auto l = h2load(port, proto, 100, 1, 1, path);  // warmed, and checked
  if (!l || l->succeeded != 100 || l->dataPerCall != double(bytes)) {
    static std::string why;
    why = fmt::format("the warm-up GETs failed or gave {} bytes, not {}", l ? l->dataPerCall : 0, bytes);
    state.SkipWithError(why.c_str());
    return;
  }
  // A few seconds of calls at the slowest (an answer that waits 20 ms for a timer).
  const int n = bytes >= 300'000 ? 500 : bytes >= 60'000 ? 1'000 : 4'000;
  auto f = measure(state, *w.servers[Tarvo], n, double(bytes), [&] { return h2load(port, proto, n, 1, 1, path); });
  if (f) results[fmt::format("files-{}/{}KB", proto == H2 ? "h2c" : "h1", bytes / 1000)][Tarvo].push_back(*f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(std::vector<double> v, const char* f = "{:.0f}") {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format(fmt::runtime(std::string(f) + " [" + f + "–" + f + "]"), median(v), *lo, *hi);
}

void summary() {
  fmt::print("\n{:<19} {:<6} {:>24} {:>24} {:>20} {:>20} {:>22} {:>22}\n", "case", "server", "calls/s median [range]",
             "p99 us", "cpu us/call", "switches/call", "tarvo calls/s over it", "serve calls/s over it");
  for (auto& [name, byWho] : results) {
    for (auto& [who, runs] : byWho) {
      std::vector<double> calls, p99, cpu, switches;
      for (const auto& r : runs) {
        calls.push_back(r.callsPerSecond);
        p99.push_back(r.p99);
        cpu.push_back(r.cpuPerCall);
        switches.push_back(r.switchesPerCall);
      }
      // Round by round: the same round's runs of the two servers.
      auto over = [&](Who ours) -> std::string {
        auto t = byWho.find(ours);
        if (who == Tarvo || who == Serve || t == byWho.end()) return "";
        std::vector<double> ratio;
        for (size_t i = 0; i < runs.size() && i < t->second.size(); i++) {
          ratio.push_back(t->second[i].callsPerSecond / runs[i].callsPerSecond);
        }
        return spread(ratio, "{:.2f}");
      };
      fmt::print("{:<19} {:<6} {:>24} {:>24} {:>20} {:>20} {:>22} {:>22}\n", name, whoNames[who], spread(calls),
                 spread(p99), spread(cpu), spread(switches, "{:.1f}"), over(Tarvo), over(Serve));
    }
  }
}

}  // namespace
}  // namespace tarvo::rpcbench

int main(int argc, char** argv) {
  using namespace tarvo::rpcbench;
  if (argc == 3 && std::string_view(argv[1]) == "--serve-tarvo") return serveTarvo(argv[2], false);
  if (argc == 3 && std::string_view(argv[1]) == "--serve-tarvo-pool") return serveTarvo(argv[2], true);
  if (argc == 3 && std::string_view(argv[1]) == "--serve-grpc") return runGrpcPeer(argv[2]);
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  struct Case {
    Proto proto;
    int conns, streams;
  };
  int rounds = std::max(1, std::atoi(env("TARVO_BENCH_ROUNDS", "3").c_str()));
  for (int round = 1; round <= rounds; round++) {
    for (Case c : {Case{H2, 1, 1}, Case{H2, 1, 64}, Case{H2, 4, 16}, Case{H1, 1, 1}, Case{H1, 1, 64}}) {
      // Every other round in the opposite order, so that no server always runs first
      // or always follows the same one.
      std::vector<Who> order{Tarvo, Serve, Grpc, Node, Pooled};
      if (round % 2 == 0) std::reverse(order.begin(), order.end());
      for (Who who : order) {
        if (who == Grpc && c.proto == H1) continue;
        benchmark::RegisterBenchmark(
            fmt::format("ListTelemetry/{}/{}/round:{}", caseName(c.proto, c.conns, c.streams), whoNames[who], round)
                .c_str(),
            [=](benchmark::State& s) { run(s, who, c.proto, c.conns, c.streams); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
    for (size_t bytes : kFileSizes) {
      for (Proto p : round % 2 ? std::vector<Proto>{H1, H2} : std::vector<Proto>{H2, H1}) {
        benchmark::RegisterBenchmark(
            fmt::format("Files/{}/{}KB/round:{}", p == H2 ? "h2c" : "h1", bytes / 1000, round).c_str(),
            [=](benchmark::State& s) { files(s, p, bytes); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}
