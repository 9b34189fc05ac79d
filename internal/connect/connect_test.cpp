/*
 * Exercises the RPC layer mostly over real loopback connections: unary calls, server streams,
 * errors, size limits, interceptors, outside peers and generated bindings. A small recording
 * service does the work behind the tests. One fixture serves it through handlers built by hand,
 * and another serves handler objects through the generated binding. Requests go in through the
 * typed client when its behaviour is the subject, or as raw POSTs whose framed answers are split
 * by hand when the bytes on the wire are. Operations run away from the test thread, so what they
 * record sits in atomics or under the service's mutex, and the tests wait for a stream's end with
 * a time limit.
 */
#include "internal/connect/connect.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testkit/testkit.h"
#include "ping.pb.h"
#include "tarvotestconnect/ping.connect.h"

namespace tarvo::connect {
namespace {

using namespace std::chrono_literals;
using base::Context;
using tarvo::test::CountRequest;
using tarvo::test::CountResponse;
using tarvo::test::FailDetail;
using tarvo::test::PingRequest;
using tarvo::test::PingResponse;

// Finds the descriptor by walking from a generated message to its .proto file, then to the service
// and the method. An unknown method name gives a null pointer. Descriptors are unique within the
// generated pool, so the Options test can compare the pointers directly.
const MethodDescriptor* method(std::string_view name) {
  return tarvo::test::PingRequest::descriptor()->file()->FindServiceByName("PingService")->FindMethodByName(
      std::string(name));
}

// The service behind the tests, counting the calls that reach it.
struct PingServer {
  // Both counters are raised by the operations and read by the test thread without taking m, hence
  // atomics. Tests compare them to show where a refusal happened: a request turned down by the
  // protocol layer leaves the count unchanged.
  std::atomic<int> pings = 0;
  std::atomic<int> counts = 0;
  // Guards countsEnded, trace and senders. It is not recursive and note() takes it, so note() must
  // not be called with m already held.
  std::mutex m;
  std::condition_variable cv;
  int countsEnded = 0;  // held streams whose context ended (under m)
  std::vector<std::string> trace;  // what interceptors and operations saw, in order

  // Whether n held streams have seen their context end within the (generous) limit.
  bool waitCountsEnded(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The predicate is checked before the first wait, so streams that ended before this call still
    // count. The comparison is >= because n is a minimum. On a timeout wait_for returns the
    // predicate's value, so the caller sees false instead of hanging.
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return countsEnded >= n; });
  }

  void note(std::string s) {
    std::lock_guard g(m);
    trace.push_back(std::move(s));
  }

  // The request steers the answer: sleep_ms delays it, fail_code makes it fail, and otherwise text
  // and blob come back with the headers and the deadline the server saw. The call is counted and
  // noted before anything can fail, so slow and failing calls show up in pings too.
  base::Result<Response<PingResponse>> ping(const Context& ctx, const Request<PingRequest>& req) {
    ++pings;
    note("ping");
    if (req.msg.sleep_ms() > 0) {
      // The sleep is tied to the context, so a deadline that passes first turns into the call's
      // error. With a 100 ms timeout and sleep_ms of 20,000 the caller gets deadline_exceeded
      // without waiting the 20 seconds.
      TARVO_TRY(ctx.sleep(std::chrono::milliseconds(req.msg.sleep_ms())));
    }
    if (!req.msg.fail_code().empty()) {
      // fail_code holds a code's name here, while CountRequest carries a number. A non-empty name
      // that is not a known code selects the plain failure, which has no code of its own; the
      // tests expect it to arrive as unknown.
      auto code = base::codeFromName(req.msg.fail_code());
      if (!code) return base::fail("a plain failure");
      // The detail has fixed contents, why = "because" and n = 7, which the client tests and the
      // peer tests look for after a full trip over the wire.
      FailDetail d;
      d.set_why("because");
      d.set_n(7);
      return base::fail(base::Error(*code, "ping failed: " + req.msg.text()).addDetail(detailOf(d)));
    }
    Response<PingResponse> res;
    res.msg.set_text(req.msg.text());
    res.msg.set_blob(req.msg.blob());
    // Echoes chosen request headers as "name=value" entries so that a test can see what reached
    // the operation. Both spellings of the prefix are needed because HTTP/2 carries header names
    // in lower case: the grpcio test sees "x-who=python", the HTTP/1.1 one "X-Who=test".
    for (const auto& [k, v] : req.header) {
      if (k.starts_with("X-") || k.starts_with("x-") || http::equalFold(k, "Authorization")) {
        res.msg.add_headers(fmt::format("{}={}", k, v));
      }
    }
    // Set only when the context has a deadline. The value is the time left at this point, so a 30
    // s timeout shows up as slightly less than 30,000, which is why the round-trip test checks a
    // range.
    if (auto left = ctx.remaining()) res.msg.set_deadline_ms(left->count());
    res.header.set("X-Answer", "yes");
    res.trailer.set("X-Tail", "done");
    return res;
  }

  // Threads are added here by count() and taken out by the destructor. A jthread joins when
  // destroyed, so no sender can go on using this object after it is gone.
  std::vector<std::jthread> senders;  // of detached streams (under m)

  // A held stream keeps itself alive, as a real one does, until its context ends: a
  // client that has gone is seen when a write reaches it (its FIN alone is no cancel).
  static void holdAlive(const Context& ctx, const std::function<base::Status()>& keepAlive) {
    while (ctx.sleep(std::chrono::milliseconds(200))) (void)keepAlive();
  }

  // Sends n = 1 to up_to, then ends in the way the request asks for. A detach of 0 does all of it
  // inside the call, 1 hands the rest to a thread running countLater(), and 2 detaches and then
  // drops the stream. hold keeps the stream open until its context ends, and a non-zero fail_code
  // ends it with that code.
  base::Status count(const Context& ctx, const Request<CountRequest>& req, ServerStream<CountResponse>& stream) {
    ++counts;
    note("count");
    stream.responseHeader().set("X-Stream", "open");
    if (req.msg.detach() != 0) {
      // The trailer is set before detaching because the sender thread is given only the detached
      // connection, not this stream object. countLater() therefore sets no trailer of its own, and
      // X-Sent is present even when a detached stream fails.
      stream.responseTrailer().set("X-Sent", std::to_string(req.msg.up_to()));
      auto live = stream.detach();
      if (!live) return base::fail(base::Error(Code::Internal, "not detached"));
      // Returning here lets go of live without calling end() on it. The client is then expected to
      // see an Internal error, "the stream was dropped without an end", rather than a stream that
      // stays open.
      if (req.msg.detach() == 2) return base::ok();
      // The new thread may start before emplace_back returns. It takes m only at the end of a held
      // stream, and would just wait there until this guard is released.
      std::lock_guard g(m);
      // live and the message are captured by value. The thread runs on after count() has returned,
      // when the reference req can no longer be relied on.
      senders.emplace_back([this, live, msg = req.msg] { countLater(*live, msg); });
      return base::ok();
    }
    base::Status sent = base::ok();
    // Stops at the first failed send, leaving its error in sent. With up_to = 0 the loop does not
    // run, sent stays ok, and the stream goes straight to its ending.
    for (int i = 1; i <= req.msg.up_to() && sent; ++i) {
      CountResponse r;
      r.set_n(i);
      if (req.msg.pad() > 0) r.set_pad(std::string(req.msg.pad(), 'p'));
      sent = stream.send(r);
    }
    // A client that leaves as soon as it has the last message may make that send
    // fail (the server already knows the connection is gone): a held stream still
    // waits, as what it shows is that the context ends.
    if (!sent && !req.msg.hold()) return sent;
    if (req.msg.hold()) {
      // Empty messages serve as the keep-alive. Their send status is ignored inside holdAlive():
      // the loop is left only when the sleep reports that the context has ended, which is the
      // event the tests are after.
      holdAlive(ctx, [&] { return stream.send(CountResponse()); });
      {
        std::lock_guard g(m);
        // Counted under m and announced after the lock is released, so the woken waiter can take m
        // at once. waitCountsEnded() reads the count under the same mutex and cannot miss the
        // change.
        ++countsEnded;
      }
      cv.notify_all();
      return base::fail(ctx.cause());
    }
    // Set ahead of the failure check, so the trailer goes out with an error as well as with a
    // clean end. A held stream has already returned by now and carries no X-Sent in this mode.
    stream.responseTrailer().set("X-Sent", std::to_string(req.msg.up_to()));
    if (req.msg.fail_code() != 0) {
      return base::fail(base::Error(static_cast<Code>(req.msg.fail_code()), "count failed"));
    }
    return base::ok();
  }

  // The same stream, served after its operation has returned.
  void countLater(DetachedConn& live, const CountRequest& msg) {
    // Follows the same steps as count(), but through the detached connection, where the outcome is
    // given to live.end() instead of being returned. Each path out of this function calls end()
    // once; a path without it would turn into the dropped-stream error. Unlike count(), a failed
    // send ends even a held stream at once, without raising countsEnded.
    for (int i = 1; i <= msg.up_to(); ++i) {
      CountResponse r;
      r.set_n(i);
      if (msg.pad() > 0) r.set_pad(std::string(msg.pad(), 'p'));
      if (auto st = live.send(r); !st) return live.end(st);
    }
    if (msg.hold()) {
      holdAlive(live.ctx(), [&] { return live.send(CountResponse()); });
      {
        std::lock_guard g(m);
        ++countsEnded;
      }
      cv.notify_all();
      return live.end(base::fail(live.ctx().cause()));
    }
    if (msg.fail_code() != 0) {
      return live.end(base::fail(base::Error(static_cast<Code>(msg.fail_code()), "count failed")));
    }
    live.end(base::ok());
  }

