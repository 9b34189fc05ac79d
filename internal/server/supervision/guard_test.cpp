// The camera guard over a running server on a fake clock: frames kept, checks
// judged by the stand-in vision service, and the person asked when it looks bad.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/server/agentstub.h"
#include "internal/server/camera/camera.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/supervision/supervision.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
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

class Guarded : public ::testing::Test {
 protected:
  base::FakeClock clock{1'800'000'000'000};
  base::FakeExecutor ex{clock};
  standins::Standin svc{"vision"};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &ex;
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
  void look(size_t checks) {
    r.srv->camera().putFrame("P1",
                             Camera::Frame{std::make_shared<const std::string>("\xFF\xD8\xFF frame"), clock.nowMs()});
    r.srv->supervision().guard(bg);
    ASSERT_TRUE(ex.runUntilIdle());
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

}  // namespace
}  // namespace tarvo::server
