// tarvo serve over plain-text HTTP/2, reached by stock clients: python's grpcio,
// connect-node's HTTP/2 transports and buf curl over gRPC.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/testkit/testkit.h"
#include "serve_process.h"

namespace {

namespace fs = std::filesystem;
using tarvo::testkit::runProcess;
using tarvo::testkit::ServeProcess;

using tarvo::testkit::descriptorSet;

TEST(Http2, GrpcioReachesEveryKindOfCall) {
  if (!fs::exists("/usr/lib/python3/dist-packages/grpc_tools")) {
    if (tarvo::testkit::onCI()) FAIL() << "python3-grpcio and python3-grpc-tools are missing";
    GTEST_SKIP() << "python3-grpcio and python3-grpc-tools are not installed (scripts/setup)";
  }
  tarvo::testkit::TempDir dir;
  ServeProcess s(dir.path());
  std::string app = s.mint("ann", "app"), agent = s.mint("printers", "agent");
  fs::create_directories(dir / "py");
  auto r = runProcess({"/usr/bin/python3", std::string(TARVO_SOURCE_DIR) + "/cmd/tarvo/testdata/grpc_tarvo.py",
                       TARVO_SOURCE_DIR, (dir / "py").string(), fmt::format("127.0.0.1:{}", s.port()), app, agent});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  // Both reach their procedures: About without a token, the printer list with one.
  EXPECT_EQ(got["about"], "OK");
  EXPECT_EQ(got["listApp"], "OK");
  EXPECT_EQ(got["listNone"], "UNAUTHENTICATED");
  EXPECT_EQ(got["listAgent"], "PERMISSION_DENIED");
  EXPECT_EQ(got["telemetry"], "OK");
  EXPECT_EQ(got["watchFirst"], "change") << "Watch opens with the empty change";
}

TEST(Http2, ConnectNodeOverEachProtocol) {
  TARVO_NEED_PEER();
  tarvo::testkit::TempDir dir;
  ServeProcess s(dir.path());
  std::string app = s.mint("ann", "app"), agent = s.mint("printers", "agent");
  tarvo::testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = tarvo::testkit::peersDir();
  auto r = runProcess({"/usr/bin/env", "node", std::string(TARVO_SOURCE_DIR) + "/cmd/tarvo/testdata/peer_h2.cjs",
                       s.url(), descriptorSet(), app, agent},
                      po);
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  for (const char* t : {"connect", "grpc", "grpcweb"}) {
    SCOPED_TRACE(t);
    auto& g = got[t];
    EXPECT_EQ(g["about"], "ok");
    EXPECT_EQ(g["listApp"], "ok");
    EXPECT_EQ(g["telemetry"], "ok");
    EXPECT_EQ(g["watchFirst"], "change");
    // The token refusals are plain-text answers: refused all the same.
    EXPECT_NE(g["listNone"], "ok");
    EXPECT_NE(g["listAgent"], "ok");
  }
  EXPECT_EQ(got["grpc"]["listNone"], "Unauthenticated");
  EXPECT_EQ(got["grpc"]["listAgent"], "PermissionDenied");
}

TEST(Http2, BufCurlOverGrpc) {
  TARVO_NEED_PEER();
  tarvo::testkit::TempDir dir;
  ServeProcess s(dir.path());
  std::string app = s.mint("ann", "app");
  fs::copy_file(descriptorSet(), dir / "schema.binpb");
  std::string buf = tarvo::testkit::peersDir() + "/node_modules/.bin/buf";
  auto curl = [&](const std::string& proc, const std::string& token) {
    std::vector<std::string> args{buf, "curl", "--schema", (dir / "schema.binpb").string(), "--protocol", "grpc",
                                  "--http2-prior-knowledge", "-d", "{}"};
    if (!token.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer " + token);
    }
    args.push_back(s.url() + "/" + proc);
    tarvo::testkit::ProcessOptions po;
    po.env["BUF_CACHE_DIR"] = (dir / "bufcache").string();
    return runProcess(args, po);
  };
  auto about = curl("tarvo.v1.PairService/About", "");
  EXPECT_EQ(about.status, 0) << about.err;
  EXPECT_NE(about.out.find("\"id\""), std::string::npos) << about.out;
  auto list = curl("tarvo.v1.SettingsService/ListTelemetry", app);
  EXPECT_EQ(list.status, 0) << list.err;
  auto none = curl("tarvo.v1.PrinterService/ListPrinters", "");
  EXPECT_NE(none.err.find("unauthenticated"), std::string::npos) << none.err;
}

}  // namespace