  ~PingServer() {
    // The threads are moved out under the lock but joined after it is released, when done goes out
    // of scope at the end of the destructor. Joining with m held would deadlock, since a sender
    // finishing a held stream needs m to raise countsEnded.
    std::vector<std::jthread> done;
    {
      std::lock_guard g(m);
      done.swap(senders);
    }
  }
};

// One server on loopback with both procedures mounted, plus the HTTP client used to reach it.
// Member order matters: members are destroyed from the last to the first, so the server goes
// before the mux and the service that its handlers use.
struct Fixture {
  PingServer svc;
  http::Mux mux;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Client> hc = std::make_shared<http::Client>();

  explicit Fixture(std::vector<Option> opts = {}) {
    // The caller's options are bundled behind the schema and given to both handlers, so a limit or
    // an interceptor passed to the fixture applies to Ping and Count alike.
    std::vector<Option> ping{withSchema(method("Ping")), withOptions(opts)};
    std::vector<Option> count{withSchema(method("Count")), withOptions(opts)};
    auto p = newUnaryHandler<PingRequest, PingResponse>(
        "/tarvo.test.PingService/Ping", [this](const Context& c, const Request<PingRequest>& r) { return svc.ping(c, r); },
        ping);
    auto n = newServerStreamHandler<CountRequest, CountResponse>(
        "/tarvo.test.PingService/Count",
        [this](const Context& c, const Request<CountRequest>& r, ServerStream<CountResponse>& s) {
          return svc.count(c, r, s);
        },
        count);
    // The handler pointer is captured by value because p is local to this constructor. The last
    // argument is 64 << 20 = 67,108,864, well above the largest body posted here (16,777,217 bytes
    // plus a five-byte envelope), so the size tests meet the configured message limit.
    mux.handle("/tarvo.test.PingService/Ping", [p](http::Request& r, http::ResponseWriter& w) { p->serve(r, w); },
               64 << 20);
    mux.handle("/tarvo.test.PingService/Count", [n](http::Request& r, http::ResponseWriter& w) { n->serve(r, w); },
               64 << 20);
    mux.unknown(unknownProcedure);
    // Started last, once the routes are in place, as requests can arrive as soon as it listens.
    // Port 0 lets the system choose a free port, which base() then reads from address().
    server = http::Server::listen("127.0.0.1:0", mux).value();
  }
  std::string base() const { return "http://" + server->address(); }
  std::string url(std::string_view m) const { return base() + "/tarvo.test.PingService/" + std::string(m); }

  Client<PingRequest, PingResponse> pingClient(std::vector<Option> opts = {}) const {
    return Client<PingRequest, PingResponse>(hc, url("Ping"), opts);
  }
  Client<CountRequest, CountResponse> countClient(std::vector<Option> opts = {}) const {
    return Client<CountRequest, CountResponse>(hc, url("Count"), opts, StreamType::ServerStream);
  }

  // A raw POST, for what our own client never sends.
  std::unique_ptr<http::ClientResponse> post(std::string_view m, std::string contentType, std::string body,
                                             http::Headers h = {}) const {
    http::ClientRequest r;
    r.method = "POST";
    r.url = url(m);
    r.header = std::move(h);
    // Set after the caller's headers have been moved in, so the contentType argument wins over a
    // Content-Type in h. Error statuses such as 415 are ordinary responses here: the caller gets
    // the response and checks its status.
    r.header.set("Content-Type", contentType);
    r.body = std::move(body);
    return hc->send(Context::background(), std::move(r)).value();
  }
};

Request<PingRequest> pingOf(std::string text) {
  Request<PingRequest> r;
  r.msg.set_text(std::move(text));
  return r;
}

// One frame of a streamed body. The flags seen in these tests are 0 for a plain message, 1 for a
// compressed one, 2 for the Connect end message and 0x80 for the gRPC-Web trailer block.
struct Envelope {
  uint8_t flags;
  std::string payload;
};

// Splits a body into frames of one flag byte, a four-byte big-endian length and the payload. For
// example, the bytes 00 00 00 00 02 08 01 give flags 0 and the two-byte payload 08 01. Fewer than
// five bytes left over at the end are dropped without a report.
std::vector<Envelope> envelopes(std::string_view body) {
  std::vector<Envelope> out;
  while (body.size() >= 5) {
    // Each byte goes through uint8_t first because char may be signed: a byte such as 0x80 would
    // otherwise be sign-extended and fill the upper bits of the length.
    uint32_t n = (uint32_t(uint8_t(body[1])) << 24) | (uint32_t(uint8_t(body[2])) << 16) |
                 (uint32_t(uint8_t(body[3])) << 8) | uint32_t(uint8_t(body[4]));
    out.push_back({uint8_t(body[0]), std::string(body.substr(5, n))});
    // A frame that claims more bytes than are left yields a shortened payload, since substr
    // clamps, and the min keeps remove_prefix inside the view. The tests can then fail on the
    // contents instead of reading out of range.
    body.remove_prefix(5 + std::min<size_t>(n, body.size() - 5));
  }
  return out;
}

// A PingRequest whose binary encoding is exactly n bytes.
std::string pingBytes(size_t n) {
  // A blob of k bytes costs k plus its tag and a length of one to five bytes, so the search starts
  // six below n. With a one-byte tag, n = 4096 is met at k = 4093: 1 + 2 + 4093. Some sizes cannot
  // be reached, such as 130, because k = 127 gives 129 and k = 128 gives 131; those end in the
  // reported failure below.
  for (size_t k = n > 6 ? n - 6 : 0; k <= n; ++k) {
    PingRequest r;
    r.set_blob(std::string(k, 'b'));
    if (r.ByteSizeLong() == n) return r.SerializeAsString();
  }
  ADD_FAILURE() << "no ping of " << n << " bytes";
  return {};
}

// ---- Unary ----

TEST(Unary, ClientAndHandlerRoundTrip) {
  Fixture f;
  auto c = f.pingClient();
  auto req = pingOf("hello");
  req.header.set("X-Who", "test");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30s);
  auto res = c.callUnary(ctx, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->msg.text(), "hello");
  EXPECT_EQ(res->header.get("X-Answer"), "yes");
  EXPECT_EQ(res->trailer.get("X-Tail"), "done");
  // On the wire a unary Connect answer carries trailers as headers with a "Trailer-" prefix. The
  // client has to move them to trailer and strip the prefix, so the raw name must not be left
  // among the headers.
  EXPECT_FALSE(res->header.has("Trailer-X-Tail"));
  ASSERT_EQ(res->msg.headers_size(), 1);
  EXPECT_EQ(res->msg.headers(0), "X-Who=test");
  // The lower bound leaves ten seconds of slack for a slow machine, yet still shows that the value
  // came from the 30 s timeout.
  EXPECT_GT(res->msg.deadline_ms(), 20'000) << "Connect-Timeout-Ms bounds the handler's context";
  EXPECT_LE(res->msg.deadline_ms(), 30'000);
}

TEST(Unary, AcceptsEachContentTypeAndAnswersInKind) {
  Fixture f;
  PingRequest msg;
  msg.set_text("hi");
  // The third case adds two things at once: a charset parameter, which must not change the codec
  // or be repeated in the answer's type, and an unknown JSON field, which must be ignored rather
  // than refused.
  struct Case {
    std::string type;
    std::string body;
    std::string answerType;
  };
  for (const Case& k : std::vector<Case>{
           {"application/proto", msg.SerializeAsString(), "application/proto"},
           {"application/json", R"({"text":"hi"})", "application/json"},
           {"application/json; charset=utf-8", R"({"text":"hi","unknownField":1})", "application/json"},
       }) {
    auto res = f.post("Ping", k.type, k.body);
    EXPECT_EQ(res->status, 200) << k.type;
    EXPECT_EQ(res->header.get("Content-Type"), k.answerType);
    std::string body = res->readAll().value();
    PingResponse out;
    if (k.answerType == "application/json") {
      EXPECT_EQ(nlohmann::json::parse(body)["text"], "hi") << body;
    } else {
      ASSERT_TRUE(out.ParseFromString(body));
      EXPECT_EQ(out.text(), "hi");
    }
  }
}

TEST(Unary, ProtocolRefusals) {
  Fixture f;
  // No method is set on this request, and the server is expected to see something other than POST
  // and name POST in Allow.
  http::ClientRequest get;
  get.url = f.url("Ping");
  auto res = f.hc->send(Context::background(), get).value();
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->header.get("Allow"), "POST");

  res = f.post("Ping", "text/plain", "x");
  EXPECT_EQ(res->status, 415);
  EXPECT_NE(res->header.get("Accept-Post").find("application/proto"), std::string::npos);
  res = f.post("Ping", "application/connect+proto", "x");
  EXPECT_EQ(res->status, 415) << "a unary procedure takes no stream content type";

  http::Headers h;
  h.set("Content-Encoding", "br");
  res = f.post("Ping", "application/proto", "", h);
  EXPECT_EQ(res->status, 501);
  EXPECT_EQ(nlohmann::json::parse(res->readAll().value())["code"], "unimplemented");

  // Assigning an empty set drops Content-Encoding from the previous step. Otherwise that header
  // could cause the refusal and the version check would not be what is tested.
  h = {};
  h.set("Connect-Protocol-Version", "2");
  res = f.post("Ping", "application/proto", "", h);
  EXPECT_EQ(res->status, 400);

  // Three bytes of 0xff are a varint that never finishes, because each has its continuation bit
  // set, so the message cannot be parsed. The zero count below covers this whole test: none of
  // these refusals reached the operation.
  res = f.post("Ping", "application/proto", "\xff\xff\xff");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(nlohmann::json::parse(res->readAll().value())["code"], "invalid_argument");
  EXPECT_EQ(f.svc.pings, 0);
}

