// The library's hot calls over HTTP, as a client makes them:
// - BringParts of 200 library parts (every mesh read through the mesh cache; the
//   first round parses them, the rest find them kept);
// - ListEntries over 10,000 entries;
// - OpenFile of a zip bomb (1 KiB declared, 1 GiB inflated), refused.
//
// Run by hand, on an otherwise idle machine:
//   cmake --build build --target library_bench
//   build/internal/server/library_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/mesh/mesh.h"
#include "internal/server/testutil.h"
#include "internal/store/rows.h"
#include "internal/zipview/handmade.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;

std::string stlOf(double size) {
  std::string out;
  // The writer never fails.
  (void)mesh::WriteBinary(mesh::Box({0, 0, 0}, {size, size, size}), [&](std::string_view b) {
    out.append(b);
    return base::ok();
  });
  return out;
}

std::string put(testing::Running& r, const std::string& bytes) {
  std::string sha = base::sha256Hex(bytes);
  (void)r.call("PUT", "/blobs/" + sha + "?kind=part", r.app, bytes);  // setup; the next call finds the file
  return sha;
}

void BM_BringParts200(benchmark::State& state) {
  testing::Running r;
  json parts = json::array();
  for (int i = 0; i < 200; ++i) {
    std::string sha = put(r, stlOf(5 + i * 0.01));
    auto a = r.call("POST", "/tarvo.v1.LibraryService/AddUpload", r.app,
                    json({{"name", "p" + std::to_string(i) + ".stl"}, {"sha256", sha}}).dump());
    parts.push_back({{"entryId", json::parse(a.body)["entry"]["id"]}});
  }
  std::string body = json({{"parts", parts}}).dump();
  for (auto _ : state) {
    auto a = r.call("POST", "/tarvo.v1.LibraryService/BringParts", r.app, body);
    if (a.status != 200) state.SkipWithError(a.body.c_str());
  }
}
BENCHMARK(BM_BringParts200)->Unit(benchmark::kMillisecond);

void BM_ListEntries10000(benchmark::State& state) {
  testing::Running r;
  auto bg = base::Context::background();
  std::string sha = base::sha256Hex("one part");
  (void)r.st().PutBlob(bg, {sha, 8, "x", 0, "part"});  // setup of a fresh store
  for (int i = 0; i < 10000; ++i) {
    (void)r.st().AddUpload(bg, "part" + std::to_string(i) + ".stl", sha, 8, "", "");  // setup of a fresh store
  }
  for (auto _ : state) {
    auto a = r.call("POST", "/tarvo.v1.LibraryService/ListEntries", r.app, "{}");
    if (a.status != 200) state.SkipWithError(a.body.c_str());
  }
}
BENCHMARK(BM_ListEntries10000)->Unit(benchmark::kMillisecond);

void BM_OpenZipBomb(benchmark::State& state) {
  testing::Running r;
  std::string zip = zipview::handmade::zip({{.name = "bomb.stl", .zeros = 1u << 30, .declared = 1024}});
  std::string body = json({{"file", {{"name", "bomb.zip"}, {"sha256", put(r, zip)}}}}).dump();
  for (auto _ : state) {
    auto a = r.call("POST", "/tarvo.v1.LibraryService/OpenFile", r.app, body);
    if (a.status != 400) state.SkipWithError(a.body.c_str());
  }
}
BENCHMARK(BM_OpenZipBomb)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::server

BENCHMARK_MAIN();
