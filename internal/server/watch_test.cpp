// Watch through an outside client: connect-node holds the stream.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::Running;

std::string descriptorSet() { return std::string(TARVO_BINARY_DIR) + "/gen/tarvo/v1/descriptor.pb"; }

nlohmann::json watch(Running& r, const std::string& mode, int count) {
  testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = testkit::peersDir();
  po.timeoutSeconds = 60;
  auto run = testkit::runProcess({"/usr/bin/env", "node", std::string(TARVO_TESTDATA) + "/watch.cjs", r.url(),
                                  descriptorSet(), r.app, mode, std::to_string(count)},
                                 po);
  EXPECT_EQ(run.status, 0) << run.err;
  return nlohmann::json::parse(run.out.empty() ? "{}" : run.out);
}

v1::Printer printerNamed(const std::string& id, const std::string& name) {
  v1::Printer p;
  p.set_id(id);
  p.set_name(name);
  p.set_status(v1::PRINTER_STATUS_OFFLINE);
  return p;
}

TEST(WatchThroughNode, SnapshotEmptyChangeEventsAndHeartbeats) {
  TARVO_NEED_PEER();
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  r.srv->replacePrinter(printerNamed("P3", "b"));
  r.srv->replacePrinter(printerNamed("P2", "a"));
  r.srv->replacePrinter(printerNamed("P1", "A"));
  // Changes go out while the stream is open, then the clock brings two heartbeats
  // (20 s apart) and no more.
  auto publisher = std::async(std::launch::async, [&] {
    if (!testkit::eventually([&] { return r.srv->hub().subscribers() > 0; }, 60s)) return;
    if (!clock.waitForTimers(1, 60s)) return;  // the stream has taken its start time and waits
    r.srv->publishChange(v1::TOPIC_QUEUE, "job1");
    r.srv->publishChange(v1::TOPIC_BEDS);
    clock.advance(20s);
    clock.advance(20s);
  });
  auto got = watch(r, "read", 8);
  publisher.get();
  auto& ev = got["events"];
  ASSERT_EQ(ev.size(), 8u) << got.dump();
  EXPECT_EQ(ev[0]["printer"], "A");  // byte order: capitals first
  EXPECT_EQ(ev[1]["printer"], "a");
  EXPECT_EQ(ev[2]["printer"], "b");
  EXPECT_EQ(ev[3]["topic"], 0);  // the end of the snapshot
  // Then the two changes in order, and two heartbeats that may come between them:
  // the clock moves while the changes are on their way.
  std::vector<nlohmann::json> changes;
  int heartbeats = 0;
  for (size_t i = 4; i < 8; i++) {
    if (ev[i]["topic"] == 0) {
      heartbeats++;
    } else {
      changes.push_back(ev[i]);
    }
  }
  EXPECT_EQ(heartbeats, 2) << got.dump();
  ASSERT_EQ(changes.size(), 2u) << got.dump();
  EXPECT_EQ(changes[0]["topic"], 1);
  EXPECT_EQ(changes[0]["id"], "job1");
  EXPECT_EQ(changes[1]["topic"], 6);
  EXPECT_TRUE(got["error"].is_null());
  // The stream left the hub once the client went.
  EXPECT_TRUE(testkit::eventually([&] { return r.srv->hub().subscribers() == 0; }));
}

TEST(WatchThroughNode, ASubscriberThatStopsReadingIsDropped) {
  TARVO_NEED_PEER();
  Running r;
  std::atomic<bool> stop{false};
  auto publisher = std::async(std::launch::async, [&] {
    testkit::eventually([&] { return r.srv->hub().subscribers() > 0 || stop; }, 60s);
    // Large events, so that the stalled client's socket fills and its queue with it.
    int n = 0;
    while (!stop && r.srv->hub().subscribers() > 0 && n < 20000) {
      r.srv->replacePrinter(printerNamed("P1", std::string(16 * 1024, 'x') + std::to_string(n++)));
    }
    return n;
  });
  auto got = watch(r, "stall", 1500);
  stop = true;
  int published = publisher.get();
  EXPECT_LT(published, 20000) << "the subscriber was never dropped";
  ASSERT_FALSE(got["error"].is_null()) << got.dump();
  EXPECT_EQ(got["error"]["code"], "Unavailable");
  EXPECT_EQ(got["error"]["message"], "fell behind; reconnect");
  EXPECT_GE(got["count"].get<int>(), 256);  // what was queued still arrived first
}

}  // namespace
}  // namespace tarvo::server