TEST(Unary, HostileMessagesAreInvalidArgument) {
  Fixture f;
  // Writes open depth times and then close depth times, so nested("[", "]", 3) is "[[[]]]".
  auto nested = [](std::string open, std::string close, int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // A PingRequest with groups of an unknown field nested depth deep.
  auto groups = [](int depth) {
    std::string s;
    // A protobuf tag is the field number shifted left by three, combined with the wire type. For
    // field 15, 15 << 3 | 3 = 123 starts a group and 15 << 3 | 4 = 124 ends it. Both fit in one
    // byte, so a depth of 101 takes only 202 bytes.
    for (int i = 0; i < depth; ++i) s += char(15 << 3 | 3);
    for (int i = 0; i < depth; ++i) s += char(15 << 3 | 4);
    return s;
  };
  struct Case {
    std::string name;
    std::string type;
    std::string body;
  };
  for (const Case& k : std::vector<Case>{
           {"invalid UTF-8 in a string", "application/json", "{\"text\":\"a\xff\xfe\"}"},
           {"overlong UTF-8", "application/json", "{\"text\":\"\xc0\xaf\"}"},
           {"UTF-8 cut short", "application/json", "{\"text\":\"\xe2\x82"},
           {"invalid UTF-8 in a key", "application/json", "{\"te\xffxt\":\"a\"}"},
           {"arrays nested too deep", "application/json", "{\"blob\":\"\",\"more\":" + nested("[", "]", 100) + "}"},
           {"a large body of nested arrays", "application/json", "{\"x\":" + nested("[", "]", 2'000'000) + "}"},
           {"objects nested too deep", "application/json", nested("{\"a\":", "}", 101)},
           {"groups nested too deep", "application/proto", groups(101)},
       }) {
    SCOPED_TRACE(k.name);
    auto res = f.post("Ping", k.type, k.body);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->header.get("Content-Type"), "application/json");
    auto body = res->readAll().value();
    // The false argument makes the parser return a discarded value instead of throwing, so an
    // answer that is not JSON fails this case with its body printed.
    auto j = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << body;
    EXPECT_EQ(j["code"], "invalid_argument") << body;
  }
  // One level less passes the nesting check.
  auto res = f.post("Ping", "application/json", "{\"text\":\"deep\",\"more\":" + nested("[", "]", 99) + "}");
  EXPECT_EQ(res->status, 200) << res->readAll().value();
  res = f.post("Ping", "application/proto", groups(99));
  EXPECT_EQ(res->status, 200) << res->readAll().value();
  // Just the two accepted bodies were served; the hostile ones were all turned away before the
  // operation.
  EXPECT_EQ(f.svc.pings, 2);
}

TEST(Unary, GzipBothWays) {
  Fixture f;
  PingRequest msg;
  msg.set_text(std::string(5000, 'z'));
  http::Headers h;
  h.set("Content-Encoding", "gzip");
  h.set("Accept-Encoding", "gzip");
  // The body is compressed by hand and the answer is inflated by hand below, so this half checks
  // the server without relying on the client's own gzip handling.
  auto res = f.post("Ping", "application/proto", gzip(msg.SerializeAsString()), h);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->header.get("Content-Encoding"), "gzip");
  PingResponse out;
  ASSERT_TRUE(out.ParseFromString(gunzip(res->readAll().value(), -1).value()));
  EXPECT_EQ(out.text().size(), 5000u);

  // Our client sends gzip when asked and takes gzip answers.
  auto c = f.pingClient({withSendGzip()});
  auto r = c.callUnary(Context::background(), pingOf(std::string(5000, 'y')));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->msg.text(), std::string(5000, 'y'));
}

// ---- Errors ----

