/*
 * Checks which calls become telemetry rows and log lines, from direct note() calls up to requests
 * over HTTP. Rows are written on another thread, so the tests read them through a helper that
 * first lets the writer settle. Most tests run on a fake clock, which makes stored times and the
 * one-minute log limit exact. The limiter behind the log lines is also tested alone at the end.
 */
#include <gtest/gtest.h>

#include "internal/base/codes.h"
#include "internal/server/beds/beds.h"
#include "internal/server/loglimit.h"
#include "internal/server/server.h"
#include "internal/server/settingsservice.h"
#include "internal/server/telemetry/telemetry.h"
#include "internal/server/testutil.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::Running;

// Reads the store directly, from time 0 and with a high limit, so neither the default day nor the
// cap of the list call hides a row.
std::vector<v1::TelemetryEvent> all(Running& r, int64_t limit = 100000) {
  r.srv->telemetry().settle();
  return *r.st().Telemetry(base::Context::background(), 0, limit);
}

// Puts a token under the key where principal() looks, so the code under test sees a named caller
// without a request or a login.
base::Context asCaller(const std::string& name) {
  store::Token t;
  t.Name = name;
  t.Role = "app";
  return base::Context::withValue(base::Context::background(), std::string(kPrincipalKey), t);
}

// Of the eight calls noted, three become rows: the one of exactly 2000 ms, the not_found and the
// failed Watch. The others are too fast, cancelled in either form, or telemetry's own procedures,
// which are skipped even when they fail or take 5 seconds.
TEST(Telemetry, WhatIsNoted) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  auto ctx = asCaller("ann");
  const std::string q = "/tarvo.v1.QueueService/Enqueue";
  r.srv->telemetry().note(ctx, q, 1900ms, std::nullopt);
  r.srv->telemetry().note(ctx, q, 2000ms, std::nullopt);
  r.srv->telemetry().note(ctx, q, 5ms, base::notFound("no bed ab12"));
  r.srv->telemetry().note(ctx, q, 5ms, base::Error(base::Code::Canceled, "the client went away"));
  r.srv->telemetry().note(ctx, q, 5ms, base::ErrCanceled);
  r.srv->telemetry().note(ctx, "/tarvo.v1.SettingsService/ReportTelemetry", 5000ms, base::Error("x"));
  r.srv->telemetry().note(ctx, "/tarvo.v1.SettingsService/ListTelemetry", 5000ms, std::nullopt);
  // An error without a code: it is stored as unknown, its text gets no code in front, and 3000
  // characters are cut to 2000.
  r.srv->telemetry().note(ctx, "/tarvo.v1.WatchService/Watch", 0ms, base::Error(std::string(3000, 'e')));
  auto ev = all(r);
  ASSERT_EQ(ev.size(), 3u);
  // Newest first; equal times: the later stored first.
  EXPECT_EQ(ev[2].kind(), "slow");
  EXPECT_EQ(ev[2].ms(), 2000);
  EXPECT_EQ(ev[2].code(), "");
  EXPECT_EQ(ev[2].source(), "server");
  EXPECT_EQ(ev[2].what(), q);
  EXPECT_EQ(ev[2].at(), 1'800'000'000'000);
  EXPECT_EQ(ev[1].kind(), "failed");
  EXPECT_EQ(ev[1].code(), "not_found");
  EXPECT_EQ(ev[1].message(), "not_found: no bed ab12");
  EXPECT_EQ(ev[0].what(), "/tarvo.v1.WatchService/Watch");
  EXPECT_EQ(ev[0].ms(), 0);
  EXPECT_EQ(ev[0].code(), "unknown");
  EXPECT_EQ(ev[0].message().size(), 2000u);
  bool logged = false;
  for (auto& l : r.lines) {
    logged = logged || l.find("msg=\"telemetry: failed\" what=/tarvo.v1.QueueService/Enqueue ms=5 code=not_found "
                              "message=\"not_found: no bed ab12\" by=ann") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// Calls the service's methods directly with a made-up caller, first with one event too many and
// then with a full batch of 200.
TEST(Telemetry, ThroughTheServiceAFailedStreamAndReports) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  const int64_t now = clock.nowMs();
  settingsService svc(r.srv.get());
  auto ctx = asCaller("outside tool");

  connect::Request<v1::ReportTelemetryRequest> big;
  for (int i = 0; i < 201; i++) {
    auto* e = big.msg.add_events();
    e->set_kind("slow");
    e->set_what("x");
  }
  auto refused = svc.ReportTelemetry(ctx, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(refused.error().text(), "too many events at once");
  // The refusal covers the whole batch: none of the first 200 events is kept either.
  EXPECT_TRUE(all(r).empty());

  connect::Request<v1::ReportTelemetryRequest> batch;
  for (int i = 0; i < 200; i++) {
    auto* e = batch.msg.add_events();
    // The first event has a kind that is not kept, the second is dated an hour ahead with a
    // negative duration, and the third has a blank name. The rest are ordinary and an hour old.
    e->set_kind(i == 0 ? "info" : i == 1 ? "failed" : "slow");
    e->set_what(i == 2 ? "   " : "  /x/" + std::to_string(i));
    e->set_at(i == 1 ? now + 3'600'000 : now - 3'600'000);
    e->set_ms(i == 1 ? -5 : 10);
    e->set_source("someone else");
    e->set_code(std::string(100, 'c'));
  }
  ASSERT_TRUE(svc.ReportTelemetry(ctx, batch));
  auto ev = all(r);
  ASSERT_EQ(ev.size(), 198u);  // the "info" and the blank one are dropped
  const auto& future = ev[0];  // dated in the future: stored with now, the newest
  EXPECT_EQ(future.at(), now);
  EXPECT_EQ(future.ms(), 0);
  EXPECT_EQ(future.source(), "outside tool");
  EXPECT_EQ(future.what(), "  /x/1");  // cut, not trimmed
  EXPECT_EQ(future.code().size(), 60u);

  connect::Request<v1::ListTelemetryRequest> list;
  list.msg.set_limit(50);
  EXPECT_EQ(svc.ListTelemetry(ctx, list)->msg.events_size(), 50);
  list.msg.set_limit(0);
  // A minute back from now takes in just the event whose future time was replaced by now; the
  // others lie an hour back. The limit of 0 falls to the default of 1000.
  list.msg.set_since(now - 60'000);
  EXPECT_EQ(svc.ListTelemetry(ctx, list)->msg.events_size(), 1);
}

// The rows go straight into the store, since the service takes at most 200 at a time. One more
// than the cap is stored, so the result shows the limit at work and not the end of the data.
TEST(Telemetry, ListTakesAtMostTenThousand) {
  Running r;
  std::vector<v1::TelemetryEvent> many(10'001);
  int64_t now = r.st().Now();
  for (auto& e : many) {
    e.set_at(now);
    e.set_kind("slow");
    e.set_what("/x");
    e.set_source("server");
  }
  ASSERT_TRUE(r.st().AddTelemetry(base::Context::background(), many));
  settingsService svc(r.srv.get());
  connect::Request<v1::ListTelemetryRequest> list;
  list.msg.set_limit(50'000);
  EXPECT_EQ(svc.ListTelemetry(asCaller("ann"), list)->msg.events_size(), 10'000);
}

// The failed call leaves a row under its procedure, the ListTelemetry call after it leaves none,
// and the app's token must not appear in the log.
TEST(Telemetry, CallsThroughTheSurfaceAreNotedWithTheirCaller) {
  Running r;
  auto a = r.call("POST", "/tarvo.v1.PrinterService/LoadPlates", r.app);  // no such printer
  EXPECT_EQ(a.status, 404);
  r.call("POST", "/tarvo.v1.SettingsService/ListTelemetry", r.app);
  auto ev = all(r);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].what(), "/tarvo.v1.PrinterService/LoadPlates");
  EXPECT_EQ(ev[0].code(), "not_found");
  for (auto& l : r.lines) EXPECT_EQ(l.find(r.app), std::string::npos) << "a token in the log: " << l;
}

// The fake clock stands still during the flood, so all 600 calls fall into one period of the
// limiter. They carry no token and so leave no rows.
TEST(Telemetry, AFloodOnTheOpenPathsIsNoRowsAndFewLines) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  auto failedLines = [&] {
    std::vector<std::string> out;
    for (auto& l : r.lines) {
      if (l.find("telemetry: failed") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  constexpr int kEach = 300;
  for (int i = 0; i < 2 * kEach; i++) EXPECT_NE(r.call("POST", "/tarvo.v1.PairService/Join").status, 200);
  EXPECT_EQ(r.call("POST", "/tarvo.v1.PairService/About").status, 200);
  EXPECT_TRUE(all(r).empty());
  EXPECT_LE(r.lines.size(), 4u);
  // One for each path and answer: wrong codes, then too many of them.
  ASSERT_EQ(failedLines().size(), 2u);
  EXPECT_NE(failedLines()[0].find("what=/tarvo.v1.PairService/Join"), std::string::npos);

  // A minute on, the next line says how many were held back.
  clock.advance(std::chrono::seconds(59));
  // Still inside the minute: this call is held back too and adds to the count given by the next
  // line.
  r.call("POST", "/tarvo.v1.PairService/Join");
  EXPECT_EQ(failedLines().size(), 2u);
  clock.advance(std::chrono::seconds(1));
  r.call("POST", "/tarvo.v1.PairService/Join");
  ASSERT_EQ(failedLines().size(), 3u);
  // The count is kept for each key, and the key holds the code, so calls that got the other answer
  // are not in it.
  EXPECT_NE(failedLines()[2].find("suppressed=591"), std::string::npos) << failedLines()[2];

  // A caller with a token still gets a row for every failure.
  for (int i = 0; i < 3; i++) r.call("POST", "/tarvo.v1.PrinterService/LoadPlates", r.app);
  // The three failures are alike and come at the same instant, but the limit applies to log lines
  // and not to rows.
  EXPECT_EQ(all(r).size(), 3u);
}

// A limiter with a period of 60 seconds and room for 3 keys. The helper folds its answer into one
// number: the count held back when a line may be written, or -1 when it may not.
TEST(LogLimit, OneLinePerKeyAndPeriod) {
  base::FakeClock clock(1'000'000);
  LogLimit limit(clock, 60s, 3);
  auto admit = [&](std::string_view key) {
    auto v = limit.admit(key);
    return v.write ? v.held : -1;  // -1: held back
  };
  EXPECT_EQ(admit("a"), 0);
  EXPECT_EQ(admit("a"), -1);
  EXPECT_EQ(admit("a"), -1);
  EXPECT_EQ(admit("b"), 0);  // keys are independent
  clock.advance(59'999ms);
  EXPECT_EQ(admit("a"), -1);
  clock.advance(1ms);
  // Two held back at the start and one at 59'999 ms make 3; the period is over at exactly 60
  // seconds, and a new one starts here.
  EXPECT_EQ(admit("a"), 3);  // the period is over: the count of those held back
  EXPECT_EQ(admit("a"), -1);

  // At the bound, keys whose period is over make room ("b"); when none is, new
  // keys share one allowance.
  EXPECT_EQ(admit("c"), 0);
  EXPECT_EQ(admit("d"), 0);
  // By now a, c and d fill the three places and none of their periods is over, so e uses up the
  // shared allowance and f and g are held back.
  EXPECT_EQ(admit("e"), 0);
  EXPECT_EQ(admit("f"), -1);
  EXPECT_EQ(admit("g"), -1);
  EXPECT_EQ(admit("c"), -1);
  // A clock set back does not silence a key for good.
  clock.setWall(0);
  // The 1 is the call for this key held back just after its second line.
  EXPECT_EQ(admit("a"), 1);
}

}  // namespace
}  // namespace tarvo::server
