// The server's interceptor over the real RPC layer, with a slow test procedure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/http/http.h"
#include "internal/longcall/longcall.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::longcall {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPath = "/tarvo.v1.BedService/CreateBed";

// The server's calls on a fake clock: a waiting caller holds one timer (its
// patience), the running work one more (its limit).
struct SlowService {
  // Declared before calls, which keep a pointer to it: members go in reverse order, so the clock
  // is still there while the Calls destructor waits for its work.
  base::FakeClock clock;
  // The interceptor keeps a bare pointer to this object, so it must outlive the server's last
  // request; the server is declared later and goes first.
  Calls calls;
  std::atomic<int> runs{0};
  // The gate that holds every run. A promise takes one value only, and released takes its future
  // from it, so release has to be declared first.
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Client> hc = std::make_shared<http::Client>();

  SlowService() {
    calls.clock = &clock;
    calls.who = [](const base::Context& ctx) {
      auto* w = ctx.value<std::string>("who");
      return w ? *w : std::string();
    };
    // Stands in for the token check: the caller's name from a header.
    auto who = connect::unaryInterceptor([](connect::UnaryFunc next) -> connect::UnaryFunc {
      // This runs outside the long-call interceptor, which is listed after it, so calls.who finds
      // the name in the context by the time the key is built.
      return [next](const base::Context& ctx, connect::AnyRequest& req) {
        return next(base::Context::withValue(ctx, "who", std::string(req.header.get("X-Who"))), req);
      };
    });
    const auto* method = v1::CreateBedRequest::descriptor()->file()->FindServiceByName("BedService")->FindMethodByName(
        "CreateBed");
    auto h = connect::newUnaryHandler<v1::CreateBedRequest, v1::CreateBedResponse>(
        std::string(kPath),
        [this](const base::Context&, const connect::Request<v1::CreateBedRequest>& req)
            -> base::Result<connect::Response<v1::CreateBedResponse>> {
          ++runs;
          // Blocks without looking at the context, so neither a cancel nor the limit ends a run
          // here; only the gate does.
          released.wait();
          connect::Response<v1::CreateBedResponse> res;
          res.msg.mutable_bed()->set_title("made " + req.msg.name());
          return res;
        },
        {connect::withSchema(method), connect::withInterceptors({who, calls.interceptor()})});
    server = *http::Server::listen("127.0.0.1:0", [h](http::Request& r, http::ResponseWriter& w) { h->serve(r, w); });
  }
  // A failed ASSERT leaves a test early, perhaps with the gate still shut, and the Calls
  // destructor would then wait without end for the blocked run. The gate is tested first because a
  // second set_value throws.
  ~SlowService() {
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
    server->shutdown();
  }

  base::Result<connect::Response<v1::CreateBedResponse>> call(const std::string& who, const std::string& id,
                                                              const std::string& name) {
    connect::Client<v1::CreateBedRequest, v1::CreateBedResponse> c(hc, "http://" + server->address() + std::string(kPath));
    connect::Request<v1::CreateBedRequest> req;
    req.msg.set_request_id(id);
    req.msg.set_name(name);
    req.header.set("X-Who", who);
    return c.callUnary(base::Context::background(), req);
  }
};

TEST(Interceptor, StillWorkingThenFollowGetsTheAnswerOnce) {
  SlowService svc;
  auto pending = std::async(std::launch::async, [&] { return svc.call("ann", "r1", "bed"); });
  // Time may move only once both timers are set: a patience started after the advance would count
  // its 60 s from the new time, and the call would hang.
  ASSERT_TRUE(svc.clock.waitForTimers(2));
  svc.clock.advance(60s);
  auto first = pending.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), base::Code::Unavailable);
  EXPECT_EQ(first.error().text(), kStillWorkingMessage);
  EXPECT_TRUE(IsStillWorking(first.error()));
  auto sw = wire::findStillWorking(first.error().details());
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->request_id(), "r1");
  // The work began at fake time 0 and the clock moved 60 s, so 60000 ms are reported.
  EXPECT_EQ(sw->waited_ms(), 60000);

  // The same id with another request is refused while the first is held.
  auto other = svc.call("ann", "r1", "another bed");
  // This returns without a move of the clock, since join() compares fingerprints before any
  // waiting, and the name is part of the fingerprint.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(other.error().text(), kReusedMessage);

  // A client with Follow asks again at once after each still-working answer.
  auto later = std::async(std::launch::async, [&] {
    connect::Client<v1::CreateBedRequest, v1::CreateBedResponse> c(
        svc.hc, "http://" + svc.server->address() + std::string(kPath), {connect::withInterceptors({Follow()})});
    connect::Request<v1::CreateBedRequest> req;
    req.msg.set_request_id("r1");
    req.msg.set_name("bed");
    req.header.set("X-Who", "ann");
    return c.callUnary(base::Context::background(), req);
  });
  // Each round ends one ask with still-working and Follow sends the next without a pause. With the
  // first 60 s this comes to 240 s, well below the 10 min limit that would end the work's context.
  for (int i = 0; i < 3; i++) {  // still working, three times over
    ASSERT_TRUE(svc.clock.waitForTimers(2));
    svc.clock.advance(60s);
  }
  ASSERT_TRUE(svc.clock.waitForTimers(2));
  svc.release.set_value();
  auto a = later.get();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->msg.bed().title(), "made bed");
  EXPECT_EQ(svc.runs.load(), 1);
}

