// The Onshape relay on the fake clock, with agents that are names in a table.
#include "internal/server/library/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/library/library.h"
#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

constexpr std::string_view kNotConnected =
    "The Onshape agent (the app signed in to Onshape) is not connected: open tarvo on a computer and sign in to "
    "Onshape in its Settings";
constexpr std::string_view kNoneCameBack =
    "The Onshape agent (the app signed in to Onshape) is not connected, and none came back while this call "
    "waited: open tarvo on a computer and sign in to Onshape in its Settings";
constexpr std::string_view kNoAnswer =
    "The Onshape agent (the app signed in to Onshape) did not answer Microversion in time: Onshape may be slow, or "
    "the app is busy";

// Waits in real time for what another thread does; fails the test after 10 s.
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The agents as the relay sees them: names in registration order, and what was
// sent down each stream.
struct World {
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> onshape;  // connected, last registered last
  std::vector<std::pair<std::string, v1::ConnectResponse>> sent;
  std::atomic<bool> refuse{false};  // every send fails
  OnshapeRelay relay{[this](std::string_view agent, v1::ConnectResponse cmd) -> base::Status {
                       std::lock_guard g(mu);
                       if (refuse || std::find(onshape.begin(), onshape.end(), agent) == onshape.end()) {
                         return base::fail("not connected");
                       }
                       sent.emplace_back(std::string(agent), std::move(cmd));
                       return {};
                     },
                     [this] {
                       std::string now;
                       {
                         std::lock_guard g(mu);
                         now = onshape.empty() ? std::string() : onshape.back();
                       }
                       if (auto then = std::exchange(afterPick, nullptr)) then();
                       return now;
                     },
                     clock};
  // Runs once, right after the next pick has seen the table: what happens there
  // happens between the relay's look at the agents and its next step.
  std::function<void()> afterPick;

  void join(const std::string& name, std::vector<std::string> held = {}) {
    {
      std::lock_guard g(mu);
      onshape.push_back(name);
    }
    relay.joined(name, true, held);
  }
  void leave(const std::string& name) {
    {
      std::lock_guard g(mu);
      std::erase(onshape, name);
    }
    relay.left(name);
  }
  size_t sends() {
    std::lock_guard g(mu);
    return sent.size();
  }
  std::pair<std::string, v1::ConnectResponse> sentAt(size_t i) {
    std::lock_guard g(mu);
    return sent.at(i);
  }

  struct Asked {
    base::Status st;
    std::string microversion;
    int64_t at = 0;  // ms of the clock when ask returned
  };
  std::future<Asked> ask(base::Context ctx = base::Context::background()) {
    return std::async(std::launch::async, [this, ctx] {
      v1::MicroversionRequest req;
      req.set_document_id("d1");
      v1::MicroversionResponse res;
      Asked a;
      a.st = relay.ask(ctx, "Microversion", req, res);
      a.microversion = res.microversion();
      a.at = clock.nowMs();
      return a;
    });
  }
  // The call has begun to wait for its answer (its timer is armed).
  void waiting() {
    ASSERT_TRUE(clock.waitForTimers(1));
  }
  void answer(const std::string& agent, const std::string& id, const std::string& microversion) {
    v1::MicroversionResponse res;
    res.set_microversion(microversion);
    v1::FinishOnshapeRequest a;
    a.set_command_id(id);
    a.set_ok(true);
    a.set_response(res.SerializeAsString());
    relay.finish(agent, a);
  }
};

std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }
base::Code codeOf(const base::Status& st) { return st ? base::Code::OK : st.error().code(); }

TEST(OnshapeRelay, NoAgentSinceStartFailsAtOnce) {
  World w;
  auto got = w.ask().get();
  EXPECT_EQ(codeOf(got.st), base::Code::Unavailable);
  EXPECT_EQ(errorOf(got.st), kNotConnected);
  EXPECT_EQ(w.relay.inFlight(), 0u);
  EXPECT_EQ(w.sends(), 0u);
}

