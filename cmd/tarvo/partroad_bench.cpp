// The hourly check of 500 Onshape parts (50 documents of 10 parts, one part studio
// each) the whole way: tarvo serve, the app's agent (tarvo agent -onshape) and the
// Onshape stand-in, as processes and threads of this one. The library is written
// into the store before the server starts, with each revision's measures and
// studio state as an import keeps them. A check is asked with CheckPartUpdates,
// which runs the hourly check's own work on every part at once.
// Counters: the requests one check makes of the stand-in.
// - quiet: nothing moved since the last check: one studio state per document;
// - busy: every document bumped: its studio's state and its masses once per document.
//
// Run by hand, on an otherwise idle machine:
//   ninja -C build partroad_bench tarvo
//   TARVO_BIN=$PWD/build/cmd/tarvo/tarvo build/cmd/tarvo/partroad_bench
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>

#include "cmd/tarvo/onshape_agent.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/onshapestub/stub.h"

namespace tarvo {
namespace {

constexpr int kDocuments = 50;
constexpr int kPartsEach = 10;

// Every part of the shelves as the library keeps one imported from the workspace.
base::Status seed(const std::filesystem::path& data, onshapestub::World& world) {
  std::filesystem::create_directories(data);
  auto st = TARVO_TRY(store::Store::Open(data.string()));
  auto bg = base::Context::background();
  for (const auto& d : world.documents()) {
    if (!d.name.starts_with("Shelf ")) continue;
    const auto& e = d.elements.at(0);
    std::string state = onshapestub::idOf(e.id + "/" + std::to_string(e.changedAt(d.gen)));
    for (const auto& b : world.bodies(d, e, d.gen, "")) {
      v1::OnshapeRef ref;
      ref.set_document_id(d.id);
      ref.set_document_name(d.name);
      ref.set_workspace_id(d.workspaceId);
      ref.set_element_id(e.id);
      ref.set_element_name(e.name);
      ref.set_part_id(b.partId);
      ref.set_part_name(b.name);
      ref.set_microversion(d.microversion(d.gen));
      // Kept in mm³ and mm², as the agent gives Onshape's measures.
      auto [volume, area] = *onshapestub::massOf(b);
      volume *= 1e9;
      area *= 1e6;
      std::string sha = base::sha256Hex(d.id + b.partId);
      TARVO_TRY(st->PutBlob(bg, store::Blob{sha, 10, "x", 0, "part"}));
      TARVO_TRY(st->ImportOnshape(bg, ref, sha, 10,
                                  {{"onshape_volume", fmt::format("{}", volume)},
                                   {"onshape_area", fmt::format("{}", area)},
                                   {"onshape_element_state", state}}));
    }
  }
  return st->Close();
}

void BM_HourlyCheckThroughTheAgent(benchmark::State& state) {
  const bool busy = state.range(0) == 1;
  if (!std::getenv("TARVO_BIN")) {
    state.SkipWithError("TARVO_BIN is not set: see the head of partroad_bench.cpp");
    return;
  }
  testkit::TempDir dir;
  onshapestub::Stub app("app-secret");
  app.world().addShelves(kDocuments, kPartsEach);
  if (auto st = seed(dir.path() / "data", app.world()); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  testkit::ServeProcess serve(dir.path());
  std::string viewer = serve.mint("viewer", "app");
  testkit::OnshapeAgentProcess agent(dir.path() / "agent.log", {{"TARVO_SERVER", serve.url()},
                                                                {"TARVO_TOKEN", serve.mint("desk", "app")},
                                                                {"TARVO_ONSHAPE_URL", app.url()},
                                                                {"TARVO_ONSHAPE_SECRET", "app-secret"}});
  auto call = [&](const std::string& path) {
    return testkit::jsonCall(serve.url(), viewer, path, nlohmann::json::object());
  };
  if (!testkit::eventually(
          [&] {
            auto [code, st] = call("/tarvo.v1.OnshapeService/OnshapeStatus");
            return code == 200 && st.value("connected", false) && st.value("signedIn", false);
          },
          std::chrono::seconds(30))) {
    state.SkipWithError("the agent did not connect");
    return;
  }
  auto check = [&] {
    auto [code, got] = call("/tarvo.v1.LibraryService/CheckPartUpdates");
    if (code != 200 || got.value("entries", nlohmann::json::array()).size() != kDocuments * kPartsEach) {
      std::string log = serve.log();
      state.SkipWithError(fmt::format("CheckPartUpdates: {} {}; the server's log ends {}", code,
                                      got.dump().substr(0, 300), log.substr(log.size() - std::min<size_t>(log.size(), 1500)))
                              .c_str());
      return false;
    }
    return true;
  };
  // The first check keeps what it saw; the ones measured compare with it.
  if (!check()) return;
  int rounds = 0;
  int64_t asked = 0;
  std::map<std::string, int> kinds;
  for (auto _ : state) {
    state.PauseTiming();
    if (busy) {
      for (const auto& d : app.world().documents()) {
        if (d.name.starts_with("Shelf ")) app.bump(d.id);
      }
    }
    app.reset();
    state.ResumeTiming();
    if (!check()) return;
    state.PauseTiming();
    for (const auto& line : app.log()) {
      std::string path = line.value("path", "");
      if (!path.starts_with("/api/")) continue;
      ++asked;
      // What each request was for, by the part of Onshape's path that names it.
      std::string what = path.substr(0, path.find('?'));
      what = what.substr(what.rfind('/') + 1);
      if (what.size() == 24) what = "(by id)";
      ++kinds[what];
    }
    ++rounds;
    state.ResumeTiming();
  }
  const double n = std::max(rounds, 1);
  state.counters["requests/check"] = benchmark::Counter(static_cast<double>(asked) / n);
  for (const auto& [what, count] : kinds) state.counters[what] = benchmark::Counter(count / n);
  state.counters["parts"] = kDocuments * kPartsEach;
}
BENCHMARK(BM_HourlyCheckThroughTheAgent)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"busy"})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo

BENCHMARK_MAIN();
