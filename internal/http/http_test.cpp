#include "internal/http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <filesystem>
#include <set>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/http/pool.h"
#include "internal/testkit/rawnet.h"
#include "internal/testkit/testkit.h"

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;
using base::Context;

std::unique_ptr<Server> serve(Handler h, ServerOptions o = {}) {
  auto s = Server::listen("127.0.0.1:0", std::move(h), o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return std::move(*s);
}

ClientRequest call(std::string method, std::string u, std::string body = "", Headers h = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(u);
  r.body = std::move(body);
  r.header = std::move(h);
  return r;
}
ClientRequest get(std::string u, Headers h = {}) { return call("GET", std::move(u), "", std::move(h)); }

std::string url(const Server& s, std::string_view path) { return fmt::format("http://{}{}", s.address(), path); }

// A raw connection, for what a well-behaved client would never do.
using Raw = testkit::Sock;
using testkit::h2::frame;
using testkit::h2::headerBlock;
using testkit::h2::kPreface;

using testkit::eventually;

TEST(Server, AnswersAndKeepsConnectionsAlive) {
  std::mutex m;
  std::set<std::string> peers;
  auto s = serve([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard g(m);
      peers.insert(r.remoteAddr);
    }
    auto body = r.readAll(1 << 20);
    w.header().set("Content-Type", "text/plain");
    w.header().set("X-Query", r.query);
    (void)w.write(fmt::format("{} {} {}", r.method, r.path, body.value_or("?")));  // the client checks what arrived
  });
  Client c;
  for (int i = 0; i < 5; ++i) {
    ClientRequest req = call("POST", url(*s, "/a/b?x=1"), "hello");
    auto res = c.send(Context::background(), req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->status, 200);
    EXPECT_EQ((*res)->header.get("x-query"), "x=1");
    EXPECT_EQ((*res)->readAll().value(), "POST /a/b hello");
  }
  std::lock_guard g(m);
  EXPECT_EQ(peers.size(), 1u) << "five calls should share one kept-alive connection";
}

TEST(Server, StreamsEachFlushAtOnce) {
  std::promise<void> clientSawFirst;
  auto seen = clientSawFirst.get_future().share();
  auto s = serve([&](Request&, ResponseWriter& w) {
    (void)w.write("first");  // the client checks what arrived
    (void)w.flush();  // the client checks what arrived
    seen.wait_for(10s);  // the client must see "first" before the handler goes on
    (void)w.write("second");  // the client checks what arrived
  });
  Client c;
  auto res = c.send(Context::background(), get(url(*s, "/")));
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->header.get("Transfer-Encoding"), "chunked");
  char buf[16];
  auto n = (*res)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  clientSawFirst.set_value();
  EXPECT_EQ((*res)->readAll().value(), "second");
}

TEST(Server, RouteBodyLimits) {
  Mux mux;
  auto echoSize = [](Request& r, ResponseWriter& w) {
    uint64_t total = 0;
    char b[8192];
    for (;;) {
      auto n = r.read(b, sizeof b);
      if (!n) {
        error(w, n.error().text(), 413);
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    (void)w.write(std::to_string(total));  // the client checks what arrived
  };
  mux.handle("POST /small", echoSize, 1000);
  mux.handle("POST /big/", echoSize, 3'000'000);
  auto s = Server::listen("127.0.0.1:0", mux).value();
  Client c;
  struct Case {
    std::string path;
    size_t size;
    int status;
    std::string body;
  };
  for (const Case& k : std::vector<Case>{
           {"/small", 1000, 200, "1000"},
           {"/small", 1001, 413, "http: request body too large\n"},
           {"/big/x", 3'000'000, 200, "3000000"},
           {"/big/x", 3'000'001, 413, "http: request body too large\n"},
           {"/none", 1, 404, "404 page not found\n"},
       }) {
    auto res = c.send(Context::background(), call("POST", url(*s, k.path), std::string(k.size, 'x')));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->status, k.status) << k.path << " " << k.size;
    EXPECT_EQ((*res)->readAll().value(), k.body) << k.path << " " << k.size;
  }
  auto res = c.send(Context::background(), get(url(*s, "/small")));
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->status, 405);
}