TEST(OnshapeRelay, AnswersAreTakenOnlyFromAgentsTheCallWentTo) {
  World w;
  w.join("desk");
  w.join("laptop");
  auto f = w.ask();
  ASSERT_TRUE(eventually([&] { return w.sends() == 1; }));
  auto [to, cmd] = w.sentAt(0);
  EXPECT_EQ(to, "laptop");  // registered last
  EXPECT_EQ(cmd.onshape().method(), "Microversion");
  v1::MicroversionRequest req;
  ASSERT_TRUE(req.ParseFromString(cmd.onshape().request()));
  EXPECT_EQ(req.document_id(), "d1");
  EXPECT_EQ(cmd.id().size(), 12u);

  w.waiting();
  w.answer("desk", cmd.id(), "from the wrong one");  // never sent to desk: dropped
  EXPECT_EQ(w.relay.inFlight(), 1u);
  w.answer("laptop", cmd.id(), "m1");
  w.answer("laptop", cmd.id(), "m2");  // a second answer finds nothing
  auto got = f.get();
  ASSERT_TRUE(got.st) << errorOf(got.st);
  EXPECT_EQ(got.microversion, "m1");
  EXPECT_EQ(w.relay.inFlight(), 0u);
}

TEST(OnshapeRelay, AgentsRefusalIsFailedPreconditionWithItsSentence) {
  World w;
  w.join("desk");
  auto f = w.ask();
  ASSERT_TRUE(eventually([&] { return w.sends() == 1; }));
  v1::FinishOnshapeRequest a;
  a.set_command_id(w.sentAt(0).second.id());
  a.set_error("Onshape answered 404 Not Found for /api/v9/documents/d1");
  w.relay.finish("desk", a);
  auto got = f.get();
  EXPECT_EQ(codeOf(got.st), base::Code::FailedPrecondition);
  EXPECT_EQ(errorOf(got.st), "Onshape answered 404 Not Found for /api/v9/documents/d1");
}

TEST(OnshapeRelay, HolderLeavesAndTheCallGoesToTheNextAgentUnderTheSameId) {
  for (bool otherThere : {true, false}) {
    SCOPED_TRACE(otherThere ? "another agent connected" : "a new agent joins later");
    World w;
    if (otherThere) w.join("desk");
    w.join("laptop");
    auto f = w.ask();
    ASSERT_TRUE(eventually([&] { return w.sends() == 1; }));
    std::string id = w.sentAt(0).second.id();
    w.waiting();
    w.leave("laptop");
    if (!otherThere) {
      EXPECT_EQ(w.sends(), 1u);  // it waits
      w.clock.advance(std::chrono::seconds(90));
      w.join("desk");
    }
    ASSERT_EQ(w.sends(), 2u);
    EXPECT_EQ(w.sentAt(1).first, "desk");
    EXPECT_EQ(w.sentAt(1).second.id(), id);
    // The agent that left may still answer (it reconnected under its name).
    w.answer("laptop", id, "late but good");
    auto got = f.get();
    ASSERT_TRUE(got.st) << errorOf(got.st);
    EXPECT_EQ(got.microversion, "late but good");
  }
}

