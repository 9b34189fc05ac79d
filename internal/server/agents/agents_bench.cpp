// One command to each of 100 connected agent streams and its answer, per round:
// the server puts each command into its agent's out queue, the stream sends it,
// the agent (our generated client) answers with ReportCommand and the sender's
// wait ends. Also the memory each connected stream costs.
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target agents_bench
//   build/internal/server/agents_bench
// real_time is per round (100 commands). rss_kib_per_stream is the growth of the
// process's resident memory per stream as the 100 connect, both ends included
// (the agents run in this process too), so it bounds the server's share.
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>

#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

constexpr int kAgents = 100;

long rssKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_CommandToEachOf100Agents(benchmark::State& state) {
  testing::Running r;
  std::vector<std::unique_ptr<testing::AgentStub>> agents;
  const long before = rssKib();
  for (int i = 0; i < kAgents; i++) {
    auto tok = *r.st().MintToken(base::Context::background(), "a" + std::to_string(i), "agent");
    auto a = std::make_unique<testing::AgentStub>(r.url(), tok);
    a->open({"P" + std::to_string(i)});
    agents.push_back(std::move(a));
  }
  for (auto& a : agents) a->next(true);  // each one's first ping: all registered
  const long after = rssKib();
  // Each agent answers what comes down its stream on a thread of its own.
  std::vector<std::jthread> answering;
  for (auto& a : agents) {
    answering.emplace_back([a = a.get()] {
      while (auto m = a->next()) (void)a->answer(m->id(), true);  // measured, not checked
    });
  }
  for (auto _ : state) {
    std::vector<std::shared_ptr<PendingCommand>> sent;
    for (int i = 0; i < kAgents; i++) {
      v1::ConnectResponse c;
      c.mutable_control()->set_printer_id("P" + std::to_string(i));
      auto pc = r.srv->agents().command("P" + std::to_string(i), "", c);
      if (!pc) {
        state.SkipWithError(pc.error().text().c_str());
        return;
      }
      sent.push_back(*pc);
    }
    for (auto& pc : sent) {
      auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30));
      if (!pc->done.pop(ctx)) {
        state.SkipWithError("no answer");
        return;
      }
    }
  }
  state.counters["rss_kib_per_stream"] = static_cast<double>(after - before) / kAgents;
  for (auto& a : agents) a->close();
}
BENCHMARK(BM_CommandToEachOf100Agents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::server

BENCHMARK_MAIN();
