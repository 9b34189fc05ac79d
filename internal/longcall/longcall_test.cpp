/*
 * Drives Calls and follow directly, without a server, on a fake clock. Requests come from Types,
 * whose number field makes two requests under one id differ. Fixture passes them to run() with
 * work that waits at a gate, so a test chooses whether the clock or the answer ends a caller's
 * wait. Where a caller waits on another thread, its timers are awaited before the clock moves, or
 * the advance could come before the wait it is meant to end. FakeTime gives follow such a clock
 * and tells link failures by their text alone.
 */
#include "internal/longcall/longcall.h"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <atomic>
#include <future>

#include "internal/base/codes.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::longcall {
namespace {

using namespace std::chrono_literals;
namespace pb = google::protobuf;

// Two small request types built at run time: one with a request id, one without.
class Types {
 public:
  Types() {
    pb::FileDescriptorProto f;
    f.set_name("longcall_test.proto");
    f.set_package("t");
    f.set_syntax("proto3");
    auto* m = f.add_message_type();
    m->set_name("Slow");
    // The long-call code finds the id by this field name, so it must stay request_id and a string.
    addField(m, "request_id", 1, pb::FieldDescriptorProto::TYPE_STRING);
    addField(m, "n", 2, pb::FieldDescriptorProto::TYPE_INT64);
    auto* p = f.add_message_type();
    p->set_name("Plain");
    addField(p, "n", 1, pb::FieldDescriptorProto::TYPE_INT64);
    file_ = pool_.BuildFile(f);
  }
  // A type without the id field ignores id, which lets Plain serve as an answer and as a request
  // that is sent only once.
  std::unique_ptr<pb::Message> make(std::string_view type, std::string id = "", int64_t n = 0) {
    const auto* d = file_->FindMessageTypeByName(std::string(type));
    std::unique_ptr<pb::Message> msg(factory_.GetPrototype(d)->New());
    if (auto* f = d->FindFieldByName("request_id")) msg->GetReflection()->SetString(msg.get(), f, id);
    msg->GetReflection()->SetInt64(msg.get(), d->FindFieldByName("n"), n);
    return msg;
  }

 private:
  static void addField(pb::DescriptorProto* m, std::string name, int number, pb::FieldDescriptorProto::Type t) {
    auto* fd = m->add_field();
    fd->set_name(name);
    fd->set_number(number);
    fd->set_type(t);
    fd->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  }
  pb::DescriptorPool pool_;
  const pb::FileDescriptor* file_ = nullptr;
  // Messages made here depend on the pool and the factory, and the factory on the pool, so the
  // pool is declared first and goes last.
  pb::DynamicMessageFactory factory_;
};

// One set for the whole run, so it outlives the requests and the answers kept in a test's Calls.
Types& types() {
  static Types t;
  return t;
}

std::shared_ptr<const Message> answerOf(int64_t n) { return std::shared_ptr<const Message>(types().make("Plain", "", n)); }
int64_t nOf(const Answer& a) {
  const auto* d = (*a)->GetDescriptor();
  return (*a)->GetReflection()->GetInt64(**a, d->FindFieldByName("n"));
}

// The key must be the one Fixture's calls.who reads, or all callers would share the empty name.
base::Context asCaller(const std::string& name) {
  return base::Context::withValue(base::Context::background(), "who", name);
}

// Calls on a fake clock. A waiting caller holds one timer (its patience) and a
// running work one more (its limit).
struct Fixture {
  base::FakeClock clock;
  Calls calls;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};

  Fixture() {
    calls.clock = &clock;
    calls.who = [](const base::Context& ctx) {
      auto* w = ctx.value<std::string>("who");
      return w ? *w : std::string();
    };
  }
  // Work that waits until released and answers 42.
  std::function<Answer(const base::Context&)> slow() {
    return [this](const base::Context&) -> Answer {
      ++runs;
      released.wait();
      return answerOf(42);
    };
  }
  Answer call(const std::string& who, const pb::Message& req) {
    return calls.run(asCaller(who), "/t.S/Slow", requestId(req), fingerprint(req), slow());
  }
  std::future<Answer> callLater(const std::string& who, const pb::Message& req) {
    // req is held by reference and must live until the future is read; who is copied.
    return std::async(std::launch::async, [this, who, &req] { return call(who, req); });
  }
};