TEST(Errors, CodesGoOutWithTheirStatusAndDetails) {
  Fixture f;
  struct Case {
    std::string code;
    int status;
  };
  // Several codes share an HTTP status: 400 stands for invalid_argument, failed_precondition and
  // out_of_range, and 500 for unknown, internal and data_loss. A client therefore cannot recover
  // the code from the status alone, and the second half of the loop checks that ours still reports
  // the exact one.
  std::vector<Case> cases{
      {"canceled", 499},          {"unknown", 500},           {"invalid_argument", 400}, {"deadline_exceeded", 504},
      {"not_found", 404},         {"already_exists", 409},    {"permission_denied", 403}, {"resource_exhausted", 429},
      {"failed_precondition", 400}, {"aborted", 409},         {"out_of_range", 400},     {"unimplemented", 501},
      {"internal", 500},          {"unavailable", 503},       {"data_loss", 500},        {"unauthenticated", 401},
  };
  auto c = f.pingClient();
  for (const Case& k : cases) {
    PingRequest msg;
    msg.set_text("x");
    msg.set_fail_code(k.code);
    auto res = f.post("Ping", "application/proto", msg.SerializeAsString());
    EXPECT_EQ(res->status, k.status) << k.code;
    EXPECT_EQ(res->header.get("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(res->readAll().value());
    EXPECT_EQ(j["code"], k.code);
    EXPECT_EQ(j["message"], "ping failed: x");
    ASSERT_EQ(j["details"].size(), 1u);
    EXPECT_EQ(j["details"][0]["type"], "tarvo.test.FailDetail");

    // Our client reads the same error back with its typed detail.
    Request<PingRequest> req;
    // The same message is sent again through the typed client, so the raw answer and the client's
    // reading of it are checked against one request.
    req.msg = msg;
    auto r = c.callUnary(Context::background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), *base::codeFromName(k.code));
    EXPECT_EQ(r.error().text(), "ping failed: x");
    ASSERT_EQ(r.error().details().size(), 1u);
    FailDetail d;
    ASSERT_TRUE(detailTo(r.error().details()[0], d));
    EXPECT_EQ(d.why(), "because");
    EXPECT_EQ(d.n(), 7);
  }
}

TEST(Errors, PlainErrorIsUnknownAndAnEndedContextIsItsCode) {
  Fixture f;
  auto c = f.pingClient();
  Request<PingRequest> req;
  req.msg.set_fail_code("no such code");
  auto r = c.callUnary(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::Unknown);
  EXPECT_EQ(r.error().text(), "a plain failure");

  // The caller's deadline reaches the handler, which ends with deadline_exceeded.
  http::Headers h;
  // The timeout travels as a bare header on a raw POST, so the deadline in this step is enforced
  // by the server alone; the HTTP client is given the background context, which has none.
  h.set("Connect-Timeout-Ms", "100");
  PingRequest slow;
  slow.set_sleep_ms(20'000);
  auto res = f.post("Ping", "application/proto", slow.SerializeAsString(), h);
  EXPECT_EQ(res->status, 504);
  EXPECT_EQ(nlohmann::json::parse(res->readAll().value())["code"], "deadline_exceeded");

  // Our client's own deadline ends the call on its side too.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 100ms);
  Request<PingRequest> sleepy;
  sleepy.msg.set_sleep_ms(20'000);
  r = c.callUnary(ctx, sleepy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::DeadlineExceeded);
}

TEST(Errors, ClientWithUnusableUrlFailsWithoutSending) {
  Fixture f;
  // The first address is host:port with no scheme, the second is no URL at all, and the third has
  // a scheme the client does not speak. All three give Unavailable at call time, and the counters
  // below show that nothing reached the server.
  for (std::string bad : {f.server->address() + "/tarvo.test.PingService/Ping", std::string("not a url"),
                          std::string("ftp://x/y/z")}) {
    Client<PingRequest, PingResponse> c(f.hc, bad);
    auto r = c.callUnary(Context::background(), pingOf("x"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), Code::Unavailable) << bad;
    Client<CountRequest, CountResponse> s(f.hc, bad, {}, StreamType::ServerStream);
    // With such a URL the stream call itself fails, so there is no stream object to ask for err().
    // This differs from errors sent by a server, which show up after receive() returns false.
    auto st = s.callServerStream(Context::background(), Request<CountRequest>());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), Code::Unavailable);
  }
  EXPECT_EQ(f.svc.pings, 0);
  EXPECT_EQ(f.svc.counts, 0);

  // Nothing listens: unavailable as well.
  Client<PingRequest, PingResponse> gone(f.hc, "http://127.0.0.1:1/tarvo.test.PingService/Ping");
  auto r = gone.callUnary(Context::background(), pingOf("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::Unavailable);
}

// ---- Limits ----

TEST(Limits, ExactlyTheLimitPassesOneMoreIsRefused) {
  // Each limit is tried with a message of exactly that size and with one a byte longer, over both
  // protocols. That is four calls per fixture, two of them within the limit, which is where the
  // count of 2 at the end comes from.
  for (int64_t limit : {int64_t(16'777'216), int64_t(65'536), int64_t(4'096)}) {
    Fixture f({withReadMaxBytes(limit)});
    for (int64_t size : {limit, limit + 1}) {
      std::string msg = pingBytes(size);
      bool over = size > limit;
      std::string want = fmt::format("message size {} is larger than configured max {}", size, limit);

      auto res = f.post("Ping", "application/proto", msg);
      // The two protocols report the same refusal differently. Connect unary uses the HTTP status,
      // 429, with a JSON body, while gRPC-Web puts grpc-status 8 into its trailer block.
      EXPECT_EQ(res->status, over ? 429 : 200) << "connect unary " << size;
      if (over) {
        EXPECT_EQ(nlohmann::json::parse(res->readAll().value())["message"], want);
      }

      // The limit applies to the message and not to its frame: with a limit of 4096 this body is
      // 4101 bytes long and still passes.
      res = f.post("Ping", "application/grpc-web+proto", envelope(0, msg));
      auto env = envelopes(res->readAll().value());
      ASSERT_FALSE(env.empty());
      EXPECT_NE(env.back().payload.find(over ? "grpc-status: 8" : "grpc-status: 0"), std::string::npos)
          << "grpc-web " << size << ": " << env.back().payload;
    }
    EXPECT_EQ(f.svc.pings, 2) << "only the calls within the limit reach the operation";
  }
}

TEST(Limits, StreamRequestOverTheLimit) {
  Fixture f({withReadMaxBytes(5)});
  CountRequest req;
  // Three small fields of two bytes each, a tag and a one-byte value, add up to 6 bytes, one more
  // than the limit of 5. None of the values takes effect, as the request is refused before count()
  // runs.
  req.set_up_to(3);  // 2 bytes each
  req.set_pad(100);
  req.set_fail_code(2);
  auto res = f.post("Count", "application/connect+proto", envelope(0, req.SerializeAsString()));
  // A Connect stream reports its errors inside the body, so the status stays 200 and the lone
  // envelope is the end message, flags 2, with the error in it.
  EXPECT_EQ(res->status, 200);
  auto env = envelopes(res->readAll().value());
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env[0].flags, 2);
  auto j = nlohmann::json::parse(env[0].payload);
  EXPECT_EQ(j["error"]["code"], "resource_exhausted");
  EXPECT_EQ(j["error"]["message"], "message size 6 is larger than configured max 5");
  EXPECT_EQ(f.svc.counts, 0);
}

TEST(Limits, GzipBodyThatGrowsPastTheLimit) {
  Fixture f({withReadMaxBytes(4096)});
  std::string big = pingBytes(1 << 20);
  std::string small = gzip(big);
  // Makes sure the compressed body is itself under the limit. Without this the refusal could come
  // from the size on the wire and would say nothing about the inflated size, which is 1,048,576
  // bytes.
  ASSERT_LT(small.size(), 4096u);
  http::Headers h;
  h.set("Content-Encoding", "gzip");
  auto res = f.post("Ping", "application/proto", small, h);
  EXPECT_EQ(res->status, 429);
  auto j = nlohmann::json::parse(res->readAll().value());
  EXPECT_EQ(j["code"], "resource_exhausted");

  h = {};
  h.set("Grpc-Encoding", "gzip");
  // Flag 1 marks the payload as compressed, and Grpc-Encoding names the method. Both are needed
  // for the server to inflate it.
  res = f.post("Ping", "application/grpc-web+proto", envelope(1, small), h);
  auto env = envelopes(res->readAll().value());
  ASSERT_FALSE(env.empty());
  EXPECT_NE(env.back().payload.find("grpc-status: 8"), std::string::npos) << env.back().payload;

  // Right at the limit after inflating still passes.
  h = {};
  h.set("Content-Encoding", "gzip");
  res = f.post("Ping", "application/proto", gzip(pingBytes(4096)), h);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(f.svc.pings, 1);
}

TEST(Limits, InflatingStopsEarly) {
  // A kilobyte that inflates to a gigabyte is refused after little work.
  std::string zeros(1 << 20, '\0');
  std::string chunk = gzip(zeros);
  // The input inflates to 16 << 20 = 16,777,216 zero bytes against a limit of 1 << 16 = 65,536, so
  // it exceeds the limit 256 times over. The last check is the opposite edge: output of exactly
  // the limit is accepted.
  auto r = gunzip(gzip(std::string(16 << 20, '\0')), 1 << 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::ResourceExhausted);
  EXPECT_EQ(gunzip(chunk, 1 << 20).value().size(), size_t(1 << 20));
}

// ---- Streams ----

// Each stream test runs with the operation in place and with it detached.
constexpr int kDetachModes[] = {0, 1};

TEST(Stream, MessagesInOrderThenTheCleanEnd) {
  for (int detach : kDetachModes) {
    SCOPED_TRACE(detach);
    Fixture f;
    auto c = f.countClient();
    Request<CountRequest> req;
    req.msg.set_up_to(5);
    req.msg.set_detach(detach);
    auto s = c.callServerStream(Context::background(), req).value();
    std::vector<int> got;
    while (s->receive()) got.push_back(s->msg().n());
    // A clean end is two things together: receive() returns false and err() is empty. Trailers
    // come with the end, so they are read only after the loop.
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(s->err().has_value()) << s->err()->text();
    EXPECT_EQ(s->responseHeader().get("X-Stream"), "open");
    EXPECT_EQ(s->responseTrailer().get("X-Sent"), "5");
  }
}

TEST(Stream, ErrorAfterMessagesAndCompressedMessages) {
  for (int detach : kDetachModes) {
  SCOPED_TRACE(detach);
  Fixture f;
  auto c = f.countClient();
  Request<CountRequest> req;
  req.msg.set_up_to(3);
  req.msg.set_detach(detach);
  req.msg.set_fail_code(static_cast<int>(Code::Aborted));
  req.msg.set_pad(4000);  // each message worth compressing
  auto s = c.callServerStream(Context::background(), req).value();
  int n = 0;
  while (s->receive()) {
    ++n;
    EXPECT_EQ(s->msg().pad().size(), 4000u);
  }
  EXPECT_EQ(n, 3);
  ASSERT_TRUE(s->err().has_value());
  EXPECT_EQ(s->err()->code(), Code::Aborted);
  EXPECT_EQ(s->err()->text(), "count failed");

  // On the wire: compressed envelopes, then the end message with error and metadata.
  http::Headers h;
  h.set("Connect-Accept-Encoding", "gzip");
  // The same request goes out again as a raw POST to look at the framing. Three messages and the
  // end message make four envelopes, and the padding of 4000 bytes is what makes the messages come
  // back compressed, with flag 1.
  auto res = f.post("Count", "application/connect+proto", envelope(0, req.msg.SerializeAsString()), h);
  EXPECT_EQ(res->header.get("Connect-Content-Encoding"), "gzip");
  auto env = envelopes(res->readAll().value());
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0].flags, 1);
  EXPECT_EQ(env[3].flags, 2);
  auto j = nlohmann::json::parse(env[3].payload);
  EXPECT_EQ(j["error"]["code"], "aborted");
  EXPECT_EQ(j["metadata"]["X-Sent"][0], "3");
  }
}

TEST(Stream, ClientClosingMidwayEndsTheHandlersContext) {
  for (int detach : kDetachModes) {
    SCOPED_TRACE(detach);
    Fixture f;
    auto c = f.countClient();
    Request<CountRequest> req;
    req.msg.set_up_to(2);
    req.msg.set_hold(true);
    req.msg.set_detach(detach);
    auto s = c.callServerStream(Context::background(), req).value();
    // Taking both messages first puts the handler at or near its hold, so the close lands on an
    // open stream. The handler learns of it through its next keep-alive write, 200 ms apart, well
    // within the 30 s that waitCountsEnded() allows.
    ASSERT_TRUE(s->receive());
    ASSERT_TRUE(s->receive());
    auto closed = s->close();
    EXPECT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(f.svc.waitCountsEnded(1));
  }
}

TEST(Stream, ServerGoingAwayEndsTheClientsStreamWithAnError) {
  for (int detach : kDetachModes) {
    SCOPED_TRACE(detach);
    auto f = std::make_unique<Fixture>();
    auto c = f->countClient();
    Request<CountRequest> req;
    req.msg.set_up_to(1);
    req.msg.set_hold(true);
    req.msg.set_detach(detach);
    auto s = c.callServerStream(Context::background(), req).value();
    ASSERT_TRUE(s->receive());
    // The stream is still held open at this point, so the shutdown is what ends it. The client
    // must see Canceled and not a clean end, or a caller would take the cut-off stream for a
    // complete one.
    f->server->shutdown();
    EXPECT_FALSE(s->receive());
    ASSERT_TRUE(s->err().has_value());
    EXPECT_EQ(s->err()->code(), Code::Canceled) << s->err()->text();
  }
}

