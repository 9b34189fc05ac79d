// tarvo serve as a process, reached by our HTTP client and by outside clients
// (connect-node and buf curl from tools/peers).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "serve_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testkit::runProcess;

using tarvo::testkit::descriptorSet;

// tarvo serve in the background (stopped with SIGTERM when the object goes), and
// calls to it with our HTTP client.
class Serve : public tarvo::testkit::ServeProcess {
 public:
  using ServeProcess::ServeProcess;

  struct Answer {
    int status = 0;
    std::string body;
    tarvo::http::Headers header;
  };
  Answer call(const std::string& method, const std::string& path, const std::string& token, std::string body = "") {
    tarvo::http::Client c;
    tarvo::http::ClientRequest req;
    req.method = method;
    req.url = url() + path;
    if (!token.empty()) req.header.set("Authorization", "Bearer " + token);
    req.body = std::move(body);
    auto res = c.send(tarvo::base::Context::background(), std::move(req));
    EXPECT_TRUE(res);
    if (!res) return {};
    return Answer{(*res)->status, *(*res)->readAll(), (*res)->header};
  }
};

TEST(Serve, HealthTokensBytesAndACleanStop) {
  tarvo::testkit::TempDir dir;
  Serve s(dir.path());
  auto h = s.call("GET", "/healthz", "");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok\n");
  EXPECT_TRUE(fs::is_directory(dir / "data" / "uploads"));
  EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::all, fs::perms::owner_all);

  std::string agent = s.mint("printers", "agent");
  const std::string bytes = "a timelapse";
  const std::string sha = tarvo::base::sha256Hex(bytes);
  EXPECT_EQ(s.call("PUT", "/blobs/" + sha + "?kind=timelapse", agent, bytes).status, 201);
  EXPECT_EQ(s.call("PUT", "/blobs/" + sha, agent, bytes).status, 200);
  EXPECT_EQ(s.call("GET", "/blobs/" + sha, agent).body, bytes);
  auto wrong = s.call("PUT", "/blobs/" + tarvo::base::sha256Hex("z"), agent, bytes);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "blob: bytes hash to " + sha + ", not " + tarvo::base::sha256Hex("z") + "\n");
  EXPECT_TRUE(fs::exists(dir / "blobs" / sha.substr(0, 2) / sha));

  EXPECT_EQ(s.stop(), 0);
  std::string log = s.log();
  EXPECT_NE(log.find("msg=\"watching prints\" vision=false asking=false"), std::string::npos) << log;
  EXPECT_EQ(log.find(agent), std::string::npos) << "a token in the log";
}

