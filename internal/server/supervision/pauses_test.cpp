// Pauses and end notices, camera pictures and timelapses over a running server on
// a fake clock, with an agent stub holding the printer.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/server/agentstub.h"
#include "internal/server/camera/camera.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/storage/storage.h"
#include "internal/server/supervision/supervision.h"
#include "internal/server/testutil.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentStub;
using testing::Running;

// Builds the error list of a printer from code and message pairs, in their order. An empty list
// stands for a printer that reports no error.
google::protobuf::RepeatedPtrField<v1::PrinterError> errs(std::vector<std::pair<std::string, std::string>> list) {
  google::protobuf::RepeatedPtrField<v1::PrinterError> out;
  for (auto& [code, message] : list) {
    auto* e = out.Add();
    e->set_code(code);
    e->set_message(message);
  }
  return out;
}

// Each row gives a printer's errors and the wording expected from all three functions. A slot is
// named when the code tells it: 2100 in the second group gives slot 2, while AA00 and the short
// code give the advice without a slot. An empty message falls back to the code, and exactly one
// closing dot is dropped, so "abnormal.." keeps one. A cancellation alone is no fault but still
// has words; next to a real fault, the fault is what gets told, though it comes second.
TEST(PauseWords, NameWhyAndWhatToDo) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> errors;
    std::string why, advice, words;
    bool faulted;
  } cases[] = {
      {{{"HMS_0700_2100_0002_0001", "AMS filament ran out."}},
       "filament ran out", "Load the filament in AMS slot 2, then resume.", "AMS filament ran out", true},
      {{{"0700_8011", ""}}, "filament ran out", "Load the filament, then resume.", "0700_8011", true},
      {{{"HMS_0700_AA00_0002_0001", "x"}}, "filament ran out", "Load the filament, then resume.", "x", true},
      {{{"0300400C", "The task was canceled."}}, "The task was canceled",
       "See to it at the printer, then resume.", "The task was canceled", false},
      {{{"0300400C", "canceled"}, {"HMS_0300_0100_0001_0007", "The heatbed temperature is abnormal.."}},
       "The heatbed temperature is abnormal.", "See to it at the printer, then resume.",
       "The heatbed temperature is abnormal.", true},
      {{}, "", "See to it at the printer, then resume.", "", false},
  };
  for (const auto& c : cases) {
    auto e = errs(c.errors);
    auto [why, advice] = pauses::pauseWords(e);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(advice, c.advice);
    EXPECT_EQ(pauses::errorWords(e), c.words);
    EXPECT_EQ(pauses::faulted(e), c.faulted) << c.words;
  }
}

// Runs a whole server on a fake clock and executor. The member order matters: the executor and the
// server use the clock, so it is built first, and members go in reverse order, so the agent stub
// is gone before the server it talks to.
class Supervised : public ::testing::Test {
 protected:
  base::FakeClock clock{1'800'000'000'000};
  base::FakeExecutor ex{clock};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &ex;
            }};
  const base::Context bg = base::Context::background();
  std::unique_ptr<AgentStub> a;
  std::string agentToken;

  // The agent's stream opens on its own time, so setup waits until the server lists P1 as held by
  // box. Without the wait a test could act on a printer the server does not know yet.
  void SetUp() override {
    agentToken = *r.st().MintToken(bg, "box", "agent");
    a = std::make_unique<AgentStub>(r.url(), agentToken);
    a->open({"P1"});
    ASSERT_TRUE(testkit::eventually([&] {
      auto p = r.srv->printer("P1");
      return p && p->agent() == "box";
    }));
  }
  // A hand-made printer for calling watchPausesOf directly, past the agent's reports. That is why
  // these tests read "Anna" where those that go through a report read "name of P1". The control
  // flag decides between a question with choices and plain help.
  v1::Printer paused(bool control, std::vector<std::pair<std::string, std::string>> errors) {
    v1::Printer p;
    p.set_id("P1");
    p.set_name("Anna");
    p.set_online(true);
    p.set_status(v1::PRINTER_STATUS_PAUSED);
    p.set_control_allowed(control);
    p.mutable_current()->set_name("box");
    // The name of the print, not of the agent, which is also called box: "Anna stopped box at 42%"
    // takes both values from here.
    p.mutable_current()->set_percent(42);
    *p.mutable_errors() = errs(std::move(errors));
    return p;
  }
  // A frame newer than any picture asked for now, so a picture is at hand at once.
  void frameAhead(std::string jpeg) {
    r.srv->camera().putFrame("P1", Camera::Frame{std::make_shared<const std::string>(jpeg), clock.nowMs() + 1});
  }
  std::vector<v1::Notification> open() { return r.st().Notifications(bg, 0)->first; }
};