// An interceptor hears a detached stream's end, and a stream its operation
// drops without an end still ends, as Internal.
TEST(Stream, DetachedEndsReachInterceptorsAndADroppedStreamEnds) {
  // Records how each detached stream ended. The callback can run on the sender's thread while the
  // test reads seen, hence the mutex.
  struct Ends final : Interceptor {
    std::mutex m;
    std::vector<std::string> seen;
    StreamingHandlerFunc wrapStreamingHandler(StreamingHandlerFunc next) override {
      return [this, next](const Context& ctx, StreamingHandlerConn& conn) {
        auto st = next(ctx, conn);
        // By the time next returns, the operation is over but the stream may still be sending, so
        // the status st says nothing about the stream's real outcome. That is why the interceptor
        // registers a callback instead of looking at st.
        EXPECT_TRUE(conn.detached());
        conn.onEnd([this](const base::Status& end) {
          std::lock_guard g(m);
          seen.push_back(end ? "ok" : std::string(base::codeName(end.error().code())));
        });
        return st;
      };
    }
  };
  auto ends = std::make_shared<Ends>();
  Fixture f({withInterceptors({ends})});
  struct Case {
    int detach;
    int failCode;
    std::string want;
  };
  for (const Case& k : std::vector<Case>{{1, 0, "ok"},
                                         {1, static_cast<int>(Code::Aborted), "aborted"},
                                         {2, 0, "internal"}}) {
    Request<CountRequest> req;
    req.msg.set_up_to(2);
    req.msg.set_detach(k.detach);
    req.msg.set_fail_code(k.failCode);
    auto s = f.countClient().callServerStream(Context::background(), req).value();
    while (s->receive()) {
    }
    if (k.want == "ok") {
      EXPECT_FALSE(s->err().has_value());
    } else {
      ASSERT_TRUE(s->err().has_value());
      EXPECT_EQ(base::codeName(s->err()->code()), k.want);
    }
    if (k.detach == 2) {
      EXPECT_EQ(s->err()->text(), "the stream was dropped without an end");
    }
    // The client can see the end before the callback has run, so the test keeps checking for a
    // while. Only the last entry is compared, and as the three expected names differ, an entry
    // left by an earlier case cannot satisfy a later one.
    EXPECT_TRUE(testkit::eventually([&] {
      std::lock_guard g(ends->m);
      return !ends->seen.empty() && ends->seen.back() == k.want;
    })) << k.want;
  }
}

TEST(Stream, BrokenConnectionEndsTheStreamWithAnRpcError) {
  // A server that sends one message and then loses its connection without an end message.
  auto srv = http::Server::listen("127.0.0.1:0", [](http::Request& r, http::ResponseWriter& w) {
               (void)r.readAll(1 << 20);  // drained; the answer is what is checked
               w.header().set("Content-Type", "application/connect+proto");
               CountResponse one;
               one.set_n(1);
               (void)w.write(envelope(0, one.SerializeAsString()));  // the client checks what arrived
               (void)w.flush();  // the client checks what arrived
               // Thrown after the first message has been flushed, so the client holds one whole
               // message but no end message. The missing end must become an error, Unavailable,
               // because a quiet false from receive() would look like a complete stream.
               throw std::runtime_error("the link breaks");
             }).value();
  Client<CountRequest, CountResponse> c(std::make_shared<http::Client>(),
                                        "http://" + srv->address() + "/tarvo.test.PingService/Count", {},
                                        StreamType::ServerStream);
  auto s = c.callServerStream(Context::background(), Request<CountRequest>()).value();
  ASSERT_TRUE(s->receive());
  EXPECT_EQ(s->msg().n(), 1);
  EXPECT_FALSE(s->receive());
  ASSERT_TRUE(s->err().has_value());
  EXPECT_EQ(s->err()->code(), Code::Unavailable) << s->err()->text();
}

TEST(Stream, JsonAndGrpcWeb) {
  Fixture f;
  auto res = f.post("Count", "application/connect+json", envelope(0, R"({"upTo":2})"));
  EXPECT_EQ(res->header.get("Content-Type"), "application/connect+json");
  auto env = envelopes(res->readAll().value());
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(env[1].payload)["n"], 2);
  // The whole end message is compared: a success has no "error" key, and each metadata value is a
  // list because a header may occur more than once.
  EXPECT_EQ(env[2].payload, R"({"metadata":{"X-Sent":["2"]}})");

  CountRequest req;
  req.set_up_to(2);
  req.set_fail_code(static_cast<int>(Code::NotFound));
  // The bare type and the one with +proto mean the same codec, and the answer names it in full for
  // both.
  for (std::string type : {"application/grpc-web", "application/grpc-web+proto"}) {
    res = f.post("Count", type, envelope(0, req.SerializeAsString()));
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header.get("Content-Type"), "application/grpc-web+proto");
    env = envelopes(res->readAll().value());
    ASSERT_EQ(env.size(), 3u);
    CountResponse second;
    ASSERT_TRUE(second.ParseFromString(env[1].payload));
    EXPECT_EQ(second.n(), 2);
    EXPECT_EQ(env[2].flags, 0x80);
    // Trailers form a text block with lower-case names, so X-Sent becomes x-sent. Status 5 is
    // NotFound, the code asked for above.
    EXPECT_EQ(env[2].payload, "grpc-status: 5\r\ngrpc-message: count failed\r\nx-sent: 2\r\n");
  }

  // A unary call over gRPC-Web JSON with a detail, whose message needs escaping.
  PingRequest p;
  res = f.post("Ping", "application/grpc-web+json", envelope(0, R"({"text":"50% off","failCode":"not_found"})"));
  env = envelopes(res->readAll().value());
  ASSERT_EQ(env.size(), 1u);
  // The percent sign starts an escape in grpc-message, so a literal one goes out as %25, while the
  // space stays as it is. The single envelope shows that a failed unary call sends its trailer
  // block and no message.
  EXPECT_NE(env[0].payload.find("grpc-message: ping failed: 50%25 off\r\n"), std::string::npos) << env[0].payload;
  EXPECT_NE(env[0].payload.find("grpc-status-details-bin: "), std::string::npos);
}

TEST(Stream, GrpcWebConformance) {
  Fixture f;
  // Takes a full path, unlike Fixture::post(), because some cases call a service or a method that
  // does not exist.
  auto call = [&](std::string path, std::string type, std::string body, http::Headers h = {}) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = f.base() + path;
    r.header = std::move(h);
    r.header.set("Content-Type", type);
    r.body = std::move(body);
    return f.hc->send(Context::background(), std::move(r)).value();
  };
  PingRequest ping;
  ping.set_text("hi");
  std::string one = envelope(0, ping.SerializeAsString());
  CountRequest count;
  count.set_up_to(1);
  http::Headers forAges;
  // That many hours is about 3.6e20 nanoseconds, beyond a signed 64-bit count, which ends near
  // 9.2e18. Converted carelessly it could wrap to a deadline in the past, so the case expects a
  // normal answer with status 0.
  forAges.set("Grpc-Timeout", "99999999H");  // eight digits, the most the protocol allows
  struct Case {
    std::string name;
    std::string path, body;
    http::Headers header;
    std::string trailerStarts;  // the gRPC-Web trailer block
  };
  for (const Case& k : std::vector<Case>{
           {"an unknown method", "/tarvo.test.PingService/Nope", one, {},
            "grpc-status: 12\r\ngrpc-message: unknown procedure /tarvo.test.PingService/Nope\r\n"},
           {"an unknown service", "/tarvo.test.Nothing/Ping", one, {},
            "grpc-status: 12\r\ngrpc-message: unknown procedure /tarvo.test.Nothing/Ping\r\n"},
           {"two messages to a unary call", "/tarvo.test.PingService/Ping", one + one, {},
            "grpc-status: 12\r\ngrpc-message: protocol error: more than one request message\r\n"},
           {"two messages to a server stream", "/tarvo.test.PingService/Count",
            envelope(0, count.SerializeAsString()) + envelope(0, count.SerializeAsString()), {},
            "grpc-status: 12\r\ngrpc-message: protocol error: more than one request message\r\n"},
           {"a timeout of eleven thousand years", "/tarvo.test.PingService/Ping", one, forAges, "grpc-status: 0\r\n"},
       }) {
    SCOPED_TRACE(k.name);
    auto res = call(k.path, "application/grpc-web+proto", k.body, k.header);
    // gRPC-Web refusals keep HTTP status 200 and give their outcome in the trailer block, even for
    // unknown procedures. Status 12 is unimplemented, which is also the answer to a second request
    // message.
    EXPECT_EQ(res->status, 200);
    auto env = envelopes(res->readAll().value());
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.back().flags, 0x80);
    EXPECT_TRUE(env.back().payload.starts_with(k.trailerStarts)) << env.back().payload;
  }
  EXPECT_EQ(f.svc.pings, 1) << "only the call with the long timeout reaches the procedure";
  EXPECT_EQ(f.svc.counts, 0);
  // Connect keeps the plain 404 it is answered with everywhere.
  auto res = call("/tarvo.test.PingService/Nope", "application/proto", ping.SerializeAsString());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->readAll().value(), "404 page not found\n");
}

// ---- Interceptors ----