bool ready(const std::future<Answer>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(Calls, StillWorkingThenTheAnswerOnce) {
  Fixture fx;
  EXPECT_EQ(fx.calls.Patience, 60s);
  auto req = types().make("Slow", "abc", 1);
  // The second round joins the run of the first: its caller waits 60 s but is told 120000 ms. Both
  // rounds together stay below the 10 min limit, whose timer is the one left over between them.
  for (int round = 1; round <= 2; round++) {
    auto pending = fx.callLater("ann", *req);
    ASSERT_TRUE(fx.clock.waitForTimers(2));  // the limit, and the caller's patience
    fx.clock.advance(60s - 1ms);
    EXPECT_FALSE(ready(pending));  // its patience has not run out
    fx.clock.advance(1ms);
    auto a = pending.get();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().code(), base::Code::Unavailable);
    EXPECT_EQ(a.error().text(), kStillWorkingMessage);
    EXPECT_TRUE(IsStillWorking(a.error()));
    auto sw = wire::findStillWorking(a.error().details());
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->request_id(), "abc");
    EXPECT_EQ(sw->waited_ms(), round * 60000);  // since the work began
  }
  // Release and join may come in either order: a caller that joins late finds the finished call
  // and gets the same answer.
  auto third = fx.callLater("ann", *req);
  fx.release.set_value();
  auto answer = third.get();  // no time passes: the answer ends the wait
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(nOf(answer), 42);
  auto again = fx.call("ann", *req);  // kept: answered without running again
  ASSERT_TRUE(again);
  EXPECT_EQ(fx.runs.load(), 1);
}

TEST(Calls, ReusedIdOtherCallersAndNoId) {
  Fixture fx;
  fx.release.set_value();
  auto req = types().make("Slow", "abc", 1);
  ASSERT_TRUE(fx.call("ann", *req));
  auto other = types().make("Slow", "abc", 2);
  auto refused = fx.call("ann", *other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(refused.error().text(), kReusedMessage);
  ASSERT_TRUE(fx.call("bob", *other));  // another caller's id is another call
  EXPECT_EQ(fx.runs.load(), 2);
  auto noId = types().make("Slow", "", 3);
  ASSERT_TRUE(fx.call("ann", *noId));
  ASSERT_TRUE(fx.call("ann", *noId));
  EXPECT_EQ(fx.runs.load(), 4);  // never joined
  // One entry each for ann and bob; the refused request and the calls without an id add none.
  EXPECT_EQ(fx.calls.held(), 2u);
}

TEST(Calls, ParallelCallersShareOneRun) {
  Fixture fx;
  auto req = types().make("Slow", "same", 7);
  auto a = fx.callLater("ann", *req);
  auto b = fx.callLater("ann", *req);
  ASSERT_TRUE(fx.clock.waitForTimers(3));  // one limit, two callers waiting
  fx.release.set_value();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->get(), rb->get());  // the very same answer
  EXPECT_EQ(fx.runs.load(), 1);
}

TEST(Calls, FailureIsKeptAndForgottenAfterKeep) {
  base::FakeClock clock;
  Calls calls;
  calls.clock = &clock;
  EXPECT_EQ(calls.Keep, 10min);
  int runs = 0;
  auto failing = [&](const base::Context&) -> Answer {
    ++runs;
    return base::fail(base::notFound("no such bed"));
  };
  auto req = types().make("Slow", "x", 1);
  for (int i = 0; i < 2; i++) {
    // calls.who is not set here, so the caller's name in the key is empty.
    auto a = calls.run(base::Context::background(), "/t.S/Slow", "x", fingerprint(*req), failing);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "no such bed");
    // The work ended at 0. Two steps bring the clock to 9 min 59.998 s, when the failure is still
    // held; 2 ms more make exactly 10 min, and it is dropped. The second ask does not lengthen the
    // time.
    clock.advance(5min - 1ms);  // kept until 10 min after the work ended
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(calls.held(), 1u);
  clock.advance(2ms);
  EXPECT_EQ(calls.held(), 0u);
  auto other = types().make("Slow", "x", 2);  // the id is free again
  // A left-over entry would refuse this other fingerprint with kReusedMessage and leave runs at 1.
  EXPECT_FALSE(calls.run(base::Context::background(), "/t.S/Slow", "x", fingerprint(*other), failing));
  EXPECT_EQ(runs, 2);
}

TEST(Calls, CallerLeavingDoesNotStopTheWork) {
  Fixture fx;
  auto req = types().make("Slow", "r", 1);
  auto [ctx, cancel] = base::Context::withCancel(asCaller("ann"));
  auto gone = std::async(std::launch::async, [&, c = ctx] {
    // slow() gives a temporary that ends with this call, so the later answer also rests on join()
    // copying the work.
    return fx.calls.run(c, "/t.S/Slow", "r", fingerprint(*req), fx.slow());
  });
  ASSERT_TRUE(fx.clock.waitForTimers(2));
  cancel();
  auto a = gone.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::is(a.error(), base::ErrCanceled));
  fx.release.set_value();
  auto b = fx.call("ann", *req);
  ASSERT_TRUE(b);
  EXPECT_EQ(fx.runs.load(), 1);
}