// A client still sending a body the handler refused must get the answer, not a
// reset: the server reads and drops the rest for a moment before it closes.
TEST(Server, AnAnswerBeforeTheBodyEndsIsNotResetAway) {
  Mux mux;
  mux.handle("POST /small", [](Request& r, ResponseWriter& w) {
    auto b = r.readAll(SIZE_MAX);
    if (!b) return error(w, b.error().text(), 413);
  }, 1000);
  auto s = Server::listen("127.0.0.1:0", mux).value();
  const size_t size = 300'000;
  testkit::Sock raw(s->port());
  ASSERT_TRUE(raw.send(fmt::format("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size)));
  std::string answer;
  while (answer.find("too large\n") == std::string::npos) {
    std::string more = raw.readFor(10s, 1);
    ASSERT_FALSE(more.empty()) << answer;
    answer += more;
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  // The body goes on after the answer, as a client that sends before it reads does.
  std::string piece(16 * 1024, 'x');
  for (size_t sent = 0; sent < size; sent += piece.size()) {
    ASSERT_TRUE(raw.send(std::string_view(piece).substr(0, std::min(piece.size(), size - sent)))) << sent;
  }
  ::shutdown(raw.fd(), SHUT_WR);
  EXPECT_FALSE(raw.readToClose(10s).ends_with("<still open>"));
}

TEST(Server, ChunkedRequestBodyOverLimitIsRefused) {
  auto s = serve(
      [](Request& r, ResponseWriter& w) {
        auto b = r.readAll(SIZE_MAX);
        if (!b) return error(w, b.error().text(), 413);
        (void)w.write(std::to_string(b->size()));  // the client checks what arrived
      },
      [] {
        ServerOptions o;
        o.bodyLimit = 10;
        return o;
      }());
  Raw raw(s->port());
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
  std::string got = raw.readToClose(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  // The client checks what arrived.
  auto s = serve([](Request& r, ResponseWriter& w) { (void)w.write(r.readAll(100).value_or("?")); });
  Raw raw(s->port());
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  char b[64];
  pollfd p{raw.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ssize_t n = ::recv(raw.fd(), b, sizeof b, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(b, n), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.send("hello");
  std::string rest = raw.readToClose(5s);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK")) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nhello")) << rest;
}

TEST(Server, SlowHeadIsCutOff) {
  // The client checks what arrived.
  auto s = serve([](Request&, ResponseWriter& w) { (void)w.write("never"); }, [] {
    ServerOptions o;
    o.headerTimeout = 300ms;
    return o;
  }());
  Raw raw(s->port());
  raw.send("GET / HTTP/1.1\r\nHost: x\r\n");  // and never the blank line
  EXPECT_EQ(raw.readToClose(10s), "");
}

// ---- Hostile clients: each gets a clear answer or a close, and the server goes on ----

// Reads the body whole and says how much came: the handler the hostile requests reach.
void echoLength(Request& r, ResponseWriter& w) {
  auto body = r.readAll(1 << 20);
  if (!body) return error(w, body.error().text(), 400);
  (void)w.write(fmt::format("got {}", body->size()));  // the client checks what arrived
}

// The server still answers a plain request on a fresh connection.
void expectServing(const Server& s) {
  Client c;
  auto res = c.send(Context::background(), call("POST", url(s, "/alive"), "abc"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ((*res)->readAll().value(), "got 3");
}

// An upgrade to HTTP/2 with the given settings (and more header lines).
std::string h2c(std::string_view settings, std::string_view more = "") {
  return fmt::format("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                     "HTTP2-Settings: {}\r\n{}\r\n",
                     settings, more);
}

TEST(Hostile, MalformedFramingIsRefusedAndClosed) {
  auto s = serve(echoLength);
  std::string huge(70'000, 'v');
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string manyFields;
  for (int i = 0; i < 10'000; ++i) manyFields += "X-T: 1\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  for (const Case& k : std::vector<Case>{
           {"long header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", "431"},
           {"long header name", "GET / HTTP/1.1\r\nHost: x\r\nX" + huge + ": 1\r\n\r\n", "431"},
           {"long trailer", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
                                huge + "\r\n\r\n",
            "4"},  // 400 or 431
           {"coding other than chunked",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
           {"unknown coding alone", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nabc", "400"},
           {"chunked twice",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "400"},
           {"chunked and a length",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "400"},
           {"chunked from HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
           {"overflowing chunk size",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nabc\r\n", "400"},
           {"chunk size not hex", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
            "400"},
           // The line is 4,097 bytes and has not ended.
           {"chunk size line past its bound", chunked + "2;" + std::string(4095, 'e'), "400"},
           {"chunk extension past the bound, whole", chunked + "2;" + std::string(5000, 'e') + "\r\nab\r\n0\r\n\r\n",
            "400"},
           {"trailer of many small fields", chunked + "3\r\nabc\r\n0\r\n" + manyFields + "\r\n", "431"},
           {"no Host", "GET / HTTP/1.1\r\n\r\n", "400"},
           {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
           {"h2c settings not base64url", h2c("!!"), "400"},
           {"h2c settings cut short", h2c("AAMAAA"), "400"},
           {"h2c settings out of range", h2c("AAIAAAAC"), "400"},  // ENABLE_PUSH 2
           {"h2c settings twice", h2c("AAMAAABk", "HTTP2-Settings: AAMAAABk\r\n"), "400"},
       }) {
    SCOPED_TRACE(k.name);
    Raw raw(s->port());
    raw.send(k.request);
    std::string answer = raw.readToClose(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + k.status)) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 200);
    EXPECT_FALSE(answer.ends_with("<still open>"));
  }
  expectServing(*s);
}

// A chunk's size line up to the bound is read, in pieces as in one (the first piece
// ends with the CR of its line's end), and so is a trailer longer than a line may
// be: only what never ends is refused.
TEST(Server, ChunkSizeLinesUpToTheBoundAndLongerTrailersAreRead) {
  auto s = serve(echoLength);
  std::string line = "2;" + std::string(4094, 'e');  // 4,096 bytes
  std::string trailer;
  while (trailer.size() < 8000) trailer += "X-T: 1\r\n";
  Raw raw(s->port());
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + line + "\r");
  // Each piece, once the one before has been read: its bytes are in the server's hands.
  ASSERT_FALSE(raw.hungUp(200ms));
  raw.send("\nab\r\n" + line);
  ASSERT_FALSE(raw.hungUp(200ms));
  raw.send("\r\ncd\r\n0\r\n" + trailer.substr(0, 4000));
  ASSERT_FALSE(raw.hungUp(200ms));
  raw.send(trailer.substr(4000) + "\r\nPOST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\nz");
  std::string answers = raw.readToClose(10s);
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers.substr(0, 300);
  EXPECT_NE(answers.find("got 4HTTP/1.1 200"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("got 1")) << answers;
}

TEST(Hostile, PipelinedRequestsAreAnsweredInOrder) {
  auto s = serve(echoLength);
  Raw raw(s->port());
  raw.send("POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nabGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
           "POST /3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"
           "GET /4 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = raw.readToClose(10s);
  std::vector<std::string> bodies;
  for (size_t at = 0; (at = all.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    bodies.push_back(all.substr(at, 5));
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"got 2", "got 0", "got 4", "got 0"})) << all;
}

TEST(Hostile, Http10GetsCloseDelimitedAnswers) {
  auto s = serve([](Request&, ResponseWriter& w) {
    (void)w.write("one ");  // the client checks what arrived
    (void)w.flush();  // the client checks what arrived
    (void)w.write("two");  // the client checks what arrived
  });
  for (std::string connection : {"", "Connection: keep-alive\r\n"}) {
    Raw raw(s->port());
    raw.send("GET / HTTP/1.0\r\n" + connection + "\r\n");
    std::string answer = raw.readToClose(10s);
    EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\none two")) << answer;
  }
}

// Sends bytes one at a time, each after pause, until the peer closes or all are sent.
void drip(const Raw& raw, std::string_view bytes, std::chrono::milliseconds pause) {
  for (char c : bytes) {
    if (raw.hungUp(pause) || !raw.send(std::string_view(&c, 1))) return;
  }
}

TEST(Hostile, SlowBodiesAreCutOffBeforeAnyHandlerRuns) {
  std::atomic<int> handled = 0;
  ServerOptions o;
  o.bodyIdleTimeout = 300ms;
  o.bodyMinRate = 1000;
  auto s = serve(
      [&](Request& r, ResponseWriter& w) {
        ++handled;
        echoLength(r, w);
      },
      o);
  const std::string chunk = "1\r\nx\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string drip;  // then sent a byte every 20 ms: far below the rate
  };
  for (const Case& k : std::vector<Case>{
           {"stalled body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", ""},
           {"stalled chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""},
           {"dripped body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", std::string(500, 'x')},
           {"dripped chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
            chunk + chunk + chunk + chunk + chunk + chunk + chunk + chunk + chunk + chunk + chunk + chunk},
       }) {
    SCOPED_TRACE(k.name);
    Raw raw(s->port());
    raw.send(k.head);
    std::jthread dripper([&] { drip(raw, k.drip, 20ms); });
    EXPECT_TRUE(raw.hungUp(10s));
    std::string answer = raw.readToClose(1s);
    EXPECT_FALSE(answer.ends_with("<still open>")) << answer;
  }
  // Over HTTP/2 the stream is reset and the connection goes on.
  Raw raw(s->port());
  auto block = headerBlock({{":method", "POST"}, {":scheme", "http"}, {":path", "/drip"}, {":authority", "x"},
                            {"content-length", "100000"}});
  raw.send(std::string(kPreface) + testkit::h2::settings({}) + frame(testkit::h2::kHeaders, 0x4, 1, block));
  std::string got;
  bool reset = false;
  for (int i = 0; i < 500 && !reset; ++i) {
    raw.send(frame(testkit::h2::kData, 0, 1, "x"));
    got += raw.readFor(20ms);
    for (const auto& f : testkit::h2::parse(got)) {
      reset = reset || (f.type == testkit::h2::kRstStream && f.stream == 1 && f.code() == testkit::h2::kCancel);
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(handled, 0) << "a handler ran for a body that never came";
  expectServing(*s);
}

TEST(Hostile, ClientThatStopsReadingIsClosed) {
  std::atomic<int> handled = 0;
  ServerOptions o;
  o.writeTimeout = 300ms;
  auto s = serve(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        (void)w.write(std::string(256 * 1024, 'a'));  // the client checks what arrived
      },
      o);
  // Pipelined requests whose answers it never reads: the answers pile up in the
  // socket's buffers, then nothing moves.
  Raw raw(s->port(), 4096);
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  raw.send(requests);
  EXPECT_TRUE(raw.hungUp(20s));
  EXPECT_LT(handled, 200) << "the server read on while no answer moved";
  EXPECT_TRUE(eventually([] { return requestThreadsBusy() == 0; }));
}

TEST(Hostile, StalledSocketsBeyondTheCapCannotLockOthersOut) {
  ServerOptions o;
  o.maxConnections = 8;
  std::atomic<int> inHandler = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = serve(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/hold") {
          ++inHandler;
          released.wait();
        }
        echoLength(r, w);
      },
      o);
  // Far more stalled sockets than the cap: silent ones, half heads and bodies that never come.
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 30; ++i) {
    stalled.push_back(std::make_unique<Raw>(s->port()));
    if (i % 3 == 1) stalled.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");
    if (i % 3 == 2) stalled.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  }
  expectServing(*s);

  // When every connection is busy in a handler, a new one is told so at once.
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Raw>(s->port()));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testkit::eventually([&] { return inHandler.load() == i + 1; }));
  }
  Raw extra(s->port());
  EXPECT_TRUE(extra.readToClose(10s).starts_with("HTTP/1.1 503")) << "a connection beyond the cap gets 503";
  release.set_value();
  // Once the handlers are done their connections wait on their clients, and give way.
  EXPECT_TRUE(testkit::eventually([&] {
    Client c;
    auto res = c.send(Context::background(), call("POST", url(*s, "/alive"), "abc"));
    return res && (*res)->status == 200;
  }));
}

// At the cap, a client that sends ahead and never reads its answers gives way
// before a newcomer whose first request is still coming, though the newcomer came
// first: the client's last doing is its requests, not the answers served since.
TEST(Hostile, PipelinersGiveWayBeforeANewcomersFirstRequest) {
  ServerOptions o;
  o.maxConnections = 4;
  std::atomic<int> handled = 0;
  auto s = serve(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        (void)w.write(std::string(16 * 1024, 'a'));  // more than a never-reading client takes
      },
      o);
  Raw newcomer(s->port());
  newcomer.send("GET /first HTTP/1.1\r\nHost: x\r\n");  // the rest of its head is on its way
  std::string requests;
  for (int i = 0; i < 50; ++i) requests += "GET /ahead HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> pipeliners;
  for (int i = 0; i < 3; ++i) {
    int before = handled;
    pipeliners.push_back(std::make_unique<Raw>(s->port(), 4096));
    pipeliners.back()->send(requests);
    ASSERT_TRUE(testkit::eventually([&] { return handled.load() > before; }));
  }
  // A fifth connection: one of the four must go.
  Client c;
  auto res = c.send(Context::background(), call("POST", url(*s, "/alive"), "abc"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ((*res)->status, 200);
  newcomer.send("\r\n");
  EXPECT_EQ(newcomer.readFor(10s, 12), "HTTP/1.1 200") << "the newcomer's request was dropped";
}

TEST(Hostile, IdleHttp2ConnectionsGiveWay) {
  ServerOptions o;
  o.maxConnections = 8;
  auto s = serve(echoLength, o);
  namespace h2 = testkit::h2;
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Raw>(s->port()));
    idle.back()->send(std::string(kPreface) + frame(h2::kSettings, 0, 0));
  }
  // They keep pinging, which is no work: each new connection still gets its answer.
  for (int round = 0; round < 4; ++round) {
    for (auto& c : idle) (void)c->sendSome(frame(h2::kPing, 0, 0, "12345678"));  // the server's side is what is checked
    expectServing(*s);
  }
  int closed = 0;
  for (auto& c : idle) closed += c->hungUp(0ms);
  EXPECT_GE(closed, 1);
}

// ---- HTTP/2 ----

// Runs curl with args; its output.
testkit::ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "30"});
  return testkit::runProcess(args);
}

TEST(Http2, PriorKnowledgeAndUpgradeServeTheSameHandlers) {
  Mux mux;
  mux.handle("/echo", [](Request& r, ResponseWriter& w) {
    auto body = r.readAll(1 << 20);
    w.header().set("X-Proto", r.proto);
    w.header().set("X-Query", r.query);
    w.trailer().set("X-Tail", "end");
    (void)w.write(fmt::format("{} {} {}", r.method, r.path, body.value_or("?")));  // the client checks what arrived
  });
  mux.handle("/small", [](Request& r, ResponseWriter& w) {
    auto body = r.readAll(1 << 20);
    if (!body) return error(w, body.error().text(), 413);
    (void)w.write("fits");  // the client checks what arrived
  }, 1000);
  auto s = Server::listen("127.0.0.1:0", mux).value();
  std::string base = url(*s, "");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& k : std::vector<Case>{
           {{"--http2-prior-knowledge", "-i", base + "/echo?a=1", "-d", "hello"}, "POST /echo hello"},
           {{"--http2", "-i", base + "/echo?a=1"}, "GET /echo "},  // an upgrade: no body
       }) {
    auto r = curl(k.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HTTP/2 200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x-proto: HTTP/2.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x-query: a=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(k.want + "x-tail: end"), std::string::npos) << "the body, then the trailer: " << r.out;
  }
  // A body over the route's limit is refused without reading it all.
  auto r = curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", base + "/small", "--data-binary",
                 std::string(50'000, 'x')});
  EXPECT_EQ(r.out, "413") << r.err;
  // Many streams on one connection at once (h2load from nghttp2's tools).
  testkit::TempDir dir;
  testkit::writeFile(dir / "body", std::string(5000, 'b'));
  auto load = testkit::runProcess({"/usr/bin/h2load", "-n", "1000", "-c", "1", "-m", "100", "-d",
                                   (dir / "body").string(), base + "/echo"});
  EXPECT_NE(load.out.find("1000 succeeded"), std::string::npos) << load.out << load.err;
}

TEST(Http2, ResetStreamsEndTheirHandlers) {
  std::atomic<int> running = 0;
  ServerOptions o;
  o.streamHandlers = 100;
  auto s = serve(
      [&](Request& r, ResponseWriter& w) {
        ++running;
        r.ctx().wait();
        --running;
        (void)w.write("gone");  // the client checks what arrived
      },
      o);
  Raw raw(s->port());
  std::string opening(kPreface);
  opening += frame(4, 0, 0);  // SETTINGS
  auto block = headerBlock({{":method", "POST"}, {":scheme", "http"}, {":path", "/hold"}, {":authority", "x"}});
  for (uint32_t id = 1; id <= 199; id += 2) opening += frame(1, 0x5, id, block);  // HEADERS, END_STREAM|END_HEADERS
  raw.send(opening);
  ASSERT_TRUE(testkit::eventually([&] { return running == 100; })) << running;
  std::string resets;
  for (uint32_t id = 1; id <= 199; id += 4) resets += frame(3, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
  raw.send(resets);
  EXPECT_TRUE(testkit::eventually([&] { return running == 50; })) << running;
  raw.close();
  EXPECT_TRUE(testkit::eventually([&] { return running == 0; })) << running;
}

TEST(Http2, BrokenConnectionsCloseWithoutHarmingOthers) {
  auto s = serve(echoLength);
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t goaway = UINT32_MAX;  // the GOAWAY's error code, when one is promised
  };
  namespace h2 = testkit::h2;
  std::string pings;
  for (int i = 0; i < 1'000'000; ++i) pings += frame(6, 0, 0, "12345678");
  auto get = headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "x"}});
  std::string opened = std::string(kPreface) + frame(h2::kSettings, 0, 0);
  std::string rapid = opened;
  for (uint32_t id = 1; id < 1000; id += 2) {
    rapid += frame(h2::kHeaders, h2::kEndHeaders, id, get) + frame(h2::kRstStream, 0, id, h2::be32(h2::kCancel));
  }
  for (const Case& k : std::vector<Case>{
           {"a frame on stream 0 after the preface", std::string(kPreface) + frame(0, 0, 0, "x")},
           {"no SETTINGS after the preface", std::string(kPreface) + frame(1, 0x4, 1, "")},
           {"a preface gone wrong", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"},
           {"a PING flood that reads nothing", std::string(kPreface) + frame(4, 0, 0) + pings},
           {"a new stream below an earlier one",
            opened + frame(h2::kHeaders, 0x5, 5, get) + frame(h2::kHeaders, 0x5, 3, get), h2::kProtocolError},
           {"streams opened only to be reset", rapid, h2::kEnhanceYourCalm},
       }) {
    SCOPED_TRACE(k.name);
    Raw raw(s->port(), 4096);
    // Sent without blocking: the server stops reading a flood.
    std::string_view left = k.bytes;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      pollfd p{raw.fd(), POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::send(raw.fd(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    std::string got = raw.readToClose(20s);
    EXPECT_FALSE(got.ends_with("<still open>"));
    if (k.goaway != UINT32_MAX) {
      uint32_t code = UINT32_MAX;
      for (const auto& f : h2::parse(got)) {
        if (f.type == h2::kGoaway) code = f.code();
      }
      EXPECT_EQ(code, k.goaway);
    }
    expectServing(*s);
  }
}

TEST(Http2, OneConnectionRunsItsShareOfHandlers) {
  ServerOptions o;
  o.streamHandlers = 4;
  std::mutex m;
  int now = 0, most = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = serve(
      [&](Request&, ResponseWriter& w) {
        {
          std::lock_guard l(m);
          most = std::max(most, ++now);
        }
        released.wait();
        {
          std::lock_guard l(m);
          --now;
        }
        (void)w.write("done");  // the client checks what arrived
      },
      o);
  namespace h2 = testkit::h2;
  Raw raw(s->port());
  std::string opening = std::string(kPreface) + frame(h2::kSettings, 0, 0);
  auto block = headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/hold"}, {":authority", "x"}});
  for (uint32_t id = 1; id < 40; id += 2) opening += frame(h2::kHeaders, 0x5, id, block);
  raw.send(opening);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return now == 4;
  }));
  release.set_value();
  // Every stream is answered in turn.
  std::set<uint32_t> ended;
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 10s; ended.size() < 20 && std::chrono::steady_clock::now() < until;) {
    got += raw.readFor(100ms);
    for (const auto& f : h2::parse(got)) {
      if (f.type == h2::kData && (f.flags & h2::kEndStream)) ended.insert(f.stream);
    }
  }
  EXPECT_EQ(ended.size(), 20u);
  std::lock_guard l(m);
  EXPECT_EQ(most, 4);
}