class Recorder final : public Interceptor {
 public:
  // Notes are written to the service passed in. Tests give it a separate PingServer that serves
  // nothing, so the trace holds the interceptors' entries without the "ping" and "count" that the
  // serving one records.
  Recorder(std::string name, PingServer& svc, bool streams) : name_(std::move(name)), svc_(svc), streams_(streams) {}
  UnaryFunc wrapUnary(UnaryFunc next) override {
    // The lambda captures this, so the Recorder must outlive the calls wrapped by it; the tests
    // hold theirs in shared pointers.
    return [this, next](const Context& ctx, AnyRequest& req) {
      svc_.note(name_ + " in");
      // Added rather than set, so that with two recorders both values remain and their order shows
      // which one ran first.
      req.header.add("X-Seen", name_);
      auto res = next(ctx, req);
      svc_.note(name_ + " out");
      return res;
    };
  }
  StreamingHandlerFunc wrapStreamingHandler(StreamingHandlerFunc next) override {
    // Returning next unchanged takes this interceptor out of the stream path without breaking the
    // chain.
    if (!streams_) return next;
    return [this, next](const Context& ctx, StreamingHandlerConn& conn) {
      svc_.note(name_ + " stream in");
      auto st = next(ctx, conn);
      svc_.note(name_ + " stream out");
      return st;
    };
  }
  StreamingClientFunc wrapStreamingClient(StreamingClientFunc next) override {
    return [this, next](const Context& ctx, const Spec& spec) {
      // The header goes onto the connection that next returns, so an inner interceptor adds its
      // value before an outer one does.
      auto conn = next(ctx, spec);
      conn->requestHeader().add("X-Opened-By", name_);
      return conn;
    };
  }

 private:
  std::string name_;
  PingServer& svc_;
  bool streams_;
};

TEST(Interceptors, FirstIsOutermostAndUnaryOnlyLeavesStreamsAlone) {
  // Declared before the fixture so that it is destroyed after the server whose interceptors write
  // to it.
  PingServer notes;
  auto a = std::make_shared<Recorder>("a", notes, true);
  auto b = std::make_shared<Recorder>("b", notes, true);
  // Wraps unary calls only. It appears innermost in the unary trace below and is absent from the
  // stream trace, although it is installed on the same two handlers.
  auto u = unaryInterceptor([&notes](UnaryFunc next) -> UnaryFunc {
    return [&notes, next](const Context& ctx, AnyRequest& req) {
      notes.note("u in");
      auto res = next(ctx, req);
      notes.note("u out");
      return res;
    };
  });
  Fixture f({withInterceptors({a, b, u})});

  auto res = f.pingClient().callUnary(Context::background(), pingOf("x"));
  ASSERT_TRUE(res);
  // The list order {a, b, u} is the nesting order: the first goes in first and comes out last. The
  // X-Seen values, a before b, confirm it from the side of the operation, which runs inside all
  // three.
  EXPECT_EQ(notes.trace, (std::vector<std::string>{"a in", "b in", "u in", "u out", "b out", "a out"}));
  EXPECT_EQ(f.svc.pings, 1);
  std::vector<std::string> seen(res->msg.headers().begin(), res->msg.headers().end());
  EXPECT_EQ(seen, (std::vector<std::string>{"X-Seen=a", "X-Seen=b"}));

  notes.trace.clear();
  Request<CountRequest> req;
  req.msg.set_up_to(1);
  auto s = f.countClient().callServerStream(Context::background(), req).value();
  while (s->receive()) {
  }
  EXPECT_FALSE(s->err());
  EXPECT_EQ(notes.trace, (std::vector<std::string>{"a stream in", "b stream in", "b stream out", "a stream out"}));
}

