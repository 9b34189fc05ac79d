/*
 * Checks the fake clock, its timers and the system clock. Most cases arm callbacks on a FakeClock,
 * move it with advance() on the test's own thread and then read what the callbacks recorded, so no
 * real time needs to pass. The threaded cases use latches, joins and waitForTimers() to fix the
 * order of events. A Timer owns its registration, so the handles are kept in locals for as long as
 * the callback should stay armed.
 */
#include "internal/base/clock.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceRunsDueTimersInOrderShowingTheirTime) {
  FakeClock clock(1'765'702'800'000);
  std::vector<std::string> ran;
  auto note = [&](std::string name) {
    // name is captured by copy because the parameter is gone when the callback runs; clock and ran
    // are references to the test's locals. The time is read inside the callback, so a entry such
    // as a@10 shows what the clock said at that moment.
    return [&, name] { ran.push_back(fmt::format("{}@{}", name, (clock.steadyNow() - SteadyTime{}) / 1ms)); };
  };
  Timer c = clock.after(30ms, note("c"));
  Timer a = clock.after(10ms, note("a"));
  Timer b = clock.after(10ms, note("b"));  // same time: in arming order
  Timer never = clock.after(40ms, note("never"));
  never.reset();
  EXPECT_EQ(clock.timers(), 3u);
  EXPECT_EQ(clock.nextTimer(), SteadyTime{} + 10ms);

  clock.advance(9ms);
  EXPECT_TRUE(ran.empty());
  clock.advance(1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@10", "b@10"}));
  clock.advance(100ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@10", "b@10", "c@30"}));
  EXPECT_EQ(clock.steadyNow(), SteadyTime{} + 110ms);
  EXPECT_EQ(clock.nowMs(), 1'765'702'800'110);
  EXPECT_EQ(clock.timers(), 0u);
  a.reset();  // after it ran: harmless
}

TEST(FakeClock, TimersArmedByCallbacksRunWithinTheSameAdvance) {
  FakeClock clock;
  std::vector<int64_t> ticks;
  Timer t;
  std::function<void()> tick = [&] {
    ticks.push_back((clock.steadyNow() - SteadyTime{}) / 1s);
    t = clock.after(15s, tick);  // a callback may re-arm its own timer
  };
  t = clock.after(15s, tick);
  // The step covers four periods: ticks at 15, 30, 45 and 60, the last due exactly at the end.
  // That one re-arms for 75, so the next 14s stop at 74 and add nothing.
  clock.advance(60s);
  EXPECT_EQ(ticks, (std::vector<int64_t>{15, 30, 45, 60}));
  clock.advance(14s);
  EXPECT_EQ(ticks.size(), 4u);
  t.reset();
  EXPECT_EQ(clock.timers(), 0u);
}

TEST(FakeClock, WallTimeFollowsAndCanJumpAlone) {
  FakeClock clock(1000);
  int ran = 0;
  Timer t = clock.after(1s, [&] { ++ran; });
  clock.advance(500ms);
  EXPECT_EQ(clock.nowMs(), 1500);
  clock.setWall(1'765'702'800'000);  // the machine's clock set: no timer runs
  EXPECT_EQ(clock.now().time_since_epoch(), 1'765'702'800'000ms);
  EXPECT_EQ(clock.steadyNow(), SteadyTime{} + 500ms);
  EXPECT_EQ(ran, 0);
  clock.advance(500ms);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(clock.nowMs(), 1'765'702'800'500);
}

TEST(FakeClock, PastTimeRunsAtTheNextAdvance) {
  FakeClock clock;
  clock.advance(1s);
  int ran = 0;
  Timer t = clock.at(SteadyTime{}, [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  // at() only arms, even for a time already past; an advance of zero is enough to run it.
  clock.advance(0s);
  EXPECT_EQ(ran, 1);
  // A timer at the end of time is never armed.
  Timer never = clock.at(SteadyTime::max(), [&] { ++ran; });
  EXPECT_EQ(clock.timers(), 0u);
}

TEST(FakeClock, WaitForTimersSeesAnotherThreadArm) {
  FakeClock clock;
  EXPECT_FALSE(clock.waitForTimers(1, 1ms));
  std::atomic<bool> fired{false};
  Timer t;
  std::jthread armer([&] { t = clock.after(1s, [&] { fired = true; }); });
  ASSERT_TRUE(clock.waitForTimers(1));
  // The timer can be counted before the assignment to t is finished, so the join settles t first.
  armer.join();
  clock.advance(1s);
  EXPECT_TRUE(fired.load());
}

// Cancelling waits for a callback running on another thread, and releaseUnder
// lets go of the caller's lock meanwhile, since the callback needs it.
TEST(Timer, CancelWaitsForARunningCallbackWithoutHoldingTheLock) {
  FakeClock clock;
  std::mutex m;
  std::latch entered(1);
  std::atomic<bool> finished{false};
  Timer t = clock.after(1s, [&] {
    entered.count_down();
    std::lock_guard<std::mutex> g(m);  // held by the canceller until it lets go
    finished = true;
  });
  // Taken before the advancer starts, so the callback is sure to block on m until releaseUnder
  // lets go.
  std::unique_lock<std::mutex> l(m);
  std::jthread advancer([&] { clock.advance(1s); });
  entered.wait();
  t.releaseUnder(l);
  EXPECT_TRUE(l.owns_lock());
  EXPECT_TRUE(finished.load());
}

TEST(Timer, ResetFromInsideItsOwnCallbackAndMoves) {
  FakeClock clock;
  Timer t;
  int ran = 0;
  t = clock.after(1s, [&] {
    t.reset();
    ++ran;
  });
  Timer moved = std::move(t);
  // The callback resets the variable t, so the registration has to be back in t before it fires.
  t = std::move(moved);
  clock.advance(1s);
  EXPECT_EQ(ran, 1);
  Timer other = clock.after(1s, [&] { ran += 10; });
  other = clock.after(2s, [&] { ran += 100; });  // assigning cancels the first
  clock.advance(2s);
  // 1 from the first timer plus 100 from the replacement; the cancelled one would have added 10.
  EXPECT_EQ(ran, 101);
}

TEST(SystemClock, TimerRunsOnItsThread) {
  std::atomic<bool> ran{false};
  std::thread::id where;
  std::latch done(1);
  Timer t = systemClock().after(5ms, [&] {
    where = std::this_thread::get_id();
    ran = true;
    done.count_down();
  });
  // The latch also orders the plain write to where before the read below.
  done.wait();
  EXPECT_TRUE(ran.load());
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_GT(systemClock().nowMs(), 1'700'000'000'000);
  EXPECT_EQ(systemClock().steadyAfter(std::chrono::nanoseconds::max()), SteadyTime::max());
}

}  // namespace
}  // namespace tarvo::base
