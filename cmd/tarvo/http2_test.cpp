// tarvo serve over plain-text HTTP/2, reached by stock clients: python's grpcio,
// connect-node's HTTP/2 transports, buf curl and curl over gRPC; and the answers
// the protocols promise to clients that get them wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/testkit/rawnet.h"
#include "internal/testkit/testkit.h"
#include "serve_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testkit::runProcess;
using tarvo::testkit::ServeProcess;

using tarvo::testkit::descriptorSet;

TEST(Http2, GrpcioReachesEveryKindOfCall) {
  // A missing package skips the test on a developer's machine but fails it on CI, where a skip
  // would let the coverage vanish unnoticed. Both FAIL and GTEST_SKIP return from the test, so
  // nothing below runs without the packages.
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
  // The exit status is asserted before parsing because nlohmann's parse throws on output that is
  // not JSON, which would hide the script's own error text.
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  // Both reach their procedures: About without a token, the printer list with one.
  EXPECT_EQ(got["about"], "OK");
  EXPECT_EQ(got["listApp"], "OK");
  // No token and the wrong kind of token are told apart: a call without one is unauthenticated,
  // while the agent's valid token is known but not permitted to list printers.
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
  // One run of the script reports under three keys. A key it left out reads as null here, so the
  // equality checks fail for it.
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
  // Over gRPC the exact codes are pinned, where the loop asks only that the refused calls are not
  // ok.
  EXPECT_EQ(got["grpc"]["listNone"], "Unauthenticated");
  EXPECT_EQ(got["grpc"]["listAgent"], "PermissionDenied");
}

