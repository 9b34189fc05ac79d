// The hourly check of 500 parts from Onshape (50 documents of 10 parts, one part
// studio each), against a fake agent that answers at once as the Onshape stand-in
// would. Counters: the questions one check asks, per check.
// - quiet: nothing moved since the last check, so each studio's state is asked and
//   nothing more;
// - busy: every studio moved and one part of each changed, so each studio's masses
//   and its workspace's time are asked once for its 10 parts.
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target partchecks_bench
//   build/internal/server/partchecks_bench
#include <benchmark/benchmark.h>

#include "internal/base/crypto.h"
#include "internal/server/agents/agents.h"
#include "internal/server/library/library.h"
#include "internal/server/library/onshapefake_test.h"
#include "internal/server/testutil.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"

namespace tarvo::server {
namespace {

constexpr int kDocuments = 50;
constexpr int kPartsEach = 10;

void BM_HourlyCheck500(benchmark::State& state) {
  const bool busy = state.range(0) == 1;
  auto bg = base::Context::background();
  base::FakeClock clock{1'800'000'000'000};
  testing::Running r{nullptr, [&](Config& c) { c.Store->SetClock(clock); }};
  auto os = std::make_shared<testing::FakeOnshape>();
  auto& lib = r.srv->library();
  lib.onshape = os;
  {
    base::MutexLock g(r.srv->mu());
    auto a = std::make_shared<AgentConn>();
    a->name = "app";
    a->onshape = true;
    r.srv->agents().plantLocked(a);
  }
  for (int d = 0; d < kDocuments; ++d) {
    std::string doc = "d" + std::to_string(d);
    auto& studio = os->docs[doc].studios["e1"];
    studio.microversion = "s0";
    for (int p = 0; p < kPartsEach; ++p) {
      std::string part = "p" + std::to_string(p);
      v1::OnshapeRef ref;
      ref.set_document_id(doc);
      ref.set_workspace_id("w" + doc);
      ref.set_element_id("e1");
      ref.set_part_id(part);
      ref.set_part_name(part);
      ref.set_microversion("m0");
      std::string sha = base::sha256Hex(doc + part);
      (void)r.st().PutBlob(bg, store::Blob{sha, 10, "x", 0, "part"});
      double v = 1000 + p;
      auto add = r.st().ImportOnshape(
          bg, ref, sha, 10, {{"onshape_volume", std::to_string(v)}, {"onshape_area", "600"}, {"onshape_element_state", "s0"}});
      if (!add) {
        state.SkipWithError(add.error().text().c_str());
        return;
      }
      studio.parts[part] = testing::FakeOnshape::mass(v, 600);
    }
  }
  int round = 0;
  int64_t asked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clock.advance(std::chrono::hours(1));
    ++round;
    if (busy) {
      std::lock_guard g(os->mu);
      for (auto& doc : os->docs) {
        auto& studio = doc.second.studios["e1"];
        studio.microversion = "s" + std::to_string(round);
        studio.parts["p" + std::to_string(round % kPartsEach)].set_volume(2000 + round);
      }
    }
    os->forget();
    state.ResumeTiming();
    auto st = lib.checkParts(bg, {}, false);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    asked += os->askedAll();
  }
  state.counters["questions/check"] = benchmark::Counter(static_cast<double>(asked) / std::max(round, 1));
  state.counters["parts"] = kDocuments * kPartsEach;
}
BENCHMARK(BM_HourlyCheck500)->Arg(0)->Arg(1)->ArgNames({"busy"})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::server

BENCHMARK_MAIN();
