// The camera guard over a running server on a fake clock: frames kept, checks
// judged by the stand-in vision service, and the person asked when it looks bad.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/executor.h"
#include "internal/http/http.h"
#include "internal/server/agentstub.h"
#include "internal/server/camera/camera.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/supervision/supervision.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/vision/vision.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/standins/standin.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentStub;
using testing::Running;

std::string verdict(std::string word, double confidence) {
  return json({{"verdict", word}, {"confidence", confidence}, {"reason", "strands of filament in a tangle"}}).dump();
}

// The server's executor: the fake one, refusing new tasks while told to, as a real
// one does when no thread is to be had.
class RefusingExecutor final : public base::Executor {
 public:
  explicit RefusingExecutor(base::Executor& inner) : inner_(inner) {}
  bool spawn(std::function<void()> fn) override { return !refusing && inner_.spawn(std::move(fn)); }
  bool post(std::function<void()> fn) override { return inner_.post(std::move(fn)); }
  std::atomic<bool> refusing{false};

 private:
  base::Executor& inner_;
};

// The vision service in this process, on the fake clock: the judgements asked of
// it answer, fail or hang in turn, as told (and answer at once after the last), and
// when each was asked and when it ended is kept, in seconds of the clock.
class Eyes final : public http::Sender {
 public:
  enum Way { Answers, Fails, Hangs };
  struct Turn {
    Way way;
    std::chrono::seconds takes{0};
  };
  Eyes(const base::Clock& clock, std::vector<Turn> turns) : clock_(clock), turns_(std::move(turns)) {}

  base::Result<std::unique_ptr<http::ClientResponse>> send(const base::Context& ctx, http::ClientRequest) override {
    Turn turn{Answers};
    {
      std::lock_guard g(mu_);
      asked_.push_back(seconds());
      if (next_ < turns_.size()) turn = turns_[next_++];
    }
    auto got = [&]() -> base::Result<std::unique_ptr<http::ClientResponse>> {
      if (turn.way == Hangs) {
        ctx.wait();  // until the caller gives up
        return base::fail(ctx.cause());
      }
      TARVO_TRY(ctx.sleep(turn.takes));
      if (turn.way == Fails) return answer(500, R"({"error": "the service broke"})");
      json body = {{"model", "test/model"},
                   {"usage", {{"cost", 0.0125}}},
                   {"choices", {{{"message", {{"role", "assistant"}, {"content", verdict("ok", 0.9)}}}}}}};
      return answer(200, body.dump());
    }();
    std::lock_guard g(mu_);
    ended_.push_back(seconds());
    return got;
  }
  std::vector<int64_t> asked() {
    std::lock_guard g(mu_);
    return asked_;
  }
  std::vector<int64_t> ended() {
    std::lock_guard g(mu_);
    return ended_;
  }

 private:
  struct Canned final : http::ClientResponse {
    std::string body;
    size_t at = 0;
    base::Result<size_t> read(char* buf, size_t n) override {
      size_t k = std::min(n, body.size() - at);
      std::copy_n(body.data() + at, k, buf);
      at += k;
      return k;
    }
  };
  static std::unique_ptr<http::ClientResponse> answer(int status, std::string body) {
    auto res = std::make_unique<Canned>();
    res->status = status;
    res->header.set("Content-Type", "application/json");
    res->body = std::move(body);
    return res;
  }
  int64_t seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.steadyNow().time_since_epoch()).count();
  }

  const base::Clock& clock_;
  std::mutex mu_;
  std::vector<Turn> turns_;
  size_t next_ = 0;
  std::vector<int64_t> asked_, ended_;
};

class Guarded : public ::testing::Test {
 protected:
  base::FakeClock clock{1'800'000'000'000};
  base::FakeExecutor ex{clock};
  RefusingExecutor exec{ex};
  standins::Standin svc{"vision"};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &exec;
              c.Vision = VisionSettings{svc.secret(), "test/model", svc.url() + "/api/v1/chat/completions",
                                        svc.caFile()};
            }};
  const base::Context bg = base::Context::background();
  std::unique_ptr<AgentStub> a;
  std::string job;

  void SetUp() override {
    a = std::make_unique<AgentStub>(r.url(), *r.st().MintToken(bg, "box", "agent"));
    a->open({"P1"});
    ASSERT_TRUE(testkit::eventually([&] {
      auto p = r.srv->printer("P1");
      return p && p->agent() == "box";
    }));
    v1::ReportPrintersRequest rep;
    auto* p = rep.add_printers();
    p->set_id("P1");
    p->set_online(true);
    p->set_control_allowed(true);
    p->set_status(v1::PRINTER_STATUS_PRINTING);
    p->mutable_current()->set_name("box");
    p->mutable_current()->set_layer(5);
    p->mutable_current()->set_total_layers(100);
    p->mutable_current()->set_percent(5);
    ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(rep)));
    auto active = r.st().ActiveJobs(bg);
    ASSERT_TRUE(active && active->size() == 1);
    job = active->front().Job.id();
  }
  // One pass of the guard with a fresh frame at hand; waits for its tasks.
  void pass() {
    r.srv->camera().putFrame("P1",
                             Camera::Frame{std::make_shared<const std::string>("\xFF\xD8\xFF frame"), clock.nowMs()});
    r.srv->supervision().guard(bg);
    ASSERT_TRUE(ex.runUntilIdle());
  }
  // A pass that ends with that many checks kept and none under way.
  void look(size_t checks) {
    pass();
    ASSERT_EQ(r.st().Checks(bg, job)->size(), checks);
    base::MutexLock g(r.srv->mu());
    ASSERT_TRUE(r.srv->supervision().checking.empty());
  }
  std::vector<v1::Notification> open() { return r.st().Notifications(bg, 0)->first; }
};