TEST(Http2, BufCurlOverGrpc) {
  TARVO_NEED_PEER();
  tarvo::testkit::TempDir dir;
  ServeProcess s(dir.path());
  std::string app = s.mint("ann", "app");
  // buf tells an input's format from its file extension, so the descriptor set is copied to a name
  // ending in .binpb.
  fs::copy_file(descriptorSet(), dir / "schema.binpb");
  std::string buf = tarvo::testkit::peersDir() + "/node_modules/.bin/buf";
  // Runs one empty-message call through buf. An empty token leaves the Authorization header off
  // altogether. The server speaks plain HTTP, so there is no TLS handshake to agree on HTTP/2 in,
  // and the prior-knowledge flag makes buf start with it.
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

// A gRPC call (over HTTP/2) or a gRPC-Web call (over HTTP/1.1) made by curl: the
// answer as curl shows it, head, body and trailers.
std::string curlCall(const ServeProcess& s, const fs::path& dir, bool web, const std::string& path,
                     const std::string& body, const std::vector<std::string>& headers) {
  // The body goes through a file because gRPC framing holds NUL bytes, which a command-line
  // argument cannot carry. Each call overwrites the same file, so calls sharing a directory must
  // run one after another.
  tarvo::testkit::writeFile(dir / "body", body);
  std::vector<std::string> args{"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "--data-binary",
                                "@" + (dir / "body").string()};
  if (web) {
    args.insert(args.end(), {"-H", "content-type: application/grpc-web+proto"});
  } else {
    args.insert(args.end(), {"--http2-prior-knowledge", "-H", "content-type: application/grpc", "-H", "te: trailers"});
  }
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  args.push_back(s.url() + path);
  auto r = runProcess(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Http2, GrpcAnswersWhatTheProtocolPromises) {
  tarvo::testkit::TempDir dir;
  ServeProcess s(dir.path());
  std::string auth = "authorization: Bearer " + s.mint("ann", "app");
  // A gRPC message is preceded by one flag byte and a four-byte length. Five zero bytes are
  // therefore an uncompressed message of length 0, and two copies, ten bytes, are two messages.
  const std::string empty(5, '\0');  // one empty message
  struct Case {
    std::string name;
    std::string path, body;
    std::vector<std::string> headers;
    std::string status;
  };
  for (bool web : {false, true}) {
    // Status 12 is gRPC's UNIMPLEMENTED and 0 is OK. The timeout has the eight digits the protocol
    // allows at most: 99999999 hours is about 3.6e20 nanoseconds, beyond the 9.2e18 a signed
    // 64-bit count can hold, and the call must still succeed.
    for (const Case& k : std::vector<Case>{
             {"an unknown service", "/tarvo.v1.NoSuchService/Call", empty, {auth}, "grpc-status: 12"},
             {"an unknown method", "/tarvo.v1.PairService/NoSuchMethod", empty, {auth}, "grpc-status: 12"},
             {"two messages to a unary call", "/tarvo.v1.PairService/About", empty + empty, {}, "grpc-status: 12"},
             {"a timeout of 99999999 hours", "/tarvo.v1.PairService/About", empty, {"grpc-timeout: 99999999H"},
              "grpc-status: 0"},
         }) {
      SCOPED_TRACE(k.name + (web ? " over gRPC-Web" : " over gRPC"));
      std::string out = curlCall(s, dir.path(), web, k.path, k.body, k.headers);
      // The HTTP status is 200 even for the failing calls, since gRPC carries the outcome in
      // grpc-status.
      EXPECT_TRUE(out.starts_with(web ? "HTTP/1.1 200" : "HTTP/2 200")) << out;
      // gRPC-Web puts its trailers in the body as text lines, so one search serves both
      // transports. The line ending keeps a longer number that starts with the same digits from
      // matching.
      EXPECT_NE(out.find(k.status + "\r\n"), std::string::npos) << out;
    }
  }

  // Frames no client should send: the connection ends with the error the protocol names.
  namespace h2 = tarvo::testkit::h2;
  auto get = h2::headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/healthz"}, {":authority", "x"}});
  // An HTTP/2 client must open with the preface and a SETTINGS frame, here an empty one, so that
  // the server's complaint is about the frames that follow.
  std::string opened = std::string(h2::kPreface) + h2::frame(h2::kSettings, 0, 0);
  std::string rapid = opened;
  // Client streams take odd, rising ids: 1, 3 and so on to 1999 make 1000 streams, each cancelled
  // straight after its headers.
  for (uint32_t id = 1; id < 2000; id += 2) {
    rapid += h2::frame(h2::kHeaders, h2::kEndHeaders, id, get) + h2::frame(h2::kRstStream, 0, id, h2::be32(h2::kCancel));
  }
  struct Broken {
    std::string name, bytes;
    uint32_t code;
  };
  // Flags 0x5 join END_STREAM (0x1) and END_HEADERS (0x4), making each request complete. Stream 3
  // after stream 5 breaks the rule that new ids must rise.
  for (const Broken& k : std::vector<Broken>{
           {"a new stream below an earlier one",
            opened + h2::frame(h2::kHeaders, 0x5, 5, get) + h2::frame(h2::kHeaders, 0x5, 3, get), h2::kProtocolError},
           {"streams opened only to be reset", rapid, h2::kEnhanceYourCalm},
       }) {
    SCOPED_TRACE(k.name);
    tarvo::testkit::Sock raw(s.port());
    (void)raw.send(k.bytes);  // the server's side is what is checked
    std::string got = raw.readToClose(20s);
    EXPECT_FALSE(got.ends_with("<still open>"));
    // Starts at a value neither case expects, so a connection that closes without a GOAWAY frame
    // fails the comparison.
    uint32_t code = UINT32_MAX;
    for (const auto& f : h2::parse(got)) {
      if (f.type == h2::kGoaway) code = f.code();
    }
    EXPECT_EQ(code, k.code);
  }
  // An upgrade whose settings do not decode is refused, not switched and dropped.
  tarvo::testkit::Sock raw(s.port());
  // The server's side is what is checked.
  (void)raw.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                 "HTTP2-Settings: AAMAAA\r\n\r\n");
  // The reply must be an HTTP/1.1 one; had the server accepted the upgrade, it would begin with
  // status 101 instead.
  EXPECT_TRUE(raw.readToClose(10s).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // The same process has taken all the bad input above, so it must still be running and then stop
  // with status 0.
  ASSERT_TRUE(s.alive()) << s.log();
  EXPECT_EQ(s.stop(), 0) << s.log();
}

}  // namespace
