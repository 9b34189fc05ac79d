// What the server's surface costs a unary call: the whole surface (token check
// against the store, long-call and telemetry interceptors, the procedure's store
// call) against the bare RPC layer serving the same procedure with no work, like
// for like: the same client (ours, one kept-alive connection per client thread),
// the same request bytes and headers, the same client concurrency, the same
// server options, both warmed up before timing. And Watch fan-out to 50 streams.
// The comparison with connect-node is connect_bench's.
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target server_bench
//   build/internal/server/server_bench
// Each case runs 5 times; compare the _min and _median rows of real_time (per
// call; the lower the better). The spread between min and median says how noisy
// the figure is: the store call makes the full surface's the noisier.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/connect/connect.h"
#include "internal/blob/blob.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::server {
namespace {

constexpr std::string_view kReport = "/tarvo.v1.SettingsService/ReportTelemetry";

const google::protobuf::MethodDescriptor* reportMethod() {
  return v1::ReportTelemetryRequest::descriptor()->file()->FindServiceByName("SettingsService")->FindMethodByName(
      "ReportTelemetry");
}

struct World {
  testkit::TempDir dir;
  std::unique_ptr<store::Store> st;
  base::Logger log{[](std::string_view) {}, base::Level::Error};
  std::unique_ptr<Server> srv;
  std::unique_ptr<http::Server> full, bare;
  std::shared_ptr<connect::Handler> bareHandler;
  std::string token;

  World() {
    std::filesystem::create_directories(dir / "data");
    st = std::move(*store::Store::Open((dir / "data").string()));
    Config cfg;
    cfg.Store = st.get();
    cfg.Blobs = std::make_shared<blob::Dir>(dir / "blobs");
    cfg.Temp = dir / "uploads";  // the server clears it at start
    cfg.Log = &log;
    srv = std::move(*Server::New(base::Context::background(), cfg));
    full = std::move(*http::Server::listen("127.0.0.1:0", srv->Handler()));
    // The same procedure on the bare layer: no token, no interceptors, no work.
    bareHandler = connect::newUnaryHandler<v1::ReportTelemetryRequest, v1::ReportTelemetryResponse>(
        std::string(kReport),
        [](const base::Context&, const connect::Request<v1::ReportTelemetryRequest>&)
            -> base::Result<connect::Response<v1::ReportTelemetryResponse>> {
          return connect::Response<v1::ReportTelemetryResponse>();
        },
        {connect::withSchema(reportMethod())});
    auto h = bareHandler;
    bare = std::move(*http::Server::listen("127.0.0.1:0", [h](http::Request& r, http::ResponseWriter& w) { h->serve(r, w); }));
    token = *st->MintToken(base::Context::background(), "bench", "app");
  }
  ~World() {
    full->shutdown();
    bare->shutdown();
  }
};

World& world() {
  static World w;
  return w;
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Every case: 5 runs of at least a second each, reported as their min, median,
// mean and spread.
void repeated(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", minimum);
}

// Warms the client's connection with a few calls, then times one call an iteration.
template <class Req, class Res>
void timeCalls(benchmark::State& state, connect::Client<Req, Res>& c, const connect::Request<Req>& req, int warmUp) {
  for (int i = 0; i < warmUp; i++) {
    if (auto r = c.callUnary(base::Context::background(), req); !r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto r = c.callUnary(base::Context::background(), req);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void unary(benchmark::State& state, bool throughSurface) {
  auto& w = world();
  auto hc = std::make_shared<http::Client>();
  std::string base = "http://" + (throughSurface ? w.full : w.bare)->address();
  connect::Client<v1::ReportTelemetryRequest, v1::ReportTelemetryResponse> c(hc, base + std::string(kReport),
                                                                             {connect::withSchema(reportMethod())});
  connect::Request<v1::ReportTelemetryRequest> req;
  req.header.set("Authorization", "Bearer " + w.token);
  timeCalls(state, c, req, 200);
}

void BM_UnaryFullSurface(benchmark::State& state) { unary(state, true); }
void BM_UnaryBareLayer(benchmark::State& state) { unary(state, false); }
BENCHMARK(BM_UnaryFullSurface)->Threads(1)->Threads(4)->Apply(repeated);
BENCHMARK(BM_UnaryBareLayer)->Threads(1)->Threads(4)->Apply(repeated);

// The store's gate seen from outside: ListTelemetry (a store read behind the
// token check) from 1 and from 128 clients at once, each on its own connection.
// The gate hands the connection over in arrival order, so calls/s (items_per_second)
// should hold up as clients are added rather than fall away.
void BM_ListTelemetry(benchmark::State& state) {
  auto& w = world();
  static std::once_flag seeded;
  std::call_once(seeded, [&] {
    std::vector<v1::TelemetryEvent> events(20);
    for (size_t i = 0; i < events.size(); i++) {
      events[i].set_at(w.srv->clock().nowMs());
      events[i].set_source("bench");
      events[i].set_kind("slow");
      events[i].set_what("/bench/Seed");
    }
    (void)w.st->AddTelemetry(base::Context::background(), events);  // setup of a fresh store
  });
  auto hc = std::make_shared<http::Client>();
  const auto* list =
      v1::ListTelemetryRequest::descriptor()->file()->FindServiceByName("SettingsService")->FindMethodByName(
          "ListTelemetry");
  connect::Client<v1::ListTelemetryRequest, v1::ListTelemetryResponse> c(
      hc, "http://" + w.full->address() + "/tarvo.v1.SettingsService/ListTelemetry", {connect::withSchema(list)});
  connect::Request<v1::ListTelemetryRequest> req;
  req.header.set("Authorization", "Bearer " + w.token);
  req.msg.set_limit(10);
  timeCalls(state, c, req, 20);
}
BENCHMARK(BM_ListTelemetry)->Threads(1)->Threads(128)->Apply(repeated);

// One published change reaching all 50 open Watch streams.
void BM_WatchFanOut50(benchmark::State& state) {
  auto& w = world();
  constexpr int kStreams = 50;
  auto hc = std::make_shared<http::Client>();
  const auto* watchMethod =
      v1::WatchRequest::descriptor()->file()->FindServiceByName("WatchService")->FindMethodByName("Watch");
  std::atomic<int64_t> received{0};
  std::vector<std::jthread> readers;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  for (int i = 0; i < kStreams; i++) {
    readers.emplace_back([&, c = ctx] {
      connect::Client<v1::WatchRequest, v1::WatchResponse> client(
          hc, "http://" + w.full->address() + "/tarvo.v1.WatchService/Watch",
          {connect::withSchema(watchMethod)}, connect::StreamType::ServerStream);
      connect::Request<v1::WatchRequest> req;
      req.header.set("Authorization", "Bearer " + w.token);
      auto s = client.callServerStream(c, req);
      if (!s) return;
      while ((*s)->receive()) {
        if ((*s)->msg().change().topic() == v1::TOPIC_QUEUE) ++received;
      }
    });
  }
  while (w.srv->hub().subscribers() < kStreams) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int64_t sent = 0;
  for (auto _ : state) {
    w.srv->publishChange(v1::TOPIC_QUEUE, "job");
    ++sent;
    while (received.load() < sent * kStreams) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
  state.counters["streams"] = kStreams;
  cancel();
  readers.clear();
}
BENCHMARK(BM_WatchFanOut50)->Apply(repeated);

}  // namespace
}  // namespace tarvo::server

BENCHMARK_MAIN();