// Answers of a MiB on "/big", of a few bytes elsewhere; counts the handlers started.
struct BigAnswers {
  static constexpr uint32_t kBig = 1 << 20;
  std::atomic<int> started = 0;
  std::atomic<int> handedOver = 0;  // answers written whole
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      ++started;
      (void)w.write(r.path == "/big" ? std::string(kBig, 'b') : std::string("small"));  // the client checks what arrived
      ++handedOver;
    };
  }
};

namespace h2 = testkit::h2;

// A GET of path on stream id, the whole request.
std::string getOn(uint32_t id, std::string_view path) {
  return frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, id,
               headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", std::string(path)}, {":authority", "x"}}));
}

// Takes the big answers of streams one after another, opening each one's window
// (and the connection's) by its size, then waits for the small answer of stream
// small: how many big answers had ended before it.
size_t takeInTurn(const Raw& raw, h2::Answers& got, const std::vector<uint32_t>& big, uint32_t small) {
  for (uint32_t id : big) {
    raw.send(h2::windowUpdate(id, BigAnswers::kBig) + h2::windowUpdate(0, BigAnswers::kBig));
    EXPECT_TRUE(got.until(raw, [&] { return got.ended.contains(id); }, 10s)) << id;
    EXPECT_EQ(got.body[id].size(), BigAnswers::kBig) << id;
  }
  EXPECT_TRUE(got.until(raw, [&] { return got.ended.contains(small); }, 10s));
  EXPECT_EQ(got.body[small], "small");
  auto at = std::find(got.endOrder.begin(), got.endOrder.end(), small);
  return static_cast<size_t>(at - got.endOrder.begin());
}

// A client that leaves its windows shut gets its answers made by a share of
// handlers, not held for every stream it opens: its later streams wait until it
// has taken enough that at most the connection's bound is left untaken.
TEST(Http2, AnswersTheClientLeavesUntakenHoldBackItsOtherStreams) {
  BigAnswers a;
  ServerOptions o;
  o.streamHandlers = 16;
  o.unsentPerConnection = 4 << 20;
  auto s = serve(a.handler(), o);
  Raw raw(s->port());
  std::string opening = std::string(kPreface) + h2::settings({{4, 0}});  // INITIAL_WINDOW_SIZE 0
  std::vector<uint32_t> big;
  for (uint32_t id = 1; id < 60; id += 2) {
    opening += getOn(id, "/big");
    big.push_back(id);
  }
  opening += getOn(61, "/small") + h2::windowUpdate(61, 100);
  raw.send(opening);
  h2::Answers got;
  // A stream starts while a handler is free and at most 4 MiB is handed over
  // untaken: five start at least, and at most the sixteen handlers and the four
  // answers handed over before the last start; how many between is the
  // scheduler's choice. Once five or more are handed over and no handler runs,
  // nothing more starts until the client takes some.
  ASSERT_TRUE(got.until(raw, [&] { return a.started >= 5 && a.handedOver == a.started; }, 10s));
  const int made = a.started;
  EXPECT_LE(made, 20);
  EXPECT_FALSE(got.ended.contains(61));
  // The rest start once what is left untaken is within the bound again.
  EXPECT_GE(takeInTurn(raw, got, big, 61), static_cast<size_t>(made - 4));
  EXPECT_EQ(a.started, 31);
}

// Past the server's budget, a connection that holds answers its client has not
// taken starts nothing more until it has none, while another client's calls are
// answered one at a time.
TEST(Http2, PastTheServersBudgetAConnectionHoldingAnswersWaits) {
  BigAnswers a;
  ServerOptions o;
  o.unsentPerConnection = 4 << 20;
  o.unsentBudget = 512 << 10;
  auto s = serve(a.handler(), o);
  Raw holder(s->port());
  std::vector<uint32_t> big{1, 3, 5, 7};
  std::string opening = std::string(kPreface) + h2::settings({{4, 0}});  // INITIAL_WINDOW_SIZE 0
  for (uint32_t id : big) opening += getOn(id, "/big");
  holder.send(opening);
  h2::Answers held;
  // An answer handed over leaves a MiB untaken: within the connection's bound but
  // past the server's. How many of the four had started by then is the
  // scheduler's choice; once those are handed over the holder starts nothing more.
  ASSERT_TRUE(held.until(holder, [&] { return a.started >= 1 && a.handedOver == a.started; }, 10s));
  const int made = a.started;
  holder.send(getOn(9, "/small") + h2::windowUpdate(9, 100));

  Raw other(s->port());
  std::string calls = std::string(kPreface) + frame(h2::kSettings, 0, 0);
  for (uint32_t id = 1; id <= 5; id += 2) calls += getOn(id, "/small");
  other.send(calls);
  h2::Answers theirs;
  EXPECT_TRUE(theirs.until(other, [&] { return theirs.ended.size() == 3; }, 10s));
  EXPECT_EQ(a.started, made + 3);  // the holder's waiting streams, its own call among them, did not start

  // The rest start once the holder holds none: its own call after the answers
  // made before it, at the earliest during the last of them.
  EXPECT_GE(takeInTurn(holder, held, big, 9), static_cast<size_t>(made - 1));
}