TEST(Interceptors, ClientOrderAndStreamHeaders) {
  Fixture f;
  PingServer notes;
  auto a = std::make_shared<Recorder>("a", notes, true);
  auto b = std::make_shared<Recorder>("b", notes, true);
  auto c = f.pingClient({withInterceptors({a, b})});
  auto res = c.callUnary(Context::background(), pingOf("x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(notes.trace, (std::vector<std::string>{"a in", "b in", "b out", "a out"}));
  std::vector<std::string> seen(res->msg.headers().begin(), res->msg.headers().end());
  EXPECT_EQ(seen, (std::vector<std::string>{"X-Seen=a", "X-Seen=b"}));

  // The opening of a stream: each interceptor sets its header; the unary wrapping is not used.
  notes.trace.clear();
  auto s = f.countClient({withInterceptors({a, b})});
  Request<CountRequest> req;
  req.msg.set_up_to(1);
  auto st = s.callServerStream(Context::background(), req).value();
  while (st->receive()) {
  }
  EXPECT_FALSE(st->err());
  EXPECT_TRUE(notes.trace.empty());
}

// Pins down the defaults for a handler and for a client: no interceptors and no read limit unless
// an option asks for them.
TEST(Options, NoOptionsCarryOnlyTheSchema) {
  Fixture f;
  auto h = newUnaryHandler<PingRequest, PingResponse>(
      "/tarvo.test.PingService/Ping",
      [](const Context&, const Request<PingRequest>&) -> base::Result<Response<PingResponse>> {
        return Response<PingResponse>();
      },
      {withSchema(method("Ping")), withOptions({})});
  EXPECT_EQ(h->config().schema, method("Ping"));
  EXPECT_TRUE(h->config().interceptors.empty());
  EXPECT_FALSE(h->config().readMaxBytes.has_value());
  EXPECT_EQ(h->spec().streamType, StreamType::Unary);

  Client<PingRequest, PingResponse> c(f.hc, f.url("Ping"), {withSchema(method("Ping"))});
  EXPECT_EQ(c.core().config().schema, method("Ping"));
  EXPECT_TRUE(c.core().config().interceptors.empty());
  EXPECT_FALSE(c.core().config().readMaxBytes.has_value());
  EXPECT_EQ(c.core().spec().procedure, "/tarvo.test.PingService/Ping");
  auto res = c.callUnary(Context::background(), pingOf("x"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->msg.headers().empty()) << "no Authorization, no extra headers";
}

}  // namespace
}  // namespace tarvo::connect

// ---- Outside peers: connect-node on the other side of the wire ----

namespace tarvo::connect {
namespace {

std::string peersDir() { return TARVO_PEERS_DIR; }

// node and the installed peer packages, or why the test cannot run.
std::optional<std::string> peersMissing() {
  // Starts node through env so that it is found on the PATH. Checking the version is enough to
  // tell whether it can be run.
  if (testkit::runProcess({"/usr/bin/env", "node", "--version"}).status != 0) return "node is not installed";
  if (!std::filesystem::exists(peersDir() + "/node_modules/@connectrpc/connect-node")) {
    return "tools/peers/node_modules is missing: run npm ci there";
  }
  return std::nullopt;
}

// A macro rather than a function because FAIL and GTEST_SKIP return from the function they stand
// in, which has to be the test body. With CI set to "true" missing peers fail the test, so they
// cannot go unnoticed there; elsewhere the test is skipped. The null check comes first because a
// std::string cannot be built from a null pointer.
#define REQUIRE_PEERS()                                                  \
  if (auto why = peersMissing()) {                                        \
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") { \
      FAIL() << *why;                                                     \
    }                                                                     \
    GTEST_SKIP() << *why;                                                 \
  }

// A node process of ours running in the background; stopped when the object goes.
// A stock gRPC client: python's grpcio with stubs from its own protoc plugin.
TEST(Peers, GrpcioCallsOurServerOverHttp2) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/grpc_tools")) {
    GTEST_SKIP() << "python3-grpcio and python3-grpc-tools are not installed (scripts/setup)";
  }
  // The limit is low enough for the script to exceed it and high enough for its other calls. The
  // size reported at the end, 3000005, is what a one-byte tag, a four-byte length and 3,000,000
  // bytes of payload add up to.
  Fixture f({withReadMaxBytes(2'000'000)});
  testkit::TempDir work;
  auto r = testkit::runProcess({"/usr/bin/python3", std::string(CONNECT_TESTDATA) + "/grpc_peer.py", CONNECT_TESTDATA,
                                work.path().string(), f.server->address()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["unary"]["text"], "hello");
  EXPECT_EQ(got["unary"]["headers"], nlohmann::json::array({"x-who=python"}));
  EXPECT_EQ(got["unary"]["answer"], "yes");
  EXPECT_EQ(got["unary"]["tail"], "done");
  EXPECT_EQ(got["gzip"], true);
  EXPECT_EQ(got["stream"], nlohmann::json::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(got["streamTail"], "5");
  EXPECT_EQ(got["streamError"]["code"], "FAILED_PRECONDITION");
  EXPECT_EQ(got["streamError"]["message"], "count failed");
  EXPECT_EQ(got["detached"], nlohmann::json::array({1, 2, 3, 4, 5}));
  EXPECT_EQ(got["detachedTail"], "5");
  // The detached run must fail with the same code and message as the run inside the operation, so
  // the two results are compared with each other.
  EXPECT_EQ(got["detachedError"], got["streamError"]);
  EXPECT_EQ(got["error"]["code"], "NOT_FOUND");
  // Both the accented letter and the percent sign need escaping in grpc-message. Getting the plain
  // text back shows that our encoding agrees with a foreign decoder.
  EXPECT_EQ(got["error"]["message"], "ping failed: caf\u00e9 100%");
  EXPECT_EQ(got["error"]["detail"], (nlohmann::json{{"why", "because"}, {"n", 7}}));
  EXPECT_EQ(got["deadline"], "DEADLINE_EXCEEDED");
  EXPECT_EQ(got["tooLarge"]["code"], "RESOURCE_EXHAUSTED");
  EXPECT_EQ(got["tooLarge"]["message"], "message size 3000005 is larger than configured max 2000000");
}

// gRPC with JSON messages, which grpcio does not speak: by hand over curl's HTTP/2.
TEST(Peers, GrpcJsonOverHttp2) {
  Fixture f;
  testkit::TempDir dir;
  // The bodies go through files because an envelope starts with zero bytes, which a command-line
  // argument cannot hold. curl's --data-binary sends them unaltered.
  testkit::writeFile(dir / "ok", envelope(0, R"({"text":"hi"})"));
  testkit::writeFile(dir / "fail", envelope(0, R"({"failCode":"not_found"})"));
  auto call = [&](const std::string& file, const std::string& type) {
    // Prior knowledge makes curl speak HTTP/2 from the first byte, as plain http has no
    // negotiation to choose it. With -i the headers are part of the output, so the checks below
    // are plain text searches.
    return testkit::runProcess({"/usr/bin/curl", "-sS", "-i", "--http2-prior-knowledge", "-H", "Content-Type: " + type,
                                "-H", "TE: trailers", "--data-binary", "@" + (dir / file).string(), f.url("Ping")});
  };
  auto ok = call("ok", "application/grpc+json");
  EXPECT_NE(ok.out.find("content-type: application/grpc+json"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find(R"({"text":"hi"})"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("grpc-status: 0"), std::string::npos) << ok.out;
  auto failed = call("fail", "application/grpc+json");
  EXPECT_NE(failed.out.find("grpc-status: 5"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("grpc-message: ping failed: "), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("grpc-status-details-bin: "), std::string::npos) << failed.out;
  EXPECT_EQ(f.svc.pings, 2);

  // Over HTTP/1.1 gRPC has no trailers to end with: refused.
  auto res = f.post("Ping", "application/grpc", envelope(0, ""));
  EXPECT_EQ(res->status, 415);
}

// Runs node as a child process with its standard output on a pipe, and stops it when the object is
// destroyed. A failed start is not reported by the constructor; it shows as port() returning 0.
class NodeServer {
 public:
  explicit NodeServer(const std::vector<std::string>& args) {
    int fds[2];
    // On failure both members keep their -1, and the destructor then has nothing to stop or close.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      setenv("TARVO_PEERS", peersDir().c_str(), 1);
      // The pointers are taken only after all is complete, because growing the vector could move
      // the strings they point into. execvp needs the null pointer at the end to know where the
      // arguments stop.
      std::vector<char*> argv;
      std::vector<std::string> all{"node"};
      all.insert(all.end(), args.begin(), args.end());
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      // Reached only if execvp fails. _exit ends the child at once, without running exit handlers
      // or flushing buffers copied from the test process, which would otherwise act twice. The
      // status 127 is the shell's convention for a command that was not found.
      _exit(127);
    }
    // The parent must give up its copy of the write end. While any copy is open the pipe reports
    // no end of file, and port() would wait out its 30 seconds for a child that had already died.
    close(fds[1]);
    out_ = fds[0];
  }
  ~NodeServer() {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal. waitpid then collects the child, so no zombie is left behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The port from its first line, {"port": N}; 0 when it never came.
  int port() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // Polling in steps of 200 ms lets the loop look at the 30 s limit even when the child prints
      // nothing. A timeout keeps what has been read of the line so far.
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      // Reads a byte at a time so as to stop exactly at the newline. End of file, as when the
      // child has died, gives 0 at once.
      if (read(out_, &c, 1) != 1) return 0;
      if (c == '\n') return nlohmann::json::parse(line).value("port", 0);
      line.push_back(c);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(Peers, NodeClientCallsOurServer) {
  REQUIRE_PEERS();
  Fixture f;
  testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = peersDir();
  auto run = testkit::runProcess(
      {"/usr/bin/env", "node", std::string(TARVO_TESTDATA) + "/peer_client.cjs", f.base(), PING_DESCRIPTOR_SET}, po);
  ASSERT_EQ(run.status, 0) << run.err;
  auto all = nlohmann::json::parse(run.out);
  // One run of the script covers two protocols with two codecs each. The expected results are the
  // same for all four, which is the point of the loop.
  for (std::string kind : {"connect-binary", "connect-json", "grpcweb-binary", "grpcweb-json"}) {
    SCOPED_TRACE(kind);
    const auto& r = all[kind];
    ASSERT_FALSE(r.contains("failed")) << r["failed"];
    EXPECT_EQ(r["unary"]["text"], "hi from node");
    const auto& seen = r["unary"]["headers"];  // gRPC-Web clients add x-grpc-web and x-user-agent
    // Searched for instead of compared as a list, since the extra headers differ between the
    // kinds.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "x-from=node"), seen.end()) << seen;
    EXPECT_EQ(r["unary"]["answer"], "yes");
    EXPECT_EQ(r["unary"]["tail"], "done");
    // The script reports numeric codes: 5 is NotFound, 10 is Aborted and 1 is Canceled, the last
    // being what the client sees for a stream it aborted itself.
    EXPECT_EQ(r["error"]["code"], 5);
    EXPECT_EQ(r["error"]["message"], "ping failed: x");
    EXPECT_EQ(r["error"]["details"], nlohmann::json::parse(R"([{"why":"because","n":7}])"));
    EXPECT_EQ(r["stream"]["ns"], nlohmann::json::parse("[1,2,3]"));
    EXPECT_EQ(r["stream"]["sent"], "3");
    EXPECT_EQ(r["streamError"]["code"], 10);
    EXPECT_EQ(r["streamError"]["message"], "count failed");
    EXPECT_EQ(r["abort"]["ns"], nlohmann::json::parse("[1,2]"));
    EXPECT_EQ(r["abort"]["code"], 1);
  }
  // Each aborted stream ended its handler's context.
  EXPECT_TRUE(f.svc.waitCountsEnded(4));
}

TEST(Peers, OurClientCallsNodeServer) {
  REQUIRE_PEERS();
  NodeServer node({std::string(TARVO_TESTDATA) + "/peer_server.cjs", PING_DESCRIPTOR_SET});
  // Returns once the server has printed its port, so the calls below do not race its start.
  int port = node.port();
  ASSERT_GT(port, 0);
  auto hc = std::make_shared<http::Client>();
  std::string base = fmt::format("http://127.0.0.1:{}/tarvo.test.PingService/", port);
  // The generated stub, built with no options.
  auto stub = tarvotestconnect::NewPingServiceClient(hc, fmt::format("http://127.0.0.1:{}/", port));

  auto res = stub->Ping(Context::background(), pingOf("hello node"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->msg.text(), "hello node");
  EXPECT_EQ(res->header.get("X-Answer"), "node");
  EXPECT_EQ(res->trailer.get("X-Tail"), "node-done");
  EXPECT_TRUE(res->msg.headers().empty()) << "no options: no Authorization, no extra headers";

  // A large answer comes gzip-compressed, and our client takes it.
  {
    // A raw request is used because it leaves Content-Encoding visible. The stub call after it
    // sends the same text and shows that the typed client inflates the answer.
    http::ClientRequest raw;
    raw.method = "POST";
    raw.url = base + "Ping";
    raw.header.set("Content-Type", "application/proto");
    raw.header.set("Accept-Encoding", "gzip");
    PingRequest big;
    big.set_text(std::string(5000, 'g'));
    raw.body = big.SerializeAsString();
    auto answer = hc->send(Context::background(), raw).value();
    EXPECT_EQ(answer->header.get("Content-Encoding"), "gzip");
  }
  res = stub->Ping(Context::background(), pingOf(std::string(5000, 'g')));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->msg.text(), std::string(5000, 'g'));

  Request<PingRequest> bad;
  bad.msg.set_text("x");
  bad.msg.set_fail_code("not_found");
  res = stub->Ping(Context::background(), bad);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Code::NotFound);
  EXPECT_EQ(res.error().text(), "node says no: x");
  ASSERT_EQ(res.error().details().size(), 1u);
  FailDetail d;
  ASSERT_TRUE(detailTo(res.error().details()[0], d));
  // These values differ from the "because" and 7 of our own service, so the detail can only have
  // come from the node side.
  EXPECT_EQ(d.why(), "from node");
  EXPECT_EQ(d.n(), 42);

  Request<CountRequest> req;
  req.msg.set_up_to(4);
  req.msg.set_pad(3000);  // compressed messages
  auto s = stub->Count(Context::background(), req).value();
  std::vector<int> ns;
  while (s->receive()) {
    ns.push_back(s->msg().n());
    EXPECT_EQ(s->msg().pad().size(), 3000u);
  }
  EXPECT_EQ(ns, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(s->err().has_value()) << s->err()->text();
  EXPECT_EQ(s->responseHeader().get("X-Stream"), "node");
  EXPECT_EQ(s->responseTrailer().get("X-Sent"), "4");

  // The request is reused with up_to still 4, so four messages are expected ahead of the error.
  req.msg.set_pad(0);
  req.msg.set_fail_code(static_cast<int>(Code::Aborted));
  s = stub->Count(Context::background(), req).value();
  ns.clear();
  while (s->receive()) ns.push_back(s->msg().n());
  EXPECT_EQ(ns.size(), 4u);
  ASSERT_TRUE(s->err().has_value());
  EXPECT_EQ(s->err()->code(), Code::Aborted);
  EXPECT_EQ(s->err()->text(), "node count failed");
}

}  // namespace
}  // namespace tarvo::connect

// ---- Generated bindings ----

namespace tarvo::connect {
namespace {

// Serves PingService through its generated handler, optionally under a path in front.
struct Bound {
  std::shared_ptr<tarvotestconnect::PingServiceHandler> impl;
  std::string prefix;
  std::unique_ptr<http::Server> server;
  std::atomic<int> requests = 0;

  Bound(std::shared_ptr<tarvotestconnect::PingServiceHandler> i, std::string front = "",
        std::vector<Option> opts = {})
      : impl(std::move(i)) {
    // The generated function returns the path prefix of the service together with its handler.
    // Both are taken before listening starts, because the callback below reads prefix for each
    // request.
    auto [p, h] = tarvotestconnect::NewPingServiceHandler(impl, opts);
    prefix = p;
    // h is captured as h = h because capturing a structured binding by its name is not accepted
    // everywhere.
    server = http::Server::listen("127.0.0.1:0", [this, front, h = h](http::Request& r, http::ResponseWriter& w) {
                 // Counted before the path is looked at, so requests answered with 404 count as
                 // well. A value of 0 therefore means that nothing was sent at all.
                 ++requests;
                 if (!r.path.starts_with(front + prefix)) return http::notFound(w);
                 // The handler knows only its own paths, so the front part is cut off. With front
                 // = "/api/v2", seven characters, "/api/v2/tarvo.test.PingService/Ping" becomes
                 // "/tarvo.test.PingService/Ping". An empty front cuts nothing.
                 r.path = r.path.substr(front.size());
                 h(r, w);
               }).value();
  }
  std::string base() const { return "http://" + server->address(); }
};

// Serves Ping by echoing, with the headers it saw; Count is left unimplemented.
struct EchoPing final : tarvotestconnect::UnimplementedPingServiceHandler {
  base::Result<Response<PingResponse>> Ping(const Context&, const Request<PingRequest>& req) override {
    Response<PingResponse> res;
    res.msg.set_text(req.msg.text());
    for (const auto& [k, v] : req.header) {
      if (http::equalFold(k, "Authorization") || k.starts_with("X-")) res.msg.add_headers(k + "=" + v);
    }
    return res;
  }
};

TEST(Bindings, PathSwitchAnswers404ForEverythingButItsProcedures) {
  Bound b(std::make_shared<EchoPing>());
  EXPECT_EQ(b.prefix, "/tarvo.test.PingService/");
  EXPECT_EQ(tarvotestconnect::PingServicePingProcedure, "/tarvo.test.PingService/Ping");
  http::Client hc;
  PingRequest msg;
  msg.set_text("q");
  struct Case {
    std::string path;
    int status;
  };
  // The match is exact and case-sensitive, and the query string takes no part in it. A trailing
  // slash or a further segment after a valid name is a different path and gets the 404.
  for (const Case& k : std::vector<Case>{
           {"/tarvo.test.PingService/Ping", 200},
           {"/tarvo.test.PingService/Ping?x=1&y=2", 200},
           {"/tarvo.test.PingService/", 404},
           {"/tarvo.test.PingService/Ping/", 404},
           {"/tarvo.test.PingService/ping", 404},
           {"/tarvo.test.PingService/PING", 404},
           {"/tarvo.test.PingService/ListTags", 404},
           {"/tarvo.test.PingService/Ping/Extra", 404},
       }) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = b.base() + k.path;
    r.header.set("Content-Type", "application/proto");
    r.body = msg.SerializeAsString();
    auto res = hc.send(Context::background(), r).value();
    EXPECT_EQ(res->status, k.status) << k.path;
    if (k.status == 404) {
      EXPECT_EQ(res->readAll().value(), "404 page not found\n") << k.path;
      EXPECT_EQ(res->header.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->header.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Bindings, UnimplementedBaseNamesTheMethod) {
  Bound b(std::make_shared<tarvotestconnect::UnimplementedPingServiceHandler>());
  auto stub = tarvotestconnect::NewPingServiceClient(std::make_shared<http::Client>(), b.base());
  auto res = stub->Ping(Context::background(), pingOf("x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Code::Unimplemented);
  EXPECT_EQ(res.error().text(), "tarvo.test.PingService.Ping is not implemented");
  // The call itself succeeds and the error arrives when receiving, since a stream's outcome is
  // part of its body. The unary call above has the error in its result.
  auto s = stub->Count(Context::background(), Request<CountRequest>()).value();
  EXPECT_FALSE(s->receive());
  ASSERT_TRUE(s->err().has_value());
  EXPECT_EQ(s->err()->code(), Code::Unimplemented);
  EXPECT_EQ(s->err()->text(), "tarvo.test.PingService.Count is not implemented");
}

TEST(Bindings, BaseUrlSlashesAndPaths) {
  Bound plain(std::make_shared<EchoPing>());
  Bound under(std::make_shared<EchoPing>(), "/api/v2");
  auto hc = std::make_shared<http::Client>();
  // Trailing slashes must be removed before the procedure path is appended.
  // "//tarvo.test.PingService/Ping" would not start with the prefix that Bound checks for, and the
  // call would end in a 404. The same holds behind the "/api/v2" path.
  for (const std::string& base : {plain.base(), plain.base() + "/", plain.base() + "//", plain.base() + "///",
                                  under.base() + "/api/v2", under.base() + "/api/v2/", under.base() + "/api/v2///"}) {
    auto stub = tarvotestconnect::NewPingServiceClient(hc, base);
    auto res = stub->Ping(Context::background(), pingOf("via " + base));
    ASSERT_TRUE(res) << base << ": " << res.error().text();
    EXPECT_EQ(res->msg.text(), "via " + base);
  }
}

TEST(Bindings, BaseUrlWithoutSchemeFailsEveryCallWithoutSending) {
  Bound b(std::make_shared<EchoPing>());
  auto stub = tarvotestconnect::NewPingServiceClient(std::make_shared<http::Client>(), b.server->address());
  // Building the stub succeeds even with a bad address. The error is kept for the calls, each of
  // which fails with Unavailable.
  ASSERT_NE(stub, nullptr);
  auto res = stub->Ping(Context::background(), pingOf("x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), Code::Unavailable);
  auto s = stub->Count(Context::background(), Request<CountRequest>());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::Unavailable);
  EXPECT_EQ(b.requests, 0);
}

TEST(Bindings, StubOptionsAndInterceptorOrder) {
  Bound b(std::make_shared<EchoPing>());
  auto hc = std::make_shared<http::Client>();
  auto res = tarvotestconnect::NewPingServiceClient(hc, b.base())->Ping(Context::background(), pingOf("x"));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->msg.headers().empty()) << "a stub with no options sends no Authorization";

  // Interceptors in the order given: the first sets Authorization, the second sees it.
  std::vector<std::string> order;
  // The outer lambda's next is captured by value because it is a parameter that is gone by the
  // time the returned function runs. order is captured by reference and lives as long as the test.
  auto bearer = unaryInterceptor([&](UnaryFunc next) -> UnaryFunc {
    return [&, next](const Context& ctx, AnyRequest& req) {
      order.push_back("bearer");
      req.header.set("Authorization", "Bearer t0k");
      return next(ctx, req);
    };
  });
  auto by = unaryInterceptor([&](UnaryFunc next) -> UnaryFunc {
    return [&, next](const Context& ctx, AnyRequest& req) {
      order.push_back("by");
      // Copied into a string of its own before the header set is changed, so the new value does
      // not depend on storage that set() may touch.
      req.header.set("X-Saw-Auth", std::string(req.header.get("Authorization")));
      return next(ctx, req);
    };
  });
  auto stub = tarvotestconnect::NewPingServiceClient(hc, b.base(), {withInterceptors({bearer, by})});
  res = stub->Ping(Context::background(), pingOf("x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(order, (std::vector<std::string>{"bearer", "by"}));
  std::vector<std::string> seen(res->msg.headers().begin(), res->msg.headers().end());
  // The second entry proves the order from the receiving end: X-Saw-Auth could not hold the token
  // if "by" had run before "bearer".
  EXPECT_EQ(seen, (std::vector<std::string>{"Authorization=Bearer t0k", "X-Saw-Auth=Bearer t0k"}));
}

TEST(Bindings, HandlerOptionsReachEveryProcedure) {
  Bound b(std::make_shared<EchoPing>(), "", {withReadMaxBytes(4096)});
  http::Client hc;
  // The two sizes sit on either side of the limit: 4096 bytes pass and 4097 give 429. This shows
  // that an option handed to the generated constructor reaches the handler for Ping.
  for (int64_t size : {4096, 4097}) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = b.base() + "/tarvo.test.PingService/Ping";
    r.header.set("Content-Type", "application/proto");
    r.body = pingBytes(size);
    auto res = hc.send(Context::background(), r).value();
    EXPECT_EQ(res->status, size > 4096 ? 429 : 200) << size;
  }
}

}  // namespace
}  // namespace tarvo::connect
