#include "internal/server/hub.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/testkit/testkit.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;

TEST(Hub, DropsOnlyTheSubscriberThatFellBehind) {
  Hub<int> hub;
  auto slow = hub.subscribe();
  auto quick = hub.subscribe();
  for (int i = 0; i < 256; i++) {
    hub.publish(i);
    EXPECT_EQ(quick->tryPop(), i);
  }
  EXPECT_EQ(hub.subscribers(), 2u);
  hub.publish(256);  // slow's queue is full: it goes
  EXPECT_EQ(hub.subscribers(), 1u);
  EXPECT_TRUE(slow->closed());
  EXPECT_EQ(slow->size(), 256u);  // what it had can still be read, then nothing more
  EXPECT_EQ(quick->tryPop(), 256);
  hub.unsubscribe(slow);  // already dropped: nothing happens
  EXPECT_EQ(hub.subscribers(), 1u);
  hub.unsubscribe(quick);
  EXPECT_TRUE(quick->closed());
  EXPECT_EQ(hub.subscribers(), 0u);
}

constexpr int kEmpty = 0;

struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  void add(int e) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(e);
    cv.notify_all();
  }
  // Waits until n events arrived.
  std::vector<int> waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 10s, [&] { return got.size() >= n; });
    return got;
  }
};

TEST(Watch, SnapshotEmptyChangeThenEventsInOrder) {
  Hub<int> hub;
  Stream s;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return watchEvents<int>(
        c, hub,
        [&] {
          hub.publish(7);  // published while the snapshot is being sent
          return std::vector<int>{1, 2};
        },
        kEmpty,
        [&](const int& e) -> base::Status {
          s.add(e);
          return {};
        },
        1h);
  });
  s.waitFor(4);
  hub.publish(8);
  EXPECT_EQ(s.waitFor(5), (std::vector<int>{1, 2, kEmpty, 7, 8}));
  cancel();
  EXPECT_TRUE(done.get());  // the client going away is no error
  EXPECT_EQ(hub.subscribers(), 0u);
}

// Heartbeats come a period apart on the stream's clock, on time even while events
// keep coming.
TEST(Watch, HeartbeatsOnTheClock) {
  Hub<int> hub;
  Stream s;
  base::FakeClock clock;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::withClock(base::Context::background(), clock));
  auto done = std::async(std::launch::async, [&, c = ctx] {
    return watchEvents<int>(
        c, hub, [] { return std::vector<int>{}; }, kEmpty,
        [&](const int& e) -> base::Status {
          s.add(e);
          return {};
        },
        20s);
  });
  ASSERT_EQ(s.waitFor(1), std::vector<int>{kEmpty});
  ASSERT_TRUE(clock.waitForTimers(1));  // it has taken its start time and waits
  struct Step {
    std::chrono::milliseconds advance;
    int publish;  // 0: none
    std::vector<int> want;
  };
  const Step steps[] = {
      {19999ms, 0, {kEmpty}},
      {1ms, 0, {kEmpty, kEmpty}},
      {5s, 1, {kEmpty, kEmpty, 1}},
      {10s, 2, {kEmpty, kEmpty, 1, 2}},
      {4999ms, 3, {kEmpty, kEmpty, 1, 2, 3}},
      {1ms, 0, {kEmpty, kEmpty, 1, 2, 3, kEmpty}},  // 40 s: events did not push it back
      {45s, 0, {kEmpty, kEmpty, 1, 2, 3, kEmpty, kEmpty, kEmpty}},  // 60 s and 80 s, not more
  };
  for (const Step& k : steps) {
    clock.advance(k.advance);
    if (k.publish) hub.publish(k.publish);
    EXPECT_EQ(s.waitFor(k.want.size()), k.want) << "at " << (clock.steadyNow() - base::SteadyTime{}) / 1ms << " ms";
    // Waiting for the next heartbeat again: nothing comes before it is due.
    ASSERT_TRUE(clock.waitForTimers(1));
  }
  cancel();
  EXPECT_TRUE(done.get());
}

TEST(Watch, SlowStreamEndsWithFellBehindOthersGoOn) {
  Hub<int> hub;
  std::promise<void> unblock;
  auto unblocked = unblock.get_future().share();
  Stream quick;
  auto bg = base::Context::background();
  auto slowDone = std::async(std::launch::async, [&] {
    return watchEvents<int>(
        bg, hub, [] { return std::vector<int>{}; }, kEmpty,
        [&](const int& e) -> base::Status {
          if (e != kEmpty) unblocked.wait();  // the client reads nothing
          return {};
        },
        1h);
  });
  auto [ctx, cancel] = base::Context::withCancel(bg);
  auto quickDone = std::async(std::launch::async, [&, c = ctx] {
    return watchEvents<int>(
        c, hub, [] { return std::vector<int>{}; }, kEmpty,
        [&](const int& e) -> base::Status {
          quick.add(e);
          return {};
        },
        1h);
  });
  quick.waitFor(1);
  ASSERT_TRUE(testkit::eventually([&] { return hub.subscribers() == 2; }));
  // One event is being sent, 256 wait in the queue, and the next one drops it.
  for (int i = 1; i <= 258; i++) {
    hub.publish(i);
    quick.waitFor(static_cast<size_t>(i) + 1);  // the quick client keeps up
  }
  EXPECT_EQ(hub.subscribers(), 1u);
  unblock.set_value();
  auto st = slowDone.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), base::Code::Unavailable);
  EXPECT_EQ(st.error().text(), "fell behind; reconnect");
  EXPECT_EQ(quick.waitFor(259).size(), 259u);
  hub.publish(999);
  EXPECT_EQ(quick.waitFor(260).back(), 999);
  cancel();
  EXPECT_TRUE(quickDone.get());
}

TEST(Watch, FailedSendEndsTheStream) {
  Hub<int> hub;
  auto st = watchEvents<int>(
      base::Context::background(), hub, [] { return std::vector<int>{1}; }, kEmpty,
      [](const int&) -> base::Status { return base::fail("broken pipe"); }, 1h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "broken pipe");
  EXPECT_EQ(hub.subscribers(), 0u);
}

}  // namespace
}  // namespace tarvo::server
