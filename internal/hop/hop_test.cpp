/*
 * Checks the wording and encoding of failed links without any network. The tables feed made-up
 * errors and answers to reason, unreachable and answered, and compare the full sentence after says
 * has put the link's name in front, so a changed word in hop.cpp shows up here. The last tests
 * decode what frayed builds for unary and streaming requests, and probe the path and type filters
 * that decide which answers are left alone.
 */
#include "internal/hop/hop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"

namespace tarvo::hop {
namespace {

TEST(Says, CapitalisesTheLink) {
  EXPECT_EQ(kTarvoServer.says("cannot be reached ({})", "timed out"), "The tarvo server cannot be reached (timed out)");
  // With no format arguments the plain overload is chosen, so the text is not read as a format
  // string. The name already starts with an upper-case letter and stays unchanged.
  EXPECT_EQ(kOnshape.says("answered"), "Onshape answered");
  EXPECT_EQ(kPrintersClient.says("is not connected, so the printer cannot be reached right now"),
            "The printers' client is not connected, so the printer cannot be reached right now");
}

TEST(Reason, ShortReasons) {
  // The rows cover words matched in the middle of a longer text, a deadline error recognised by
  // its kind, and two texts reason does not know. Of those two, the one with a method and URL
  // loses them, and the other comes back whole.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Error("POST \"http://127.0.0.1:1/x\": Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused"),
       "connection refused"},
      {base::Error("POST \"http://h/x\": Recv failure: Connection reset by peer"), "connection reset"},
      {base::Error("POST \"http://h/x\": Empty reply from server"), "the connection closed"},
      {base::Error("GET \"http://h/x\": transfer closed with 10 bytes remaining to read"), "the connection closed"},
      {base::Error("POST \"http://nohost.invalid/x\": Could not resolve host: nohost.invalid"), "no such host"},
      {base::ErrDeadlineExceeded, "timed out"},
      {base::Error("POST \"http://h/x\": timeout awaiting response (Operation timed out after 5 ms)"), "timed out"},
      {base::Error("POST \"http://h/x\": SSL certificate problem"), "SSL certificate problem"},
      {base::Error("something else"), "something else"},
  };
  // The error's text is printed on failure because the rows have no names.
  for (auto& c : cases) EXPECT_EQ(reason(c.err), c.want) << c.err.text();
}

TEST(Unreachable, Table) {
  // The two errors differ in what they allow: a refused connection is not mendable, a reset one
  // is.
  base::Error refusedErr("POST \"http://127.0.0.1:7850/x\": Connection refused");
  base::Error resetErr("POST \"http://127.0.0.1:7850/x\": Connection reset by peer");
  struct Case {
    // The rows fill Via by position as Bridge, Standalone, Server, so a new order of its fields
    // would change their meaning. FromEnv is left out and stays false, which is why the first row
    // expects the advice about the account.
    Via via;
    base::Error err;
    std::string message;
    bool mendable;
  } cases[] = {
      {{false, true, "http://127.0.0.1:7850"}, refusedErr,
       "The tarvo server at 127.0.0.1:7850 cannot be reached (connection refused). If this computer's tarvo moved to "
       "your orvane account, open the Tarvo app and sign in to it",
       false},
      {{false, true, "http://127.0.0.1:7850/"}, resetErr, "The tarvo server at 127.0.0.1:7850 cannot be reached (connection reset)",
       true},
      {{false, false, "https://cloud.example"}, refusedErr, "The account server at cloud.example cannot be reached (connection refused)",
       false},
      {{false, false, ""}, base::ErrDeadlineExceeded, "The account server cannot be reached (timed out)", true},
      {{true, false, "http://127.0.0.1:9"}, refusedErr,
       "The app's bridge for the command line is not answering (connection refused): open the Tarvo app and sign in to "
       "your account",
       false},
  };
  for (auto& c : cases) {
    // The second row's address ends in a slash that must not reach the sentence, and the row with
    // an empty address expects no "at" part at all.
    auto n = unreachable(c.via, c.err);
    EXPECT_EQ(n.link.says(n.sentence), c.message);
    EXPECT_EQ(n.mendable, c.mendable) << c.message;
  }
}