TEST(Server, ContextEndsWhenClientGoesAway) {
  std::atomic<bool> started = false, ended = false;
  auto s = serve([&](Request& r, ResponseWriter& w) {
    (void)w.flush();  // the client checks what arrived
    started = true;
    r.ctx().wait();
    ended = true;
  });
  Raw raw(s->port());
  raw.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  raw.close();
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 3s));
}

TEST(Server, ShutdownEndsOpenStreams) {
  std::atomic<int> open = 0;
  auto s = serve([&](Request& r, ResponseWriter& w) {
    (void)w.write("x");  // the client checks what arrived
    (void)w.flush();  // the client checks what arrived
    ++open;
    r.ctx().wait();
    --open;
  });
  Client c;
  std::vector<std::unique_ptr<ClientResponse>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(c.send(Context::background(), get(url(*s, "/"))).value());
  ASSERT_TRUE(eventually([&] { return open == 3; }));
  auto t0 = std::chrono::steady_clock::now();
  s->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms);
  EXPECT_EQ(open, 0);
  for (auto& st : streams) {
    std::string rest = st->readAll().value_or("");
    EXPECT_EQ(rest, "x");
  }
}

// Threads of this process now.
int threadsNow() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Server, ShutdownJoinsEveryThreadItStarted) {
  int before = threadsNow();
  {
    std::atomic<int> in = 0;
    std::promise<void> go;
    auto going = go.get_future().share();
    auto s = serve([&](Request&, ResponseWriter& w) {
      ++in;
      going.wait();
      (void)w.write("ok");  // the client checks what arrived
    });
    std::vector<std::unique_ptr<Raw>> conns;
    for (int i = 0; i < 30; ++i) {
      conns.push_back(std::make_unique<Raw>(s->port()));
      conns.back()->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return in == 30; }));
    EXPECT_GE(threadsNow(), before + 30);
    go.set_value();
    for (auto& c : conns) EXPECT_TRUE(c->readToClose(10s).ends_with("ok"));
    s->shutdown();
  }
  EXPECT_EQ(threadsNow(), before);
}

TEST(Server, StreamsDoNotStarveUnaryCalls) {
  auto s = serve([&](Request& r, ResponseWriter& w) {
    if (r.path == "/stream") {
      (void)w.flush();  // the client checks what arrived
      r.ctx().wait();
      return;
    }
    (void)w.write("ok");  // the client checks what arrived
  });
  Client c;
  std::vector<std::unique_ptr<ClientResponse>> streams;
  for (int i = 0; i < 40; ++i) streams.push_back(c.send(Context::background(), get(url(*s, "/stream"))).value());
  std::vector<std::jthread> callers;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto res = c.send(Context::background(), get(url(*s, "/unary")));
        if (res && (*res)->readAll().value_or("") == "ok") ++good;
      }
    });
  }
  callers.clear();
  EXPECT_EQ(good, 100);
  streams.clear();
}

// The calling thread, and the threads it starts while this lives, on one CPU (the
// first it may use), as on a machine with a single core.
class OneCpu {
 public:
  OneCpu() {
    CPU_ZERO(&was_);
    if (sched_getaffinity(0, sizeof was_, &was_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET(c, &was_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof was_, &was_);
  }

 private:
  cpu_set_t was_;
  bool pinned_ = false;
};

// Handlers marked quick run on the I/O threads that read them. Marked wrongly
// (these wait), however many of them wait, over either protocol, on one core, the
// server still reads and answers the request that lets them go.
TEST(Server, WaitingHandlersNeverTakeEveryIoThread) {
  OneCpu pin;
  for (int io : {1, 2, 4}) {
    SCOPED_TRACE(fmt::format("{} I/O threads", io));
    ServerOptions o;
    o.ioThreads = io;
    o.routeInline = [](std::string_view) { return true; };
    std::atomic<int> holding = 0;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto s = serve(
        [&](Request& r, ResponseWriter& w) {
          if (r.path == "/release") {
            release.set_value();
            return (void)w.write("released");  // the client checks what arrived
          }
          ++holding;
          released.wait();
          (void)w.write("held");  // the client checks what arrived
        },
        o);
    std::vector<std::unique_ptr<Raw>> h1;
    for (int i = 0; i < 2 * io + 2; ++i) {
      h1.push_back(std::make_unique<Raw>(s->port()));
      h1.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    namespace h2 = testkit::h2;
    Raw h2conn(s->port());
    std::string opening = std::string(kPreface) + frame(h2::kSettings, 0, 0);
    auto block = headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/hold"}, {":authority", "x"}});
    for (uint32_t id = 1; id < static_cast<uint32_t>(2 * io + 4); id += 2) opening += frame(h2::kHeaders, 0x5, id, block);
    h2conn.send(opening);
    int want = 2 * io + 2 + (io + 2);
    ASSERT_TRUE(eventually([&] { return holding == want; })) << holding;
    Client c;
    auto res = c.send(Context::background(), get(url(*s, "/release")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->readAll().value_or(""), "released");
    for (auto& conn : h1) EXPECT_TRUE(conn->readToClose(10s).ends_with("held"));
  }
}

// The line of quick handlers waiting for an I/O thread, with the I/O thread and the
// timer in the test's hands: the line goes to the request pool only when the handler
// running inline has not finished for a while, never merely for being long.
TEST(Runner, ALineGoesToThePoolOnlyWhenItStopsMoving) {
  for (bool moves : {true, false}) {
    SCOPED_TRACE(moves ? "the running handler finishes" : "the running handler is stuck");
    Pool pool(4, 30s);
    std::deque<std::function<void()>> io;  // what the I/O thread would run next
    std::function<void()> look;            // the line's next check, due after Runner::kStuck
    Runner r(pool, 1, [&](std::function<void()> f) { io.push_back(std::move(f)); },
             [&](std::chrono::milliseconds, std::function<void()> f) { look = std::move(f); });
    std::mutex m;
    std::map<std::string, std::thread::id> ranOn;
    auto handler = [&](std::string name) {
      return [&, name] {
        std::lock_guard l(m);
        ranOn[name] = std::this_thread::get_id();
      };
    };
    r.run(true, handler("first"));
    r.run(true, handler("second"));
    r.run(true, handler("third"));
    ASSERT_EQ(io.size(), 1u) << "one handler runs inline at a time";
    ASSERT_TRUE(look);
    // The two in the line have waited their kStuck.
    auto waited = std::chrono::steady_clock::now() + Runner::kStuck;
    while (std::chrono::steady_clock::now() <= waited) std::this_thread::yield();
    if (moves) {
      auto f = std::move(io.front());
      io.pop_front();
      f();  // first finishes and starts second on this thread
    }
    std::exchange(look, nullptr)();
    if (!moves) {
      EXPECT_TRUE(eventually([&] {
        std::lock_guard l(m);
        return ranOn.size() == 2;
      })) << "the line stayed behind a stuck handler";
    }
    // The I/O thread's work, the stuck handler's last.
    while (!io.empty()) {
      auto f = std::move(io.front());
      io.pop_front();
      f();
    }
    pool.stop();
    std::lock_guard l(m);
    const auto self = std::this_thread::get_id();
    ASSERT_EQ(ranOn.size(), 3u);
    EXPECT_EQ(ranOn["first"], self);
    for (const char* name : {"second", "third"}) {
      if (moves) {
        EXPECT_EQ(ranOn[name], self) << name << " went to a pool thread while the line moved";
      } else {
        EXPECT_NE(ranOn[name], self) << name << " waited for the stuck handler";
      }
    }
  }
}

// A quick handler that ends another client's detached HTTP/2 answer and then waits
// for that client's next request: the end goes out while the handler still holds
// its I/O thread.
TEST(Server, AQuickHandlerWaitsOnWhatItsWorkBringsAbout) {
  OneCpu pin;
  for (int io : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} I/O threads", io));
    ServerOptions o;
    o.ioThreads = io;
    o.routeInline = [](std::string_view p) { return p == "/end"; };
    std::mutex m;
    std::shared_ptr<LateWriter> late;
    std::promise<void> go;
    auto gone = go.get_future().share();
    auto s = serve(
        [&](Request& r, ResponseWriter& w) {
          if (r.path == "/late") {
            (void)w.write("head;");
            std::lock_guard l(m);
            late = w.detach();
            return;
          }
          if (r.path == "/go") {
            go.set_value();
            return (void)w.write("went");
          }
          std::shared_ptr<LateWriter> mine;
          {
            std::lock_guard l(m);
            mine.swap(late);
          }
          (void)mine->write("tail");
          mine->finish();
          mine.reset();
          // Bounded, so that a fault fails the test instead of hanging it.
          bool went = gone.wait_for(20s) == std::future_status::ready;
          (void)w.write(went ? "ended" : "never went");
        },
        o);
    namespace h2 = testkit::h2;
    Raw conn(s->port());
    auto block = headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/late"}, {":authority", "x"}});
    conn.send(std::string(kPreface) + frame(h2::kSettings, 0, 0) + frame(h2::kHeaders, 0x5, 1, block));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(m);
      return late != nullptr;
    }));
    auto ending = std::async(std::launch::async, [&] {
      Client c;
      auto res = c.send(Context::background(), get(url(*s, "/end")));
      return res ? (*res)->readAll().value_or("") : res.error().text();
    });
    // The detached answer's end reaches its client while /end waits.
    bool ended = false;
    std::string bytes;
    for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;) {
      bytes += conn.readFor(100ms);
      for (auto& f : h2::parse(bytes)) ended = ended || (f.stream == 1 && (f.flags & 0x1));
    }
    EXPECT_TRUE(ended);
    Client c;
    auto res = c.send(Context::background(), get(url(*s, "/go")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->readAll().value_or(""), "went");
    EXPECT_EQ(ending.get(), "ended");
  }
}

// Answers that go on after their handlers returned, kept by the test.
struct LateAnswers {
  std::mutex m;
  std::vector<std::pair<std::shared_ptr<LateWriter>, Context>> open;
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.path != "/late") return (void)w.write("now");  // the client checks what arrived
      w.header().set("X-Late", "yes");
      (void)w.write("head;");  // the client checks what arrived
      auto late = w.detach();
      ASSERT_TRUE(late);
      EXPECT_FALSE(w.detach()) << "one answer is detached once";
      std::lock_guard l(m);
      open.emplace_back(std::move(late), r.ctx());
    };
  }
  size_t size() {
    std::lock_guard l(m);
    return open.size();
  }
};

