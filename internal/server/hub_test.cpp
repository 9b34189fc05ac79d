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

// A client that reads nothing until released. A stream held in place waits in
// its send; a detached one sees a backlog and is told when it is gone.
struct Stall {
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = true;
  bool full = false;
  bool holding = false;  // an event reached the client and is stuck there
  std::function<void()> ready;
  // Marks, under mu, that the client holds an event.
  void hold() {
    holding = true;
    cv.notify_all();
  }
  // Waits until the client holds its first event.
  bool waitHolding() {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 10s, [&] { return holding; });
  }
  void release() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu);
      stalled = false;
      full = false;
      fn = std::move(ready);
      cv.notify_all();
    }
    if (fn) fn();
  }
};

// Runs one Watch stream, held in place on a thread of its own or detached; its
// end comes as a future either way.
struct Watcher {
  Watcher(bool d, Hub<int>& h) : detached(d), hub(h) {}
  bool detached;
  Hub<int>& hub;
  std::function<std::vector<int>()> snapshot = [] { return std::vector<int>{}; };
  std::function<base::Status(const int&)> send;
  std::chrono::milliseconds heartbeat = 1h;
  // Detached: the stream's hook for its client's FIN.
  std::function<void(std::function<void()>)> whenReadEnded;
  Stall* stall = nullptr;
  // Detached: where its steps run. At once on the waker's thread makes a step that
  // ran beside the snapshot certain to show.
  bool inlinePost = false;

  std::future<base::Status> start(const base::Context& ctx) {
    if (!detached) {
      return std::async(std::launch::async, [*this, ctx] {
        auto sendOrWait = [this](const int& e) -> base::Status {
          if (stall && e != kEmpty) {
            std::unique_lock<std::mutex> l(stall->mu);
            if (stall->stalled) stall->hold();
            stall->cv.wait(l, [&] { return !stall->stalled; });
          }
          return send(e);
        };
        return watchEvents<int>(ctx, hub, snapshot, kEmpty, sendOrWait, heartbeat);
      });
    }
    auto end = std::make_shared<std::promise<base::Status>>();
    auto result = end->get_future();
    DetachedWatch<int> out;
    Stall* st = stall;
    out.send = [send = send, st](const int& e) -> base::Status {
      if (st && e != kEmpty) {
        std::lock_guard<std::mutex> g(st->mu);
        if (st->stalled) {
          st->full = true;  // this one is on its way, the next waits
          st->hold();
        }
      }
      return send(e);
    };
    out.backlogged = [st] {
      if (!st) return false;
      std::lock_guard<std::mutex> g(st->mu);
      return st->full;
    };
    out.whenReady = [st](std::function<void()> fn) {
      {
        std::lock_guard<std::mutex> g(st->mu);
        if (st->full) {
          st->ready = std::move(fn);
          return;
        }
      }
      fn();
    };
    out.whenReadEnded = whenReadEnded;
    out.end = [end](const base::Status& s) { end->set_value(s); };
    if (inlinePost) {
      out.post = [](std::function<void()> fn) { fn(); };
    } else {
      out.post = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    }
    watchEventsDetached<int>(ctx, hub, snapshot, kEmpty, std::move(out), heartbeat);
    return result;
  }
};

TEST(Watch, SnapshotEmptyChangeThenEventsInOrder) {
  struct Mode {
    bool detached, inlinePost;
  };
  for (Mode m : {Mode{false, false}, Mode{true, false}, Mode{true, true}}) {
    SCOPED_TRACE(testing::Message() << "detached " << m.detached << " inline " << m.inlinePost);
    Hub<int> hub;
    Stream s;
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    Watcher w{m.detached, hub};
    w.inlinePost = m.inlinePost;
    w.snapshot = [&] {
      hub.publish(7);  // published while the snapshot is being sent
      return std::vector<int>{1, 2};
    };
    w.send = [&](const int& e) -> base::Status {
      s.add(e);
      return {};
    };
    auto done = w.start(ctx);
    s.waitFor(4);
    hub.publish(8);
    EXPECT_EQ(s.waitFor(5), (std::vector<int>{1, 2, kEmpty, 7, 8}));
    cancel();
    EXPECT_TRUE(done.get());  // the client going away is no error
    EXPECT_EQ(hub.subscribers(), 0u);
  }
}