TEST(Answered, Table) {
  struct Case {
    Via via;
    // Filled by position: status, Server header, Cf-Ray, content type, length, body. An empty pair
    // of braces for the length means that none was given.
    Answer a;
    std::string message;
    bool mendable;
  } cases[] = {
      {{}, {524, "cloudflare", false, "text/html", 100, "<html>"},
       "The proxy between tarvo and the account server (Cloudflare) gave up: the account server took more than 100 "
       "seconds to answer (524)",
       true},
      {{}, {502, "nginx", true, "text/html", {}, ""},
       "The proxy between tarvo and the account server (Cloudflare) got no usable answer from the account server: it may "
       "be restarting (502)",
       true},
      {{}, {522, "CloudFlare", false, "", {}, ""},
       "The proxy between tarvo and the account server (Cloudflare) could not get an answer from the account server in "
       "time (522)",
       true},
      {{}, {530, "cloudflare", false, "", {}, ""},
       "The proxy between tarvo and the account server (Cloudflare) cannot reach the account server: it is down or "
       "restarting (530)",
       true},
      {{}, {500, "cloudflare", false, "", {}, ""}, "The proxy between tarvo and the account server (Cloudflare) answered 500",
       false},
      {{true, false, ""}, {502, "", false, "text/plain", 5, "  bridge down \n"},
       "The app's bridge for the command line could not pass the call on (502): bridge down", true},
      {{false, true, ""}, {500, "nginx", false, "text/html", 1234, "<html>"},
       "The tarvo server answered 500 with something that is not tarvo's answer (text/html, 1234 bytes)", false},
      {{}, {503, "", false, "", {}, ""},
       "The account server answered 503 with something that is not tarvo's answer (no type, size not given)", true},
  };
  for (auto& c : cases) {
    // The proxy is recognised from "cloudflare" in any case, or from a Cf-Ray beside another
    // server's name. The rows with 500 show that naming the link does not by itself make a failure
    // mendable, and the bridge row expects its body without the blanks around it.
    auto n = answered(c.via, c.a);
    EXPECT_EQ(n.link.says(n.sentence), c.message);
    EXPECT_EQ(n.mendable, c.mendable) << c.message;
  }
}

TEST(Frayed, UnaryAndStreamingAnswers) {
  Naming n{kTarvoServer, "cannot be reached (connection reset)", true};
  // A type without the "application/connect+" prefix gets the unary form: plain JSON with status
  // 503.
  auto u = frayed("application/proto", n, base::Code::Unavailable);
  EXPECT_EQ(u.status, 503);
  auto j = nlohmann::json::parse(u.body);
  EXPECT_EQ(j["code"], "unavailable");
  EXPECT_EQ(j["message"], "The tarvo server cannot be reached (connection reset)");
  // The list is compared in order, so it also fixes the order in which frayed adds its headers.
  // The length is taken from the body itself and does not depend on how the JSON is laid out.
  std::vector<std::pair<std::string, std::string>> want = {{"X-Tarvo-Frayed", "the tarvo server"},
                                                           {"X-Tarvo-Mendable", "1"},
                                                           {"Content-Type", "application/json"},
                                                           {"Content-Length", std::to_string(u.body.size())}};
  EXPECT_EQ(u.headers, want);

  // An empty Via means neither bridge nor standalone, hence the account server.
  Naming r = refused({}, 401, " no token \n");
  EXPECT_EQ(r.link.says(r.sentence), "The account server refused this computer's token (401): no token");
  auto s = frayed("application/connect+proto", r, base::Code::Unauthenticated);
  EXPECT_EQ(s.status, 200);
  ASSERT_GT(s.body.size(), 5u);
  EXPECT_EQ(s.body[0], 2);
  // The casts matter where char is signed: a length byte of 0x80 or more would otherwise be
  // sign-extended and spoil the sum.
  uint32_t len = (uint8_t(s.body[1]) << 24) | (uint8_t(s.body[2]) << 16) | (uint8_t(s.body[3]) << 8) | uint8_t(s.body[4]);
  EXPECT_EQ(len, s.body.size() - 5);
  // The JSON starts after one flag byte and four length bytes.
  auto e = nlohmann::json::parse(s.body.substr(5));
  EXPECT_EQ(e["error"]["code"], "unauthenticated");
  EXPECT_EQ(e["error"]["message"], "The account server refused this computer's token (401): no token");
  EXPECT_EQ(s.headers.size(), 3u);  // not mendable: no mark
  // Without the mendable mark the content type moves up to the second place, right after the
  // link's name.
  EXPECT_EQ(s.headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/connect+proto"}));
}

TEST(Paths, RpcPathsAndTypes) {
  EXPECT_TRUE(isRpcPath("/tarvo.v1.QueueService/Enqueue"));
  // One byte short of the prefix, as the dot after the version is missing.
  EXPECT_FALSE(isRpcPath("/tarvo.v1"));
  EXPECT_FALSE(isRpcPath("/blobs/abc"));
  // Types are matched by their beginning, so parameters after it do no harm.
  EXPECT_TRUE(isConnect("application/json; charset=utf-8"));
  EXPECT_TRUE(isConnect("application/proto"));
  EXPECT_TRUE(isConnect("application/connect+json"));
  EXPECT_FALSE(isConnect("text/html"));
  // An answer without a type counts as foreign to the RPC layer.
  EXPECT_FALSE(isConnect(""));
}

}  // namespace
}  // namespace tarvo::hop