TEST(Detached, ManyOpenAnswersHoldNoThreadAndEndLater) {
  LateAnswers late;
  ServerOptions o;
  o.maxConnections = 4096;
  auto s = serve(late.handler(), o);
  constexpr int kOpen = 300;
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < kOpen; ++i) {
    conns.push_back(std::make_unique<Raw>(s->port()));
    conns.back()->send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return late.size() == kOpen; }, 30s)) << late.size();
  // A burst of requests may start threads for a while, but no open answer keeps one busy.
  EXPECT_TRUE(eventually([&] { return requestThreadsBusy() == 0; })) << requestThreadsBusy();
  // Written and ended from another thread, one answer after the other.
  std::jthread writer([&] {
    for (auto& [w, ctx] : late.open) {
      EXPECT_TRUE(w->write("late;"));
      w->finish();
      EXPECT_FALSE(w->write("after the end"));
    }
  });
  writer.join();
  for (auto& c : conns) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!got.ends_with("0\r\n\r\n") && std::chrono::steady_clock::now() < until) {
      pollfd p{c->fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = ::recv(c->fd(), b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, n);
    }
    ASSERT_NE(got.find("X-Late: yes"), std::string::npos) << got;
    ASSERT_TRUE(got.ends_with("5\r\nhead;\r\n5\r\nlate;\r\n0\r\n\r\n")) << got;
  }
  // Each ended answer's context has ended, and its connection serves the next request.
  // (Init-captures: clang 14, for scripts/threadcheck, cannot capture a structured binding.)
  for (auto& [w, ctx] : late.open) EXPECT_TRUE(eventually([&ctx = ctx] { return ctx.done(); }));
  conns[0]->send("GET /now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conns[0]->readToClose(5s).ends_with("now"));
  // A writer of an ended answer touches nothing of the connection's next one.
  late.open[0].first->finish();
  EXPECT_FALSE(late.open[0].first->write("stale"));
}

TEST(Detached, OverHttp2ManyOpenStreamsHoldNoThread) {
  LateAnswers late;
  auto s = serve(late.handler());
  std::vector<std::unique_ptr<Raw>> conns;
  auto block = headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/late"}, {":authority", "x"}});
  for (int c = 0; c < 3; ++c) {
    conns.push_back(std::make_unique<Raw>(s->port()));
    std::string opening(kPreface);
    opening += frame(4, 0, 0);  // SETTINGS
    for (uint32_t id = 1; id <= 199; id += 2) opening += frame(1, 0x5, id, block);  // HEADERS, END_STREAM|END_HEADERS
    conns.back()->send(opening);
  }
  ASSERT_TRUE(eventually([&] { return late.size() == 300; }, 30s)) << late.size();
  EXPECT_TRUE(eventually([&] { return requestThreadsBusy() == 0; })) << requestThreadsBusy();
  for (auto& [w, ctx] : late.open) {
    EXPECT_TRUE(w->write("late"));
    w->finish();
  }
  for (auto& [w, ctx] : late.open) EXPECT_TRUE(eventually([&ctx = ctx] { return ctx.done(); }));
  // Each connection takes new streams again, once its client has seen the last ones
  // end: until then they count against the 100 it may have open, and one more is
  // refused.
  late.open.clear();
  h2::Answers first;
  ASSERT_TRUE(first.until(*conns[0], [&] { return first.ended.size() == 100; }, 30s)) << first.ended.size();
  conns[0]->send(frame(1, 0x5, 201, block));
  EXPECT_TRUE(eventually([&] { return late.size() == 1; }));
}

TEST(Detached, ClientGoneEndsTheContextAndWritesFail) {
  LateAnswers late;
  auto s = serve(late.handler());
  Raw raw(s->port());
  raw.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return late.size() == 1; }));
  auto [w, ctx] = late.open[0];
  EXPECT_FALSE(ctx.done());
  raw.close();
  EXPECT_TRUE(eventually([&ctx = ctx] { return ctx.done(); }, 5s));
  EXPECT_TRUE(eventually([&w = w] { return !w->write("x"); }, 5s));
  std::atomic<bool> ran = false;
  w->whenRoom([&] { ran = true; });
  EXPECT_TRUE(ran) << "a gone client has room at once";
  w->finish();
  late.open.clear();
  w.reset();
  Client c;
  EXPECT_EQ(c.send(Context::background(), get(url(*s, "/now"))).value()->readAll().value_or(""), "now");
}

TEST(Detached, BacklogHoldsBackUntilTheClientReads) {
  LateAnswers late;
  auto s = serve(late.handler());
  Raw raw(s->port(), 4096);
  raw.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return late.size() == 1; }));
  auto w = late.open[0].first;
  std::string block(64 * 1024, 'z');
  size_t written = 0;
  while (!w->backlogged() && written < (64u << 20)) {
    ASSERT_TRUE(w->write(block));
    written += block.size();
  }
  ASSERT_TRUE(w->backlogged()) << "never backlogged after " << written;
  std::atomic<bool> room = false;
  w->whenRoom([&] { room = true; });
  EXPECT_FALSE(room);
  w->finish();
  // The client reads it all: the backlog goes, the callback runs, the end arrives.
  std::string got = raw.readToClose(3s);
  EXPECT_TRUE(room);
  EXPECT_GT(got.size(), written);
  EXPECT_TRUE(got.ends_with("0\r\n\r\n<still open>")) << got.substr(got.size() - std::min<size_t>(got.size(), 40));
}

// A source of bytes (byte i is i % 251) that counts what was read of it.
struct Counted {
  std::atomic<uint64_t> taken = 0;
  std::function<base::Result<size_t>(char*, size_t)> of(uint64_t n) {
    auto at = std::make_shared<uint64_t>(0);
    return [this, n, at](char* b, size_t want) -> base::Result<size_t> {
      size_t k = static_cast<size_t>(std::min<uint64_t>(want, n - *at));
      for (size_t i = 0; i < k; ++i) b[i] = static_cast<char>((*at + i) % 251);
      *at += k;
      taken += k;
      return k;
    };
  }
  static bool whole(std::string_view got, uint64_t n) {
    if (got.size() != n) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != static_cast<char>(i % 251)) return false;
    }
    return true;
  }
};

TEST(Detached, SentBodiesGoOutAsTheClientTakesThem) {
  constexpr uint64_t kSize = 8 << 20;
  Counted src;
  ServerOptions o;
  o.writeTimeout = 500ms;
  auto s = serve([&](Request& r, ResponseWriter& w) { sendBody(r.ctx(), w, src.of(kSize)); }, o);
  // Whole, over HTTP/1.1 and HTTP/2.
  Client c;
  auto res = c.send(Context::background(), get(url(*s, "/")));
  ASSERT_TRUE(res) << res.error().text();
  std::string body = (*res)->readAll().value_or("");
  EXPECT_TRUE(Counted::whole(body, kSize)) << body.size();
  testkit::TempDir dir;
  auto r = curl({"--http2-prior-knowledge", "-o", (dir / "got").string(), url(*s, "/")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Counted::whole(testkit::readFile(dir / "got"), kSize));

  // A client that opens no window: the source is hardly read, no thread waits,
  // and once the write timeout passes the stream is reset.
  src.taken = 0;
  namespace h2 = testkit::h2;
  Raw raw(s->port());
  auto block = headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "x"}});
  raw.send(std::string(kPreface) + h2::settings({{4, 0}}) + frame(h2::kHeaders, 0x5, 1, block));
  bool reset = false;
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 10s; !reset && std::chrono::steady_clock::now() < until;) {
    got += raw.readFor(50ms);
    for (const auto& f : h2::parse(got)) {
      reset = reset || (f.type == h2::kRstStream && f.stream == 1 && f.code() == h2::kCancel);
    }
    EXPECT_EQ(requestThreadsBusy(), 0);
  }
  EXPECT_TRUE(reset);
  EXPECT_LE(src.taken, 128u * 1024);
}

