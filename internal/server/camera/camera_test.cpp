// The camera routes on the server's fake clock, with our client as the agent.
#include <gtest/gtest.h>

#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::AgentStub;
using testing::Running;
using C = v1::ConnectResponse;

TEST(Camera, FramesWantedWindowAndRefusals) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  auto box = std::make_unique<AgentStub>(r.url(), r.agent);  // the token named "printers"
  box->open({"P1"});
  ASSERT_TRUE(testkit::eventually([&] { return r.srv->agents().agent("printers").has_value(); }));
  auto other = *r.st().MintToken(base::Context::background(), "other", "agent");

  // Only the agent that holds the printer may push its frames.
  EXPECT_EQ(r.call("PUT", "/camera/P1", other, "jpeg").status, 403);
  EXPECT_EQ(r.call("PUT", "/camera/P1", other, "jpeg").body, "not your printer\n");
  EXPECT_EQ(r.call("PUT", "/camera/P2", r.agent, "jpeg").status, 403);
  struct Size {
    size_t n;
    int status;
  } sizes[] = {{3, 400}, {(4u << 20) + 1, 400}, {4, 410}, {4u << 20, 410}};
  for (auto s : sizes) {
    SCOPED_TRACE(s.n);
    auto a = r.call("PUT", "/camera/P1", r.agent, std::string(s.n, 'j'));
    EXPECT_EQ(a.status, s.status);
    if (s.status == 400) {
      EXPECT_EQ(a.body, "not a frame\n");
    }
  }
  ASSERT_EQ(r.call("PUT", "/camera/P1", r.agent, "fram").status, 410);  // nobody looks

  // The printer is offline: a look renews the window but asks nothing.
  EXPECT_EQ(r.call("GET", "/camera/P404", r.app).status, 404);
  auto a = r.call("GET", "/camera/P1", r.app);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "fram");
  EXPECT_EQ(a.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.header.get("Content-Type"), "image/jpeg");
  EXPECT_EQ(a.header.get("X-Frame-Age-Ms"), "0");
  EXPECT_EQ(r.call("PUT", "/camera/P1", r.agent, "fram").status, 204);  // wanted now

  // Online: two looks 10 s apart send one wish; with 29 s left, one more.
  v1::ReportPrintersRequest rep;
  rep.add_printers()->set_id("P1");
  rep.mutable_printers(0)->set_online(true);
  ASSERT_TRUE(box->client().ReportPrinters(base::Context::background(), box->req(rep)));
  clock.advance(31s);  // 29 s of the window left
  EXPECT_EQ(r.call("GET", "/camera/P1", r.app).status, 204);  // the frame is 31 s old
  clock.advance(10s);
  EXPECT_EQ(r.call("GET", "/camera/P1", r.app).status, 204);
  auto wish = box->next();
  ASSERT_TRUE(wish && wish->has_camera());
  EXPECT_EQ(wish->camera().printer_id(), "P1");
  EXPECT_EQ(wish->camera().until(), clock.nowMs() - 10'000 + 60'000);
  clock.advance(21s);  // 29 s left
  EXPECT_EQ(r.call("GET", "/camera/P1", r.app).status, 204);
  auto again = box->next();
  ASSERT_TRUE(again && again->has_camera());
  EXPECT_EQ(again->camera().until(), clock.nowMs() + 60'000);
  // Between the two wishes nothing else came.
  C mark;
  mark.mutable_timelapse();
  ASSERT_TRUE(r.srv->agents().send("printers", mark));
  EXPECT_TRUE(box->next()->has_timelapse());

  // Exactly 15 s old is still served; a millisecond more is not.
  ASSERT_EQ(r.call("PUT", "/camera/P1", r.agent, "new!").status, 204);
  clock.advance(15s);
  EXPECT_EQ(r.call("GET", "/camera/P1", r.app).status, 200);
  clock.advance(1ms);
  EXPECT_EQ(r.call("GET", "/camera/P1", r.app).status, 204);
  // The window runs out a minute after the last look.
  clock.advance(60s);
  EXPECT_EQ(r.call("PUT", "/camera/P1", r.agent, "late").status, 410);
}

}  // namespace
}  // namespace tarvo::server
