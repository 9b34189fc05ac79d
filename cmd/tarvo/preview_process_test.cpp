// Previews of files within every cap that would still cost gigabytes, sent to tarvo
// serve as a process: counted and refused before they are built, each file previewed
// once however often it is asked for, and the server's memory bounded throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/text.h"
#include "internal/demo/demo.h"
#include "internal/http/http.h"
#include "internal/mesh/mesh.h"
#include "internal/zipview/handmade.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// A 3MF of one object of n triangles placed copies times: a few kilobytes zipped.
std::string placedMany(int n, int copies) {
  std::string model =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><model unit=\"millimeter\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources><object id=\"1\" "
      "type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"10\" y=\"0\" z=\"0\"/>"
      "<vertex x=\"0\" y=\"10\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"10\"/></vertices><triangles>";
  for (int i = 0; i < n; ++i) model += "<triangle v1=\"0\" v2=\"2\" v3=\"1\"/>";
  model += "</triangles></mesh></object></resources><build>";
  for (int i = 0; i < copies; ++i) {
    model += fmt::format("<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 {} {} 0\"/>", i % 20 * 11, i / 20 * 11);
  }
  model += "</build></model>";
  return zipview::handmade::zip({{.name = "[Content_Types].xml", .bytes = "<Types/>"},
                                 {.name = "3D/3dmodel.model", .bytes = model}});
}

// An OBJ of polygon fans: lines of about 1 MiB, each face a fan of many triangles.
std::string fans(int64_t triangles) {
  std::string out = "v 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\n";
  const int64_t perFace = 250'000;
  for (int64_t made = 0; made < triangles; made += perFace) {
    out += "f 1";
    for (int64_t i = 0; i < perFace + 1; ++i) out += i % 2 ? " 3" : " 2";
    out += "\n";
  }
  return out;
}

// The most memory the process has held, from the kernel's own count.
int64_t peakBytes(pid_t pid) {
  std::string status = testkit::readFile(fmt::format("/proc/{}/status", pid));
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  return base::parseInt(base::trim(status.substr(at + 6, status.find("kB", at) - at - 6))).value_or(-1) * 1024;
}

connect::Request<v1::PreviewFileRequest> previewOf(const std::string& name, const std::string& sha, size_t size) {
  v1::PreviewFileRequest r;
  r.mutable_file()->set_name(name);
  r.mutable_file()->set_sha256(sha);
  r.mutable_file()->set_size(static_cast<int64_t>(size));
  return connect::Request<v1::PreviewFileRequest>(r);
}

TEST(PreviewServe, CostlyFilesAreRefusedBeforeTheyAreBuiltAndEachFileIsPreviewedOnce) {
  testkit::TempDir dir;
  testkit::ServeProcess s(dir.path());
  ASSERT_NE(s.port(), 0) << s.log();
  auto api = demo::NewAPI(s.url(), s.mint("ann", "app"));
  const auto bg = base::Context::background();

  struct Case {
    std::string name, bytes, want;
  };
  const std::vector<Case> costly = {
      {"placed.3mf", placedMany(50'000, 400),
       "failed_precondition: placed.3mf makes 20000000 triangles: tarvo previews files of at most 5000000"},
      {"fans.obj", fans(15'000'000),
       "failed_precondition: fans.obj makes 15000000 triangles: tarvo previews files of at most 5000000"},
  };
  for (const auto& c : costly) {
    auto sha = api->Put(bg, c.name, c.bytes);
    ASSERT_TRUE(sha) << sha.error().text();
    // Several at once, as an impatient client sends them.
    std::vector<std::string> got(4);
    std::vector<std::jthread> calls;
    for (auto& g : got) {
      calls.emplace_back([&, sha = *sha] {
        auto r = api->Library->PreviewFile(bg, previewOf(c.name, sha, c.bytes.size()));
        g = r ? "previewed" : fmt::format("{}: {}", base::codeName(r.error().code()), r.error().text());
      });
    }
    calls.clear();
    for (const auto& g : got) EXPECT_EQ(g, c.want) << c.name << " (" << c.bytes.size() << " bytes)";
  }

  // A file within the budget is previewed, once: every call gets the one preview.
  const std::string fine = placedMany(1000, 40);
  auto sha = api->Put(bg, "fine.3mf", fine);
  ASSERT_TRUE(sha) << sha.error().text();
  auto blobsNow = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "blobs")) n += e.is_regular_file();
    return n;
  };
  std::string first;
  size_t blobs = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = api->Library->PreviewFile(bg, previewOf("fine.3mf", *sha, fine.size()));
    ASSERT_TRUE(r) << r.error().text() << s.log();
    if (i == 0) {
      first = r->msg.preview_sha256();
      blobs = blobsNow();
      http::ClientRequest get;
      get.url = s.url() + "/blobs/" + first;
      get.header.set("Authorization", "Bearer " + api->token);
      auto res = api->http->send(bg, std::move(get));
      ASSERT_TRUE(res) << res.error().text();
      auto bytes = (*res)->readAll();
      ASSERT_TRUE(bytes) << bytes.error().text();
      auto m = mesh::Load(*bytes);
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->Triangles.size(), 40'000u);
    }
    EXPECT_EQ(r->msg.preview_sha256(), first);
  }
  EXPECT_EQ(blobsNow(), blobs);

  // Within the reading budget (1 GiB) and what the server holds besides.
  int64_t peak = peakBytes(s.pid());
  std::cout << "server peak memory: " << peak / (1 << 20) << " MiB\n";
  EXPECT_LT(peak, int64_t{1536} << 20);
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
}  // namespace tarvo