TEST(Detached, OverHttp2TheTrailerFollowsTheLateBody) {
  LateAnswers late;
  auto s = serve(late.handler());
  std::jthread ender([&] {
    if (!eventually([&] { return late.size() == 1; }, 20s)) return;
    auto [w, ctx] = late.open[0];
    (void)w->write("late");  // the client checks what arrived
    Headers t;
    t.set("X-Tail", "end");
    w->finish(t);
  });
  auto r = curl({"--http2-prior-knowledge", "-i", url(*s, "/late")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("x-late: yes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("head;latex-tail: end"), std::string::npos) << r.out;
}

// ---- Clients that take their answers slowly, shut their side, or wait at the cap ----

// Answers GET /N with N bytes (byte i is i % 251) written at once, and GET /sent/N
// with the same sent from a source as the client takes them; each with its length.
// It honours the request's context, as the real handlers do: one that has ended gets
// no answer (a 500), and a source stops at it.
Handler sizedAnswers() {
  auto src = std::make_shared<Counted>();
  return [src](Request& r, ResponseWriter& w) {
    uint64_t n = base::parseUint(r.path.substr(r.path.rfind('/') + 1)).value_or(0);
    if (r.ctx().done()) throw std::runtime_error("the request has ended");
    w.header().set("Content-Length", std::to_string(n));
    if (r.path.starts_with("/sent/")) return sendBody(r.ctx(), w, src->of(n));
    std::string body(n, '\0');
    (void)src->of(n)(body.data(), body.size());  // a source of n bytes fills it
    (void)w.write(body);                          // the client checks what arrived
  };
}

// A GET of path over HTTP/1.1, or over HTTP/2 on a new connection (stream 1) with the
// client's windows opened wide, so that only its socket holds the answer back.
std::string getOver(bool overH2, std::string_view path) {
  if (!overH2) return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path);
  return std::string(kPreface) + h2::settings({{4, 16 << 20}}) + h2::windowUpdate(0, 16 << 20) + getOn(1, path);
}

// Bytes that have come to a client and wait in its socket unread.
int unread(const Raw& c) {
  int n = 0;
  return ::ioctl(c.fd(), FIONREAD, &n) == 0 ? n : 0;
}

// A client taking the answer to its GET: over HTTP/1.1 the body after the head (its
// Content-Length long), over HTTP/2 stream 1's data.
struct Taker {
  Taker(const Raw& client, bool overHttp2) : c(client), overH2(overHttp2) {}
  const Raw& c;
  bool overH2;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  size_t read = 0;  // bytes taken off the socket
  std::string got;  // HTTP/1.1: all of them
  h2::Answers frames;

  // Takes what comes within wait, at most max bytes; false once the server has
  // closed or reset the connection.
  bool take(size_t max, std::chrono::milliseconds wait = 0ms) {
    std::string b = c.readFor(wait, max);
    read += b.size();
    overH2 ? frames.add(b) : void(got += b);
    return !b.empty() || !c.hungUp(0ms);
  }
  // Takes the answer at rate bytes a second since it asked, until d from now; false
  // once the connection has ended.
  bool steadily(uint64_t rate, std::chrono::milliseconds d) {
    for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);  // the client's own pace
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      size_t due = static_cast<size_t>(rate * static_cast<uint64_t>(ms.count()) / 1000);
      if (due > read && !take(due - read)) return false;
    }
    return true;
  }
  // Takes n bytes as fast as they come, after a pause; false once the connection has
  // ended.
  bool burst(size_t n, std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);  // the client's own pace
    for (size_t until = read + n; read < until;) {
      if (!take(until - read, 50ms)) return false;
    }
    return true;
  }
  bool whole(uint64_t n) const {
    if (overH2) return frames.ended.contains(1);
    size_t head = got.find("\r\n\r\n");
    return head != std::string::npos && got.size() >= head + 4 + n;
  }
  // Takes the rest of an answer of n bytes as fast as it comes; whether it came.
  bool rest(uint64_t n, std::chrono::milliseconds wait) {
    for (auto until = std::chrono::steady_clock::now() + wait; !whole(n);) {
      if (std::chrono::steady_clock::now() >= until) return false;
      size_t head = got.find("\r\n\r\n");
      size_t left = overH2 || head == std::string::npos ? SIZE_MAX : head + 4 + n - got.size();
      if (!take(left, 50ms)) return whole(n);
    }
    return true;
  }
  std::string body() const {
    if (overH2) return frames.body.contains(1) ? frames.body.at(1) : "";
    size_t head = got.find("\r\n\r\n");
    return head == std::string::npos ? "" : got.substr(head + 4);
  }
};

// The ways an answer goes out to a client taking it: over HTTP/1.1 written at once or
// sent as it is taken, and over HTTP/2. Each way runs on a thread of its own.
struct Way {
  std::string name;
  bool overH2;
  std::string path;  // of an answer of n bytes (sizedAnswers)
};
void eachWay(uint64_t n, const std::function<void(const Way&)>& run) {
  std::vector<std::jthread> runs;
  for (const Way& w : std::vector<Way>{{"HTTP/1.1, written at once", false, fmt::format("/{}", n)},
                                       {"HTTP/1.1, sent as it is taken", false, fmt::format("/sent/{}", n)},
                                       {"HTTP/2", true, fmt::format("/{}", n)}}) {
    runs.emplace_back([w, &run] {
      SCOPED_TRACE(w.name);
      run(w);
    });
  }
}

// Clients reading an answer far above the write pace's minimum through a window of a
// few KiB: the server's packets are small, as over a link of Ethernet-sized packets,
// and its socket's buffer grows to megabytes, in which the system reports room only
// once about a third has gone: at this rate seconds, longer than the grace. What the
// client takes keeps the pace, not the writes the socket completes, also in bursts
// after pauses within the grace: each gets its answer whole.
TEST(Paced, ReadersThroughSmallPacketsKeepTheirAnswers) {
  constexpr uint64_t kSize = 8 << 20;  // more than the socket's buffers take at once
  ServerOptions o;
  o.writeTimeout = 1s;  // the grace; the minimum stays 4 KiB/s
  auto s = serve(sizedAnswers(), o);
  eachWay(kSize, [&](const Way& w) {
    Raw c(s->port(), 4096);
    ASSERT_TRUE(c.send(getOver(w.overH2, w.path)));
    Taker t(c, w.overH2);
    // Sixteen times the minimum, for three graces.
    EXPECT_TRUE(t.steadily(64 << 10, 3s)) << "cut after " << t.read << " bytes";
    // Bursts of 128 KiB after pauses of half the grace.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.burst(128 << 10, 500ms)) << "cut after " << t.read << " bytes";
    EXPECT_TRUE(t.rest(kSize, 60s));
    EXPECT_TRUE(Counted::whole(t.body(), kSize)) << t.body().size() << " bytes";
  });
}

// A client limiting its rate reads in bursts and sleeps them off (curl --limit-rate):
// what it takes in a burst counts, however quickly it came, so one whose average since
// its answer began stays above the minimum keeps its answer long past the grace,
// pausing up to the grace each time.
TEST(Paced, AReaderInBurstsKeepsItsAnswerWhileItsAverageHolds) {
  constexpr uint64_t kSize = 12 << 20;
  ServerOptions o;
  o.writeTimeout = 2s;         // the grace
  o.writeMinRate = 512 << 10;  // each burst is two seconds' worth
  auto s = serve(sizedAnswers(), o);
  eachWay(kSize, [&](const Way& w) {
    Raw c(s->port(), 4096);
    ASSERT_TRUE(c.send(getOver(w.overH2, w.path)));
    Taker t(c, w.overH2);
    // Six graces, every pause three quarters of one: over 600 KiB/s on the average.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(t.burst(1 << 20, 1500ms)) << "cut after " << t.read << " bytes";
    EXPECT_TRUE(t.rest(kSize, 30s));
    EXPECT_TRUE(Counted::whole(t.body(), kSize)) << t.body().size() << " bytes";
  });
}

// A client that takes a great deal fast and then stalls is let go soon after it
// stopped, whatever it took before: a stall is a stall, also over HTTP/2 after many
// answers taken on the same connection. Taken at once, its last step lengthens the
// wait by three graces at most.
TEST(Paced, AReaderThatBankedAndStallsIsLetGo) {
  constexpr uint64_t kSize = 32 << 20;
  ServerOptions o;
  o.writeTimeout = 2s;  // the grace; 8 MiB at the minimum of 4 KiB/s is over half an hour
  auto s = serve(sizedAnswers(), o);
  auto stalls = [](Raw& c, Taker& t) {
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.hungUp(12s)) << "held after taking " << t.read << " bytes";
    auto held = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(held, 1500ms) << "let go before the grace";
  };
  eachWay(kSize, [&](const Way& w) {
    Raw c(s->port(), 4096);
    ASSERT_TRUE(c.send(getOver(w.overH2, w.path)));
    Taker t(c, w.overH2);
    ASSERT_TRUE(t.burst(8 << 20, 0ms)) << "cut after " << t.read << " bytes";
    stalls(c, t);
  });
  // Answers of 4 MiB one after another, each taken whole, then one that stalls.
  Raw c(s->port(), 4096);
  Taker t(c, true);
  ASSERT_TRUE(c.send(getOver(true, fmt::format("/{}", 4 << 20))));
  ASSERT_TRUE(t.rest(4 << 20, 30s));
  for (uint32_t id = 3; id <= 15; id += 2) {
    ASSERT_TRUE(c.send(h2::windowUpdate(0, 4 << 20) + getOn(id, fmt::format("/{}", 4 << 20))));
    ASSERT_TRUE(t.frames.until(c, [&] { return t.frames.ended.contains(id); }, 30s)) << "stream " << id;
  }
  ASSERT_TRUE(c.send(h2::windowUpdate(0, kSize) + getOn(17, fmt::format("/{}", kSize))));
  while (t.frames.body[17].size() < (1 << 20)) ASSERT_TRUE(t.take(64 << 10, 50ms)) << "cut after " << t.read << " bytes";
  stalls(c, t);
}

// An HTTP/2 client that never reads is reset the grace after its answer began to wait
// on it, however late the answer comes: the window's worth its system lets in at once
// earns it no time, even when the connection's pace has looked before (at its
// settings).
TEST(Paced, AnHttp2ClientThatNeverReadsALateAnswerIsResetAfterTheGrace) {
  ServerOptions o;
  o.writeTimeout = 2s;
  auto s = serve(
      [answers = sizedAnswers()](Request& r, ResponseWriter& w) {
        std::this_thread::sleep_for(1500ms);  // past the connection's first looks
        answers(r, w);
      },
      o);
  Raw c(s->port());  // its receive buffer as the system gives it
  ASSERT_TRUE(c.send(getOver(true, fmt::format("/{}", 1 << 20))));
  ASSERT_TRUE(eventually([&] { return unread(c) > 1024; }));
  // Eight graces; the window's worth at the minimum rate is longer.
  EXPECT_TRUE(c.hungUp(16s));
}

// At the cap, a client taking its answer (at sixteen times the write pace's minimum)
// outlasts connections that hold nothing untaken: idle ones coming at once while it
// reads make room among themselves, and it gets its answer whole.
TEST(Paced, AtTheCapAClientTakingItsAnswerOutlastsIdleConnections) {
  constexpr uint64_t kSize = 512 << 10;  // all in the socket at once: its connection waits on the client
  constexpr int kCap = 8;
  eachWay(kSize, [&](const Way& w) {
    ServerOptions o;
    o.maxConnections = kCap;
    auto s = serve(sizedAnswers(), o);
    Raw c(s->port(), 4096);
    ASSERT_TRUE(c.send(getOver(w.overH2, w.path)));
    Taker t(c, w.overH2);
    // Long enough for the server to have seen it take (it looks a second apart at
    // most, and counts nothing within the first second of a wait).
    ASSERT_TRUE(t.steadily(64 << 10, 4s)) << "cut after " << t.read << " bytes";
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 3 * kCap; ++i) idle.push_back(std::make_unique<Raw>(s->port()));
    EXPECT_TRUE(t.steadily(64 << 10, 1s) && t.rest(kSize, 30s)) << "cut after " << t.read << " bytes";
    EXPECT_TRUE(Counted::whole(t.body(), kSize)) << t.body().size() << " bytes";
    // Room was made among the idle ones: no more than the cap less the reader are left.
    EXPECT_TRUE(eventually([&] {
      return std::ranges::count_if(idle, [](const auto& i) { return !i->hungUp(0ms); }) <= kCap - 1;
    }));
  });
}