TEST_F(Guarded, TwiceFailingAsksAndStopIsCarriedOut) {
  svc.control("POST", "verdicts", json::array({verdict("failing", 0.8)}));
  look(1);
  auto first = r.st().Checks(bg, job)->back();
  EXPECT_EQ(first.verdict(), v1::VERDICT_FAILING);
  EXPECT_DOUBLE_EQ(first.cost(), 0.0125);
  EXPECT_EQ(first.model(), "test/model");
  EXPECT_FALSE(first.alerted());
  EXPECT_TRUE(open().empty());
  EXPECT_EQ(r.srv->printer("P1")->current().check().id(), first.id());
  EXPECT_EQ(r.st().Frames(bg, job, 0)->size(), 1u);

  // Not yet time for the next look: nothing new is asked of the model.
  clock.advance(1799s);
  r.srv->camera().putFrame("P1",
                           Camera::Frame{std::make_shared<const std::string>("\xFF\xD8\xFF frame"), clock.nowMs()});
  r.srv->supervision().guard(bg);
  clock.advance(1s);
  look(2);
  EXPECT_EQ(svc.log().size(), 2u);
  auto second = r.st().Checks(bg, job)->back();
  EXPECT_TRUE(second.alerted());
  ASSERT_EQ(open().size(), 1u);
  auto n = open()[0];
  EXPECT_EQ(n.id(), "tarvo-check-" + second.id());
  EXPECT_EQ(n.title(), "name of P1's print looks like it is failing");
  EXPECT_EQ(n.body(), "strands of filament in a tangle\n\nLayer 5 of 100 (5%). The picture is the camera now.");
  std::vector<std::string> choices;
  for (const auto& c : n.choices()) choices.push_back(c.id());
  EXPECT_EQ(choices, (std::vector<std::string>{"keep", "pause", "stop"}));  // a print without a bed: no again

  auto res = r.call("POST", "/tarvo.v1.NotificationService/AnswerNotification", r.app,
                    json({{"id", n.id()}, {"choice", "stop"}}).dump());
  ASSERT_EQ(res.status, 200) << res.body;
  auto cmd = a->next();
  while (cmd && !cmd->has_control()) cmd = a->next();  // the print's settings asked for first
  ASSERT_TRUE(cmd) << "no stop came";
  EXPECT_EQ(cmd->control().action(), v1::PRINT_ACTION_STOP);
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(r.st().Checks(bg, job)->back().answer(), "stop");
}

TEST_F(Guarded, SureFailingAsksAtOnceAndAnEndedPrintTakesItBack) {
  svc.control("POST", "verdicts", json::array({verdict("failing", 0.85)}));
  look(1);
  ASSERT_EQ(open().size(), 1u);
  std::string id = open()[0].id();
  r.srv->supervision().withdrawChecks(bg, job);
  EXPECT_EQ(r.st().Notification(bg, id)->state(), "withdrawn");
  // The waiting answer sees it withdrawn and keeps that first outcome.
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(r.st().Checks(bg, job)->back().answer(), "withdrawn");
  r.srv->supervision().stop();
  EXPECT_EQ(r.st().Checks(bg, job)->back().answer(), "withdrawn");
}

// However a look ends (judged, failed, cut at the model's limit, or never started
// for want of a task), the next is due one interval after that end. The guard
// passes every 15 s over fresh frames, as the main loop does, with looks every 60 s.
TEST_F(Guarded, EveryLooksEndSetsTheNextAnIntervalLater) {
  auto eyes = std::make_shared<Eyes>(clock, std::vector<Eyes::Turn>{
                                                {Eyes::Answers, 45s},
                                                {Eyes::Fails, 45s},
                                                {Eyes::Hangs},
                                            });
  {
    auto client = std::make_shared<vision::Client>();
    client->Key = "k";
    client->Model = "test/model";
    client->HTTP = eyes;
    base::MutexLock g(r.srv->mu());
    r.srv->supervision().vision = client;
    r.srv->supervision().checkEvery = kCheckEveryMin;
  }
  for (auto t = 0s; t <= 510s; t += 15s) {
    exec.refusing = t == 0s;
    ASSERT_NO_FATAL_FAILURE(pass());
    exec.refusing = false;
    ASSERT_TRUE(ex.advance(15s));
  }
  // The first look cannot start at 0, so the next is asked at 60; answered at 105,
  // so the next at 165; failed at 210, so the next at 270; hung, and cut at the
  // model's limit at 390, so the next at 450; answered at once, so the next at 510.
  EXPECT_EQ(eyes->asked(), (std::vector<int64_t>{60, 165, 270, 450, 510}));
  EXPECT_EQ(eyes->ended(), (std::vector<int64_t>{105, 210, 390, 450, 510}));
  base::MutexLock g(r.srv->mu());
  EXPECT_TRUE(r.srv->supervision().checking.empty());
}

}  // namespace
}  // namespace tarvo::server