// The gate is open from the start, so each call gets its answer without the clock moving. The key
// holds the caller's name and the id: ann and bob make two runs, ann's repeat makes none, and the
// two calls without an id make one each, four in all.
TEST(Interceptor, IdsArePerCallerAndEmptyIdsRunEveryTime) {
  SlowService svc;
  svc.release.set_value();
  ASSERT_TRUE(svc.call("ann", "same", "x"));
  ASSERT_TRUE(svc.call("bob", "same", "y"));  // another token: another call
  ASSERT_TRUE(svc.call("ann", "same", "x"));  // kept: answered from the book
  EXPECT_EQ(svc.runs.load(), 2);
  ASSERT_TRUE(svc.call("ann", "", "x"));
  ASSERT_TRUE(svc.call("ann", "", "x"));
  EXPECT_EQ(svc.runs.load(), 4);
}

TEST(Mendable, ReadsTheFrayedMarks) {
  http::Headers both;
  both.set("X-Tarvo-Frayed", "the tarvo server");
  both.set("X-Tarvo-Mendable", "1");
  http::Headers named;
  named.set("X-Tarvo-Frayed", "the tarvo server");
  // Hangs the headers under the error as a typed cause, the shape in which Mendable looks for
  // them.
  auto withMeta = [](http::Headers h) {
    return base::withCause(base::Error(base::Code::Unavailable, "The tarvo server cannot be reached (timed out)"),
                           base::Error::typed(std::move(h), "metadata"));
  };
  EXPECT_TRUE(Mendable(withMeta(both)));
  // The name alone is not enough: both headers must have a value.
  EXPECT_FALSE(Mendable(withMeta(named)));
  EXPECT_FALSE(Mendable(base::Error(base::Code::Unavailable, "no metadata")));
}

// Follow through a real client: a made-up link failure from the naming
// transport's side of the wire, then the server's own answer.
TEST(Follow, AsksAgainAfterAMendableAnswerOfTheWire) {
  struct Case {
    std::string what;
    bool mendable;
    int wantTries;
  } cases[] = {
      {"marked mendable: asked again", true, 2},
      {"named only: returned at once", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::vector<std::string> ids;  // the request id of each try
    const auto* method =
        v1::CreateBedRequest::descriptor()->file()->FindServiceByName("BedService")->FindMethodByName("CreateBed");
    auto h = connect::newUnaryHandler<v1::CreateBedRequest, v1::CreateBedResponse>(
        std::string(kPath),
        [&](const base::Context&, const connect::Request<v1::CreateBedRequest>& req)
            -> base::Result<connect::Response<v1::CreateBedResponse>> {
          {
            std::lock_guard<std::mutex> g(mu);
            ids.push_back(req.msg.request_id());
          }
          connect::Response<v1::CreateBedResponse> res;
          res.msg.mutable_bed()->set_title("made " + req.msg.name());
          return res;
        },
        {connect::withSchema(method)});
    std::atomic<int> seen{0};
    auto server = *http::Server::listen("127.0.0.1:0", [&](http::Request& r, http::ResponseWriter& w) {
      // The first request finds 0 here and gets the made-up answer; later ones go to the handler,
      // so seen counts both kinds.
      if (seen++ > 0) return h->serve(r, w);
      (void)r.readAll(1 << 20);  // drained; the answer is what is checked
      w.header().set("Content-Type", "application/json");
      w.header().set("X-Tarvo-Frayed", "the tarvo server");
      if (c.mendable) w.header().set("X-Tarvo-Mendable", "1");
      w.writeHeader(503);
      // The client checks what arrived.
      (void)w.write(R"j({"code":"unavailable","message":"The tarvo server cannot be reached (connection reset)"})j");
    });
    base::FakeClock clock;
    FollowOptions opts;
    opts.clock = &clock;
    connect::Client<v1::CreateBedRequest, v1::CreateBedResponse> client(
        std::make_shared<http::Client>(), "http://" + server->address() + std::string(kPath),
        {connect::withInterceptors({Follow(opts)})});
    connect::Request<v1::CreateBedRequest> req;
    req.msg.set_name("bed");
    auto a = testkit::driven(clock, [&] { return client.callUnary(base::Context::background(), req); });
    EXPECT_EQ(seen.load(), c.wantTries);
    // The fake clock starts at the zero time, so its reading is the sum of the pauses.
    auto paused = clock.steadyNow() - base::SteadyTime{};
    if (c.mendable) {
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_EQ(a->msg.bed().title(), "made bed");
      EXPECT_EQ(paused, 1s);  // one pause of a second
      ASSERT_EQ(ids.size(), 1u);  // the made-up answer never reached the handler
      // The test set no id: Follow filled it in before the first try.
      EXPECT_FALSE(ids[0].empty());
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().code(), base::Code::Unavailable);
      EXPECT_EQ(a.error().text(), "The tarvo server cannot be reached (connection reset)");
      // An error returned at once still brings the answer's headers, so the caller can read who
      // was named.
      const auto* meta = base::as<http::Headers>(a.error());
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->get("X-Tarvo-Frayed"), "the tarvo server");
      EXPECT_EQ(paused, 0s);
    }
    server->shutdown();
  }
}

}  // namespace
}  // namespace tarvo::longcall