// At the cap with every place held by an answer its client has stopped taking, a
// newcomer is let in as soon as the server has looked at them, not once the grace has
// made stalls of them: the one that took some longest ago gives way.
TEST(Paced, AtTheCapClientsThatStopTakingGiveWayToANewcomer) {
  constexpr uint64_t kSize = 8 << 20;  // more than the socket's buffers take
  constexpr int kCap = 4;
  eachWay(kSize, [&](const Way& w) {
    ServerOptions o;
    o.maxConnections = kCap;
    o.writeTimeout = 10min;  // none is let go by the pace meanwhile
    auto s = serve(sizedAnswers(), o);
    // An answer sent from a source holds a place for it as well.
    const int takers = w.path.starts_with("/sent/") ? kCap / 2 : kCap;
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < takers; ++i) {
      held.push_back(std::make_unique<Raw>(s->port(), 4096));
      ASSERT_TRUE(held.back()->send(getOver(w.overH2, w.path)));
      Taker t(*held.back(), w.overH2);
      ASSERT_TRUE(t.take(64 << 10, 5s));  // some of it, then nothing more
    }
    EXPECT_TRUE(eventually(
        [&] {
          Raw c(s->port());
          return c.send(getOver(false, "/5")) && c.readFor(5s, 12) == "HTTP/1.1 200";
        },
        60s))
        << "the newcomer was refused for as long as the stopped clients held their places";
    EXPECT_TRUE(eventually([&] { return std::ranges::count_if(held, [](const auto& c) { return c->hungUp(0ms); }) >= 1; }));
  });
}

// Clients that shut their sending side once they have asked (a FIN: nc -N, scripts,
// some proxies). A FIN is no cancel: one that reads gets its answer whole and then the
// close, at once after asking or a moment later, whichever way the answer goes out.
// One that never reads is held to the write pace like any client leaving its answer
// untaken, and then reset (a graceful close would leave the answer to the system for
// minutes), whatever the server waited for when its end came.
TEST(Paced, HalfClosedClientsAreAnsweredOrReset) {
  ServerOptions o;
  o.writeTimeout = 2s;
  auto s = serve(sizedAnswers(), o);
  const std::string small = fmt::format("/{}", 1 << 20);  // all in the socket at once
  for (uint64_t size : {uint64_t{1} << 20, uint64_t{3} << 20, uint64_t{8} << 20}) {
    for (auto later : {0ms, 50ms}) {
      eachWay(size, [&](const Way& w) {
        SCOPED_TRACE(fmt::format("reading {} bytes, its FIN {} ms after asking", size, later.count()));
        Raw c(s->port());
        ASSERT_TRUE(c.send(getOver(w.overH2, w.path)));
        std::this_thread::sleep_for(later);  // the client's own pace
        ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
        Taker t(c, w.overH2);
        EXPECT_TRUE(t.rest(size, 30s)) << "cut after " << t.read << " bytes";
        EXPECT_TRUE(Counted::whole(t.body(), size)) << t.body().size() << " bytes";
        EXPECT_EQ(c.readToClose(10s), "");
      });
    }
  }
  struct Case {
    std::string name;
    std::string request;
  };
  std::vector<std::jthread> runs;  // each on a thread of its own
  for (const Case& k : std::vector<Case>{
           {"HTTP/1.1, never reading", getOver(false, small)},
           // Its end comes to the read for the next request, once the answer is written.
           {"HTTP/1.1, never reading, its next request begun", getOver(false, small) + "GET /1 HTTP/1.1\r\n"},
           {"HTTP/2, never reading", getOver(true, small)},
       }) {
    runs.emplace_back([&s, k] {
      SCOPED_TRACE(k.name);
      Raw c(s->port(), 4096);
      ASSERT_TRUE(c.send(k.request));
      // Its end comes once its answer is on its way.
      ASSERT_TRUE(eventually([&] { return unread(c) > 1024; }));
      ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
      // Reset: a graceful close would never reach a client whose window is shut.
      EXPECT_TRUE(c.hungUp(30s));
    });
  }
}

// A detached answer that waits on events writes nothing for long: over HTTP/2 the
// client's FIN is probed with a PING at once, over HTTP/1.1 by the answer's own write. One that has gone (its socket shut both
// ways) answers it with a reset and its request's context ends then, not at the
// answer's next write; one that only half-closed keeps its answer and context.
TEST(Detached, AClientThatHasGoneIsFoundAtItsFinOrTheNextWrite) {
  std::mutex m;
  std::map<std::string, std::pair<Context, std::shared_ptr<LateWriter>>> held;
  auto s = serve([&](Request& r, ResponseWriter& w) {
    (void)w.write("head;");
    auto late = w.detach();
    std::lock_guard l(m);
    held.insert_or_assign(r.path, std::pair{r.ctx(), std::move(late)});
  });
  auto ask = [&](Raw& c, const std::string& path) {
    auto block = headerBlock({{":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "x"}});
    ASSERT_TRUE(c.send(std::string(kPreface) + frame(testkit::h2::kSettings, 0, 0) +
                       frame(testkit::h2::kHeaders, 0x5, 1, block)));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(m);
      return held.contains(path);
    }));
  };
  auto done = [&](const std::string& path) {
    std::lock_guard l(m);
    return held.at(path).first.done();
  };
  Raw gone(s->port()), half(s->port());
  ask(gone, "/gone");
  ask(half, "/half");
  ASSERT_EQ(::shutdown(half.fd(), SHUT_WR), 0);
  ASSERT_EQ(::shutdown(gone.fd(), SHUT_RDWR), 0);
  EXPECT_TRUE(eventually([&] { return done("/gone"); }));
  EXPECT_FALSE(done("/half"));
  std::shared_ptr<LateWriter> w;
  {
    std::lock_guard l(m);
    w = held.at("/half").second;
  }
  ASSERT_TRUE(w->write("tail"));
  w->finish();
  std::string got = half.readToClose(10s);
  EXPECT_NE(got.find("tail"), std::string::npos);

  // HTTP/1.1 has no harmless probe of its own: the FIN tells the answer (whenReadEnded),
  // whose own write (its keep-alive) then finds a client that has gone, and its
  // context ends then, with no write after; a client that only half-closed keeps it.
  for (bool away : {true, false}) {
    SCOPED_TRACE(away ? "HTTP/1.1, gone" : "HTTP/1.1, half-closed");
    const std::string path = away ? "/gone1" : "/half1";
    Raw c(s->port());
    ASSERT_TRUE(c.send(getOver(false, path)));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(m);
      return held.contains(path);
    }));
    ASSERT_TRUE(eventually([&] { return unread(c) > 0; }));  // the head is in
    {
      std::lock_guard l(m);
      w = held.at(path).second;
    }
    std::atomic<bool> told = false;
    w->whenReadEnded([&told] { told = true; });
    EXPECT_FALSE(told) << "told before any FIN";
    ASSERT_EQ(::shutdown(c.fd(), away ? SHUT_RDWR : SHUT_WR), 0);
    ASSERT_TRUE(eventually([&] { return told.load(); })) << "the FIN was never told";
    ASSERT_TRUE(w->write("keep-alive"));
    if (away) {
      EXPECT_TRUE(eventually([&] { return done(path); }));
    } else {
      EXPECT_FALSE(done(path));
      w->finish();
      EXPECT_NE(c.readToClose(10s).find("keep-alive"), std::string::npos);
    }
  }
  // Asked after the FIN, at once.
  std::atomic<bool> late = false;
  w->whenReadEnded([&late] { late = true; });
  EXPECT_TRUE(late);
  std::lock_guard l(m);
  held.clear();
}

// An answer whose source ends early, for whatever reason, is never framed as whole:
// over HTTP/1.1 the connection closes without the last chunk, or short of the answer's
// length; over HTTP/2 the stream is reset, with no END_STREAM.
TEST(Detached, AnAnswerWhoseSourceEndsEarlyIsCut) {
  constexpr size_t kPart = 256 << 10;
  auto s = serve([](Request& r, ResponseWriter& w) {
    bool sized = r.path == "/short";  // a Content-Length its source falls short of
    if (sized) w.header().set("Content-Length", std::to_string(2 * kPart));
    auto at = std::make_shared<size_t>(0);
    sendBody(r.ctx(), w, [at, sized](char* b, size_t n) -> base::Result<size_t> {
      if (*at >= kPart) return sized ? base::Result<size_t>(size_t{0}) : base::fail("the disk went away");
      size_t k = std::min(n, kPart - *at);
      std::memset(b, 'x', k);
      *at += k;
      return k;
    });
  });
  for (std::string path : {"/failing", "/short"}) {
    SCOPED_TRACE(path);
    Raw c(s->port());
    ASSERT_TRUE(c.send(getOver(false, path)));
    std::string got = c.readToClose(20s);
    ASSERT_FALSE(got.ends_with("<still open>")) << "not closed";
    size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << "ended as whole";
    EXPECT_LT(got.size() - head - 4, 2 * kPart);

    Raw c2(s->port());
    ASSERT_TRUE(c2.send(getOver(true, path)));
    h2::Answers a;
    bool reset = false;
    ASSERT_TRUE(a.until(
        c2,
        [&] {
          for (const auto& f : a.frames[1]) reset = reset || f.type == h2::kRstStream;
          return reset || a.ended.contains(1);
        },
        20s));
    EXPECT_TRUE(reset);
    EXPECT_FALSE(a.ended.contains(1));
    EXPECT_LE(a.body[1].size(), kPart);
  }
}