TEST(Calls, WorkIsBoundedByLimitAndSeesTheCallersValues) {
  base::FakeClock clock;
  Calls calls;
  calls.clock = &clock;
  // With the default 60 s the caller would get still-working long before the limit; an hour lets
  // it see how the work ended.
  calls.Patience = 1h;  // the caller outwaits the work
  EXPECT_EQ(calls.Limit, 10min);
  std::string seen;
  std::atomic<bool> ended{false};
  auto work = [&](const base::Context& ctx) -> Answer {
    seen = *ctx.value<std::string>("who");
    // Ends only with the work's own context, which here means the limit, as no one cancels.
    ctx.wait();
    ended = true;
    return base::fail(ctx.cause());
  };
  auto req = types().make("Slow", "l", 1);
  auto a = std::async(std::launch::async, [&] {
    return calls.run(asCaller("ann"), "/t.S/Slow", "l", fingerprint(*req), work);
  });
  ASSERT_TRUE(clock.waitForTimers(2));
  clock.advance(10min - 1ms);
  EXPECT_FALSE(ended.load());
  clock.advance(1ms);  // ends the work's context on this thread
  auto got = a.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(seen, "ann");
}

// Follow on a fake clock that moves on whenever follow pauses.
struct FakeTime {
  base::FakeClock clock;
  std::vector<int64_t> tries;  // seconds at each try
  FollowOptions opts(bool mendableErrs = true) {
    FollowOptions o;
    // Stands in for Mendable, so these tests need no headers; the text alone marks a failure as
    // worth another try.
    o.mendable = [mendableErrs](const base::Error& e) { return mendableErrs && e.text() == "frayed"; };
    o.clock = &clock;
    return o;
  }
  int64_t secs() const { return (clock.steadyNow() - base::SteadyTime{}) / 1s; }
};

TEST(Follow, PausesAfterMendableFailuresAndGivesUp) {
  FakeTime ft;
  auto req = types().make("Slow");
  std::string id;
  auto a = testkit::driven(ft.clock, [&] {
    return follow(base::Context::background(), *req,
                  [&](const Message& m) -> Answer {
                    ft.tries.push_back(ft.secs());
                    if (id.empty()) id = requestId(m);
                    EXPECT_EQ(requestId(m), id);  // the same id for every try
                    return base::fail(base::Error(base::Code::Unavailable, "frayed"));
                  },
                  ft.opts());
  });
  ASSERT_FALSE(a);
  EXPECT_EQ(id.size(), 12u);
  // 1 s doubling to 10 s; the try at 185 s is past 180 s since the first failure.
  std::vector<int64_t> want = {0, 1, 3, 7, 15, 25, 35};
  // At 175 s the bound still holds, so one more pause of 10 s is made: 22 tries in all.
  for (int64_t t = 45; t <= 185; t += 10) want.push_back(t);
  EXPECT_EQ(ft.tries, want);

  // A cancelled caller ends a pause at once.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  int sent = 0;
  auto gone = std::async(std::launch::async, [&, c = ctx] {
    // The 180 s count anew for each follow, so the 185 s already on the clock do not end this one.
    return follow(c, *req, [&](const Message&) -> Answer {
      ++sent;
      return base::fail(base::Error(base::Code::Unavailable, "frayed"));
    }, ft.opts());
  });
  ASSERT_TRUE(ft.clock.waitForTimers(1));
  cancel();
  EXPECT_FALSE(gone.get());
  EXPECT_EQ(sent, 1);
}

TEST(Follow, StillWorkingAsksAgainAtOnceAndOtherErrorsReturn) {
  FakeTime ft;
  auto req = types().make("Slow", "given");
  int n = 0;
  // Called on the test's own thread: a pause would block, as nothing here moves the clock.
  auto a = follow(base::Context::background(), *req,
                  [&](const Message& m) -> Answer {
                    EXPECT_EQ(requestId(m), "given");
                    if (++n < 3) return base::fail(stillWorking("given", 60000));
                    return answerOf(5);
                  },
                  ft.opts());
  ASSERT_TRUE(a);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(ft.secs(), 0);

  int m = 0;
  auto refused = follow(base::Context::background(), *req,
                        [&](const Message&) -> Answer {
                          ++m;
                          // Unavailable like a frayed link, but the code alone does not earn
                          // another try.
                          return base::fail(base::Error(base::Code::Unavailable, "connection refused"));
                        },
                        ft.opts());
  EXPECT_FALSE(refused);
  EXPECT_EQ(m, 1);

  auto plain = types().make("Plain");
  int k = 0;
  // This error would be tried again for a request with an id; a type without the field has nothing
  // by which the server could join the tries.
  EXPECT_FALSE(follow(base::Context::background(), *plain,
                      [&](const Message&) -> Answer {
                        ++k;
                        return base::fail(base::Error(base::Code::Unavailable, "frayed"));
                      },
                      ft.opts()));
  EXPECT_EQ(k, 1);  // no request id: sent once
}

}  // namespace
}  // namespace tarvo::longcall