TEST_F(Supervised, APauseIsExplainedOnceAndTakenBackWhenStale) {
  auto& sv = r.srv->supervision();
  sv.watchPausesOf(bg, {paused(true, {})});  // paused by the person: nothing to ask
  frameAhead("\xFF\xD8\xFF pause frame");
  // The same pause now carries an error. The earlier pass without one must not count as told, or
  // no question would come here.
  sv.watchPausesOf(bg, {paused(true, {{"HMS_0700_2100_0002_0001", "AMS filament ran out."}})});
  // Runs the queued work to its end before the inbox is read.
  ASSERT_TRUE(ex.runUntilIdle());
  ASSERT_EQ(open().size(), 1u);
  auto n = open()[0];
  EXPECT_TRUE(n.id().starts_with("tarvo-pause-"));
  EXPECT_EQ(n.kind(), "question");
  EXPECT_EQ(n.title(), "Anna stopped: filament ran out");
  EXPECT_EQ(n.body(),
            "Anna stopped box at 42%: filament ran out. Load the filament in AMS slot 2, then resume. The picture is "
            "its camera now.");
  ASSERT_EQ(n.choices_size(), 3);
  EXPECT_EQ(n.choices(0).label(), "I've seen to it: resume");
  ASSERT_EQ(n.picture_sha256_size(), 1);
  EXPECT_EQ(n.picture_sha256(0), base::sha256Hex("\xFF\xD8\xFF pause frame"));
  // Six hours, 21'600'000 ms. The equality is exact because the fake clock has not moved since the
  // question was asked.
  EXPECT_EQ(n.expires_at(), clock.nowMs() + 6 * 3600'000);

  // Still paused: no second question.
  sv.watchPausesOf(bg, {paused(true, {{"0700_8011", ""}})});
  // Resumed at its screen: the question stays for 180 s, then goes.
  v1::Printer printing = paused(true, {});
  printing.set_status(v1::PRINTER_STATUS_PRINTING);
  // The question is now exactly 180 s old and must still be open; one second more, at 181 s, takes
  // it back. The limit itself therefore still counts as fresh.
  clock.advance(180s);
  sv.watchPausesOf(bg, {printing});
  EXPECT_EQ(open().size(), 1u);
  clock.advance(1s);
  sv.watchPausesOf(bg, {printing});
  EXPECT_TRUE(open().empty());
  // Taking back removes the question from the open list but keeps its record, so it can still be
  // read by id.
  EXPECT_EQ(r.st().Notification(bg, n.id())->state(), "withdrawn");
}

// With control not allowed, resuming from here is impossible, so the notice offers no choices and
// its last sentence sends the person to the printer's screen. Only the two ends of the body are
// compared; what stands between them is left open.
TEST_F(Supervised, APrinterWithoutLanControlGetsHelpWithoutChoices) {
  frameAhead("\xFF\xD8\xFF");
  r.srv->supervision().watchPausesOf(bg, {paused(false, {{"HMS_0300_0100_0001_0007", "Heatbed too hot."}})});
  ASSERT_TRUE(ex.runUntilIdle());
  ASSERT_EQ(open().size(), 1u);
  auto n = open()[0];
  EXPECT_EQ(n.kind(), "help");
  EXPECT_EQ(n.choices_size(), 0);
  EXPECT_TRUE(n.body().ends_with(" tarvo cannot resume this printer itself: do it on its screen.")) << n.body();
  EXPECT_TRUE(n.body().starts_with("Anna stopped box at 42%: Heatbed too hot. See to it at the printer, then resume."));
}

TEST_F(Supervised, AFaultThatEndsAPrintAsksAndFineSetsItsCodesAside) {
  // Reports P1 as the agent would, so the end is found by the server's own tracking. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto report = [&](v1::PrinterStatus st, std::vector<std::pair<std::string, std::string>> errors) {
    v1::ReportPrintersRequest rep;
    auto* p = rep.add_printers();
    p->set_id("P1");
    p->set_online(true);
    p->set_status(st);
    p->mutable_current()->set_name("box");
    *p->mutable_errors() = errs(std::move(errors));
    ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(rep)));
  };
  // The print has to be seen running first, so that the failed report that follows ends something.
  report(v1::PRINTER_STATUS_PRINTING, {});
  // The space after the last \xFF is needed: without it the e of "end" would be read as one more
  // hex digit of the escape.
  frameAhead("\xFF\xD8\xFF end frame");
  report(v1::PRINTER_STATUS_FAILED, {{"HMS_0300_0100_0001_0007", "The heatbed temperature is abnormal."}});
  ASSERT_TRUE(ex.runUntilIdle());
  ASSERT_EQ(open().size(), 1u);
  auto n = open()[0];
  EXPECT_TRUE(n.id().starts_with("tarvo-ended-"));
  EXPECT_EQ(n.title(), "name of P1 stopped its print: The heatbed temperature is abnormal");
  EXPECT_EQ(n.body(),
            "name of P1 stopped box: The heatbed temperature is abnormal. See to it at the printer and clear the "
            "error on its screen; the next print waits until then. The picture is its camera now.");
  auto res = r.call("POST", "/tarvo.v1.NotificationService/AnswerNotification", r.app,
                    json({{"id", n.id()}, {"choice", "fine"}}).dump());
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(ex.runUntilIdle());
  auto p = r.srv->printer("P1");
  ASSERT_TRUE(p);
  // The answer puts the code that ended the print on the printer's list of codes set aside.
  ASSERT_EQ(p->codes_aside_size(), 1);
  EXPECT_EQ(p->codes_aside(0), "HMS_0300_0100_0001_0007");
  EXPECT_EQ(r.st().Notification(bg, n.id())->answer(), "fine");
}