// A stopping server waits on no client: connections whose clients have left answer
// bytes untaken are reset at once, not held for the shutdown's grace nor closed
// gracefully on bytes the system would then keep, whether their answers still wait to
// be written, wait all in the socket, or go over HTTP/2.
TEST(Server, ShutdownResetsClientsThatLeaveTheirAnswersUntaken) {
  ServerOptions o;
  o.shutdownTimeout = 60s;
  auto s = serve(sizedAnswers(), o);
  std::vector<std::unique_ptr<Raw>> clients;
  for (const auto& request : {getOver(false, fmt::format("/{}", 8 << 20)), getOver(false, fmt::format("/{}", 1 << 20)),
                              getOver(true, fmt::format("/{}", 8 << 20))}) {
    clients.push_back(std::make_unique<Raw>(s->port(), 4096));
    ASSERT_TRUE(clients.back()->send(request));
    ASSERT_TRUE(eventually([&] { return unread(*clients.back()) > 1024; }));
  }
  std::atomic<bool> stopped = false;
  std::jthread stopper([&] {
    s->shutdown();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 20s));
  for (auto& c : clients) EXPECT_TRUE(c->hungUp(0ms));
}

TEST(Client, TimeoutsPerUse) {
  // The answer never comes: the handler waits until its client has gone.
  auto s = serve([](Request& r, ResponseWriter& w) {
    r.ctx().wait();
    (void)w.write("late");  // the client checks what arrived
  });
  ClientOptions o;
  o.timeout = 200ms;
  Client slow(o);
  auto res = slow.send(Context::background(), get(url(*s, "/")));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("timeout"), std::string::npos) << res.error().text();

  Client patient;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  res = patient.send(ctx, get(url(*s, "/")));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::is(res.error(), base::ErrDeadlineExceeded)) << res.error().text();
}

TEST(Client, CancelStopsAStreamedRead) {
  auto s = serve([](Request& r, ResponseWriter& w) {
    (void)w.write("head");  // the client checks what arrived
    (void)w.flush();  // the client checks what arrived
    r.ctx().wait();
  });
  Client c;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto res = c.send(ctx, get(url(*s, "/"))).value();
  char b[8];
  EXPECT_EQ(res->read(b, 8).value(), 4u);
  // The cancel comes from another thread while the read waits for bytes that never
  // come (or just before it begins): either way the read ends with the cancel.
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto n = res->read(b, 8);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::is(n.error(), base::ErrCanceled)) << n.error().text();
}

TEST(Client, RedirectsOnlyWhenAskedAndNoAuthorizationToAnotherHost) {
  std::mutex m;
  std::string authSeen = "<none>";
  std::string authAtOrigin = "<none>";
  auto target = serve([&](Request& r, ResponseWriter& w) {
    std::lock_guard g(m);
    authSeen = r.header.has("Authorization") ? std::string(r.header.get("Authorization")) : "<none>";
    (void)w.write("landed");  // the client checks what arrived
  });
  auto origin = serve([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard g(m);
      authAtOrigin = r.header.has("Authorization") ? std::string(r.header.get("Authorization")) : "<none>";
    }
    std::string to = r.path == "/same" ? url(*target, "/") : fmt::format("http://localhost:{}/", target->port());
    if (r.path == "/same") to = fmt::format("http://127.0.0.1:{}/", target->port());
    w.header().set("Location", to);
    w.writeHeader(302);
  });
  Headers auth;
  auth.set("Authorization", "Bearer secret");

  Client plain;
  auto res = plain.send(Context::background(), get(url(*origin, "/other"), auth)).value();
  EXPECT_EQ(res->status, 302);

  ClientOptions o;
  o.followRedirects = true;
  Client follow(o);
  res = follow.send(Context::background(), get(url(*origin, "/other"), auth)).value();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->readAll().value(), "landed");
  {
    std::lock_guard g(m);
    EXPECT_EQ(authAtOrigin, "Bearer secret");
    EXPECT_EQ(authSeen, "<none>") << "Authorization followed to another host";
  }
}

TEST(Client, DialHookRefusesByAddress) {
  auto s = serve([](Request&, ResponseWriter& w) { (void)w.write("hi"); });  // the client checks what arrived
  std::string asked;
  ClientOptions o;
  o.dialCheck = [&](std::string_view ip, uint16_t) -> base::Status {
    asked = ip;
    return base::fail("refusing a loopback address");
  };
  Client c(o);
  auto res = c.send(Context::background(), get(url(*s, "/")));
  ASSERT_FALSE(res);
  EXPECT_EQ(asked, "127.0.0.1");
  EXPECT_NE(res.error().text().find("refusing a loopback address"), std::string::npos) << res.error().text();
}

// A header that would end early is refused before any connection is made: no
// smuggled second request, no added header, and the value is never shown.
TEST(Client, HeadersWithLineBreaksAreRefusedBeforeAnythingIsSent) {
  std::atomic<int> served{0};
  auto s = serve([&](Request&, ResponseWriter&) { ++served; });
  std::atomic<int> dials{0};
  ClientOptions o;
  o.dialCheck = [&](std::string_view, uint16_t) -> base::Status {
    ++dials;
    return {};
  };
  Client c(o);
  const std::string to = url(*s, "/ask");
  struct Case {
    std::string name, value, error;
  };
  const Case cases[] = {
      {"Authorization", "Bearer K\r\nContent-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nX-Evil: 1",
       "the header \"Authorization\" holds a carriage return"},
      {"Authorization", "Bearer K\nX-Evil: 1", "the header \"Authorization\" holds a line feed"},
      {"User-Agent", std::string("tarvo\0/1", 8), "the header \"User-Agent\" holds a NUL"},
      {"X-Evil: 1\r\nHost", "elsewhere", "the header \"X-Evil: 1\\r\\nHost\" holds a carriage return"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    Headers h;
    h.set(k.name, k.value);
    auto res = c.send(Context::background(), call("POST", to, "{}", h));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), "POST \"" + to + "\": " + k.error + ": nothing was sent");
    EXPECT_EQ(res.error().code(), base::Code::InvalidArgument);
    EXPECT_TRUE(base::is(res.error(), ErrHeaderBreak));
    EXPECT_EQ(res.error().text().find("Bearer K"), std::string::npos);
  }
  EXPECT_EQ(dials.load(), 0);
  EXPECT_EQ(served.load(), 0);

  Headers fine;
  fine.set("Authorization", "Bearer K\tstill one line");
  auto res = c.send(Context::background(), call("POST", to, "{}", fine));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ(served.load(), 1);
}

// The byte at place i of a made-up body: no run of it repeats, so a piece sent twice
// or left out is seen.
char patterned(uint64_t i) { return static_cast<char>((i * 7 + i / 251) % 251); }

// A body pulled from its source goes out as it is read, never gathered first: what
// the source has given runs ahead of what a slow reader has taken by no more than
// the sockets hold, and every byte arrives once, in order.
TEST(Client, ASourcedBodyIsPulledAsItGoesOut) {
  constexpr uint64_t kSize = 96ull << 20;
  std::atomic<uint64_t> taken{0}, pulled{0}, mostAhead{0};
  ServerOptions o;
  o.bodyLimit = kSize;
  o.readAhead = 64 << 10;
  auto s = serve(
      [&](Request& r, ResponseWriter& w) {
        std::string buf(16 << 10, '\0');
        uint64_t wrong = 0;
        for (;;) {
          auto n = r.read(buf.data(), buf.size());
          if (!n || *n == 0) break;
          for (size_t i = 0; i < *n; ++i) wrong += buf[i] != patterned(taken + i);
          // A slow reader: the sender fills what the sockets hold and waits on it.
          if ((taken += *n) % (1 << 20) < *n) std::this_thread::sleep_for(2ms);
        }
        (void)w.write(fmt::format("{} {}", taken.load(), wrong));  // the client checks what arrived
      },
      o);
  ClientRequest req = call("PUT", url(*s, "/up"));
  req.source = BodySource{kSize, [&](char* buf, size_t n) -> base::Result<size_t> {
                            const uint64_t at = pulled;
                            for (size_t i = 0; i < n; ++i) buf[i] = patterned(at + i);
                            pulled += n;
                            mostAhead = std::max<uint64_t>(mostAhead, pulled - taken);
                            return n;
                          }};
  Client c;
  auto res = c.send(Context::background(), std::move(req));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ((*res)->readAll().value(), fmt::format("{} 0", kSize));
  EXPECT_EQ(pulled.load(), kSize);
  EXPECT_LT(mostAhead.load(), kSize / 3) << "the body was gathered before it was sent";
}

// A source that fails, or ends before its size, ends the request with its own error
// as the cause; the server's handler sees a body cut short, never a whole one.
TEST(Client, ASourceThatFailsOrEndsEarlyEndsTheRequest) {
  std::atomic<int> whole{0};
  auto s = serve([&](Request& r, ResponseWriter&) {
    if (r.readAll(1 << 20)) ++whole;
  });
  const base::Error gone = base::Error::sentinel("the file went away");
  struct Case {
    std::string name;
    base::Result<size_t> (*at100k)(const base::Error&);
    std::string says;
  };
  const Case cases[] = {
      {"fails", [](const base::Error& e) -> base::Result<size_t> { return base::fail(e); }, "the file went away"},
      {"ends early", [](const base::Error&) -> base::Result<size_t> { return size_t{0}; },
       "the body ended after 102400 of its 204800 bytes"},
  };
  Client c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t given = 0;
    ClientRequest req = call("POST", url(*s, "/up"));
    req.source = BodySource{200 << 10, [&](char* buf, size_t n) -> base::Result<size_t> {
                              if (given >= (100 << 10)) return k.at100k(gone);
                              n = std::min<size_t>(n, (100 << 10) - given);
                              std::fill_n(buf, n, 'x');
                              given += n;
                              return n;
                            }};
    auto res = c.send(Context::background(), std::move(req));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text().find(k.says), std::string::npos) << res.error().text();
    EXPECT_EQ(base::is(res.error(), gone), k.name == "fails") << res.error().text();
  }
  EXPECT_EQ(whole.load(), 0);
}

TEST(Client, NoProxyForLoopback) {
  auto s = serve([](Request&, ResponseWriter& w) { (void)w.write("direct"); });  // the client checks what arrived
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  Client c;
  auto res = c.send(Context::background(), get(url(*s, "/")));
  unsetenv("http_proxy");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ((*res)->readAll().value(), "direct");
}

}  // namespace
}  // namespace tarvo::http