TEST(OnshapeRelay, WaitingCallIsGivenUpTwoMinutesAfterTheDisconnectionToTheSecond) {
  World w;
  w.join("desk");
  auto f = w.ask();
  ASSERT_TRUE(eventually([&] { return w.sends() == 1; }));
  w.waiting();
  w.leave("desk");
  // 120 s after it began to wait it is not yet given up: more than that is.
  w.clock.advance(std::chrono::seconds(120));
  ASSERT_TRUE(eventually([&] { return w.clock.nextTimer() == base::SteadyTime{} + std::chrono::seconds(121); }));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  w.clock.advance(std::chrono::seconds(1));
  auto got = f.get();
  EXPECT_EQ(codeOf(got.st), base::Code::Unavailable);
  EXPECT_EQ(errorOf(got.st), kNoneCameBack);
  EXPECT_EQ(got.at, 121'000);
}

TEST(OnshapeRelay, ReconnectListingTheCallKeepsItThere) {
  World w;
  w.join("desk");
  auto f = w.ask();
  ASSERT_TRUE(eventually([&] { return w.sends() == 1; }));
  std::string id = w.sentAt(0).second.id();
  w.waiting();
  w.leave("desk");
  w.join("desk", {id});
  EXPECT_EQ(w.sends(), 1u);  // not sent again
  // Long past the give-up time of a waiting call: it is with its agent.
  w.clock.advance(std::chrono::seconds(150));
  ASSERT_TRUE(eventually([&] { return w.clock.timers() == 1; }));
  w.answer("desk", id, "m9");
  auto got = f.get();
  ASSERT_TRUE(got.st) << errorOf(got.st);
  EXPECT_EQ(got.microversion, "m9");
}

TEST(OnshapeRelay, ReconnectWithoutListingTheCallSendsItAgain) {
  World w;
  w.join("desk");
  auto f = w.ask();
  ASSERT_TRUE(eventually([&] { return w.sends() == 1; }));
  std::string id = w.sentAt(0).second.id();
  w.join("desk");  // a newer stream of the same agent that does not hold it
  ASSERT_EQ(w.sends(), 2u);
  EXPECT_EQ(w.sentAt(1).second.id(), id);
  w.answer("desk", id, "again");
  EXPECT_TRUE(f.get().st);
}

TEST(OnshapeRelay, NoAnswerInFiveMinutesIsDeadlineExceededNamingTheMethod) {
  World w;
  w.join("desk");
  auto f = w.ask();
  ASSERT_TRUE(eventually([&] { return w.sends() == 1; }));
  w.waiting();
  w.join("laptop");  // moved meanwhile: the limit still counts from the start
  w.leave("desk");
  ASSERT_TRUE(eventually([&] { return w.sends() == 2; }));
  w.clock.advance(std::chrono::minutes(5));
  auto got = f.get();
  EXPECT_EQ(codeOf(got.st), base::Code::DeadlineExceeded);
  EXPECT_EQ(errorOf(got.st), kNoAnswer);
  EXPECT_EQ(got.at, 300'000);
  EXPECT_EQ(w.relay.inFlight(), 0u);
}

TEST(OnshapeRelay, CallerGivingUpWhileWaitingWithoutAgent) {
  World w;
  w.join("desk");
  w.leave("desk");
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto f = w.ask(ctx);
  w.waiting();
  cancel();
  auto got = f.get();
  EXPECT_EQ(codeOf(got.st), base::Code::DeadlineExceeded);
  EXPECT_EQ(errorOf(got.st), kNoneCameBack);
}

TEST(OnshapeRelay, NewCallsWaitForTwoMinutesAfterTheLastAgentLeft) {
  World w;
  w.join("desk");
  w.leave("desk");
  w.clock.advance(std::chrono::seconds(100));
  auto held = w.ask();
  w.waiting();
  w.join("desk");  // comes back: the held call goes to it
  ASSERT_EQ(w.sends(), 1u);
  w.answer("desk", w.sentAt(0).second.id(), "back");
  EXPECT_TRUE(held.get().st);

  w.leave("desk");
  w.clock.advance(std::chrono::seconds(120));
  auto late = w.ask().get();
  EXPECT_EQ(codeOf(late.st), base::Code::Unavailable);
  EXPECT_EQ(errorOf(late.st), kNotConnected);
}

TEST(OnshapeRelay, AFailedSendLeavesTheCallWaitingForTheNextJoin) {
  World w;
  w.join("desk");
  w.refuse = true;  // its queue is full
  auto f = w.ask();
  w.waiting();
  EXPECT_EQ(w.sends(), 0u);
  w.refuse = false;
  w.join("desk");
  ASSERT_EQ(w.sends(), 1u);
  w.answer("desk", w.sentAt(0).second.id(), "through");
  EXPECT_TRUE(f.get().st);
}

TEST(OnshapeRelay, AnAgentJoiningWhileANewCallLooksForOneGetsIt) {
  World w;
  w.join("desk");
  w.leave("desk");
  // The call sees no agent, and desk comes back before the call waits.
  w.afterPick = [&] { w.join("desk"); };
  auto f = w.ask();
  ASSERT_TRUE(eventually([&] { return w.sends() == 1; })) << "the call was left waiting with an agent connected";
  w.answer("desk", w.sentAt(0).second.id(), "found");
  auto got = f.get();
  ASSERT_TRUE(got.st) << errorOf(got.st);
  EXPECT_EQ(got.microversion, "found");
  EXPECT_EQ(got.at, 0);
}

// ---- Through a running server, with agents on real Connect streams

v1::ConnectRequest onshapeAgent(std::vector<std::string> held = {}) {
  v1::ConnectRequest cr;
  cr.set_version("test");
  cr.add_capabilities(v1::CAPABILITY_ONSHAPE);
  auto* h = cr.mutable_held();
  for (auto& id : held) h->add_onshape_call_ids(id);
  return cr;
}

// The next Onshape command down the stream.
std::optional<v1::ConnectResponse> nextCall(testing::AgentStub& a) {
  for (;;) {
    auto m = a.next();
    if (!m || m->has_onshape()) return m;
  }
}

TEST(OnshapeRelayServed, AnAgentThatComesBackHoldingTheCallAnswersItOnce) {
  testing::Running r;
  auto desk = std::make_unique<testing::AgentStub>(r.url(), r.app);
  desk->open(onshapeAgent());
  ASSERT_TRUE(testkit::eventually([&] { return r.srv->agents().onshapeAgent() == "ann"; }));

  auto asked = std::async(std::launch::async, [&] {
    v1::MicroversionRequest req;
    req.set_document_id("d1");
    v1::MicroversionResponse res;
    auto st = r.srv->library().onshape->ask(base::Context::background(), "Microversion", req, res);
    return std::make_pair(std::move(st), res.microversion());
  });
  auto call = nextCall(*desk);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->onshape().method(), "Microversion");

  // The app's agent goes, and comes back still running the call.
  desk->close();
  ASSERT_TRUE(testkit::eventually([&] { return r.srv->agents().onshapeAgent().empty(); }));
  desk = std::make_unique<testing::AgentStub>(r.url(), r.app);
  desk->open(onshapeAgent({call->id()}));
  ASSERT_TRUE(testkit::eventually([&] { return r.srv->agents().onshapeAgent() == "ann"; }));

  v1::MicroversionResponse res;
  res.set_microversion("m7");
  v1::FinishOnshapeRequest answer;
  answer.set_command_id(call->id());
  answer.set_ok(true);
  answer.set_response(res.SerializeAsString());
  for (int i = 0; i < 2; i++) {  // the second finds nothing and is answered all the same
    auto fin = desk->client().FinishOnshape(base::Context::background(), desk->req(answer));
    ASSERT_TRUE(fin) << fin.error().text();
  }
  auto [st, microversion] = asked.get();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(microversion, "m7");
  EXPECT_EQ(r.srv->library().relay->inFlight(), 0u);
}

TEST(OnshapeRelayServed, TheOnshapeAgentIsTheOneRegisteredLast) {
  testing::Running r;
  auto plant = [&](const std::string& name, bool onshape, int64_t since) {
    auto a = std::make_shared<AgentConn>();
    a->name = name;
    a->onshape = onshape;
    a->since = since;
    base::MutexLock g(r.srv->mu());
    r.srv->agents().plantLocked(a);
  };
  EXPECT_EQ(r.srv->agents().onshapeAgent(), "");
  plant("b", true, 100);
  plant("a", true, 100);  // the same instant: the first in the table stays
  plant("c", false, 300);
  EXPECT_EQ(r.srv->agents().onshapeAgent(), "a");
  plant("d", true, 200);
  EXPECT_EQ(r.srv->agents().onshapeAgent(), "d");
}

}  // namespace
}  // namespace tarvo::server
