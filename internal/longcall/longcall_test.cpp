#include "internal/longcall/longcall.h"

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <atomic>
#include <future>

#include "internal/wire/wire.h"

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
    addField(m, "request_id", 1, pb::FieldDescriptorProto::TYPE_STRING);
    addField(m, "n", 2, pb::FieldDescriptorProto::TYPE_INT64);
    auto* p = f.add_message_type();
    p->set_name("Plain");
    addField(p, "n", 1, pb::FieldDescriptorProto::TYPE_INT64);
    file_ = pool_.BuildFile(f);
  }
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
  pb::DynamicMessageFactory factory_;
};

Types& types() {
  static Types t;
  return t;
}

std::shared_ptr<const Message> answerOf(int64_t n) { return std::shared_ptr<const Message>(types().make("Plain", "", n)); }
int64_t nOf(const Answer& a) {
  const auto* d = (*a)->GetDescriptor();
  return (*a)->GetReflection()->GetInt64(**a, d->FindFieldByName("n"));
}

base::Context asCaller(const std::string& name) {
  return base::Context::withValue(base::Context::background(), "who", name);
}

struct Fixture {
  Calls calls;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};

  Fixture(std::chrono::milliseconds patience) {
    calls.Patience = patience;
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
};

TEST(Calls, StillWorkingThenTheAnswerOnce) {
  Fixture fx(100ms);
  auto req = types().make("Slow", "abc", 1);
  auto first = fx.call("ann", *req);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), base::Code::Unavailable);
  EXPECT_EQ(first.error().text(), kStillWorkingMessage);
  EXPECT_TRUE(IsStillWorking(first.error()));
  auto sw = wire::findStillWorking(first.error().details());
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->request_id(), "abc");
  EXPECT_GE(sw->waited_ms(), 100);
  auto second = fx.call("ann", *req);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsStillWorking(second.error()));
  fx.release.set_value();
  fx.calls.Patience = 10s;  // a loaded machine may be slow to finish the released work
  auto third = fx.call("ann", *req);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(nOf(third), 42);
  auto again = fx.call("ann", *req);  // kept: answered without running again
  ASSERT_TRUE(again);
  EXPECT_EQ(fx.runs.load(), 1);
}

TEST(Calls, ReusedIdOtherCallersAndNoId) {
  Fixture fx(50ms);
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
  EXPECT_EQ(fx.calls.held(), 2u);
}

TEST(Calls, ParallelCallersShareOneRun) {
  Fixture fx(10s);
  auto req = types().make("Slow", "same", 7);
  auto a = std::async(std::launch::async, [&] { return fx.call("ann", *req); });
  auto b = std::async(std::launch::async, [&] { return fx.call("ann", *req); });
  while (fx.runs.load() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  fx.release.set_value();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->get(), rb->get());  // the very same answer
  EXPECT_EQ(fx.runs.load(), 1);
}

TEST(Calls, FailureIsKeptAndForgottenAfterKeep) {
  Calls calls;
  calls.Keep = 50ms;
  int runs = 0;
  auto failing = [&](const base::Context&) -> Answer {
    ++runs;
    return base::fail(base::Error(base::Code::NotFound, "no such bed"));
  };
  auto req = types().make("Slow", "x", 1);
  for (int i = 0; i < 2; i++) {
    auto a = calls.run(base::Context::background(), "/t.S/Slow", "x", fingerprint(*req), failing);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "no such bed");
  }
  EXPECT_EQ(runs, 1);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(calls.held(), 0u);
  auto other = types().make("Slow", "x", 2);  // the id is free again
  EXPECT_FALSE(calls.run(base::Context::background(), "/t.S/Slow", "x", fingerprint(*other), failing));
  EXPECT_EQ(runs, 2);
}

TEST(Calls, CallerLeavingDoesNotStopTheWork) {
  Fixture fx(10s);
  auto req = types().make("Slow", "r", 1);
  auto [ctx, cancel] = base::Context::withCancel(asCaller("ann"));
  auto gone = std::async(std::launch::async, [&, c = ctx] {
    return fx.calls.run(c, "/t.S/Slow", "r", fingerprint(*req), fx.slow());
  });
  while (fx.runs.load() == 0) std::this_thread::sleep_for(1ms);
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
  Calls calls;
  calls.Limit = 30ms;
  std::string seen;
  auto work = [&](const base::Context& ctx) -> Answer {
    seen = *ctx.value<std::string>("who");
    ctx.wait();
    return base::fail(ctx.cause());
  };
  auto req = types().make("Slow", "l", 1);
  auto a = calls.run(asCaller("ann"), "/t.S/Slow", "l", fingerprint(*req), work);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::is(a.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(seen, "ann");
}

// Follow on a fake clock: each pause moves the clock on.
struct FakeTime {
  base::SteadyTime t{};
  std::vector<int64_t> tries;  // seconds at each try
  FollowOptions opts(bool mendableErrs = true) {
    FollowOptions o;
    o.mendable = [mendableErrs](const base::Error& e) { return mendableErrs && e.text() == "frayed"; };
    o.sleep = [this](const base::Context&, std::chrono::milliseconds d) -> base::Status {
      t += d;
      return {};
    };
    o.now = [this] { return t; };
    return o;
  }
  int64_t secs() const { return std::chrono::duration_cast<std::chrono::seconds>(t - base::SteadyTime{}).count(); }
};

TEST(Follow, PausesAfterMendableFailuresAndGivesUp) {
  FakeTime ft;
  auto req = types().make("Slow");
  std::string id;
  auto a = follow(base::Context::background(), *req,
                  [&](const Message& m) -> Answer {
                    ft.tries.push_back(ft.secs());
                    if (id.empty()) id = requestId(m);
                    EXPECT_EQ(requestId(m), id);  // the same id for every try
                    return base::fail(base::Error(base::Code::Unavailable, "frayed"));
                  },
                  ft.opts());
  ASSERT_FALSE(a);
  EXPECT_EQ(id.size(), 12u);
  std::vector<int64_t> want = {0, 1, 3, 7, 15, 25, 35};
  ASSERT_GE(ft.tries.size(), want.size());
  EXPECT_EQ(std::vector<int64_t>(ft.tries.begin(), ft.tries.begin() + 7), want);
  EXPECT_LE(ft.tries.back() - 0, 190);
  EXPECT_GT(ft.tries.back(), 175);
}

TEST(Follow, StillWorkingAsksAgainAtOnceAndOtherErrorsReturn) {
  FakeTime ft;
  auto req = types().make("Slow", "given");
  int n = 0;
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
                          return base::fail(base::Error(base::Code::Unavailable, "connection refused"));
                        },
                        ft.opts());
  EXPECT_FALSE(refused);
  EXPECT_EQ(m, 1);

  auto plain = types().make("Plain");
  int k = 0;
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