// Heartbeats come a period apart on the stream's clock, on time even while events
// keep coming.
TEST(Watch, HeartbeatsOnTheClock) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    Hub<int> hub;
    Stream s;
    base::FakeClock clock;
    auto [ctx, cancel] = base::Context::withCancel(base::Context::withClock(base::Context::background(), clock));
    Watcher w{detached, hub};
    w.send = [&](const int& e) -> base::Status {
      s.add(e);
      return {};
    };
    w.heartbeat = 20s;
    auto done = w.start(ctx);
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
}

// A client that may have gone in a way only a write tells (its FIN over HTTP/1.1)
// gets the heartbeat at once, not when it is next due; the next comes a period after.
TEST(Watch, AFinBringsTheHeartbeatAtOnce) {
  Hub<int> hub;
  Stream s;
  base::FakeClock clock;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::withClock(base::Context::background(), clock));
  Watcher w{true, hub};
  std::mutex fm;
  std::function<void()> fin;
  w.whenReadEnded = [&](std::function<void()> fn) {
    std::lock_guard l(fm);
    fin = std::move(fn);
  };
  w.send = [&](const int& e) -> base::Status {
    s.add(e);
    return {};
  };
  w.heartbeat = 20s;
  auto done = w.start(ctx);
  ASSERT_EQ(s.waitFor(1), std::vector<int>{kEmpty});
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(5s);
  {
    std::lock_guard l(fm);
    ASSERT_TRUE(fin) << "the stream asked for no word of its client's FIN";
  }
  fin();
  EXPECT_EQ(s.waitFor(2), (std::vector<int>{kEmpty, kEmpty}));
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(19999ms);
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_EQ(s.waitFor(2).size(), 2u) << "a heartbeat before its period after the FIN's";
  clock.advance(1ms);
  EXPECT_EQ(s.waitFor(3).size(), 3u);
  cancel();
  EXPECT_TRUE(done.get());
}

TEST(Watch, SlowStreamEndsWithFellBehindOthersGoOn) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    Hub<int> hub;
    Stall stall;
    Stream quick;
    std::atomic<int> slowGot = 0;
    auto bg = base::Context::background();
    Watcher slow{detached, hub};
    slow.send = [&](const int& e) -> base::Status {
      if (e != kEmpty) ++slowGot;
      return {};
    };
    slow.stall = &stall;
    auto slowDone = slow.start(bg);
    auto [ctx, cancel] = base::Context::withCancel(bg);
    Watcher fast{detached, hub};
    fast.send = [&](const int& e) -> base::Status {
      quick.add(e);
      return {};
    };
    auto quickDone = fast.start(ctx);
    quick.waitFor(1);
    ASSERT_TRUE(testkit::eventually([&] { return hub.subscribers() == 2; }));
    // One event is on its way, 256 wait in the queue, and the next one drops it.
    // The slow client takes the first off its queue before the rest come, or the
    // queue would fill one event sooner.
    for (int i = 1; i <= 258; i++) {
      hub.publish(i);
      quick.waitFor(static_cast<size_t>(i) + 1);  // the quick client keeps up
      if (i == 1) {
        ASSERT_TRUE(stall.waitHolding());
      }
    }
    EXPECT_EQ(hub.subscribers(), 1u);
    stall.release();
    auto st = slowDone.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), base::Code::Unavailable);
    EXPECT_EQ(st.error().text(), "fell behind; reconnect");
    EXPECT_EQ(slowGot, 257) << "what was queued still went out first";
    EXPECT_EQ(quick.waitFor(259).size(), 259u);
    hub.publish(999);
    EXPECT_EQ(quick.waitFor(260).back(), 999);
    cancel();
    EXPECT_TRUE(quickDone.get());
  }
}

TEST(Watch, FailedSendEndsTheStream) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    Hub<int> hub;
    Watcher w{detached, hub};
    w.snapshot = [] { return std::vector<int>{1}; };
    w.send = [](const int&) -> base::Status { return base::fail("broken pipe"); };
    auto st = w.start(base::Context::background()).get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "broken pipe");
    EXPECT_EQ(hub.subscribers(), 0u);
  }
}

}  // namespace
}  // namespace tarvo::server