TEST_F(Supervised, PicturesAreNewerThanTheRequest) {
  // P1 is listed since setup, but no report has called it online yet, so the request is refused at
  // once instead of waiting for a picture.
  auto res = r.call("POST", "/tarvo.v1.PrinterService/GetCamera", r.app, R"({"printerId":"P1"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body)["message"], "name of P1 is offline");

  v1::ReportPrintersRequest rep;
  auto* p = rep.add_printers();
  p->set_id("P1");
  p->set_online(true);
  p->set_status(v1::PRINTER_STATUS_IDLE);
  ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(rep)));
  // An old frame is never the answer.
  r.srv->camera().putFrame("P1", Camera::Frame{std::make_shared<const std::string>("old frame"), clock.nowMs()});
  // The call does not return until a new frame is there, so it runs on its own thread while the
  // test plays the agent.
  auto asking = std::async(std::launch::async, [&] {
    return r.call("POST", "/tarvo.v1.PrinterService/GetCamera", r.app, R"({"printerId":"P1"})");
  });
  auto want = a->next();
  ASSERT_TRUE(want && want->has_camera());
  EXPECT_EQ(want->camera().until(), clock.nowMs() + 60'000);
  // The old frame bears the very time of the request. Moving the clock makes the upload later than
  // the request, as the answer must be.
  clock.advance(1s);
  // The agent that holds the printer sends the frame.
  http::Client c;
  http::ClientRequest req;
  req.method = "PUT";
  req.url = r.url() + "/camera/P1";
  req.header.set("Authorization", "Bearer " + agentToken);
  req.body = "\xFF\xD8\xFF new frame";
  ASSERT_TRUE(c.send(bg, std::move(req)));
  // Fake time moves only when told, so a wait measured on it needs this step before get, which
  // blocks until the call returns.
  clock.advance(250ms);
  auto got = asking.get();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["frame"]["sha256"], base::sha256Hex("\xFF\xD8\xFF new frame"));
}

TEST_F(Supervised, TimelapsesAreAskedOfPrintersThatRecordThem) {
  auto model = [&](std::string m) {
    v1::ReportPrintersRequest rep;
    auto* p = rep.add_printers();
    p->set_id("P1");
    p->set_online(true);
    p->set_status(v1::PRINTER_STATUS_IDLE);
    p->set_model(m);
    ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(rep)));
  };
  v1::Job job;
  job.set_started_at(clock.nowMs() - 60'000);
  // A bed that moves in Y prints with timelapse off: nothing is asked.
  model("A1 mini");
  job.set_id("j1");
  // That nothing was asked shows further down: a command for j1 would have come before the one for
  // j2.
  r.srv->supervision().wantTimelapse(bg, "P1", job);
  model("X1C");
  job.set_id("j2");
  r.srv->supervision().wantTimelapse(bg, "P1", job);
  // Other commands may come first on the stream and are skipped. If the stream gives none, the
  // loop ends and the ASSERT fails.
  auto cmd = a->next();
  while (cmd && !cmd->has_timelapse()) cmd = a->next();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->timelapse().job_id(), "j2");
  EXPECT_EQ(cmd->timelapse().started_at(), clock.nowMs() - 60'000);
  // The end time is the server's clock at the moment of asking; the job here never had one set.
  EXPECT_EQ(cmd->timelapse().ended_at(), clock.nowMs());
}

TEST_F(Supervised, OnlyTheHoldingAgentKeepsATimelapse) {
  auto job = r.st().ExternalJob(bg, "P1", "box", "box", "7", clock.nowMs());
  ASSERT_TRUE(job) << job.error().text();
  auto other = std::make_unique<AgentStub>(r.url(), *r.st().MintToken(bg, "other", "agent"));
  v1::FinishTimelapseRequest fin;
  fin.set_job_id(job->id());
  fin.mutable_timelapse()->set_sha256(base::sha256Hex("video"));
  fin.mutable_timelapse()->set_name("video.mp4");
  fin.mutable_timelapse()->set_size(5);
  // The bytes are missing for this agent too, yet the refusal is about the printer: who holds it
  // is checked before the storage.
  auto refused = other->client().FinishTimelapse(bg, other->req(fin));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not your printer");
  auto early = a->client().FinishTimelapse(bg, a->req(fin));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "store the video's bytes first");
  // Neither refusal may leave a trace on the job.
  EXPECT_FALSE(r.st().Job(bg, job->id())->has_timelapse());
  ASSERT_TRUE(r.srv->storage().storeBytes(bg, "video", "video.mp4", "timelapse"));
  // The same request passes once bytes with the named sha256 are stored, so an agent can simply
  // send it again.
  ASSERT_TRUE(a->client().FinishTimelapse(bg, a->req(fin)));
  EXPECT_EQ(r.st().Job(bg, job->id())->timelapse().name(), "video.mp4");
}

}  // namespace
}  // namespace tarvo::server