TEST(Serve, ListenFailureIsTheModesFailure) {
  tarvo::testkit::TempDir dir;
  auto r = runProcess({tarvo::testkit::tarvoBin(), "serve", "-data", (dir / "d").string(), "-listen", "127.0.0.1",
                       "-blobs", (dir / "b").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find("tarvo: ") != std::string::npos) << r.err;
}

TEST(Serve, OutsideClientsConnectNode) {
  TARVO_NEED_PEER();
  tarvo::testkit::TempDir dir;
  Serve s(dir.path());
  std::string app = s.mint("ann", "app"), agent = s.mint("printers", "agent");
  tarvo::testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = tarvo::testkit::peersDir();
  auto run = runProcess({"/usr/bin/env", "node", std::string(TARVO_SOURCE_DIR) + "/internal/server/testdata/peer_rpc.cjs",
                         s.url(), descriptorSet(), app, agent},
                        po);
  ASSERT_EQ(run.status, 0) << run.err;
  auto got = nlohmann::json::parse(run.out);
  for (const char* t : {"connect", "connectJson", "grpcweb"}) {
    SCOPED_TRACE(t);
    auto& r = got[t];
    EXPECT_EQ(r["about"]["code"], "ok");  // reached without a token
    EXPECT_EQ(r["listApp"]["code"], "ok");
    EXPECT_EQ(r["telemetry"]["code"], "ok");
    if (std::string(t) != "connect") {
      // The refusals are plain text, which a JSON or gRPC-Web client may not read
      // as an RPC error: it is refused all the same.
      for (const char* k : {"listNone", "listWrong", "listAgent"}) {
        EXPECT_NE(r[k]["code"], "Unimplemented") << k;
        EXPECT_NE(r[k]["code"], "ok") << k;
      }
      continue;
    }
    EXPECT_EQ(r["listNone"]["code"], "Unauthenticated");
    EXPECT_EQ(r["listWrong"]["code"], "Unauthenticated");
    EXPECT_EQ(r["listAgent"]["code"], "PermissionDenied");
  }
  // The texts, as the plain answers carry them.
  EXPECT_EQ(s.call("POST", "/tarvo.v1.PrinterService/ListPrinters", "").body, "a token is required\n");
  EXPECT_EQ(s.call("POST", "/tarvo.v1.PrinterService/ListPrinters", "tarvo_x_y").body, "that token is not valid\n");
  EXPECT_EQ(s.call("POST", "/tarvo.v1.PrinterService/ListPrinters", agent).body, "this token cannot do that\n");
}

TEST(Serve, OutsideClientsBufCurl) {
  TARVO_NEED_PEER();
  tarvo::testkit::TempDir dir;
  Serve s(dir.path());
  std::string app = s.mint("ann", "app"), agent = s.mint("printers", "agent");
  fs::copy_file(descriptorSet(), dir / "schema.binpb");
  std::string buf = tarvo::testkit::peersDir() + "/node_modules/.bin/buf";
  auto curl = [&](const std::string& proc, const std::string& token, const std::string& protocol) {
    std::vector<std::string> args{buf, "curl", "--schema", (dir / "schema.binpb").string(), "--protocol", protocol,
                                  "-d", "{}"};
    if (!token.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer " + token);
    }
    args.push_back(s.url() + "/" + proc);
    tarvo::testkit::ProcessOptions po;
    po.env["BUF_CACHE_DIR"] = (dir / "bufcache").string();
    return runProcess(args, po);
  };
  for (std::string protocol : {"connect", "grpcweb"}) {
    SCOPED_TRACE(protocol);
    auto about = curl("tarvo.v1.PairService/About", "", protocol);
    EXPECT_EQ(about.status, 0) << about.err;
    EXPECT_NE(about.out.find("\"id\""), std::string::npos) << about.out;
    // An empty list of beds fails, now and once queueing is built.
    auto enqueue = curl("tarvo.v1.QueueService/Enqueue", app, protocol);
    EXPECT_NE(enqueue.status, 0) << enqueue.out;
    auto list = curl("tarvo.v1.SettingsService/ListTelemetry", app, protocol);
    EXPECT_EQ(list.status, 0) << list.err;
    // The failed call of a token's holder is in the history; the open path's, which
    // anyone can repeat at will, is not.
    EXPECT_NE(list.out.find("\"what\": \"/tarvo.v1.QueueService/Enqueue\""), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("/tarvo.v1.PairService/About"), std::string::npos) << list.out;
    auto none = curl("tarvo.v1.PrinterService/ListPrinters", "", protocol);
    EXPECT_NE(none.err.find("unauthenticated"), std::string::npos) << none.err;
    auto agentCall = curl("tarvo.v1.PrinterService/ListPrinters", agent, protocol);
    EXPECT_NE(agentCall.err.find("permission_denied"), std::string::npos) << agentCall.err;
  }
}

// What a killed server left in the uploads folder goes at the next start, and
// anyone's flood of calls to the open paths leaves one log line and no history.
TEST(Serve, LeftoversGoAndOpenPathFloodsStayQuiet) {
  tarvo::testkit::TempDir dir;
  fs::create_directories(dir / "data" / "uploads");
  tarvo::testkit::writeFile(dir / "data" / "uploads" / "tarvo-upload-Ab12Cd", std::string(4096, 'x'));
  tarvo::testkit::writeFile(dir / "keep.txt", "not an upload");
  fs::create_symlink(dir / "keep.txt", dir / "data" / "uploads" / "to-keep");
  Serve s(dir.path());
  EXPECT_TRUE(fs::is_empty(dir / "data" / "uploads"));
  EXPECT_EQ(tarvo::testkit::readFile(dir / "keep.txt"), "not an upload");

  tarvo::http::Client c;
  auto rpc = [&](const std::string& path, const std::string& token) -> std::pair<int, std::string> {
    tarvo::http::ClientRequest req;
    req.method = "POST";
    req.url = s.url() + path;
    req.header.set("Content-Type", "application/json");
    if (!token.empty()) req.header.set("Authorization", "Bearer " + token);
    req.body = "{}";
    auto res = c.send(tarvo::base::Context::background(), std::move(req));
    if (!res) return {0, res.error().text()};
    return {(*res)->status, (*res)->readAll().value_or("")};
  };
  constexpr int kCalls = 2000;
  for (int i = 0; i < kCalls; i++) {
    // Wrong codes, soon too many of them; About answers.
    if (i % 2) {
      ASSERT_NE(rpc("/tarvo.v1.PairService/Join", "").first, 200);
    } else {
      ASSERT_EQ(rpc("/tarvo.v1.PairService/About", "").first, 200);
    }
  }
  // A failure of a token's holder after the flood: once it is in the history,
  // everything noted before it is too.
  std::string app = s.mint("ann", "app");
  EXPECT_NE(rpc("/tarvo.v1.QueueService/Enqueue", app).first, 200);
  std::string history;
  EXPECT_TRUE(tarvo::testkit::eventually([&] {
    history = rpc("/tarvo.v1.SettingsService/ListTelemetry", app).second;
    return history.find("QueueService/Enqueue") != std::string::npos;
  })) << history;
  EXPECT_EQ(history.find("PairService"), std::string::npos) << history;

  EXPECT_EQ(s.stop(), 0);
  std::string log = s.log();
  int failedLines = 0;
  for (size_t at = log.find("telemetry: failed"); at != std::string::npos; at = log.find("telemetry: failed", at + 1)) {
    failedLines++;
  }
  EXPECT_EQ(failedLines, 3) << log;  // Join's wrong code and too many codes, Enqueue
  EXPECT_LT(log.size(), 8000u) << log;
}

// Exactly 2 GiB is stored and one byte more refused, streamed: the process stays
// small. Slow (about a minute) and 6 GiB of disk, so it runs when asked:
// TARVO_BIG_UPLOAD=1.
TEST(Serve, TwoGibibyteUploadStaysSmall) {
  if (!std::getenv("TARVO_BIG_UPLOAD")) GTEST_SKIP() << "set TARVO_BIG_UPLOAD=1 to run";
  tarvo::testkit::TempDir dir;
  Serve s(dir.path());
  std::string agent = s.mint("printers", "agent");
  const int64_t limit = int64_t{2} << 30;
  for (int64_t size : {limit, limit + 1}) {
    fs::path f = dir / "big";
    { std::ofstream(f, std::ios::binary).close(); }
    fs::resize_file(f, static_cast<uintmax_t>(size));  // sparse: no disk for the source
    auto sum = runProcess({"/usr/bin/env", "sha256sum", f.string()}, {{}, {}, "", {}, 300});
    std::string sha = sum.out.substr(0, 64);
    auto up = runProcess({"/usr/bin/env", "curl", "-sS", "-o", (dir / "answer").string(), "-w", "%{http_code}", "-X", "PUT",
                          "-H", "Authorization: Bearer " + agent, "-H", "Content-Type: application/octet-stream",
                          "-T", f.string(), s.url() + "/blobs/" + sha},
                         {{}, {}, "", {}, 600});
    auto answer = tarvo::base::readFile(dir / "answer").value_or("");
    if (size == limit) {
      EXPECT_EQ(up.out, "201") << up.err << answer;
    } else {
      EXPECT_EQ(up.out, "400") << up.err;
      EXPECT_EQ(answer, "blob: larger than 2147483648 bytes\n");
    }
    fs::remove(f);
  }
  auto status = tarvo::base::readFile("/proc/" + std::to_string(s.pid()) + "/status").value_or("");
  int64_t hwmKb = 0;
  RE2::PartialMatch(status, R"(VmHWM:\s+(\d+) kB)", &hwmKb);
  std::printf("peak resident memory of tarvo serve: %lld kB\n", static_cast<long long>(hwmKb));
  EXPECT_LT(hwmKb, 200 * 1024);
}

}  // namespace
