#include "internal/base/executor.h"

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/kick.h"
#include "internal/base/queue.h"

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

TEST(ThreadExecutor, SpawnedTasksRunTogetherAndShutdownJoinsThem) {
  ThreadExecutor ex;
  // Each task waits for the other: they run at once or never end.
  std::latch both(2);
  std::atomic<int> ended{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ex.spawn([&] {
      both.arrive_and_wait();
      ++ended;
    }));
  }
  ex.shutdown();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(ex.running(), 0u);

  // Refused once shut down: nothing runs, and what the task held is let go.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> seen = held;
  EXPECT_FALSE(ex.spawn([held] { ADD_FAILURE() << "ran after shutdown"; }));
  EXPECT_FALSE(ex.post([held = std::move(held)] { ADD_FAILURE() << "ran after shutdown"; }));
  EXPECT_TRUE(seen.expired());
}

TEST(ThreadExecutor, PostsRunInOrderOffTheCallersStack) {
  std::vector<int> ran;
  std::mutex mu;
  {
    ThreadExecutor ex(1);
    {
      // The caller holds the lock the posts take: they wait for it, not the caller for them.
      std::lock_guard<std::mutex> g(mu);
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(ex.post([&, i] {
          std::lock_guard<std::mutex> in(mu);
          ran.push_back(i);
        }));
      }
    }
    ex.shutdown();  // the posts already given still run
  }
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(TaskGroup, StopEndsItsTasksAndWaitsForThemAndTheirCaptures) {
  ThreadExecutor ex;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> seen = held;
  std::atomic<int> ended{0};
  {
    TaskGroup g(ex);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(g.spawn([&, held](const Context& ctx) {
        ctx.wait();  // until the group stops
        ++ended;
      }));
    }
    held.reset();
    EXPECT_EQ(g.running(), 3u);
    g.stop();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_TRUE(seen.expired());
    EXPECT_EQ(g.running(), 0u);
    EXPECT_FALSE(g.spawn([](const Context&) { ADD_FAILURE() << "ran after stop"; }));
    EXPECT_FALSE(g.post([](const Context&) { ADD_FAILURE() << "ran after stop"; }));
  }
  // A group ends its own tasks only: another group on the executor goes on.
  TaskGroup a(ex), b(ex);
  ASSERT_TRUE(a.spawn([](const Context& ctx) { ctx.wait(); }));
  ASSERT_TRUE(b.spawn([](const Context& ctx) { ctx.wait(); }));
  a.stop();
  EXPECT_FALSE(b.context().done());
  EXPECT_EQ(b.running(), 1u);
}

TEST(TaskGroup, WaitLetsTasksFinishOnTheirOwn) {
  ThreadExecutor ex;
  TaskGroup g(ex);
  std::atomic<int> sum{0};
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(g.post([&, i](const Context& ctx) {
      EXPECT_FALSE(ctx.done());
      sum += i;
    }));
  }
  ASSERT_TRUE(g.spawn([&](const Context& ctx) {
    // A task may add another to its own group while the group is waited for.
    EXPECT_TRUE(g.spawn([&](const Context&) { sum += 100; }));
    EXPECT_FALSE(ctx.done());
  }));
  g.wait();
  EXPECT_EQ(sum.load(), 155);
  EXPECT_FALSE(g.context().done());
}

// A test of timing on the fake: every step is a move of the clock followed by
// what the code did, with no polling and no real sleep.
TEST(FakeExecutor, RunsTasksOnTheFakeClockUntilIdle) {
  FakeClock clock;
  FakeExecutor ex(clock);
  TaskGroup g(ex, Context::withClock(Context::background(), clock));
  std::mutex mu;
  std::vector<std::string> notes;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> l(mu);
    notes.push_back(fmt::format("{}@{}", what, (clock.steadyNow() - SteadyTime{}) / 1s));
  };
  auto seen = [&] {
    std::lock_guard<std::mutex> l(mu);
    return notes;
  };
  using Notes = std::vector<std::string>;

  Queue<int> jobs(4);
  // A worker that takes a job, then rests five minutes before the next.
  ASSERT_TRUE(g.spawn([&](const Context& ctx) {
    while (auto j = jobs.pop(ctx)) {
      note(fmt::format("job{}", *j));
      if (!ctx.sleep(5min)) break;
    }
  }));
  // A watchdog that gives up waiting for a kick after a minute.
  Kick kick;
  ASSERT_TRUE(g.spawn([&](const Context& ctx) {
    note(kick.waitFor(ctx, 1min) ? "kicked" : "gave up");
  }));
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(seen(), Notes{});

  ASSERT_TRUE(ex.post([&] { EXPECT_TRUE(jobs.tryPush(1)); }));
  EXPECT_TRUE(jobs.tryPush(2));
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(seen(), (Notes{"job2@0"}));  // the test's push came first; the post waited for runUntilIdle

  ASSERT_TRUE(ex.advance(60s - 1ns));
  EXPECT_EQ(seen(), (Notes{"job2@0"}));
  ASSERT_TRUE(ex.advance(4min + 1ns));  // stops at each timer on the way
  EXPECT_EQ(seen(), (Notes{"job2@0", "gave up@60", "job1@300"}));

  // Timers due now run too.
  Timer now = clock.at(clock.steadyNow(), [&] { note("timer"); });
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(seen().back(), "timer@300");

  g.stop();
  ASSERT_TRUE(ex.runUntilIdle());  // the group's count falls before the threads are gone
  EXPECT_EQ(ex.running(), 0u);
}

TEST(FakeExecutor, TellsOfATaskThatBlocksOutsideAContextWait) {
  FakeClock clock;
  FakeExecutor ex(clock);
  std::mutex held;
  std::unique_lock<std::mutex> l(held);
  ASSERT_TRUE(ex.spawn([&] { std::lock_guard<std::mutex> g(held); }));
  EXPECT_FALSE(ex.runUntilIdle(50ms));
  EXPECT_EQ(ex.running(), 1u);
  l.unlock();
  EXPECT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(ex.running(), 0u);
}

}  // namespace
}  // namespace tarvo::base
