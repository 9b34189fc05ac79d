/*
 * Checks how contexts end, by cancel, deadline or parent, and what they hand down: causes, clocks
 * and values. Cases about time mostly put a FakeClock under the context and step it, using
 * waitForTimers() to know that another thread has armed its wait before the clock moves or the
 * cancel comes. The rest cover callback registrations, which run at most once and whose reset
 * waits for a callback running on another thread. Threads are joined before the plain locals they
 * write are read.
 */
#include "internal/base/context.h"

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  // A Status that holds a value means no error, so this is the state of a context that has not
  // ended.
  EXPECT_TRUE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.remaining());
  EXPECT_TRUE(bg.sleep(1ms).has_value());
}

TEST(Context, CancelWakesASleepOnAnotherThread) {
  FakeClock clock;
  auto [ctx, cancel] = Context::withCancel(Context::withClock(Context::background(), clock));
  Status got;
  std::jthread t([&, c = ctx] { got = c.sleep(1h); });
  // Without this the cancel could come before the sleep, which would then return from its early
  // done() check and never be woken.
  ASSERT_TRUE(clock.waitForTimers(1));  // asleep
  cancel();
  t.join();
  EXPECT_EQ(clock.timers(), 0u);  // the sleep's timer went with it
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled));
  EXPECT_EQ(got.error().text(), "context canceled");
  EXPECT_EQ(got.error().code(), Code::Canceled);
  cancel();  // twice is harmless
  EXPECT_TRUE(is(ctx.cause(), ErrCanceled));
}

TEST(Context, DeadlineEndsASleepAndItsChildren) {
  FakeClock clock;
  auto [ctx, cancel] = Context::withTimeout(Context::withClock(Context::background(), clock), 50ms);
  // Adds no timer: the value context shares ctx's cancel node, and withCancel asks for no deadline
  // of its own, so child takes over ctx's.
  auto [child, cancelChild] = Context::withCancel(Context::withValue(ctx, "k", 1));
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());
  EXPECT_EQ(*ctx.deadline(), SteadyTime{} + 50ms);
  Status s;
  std::jthread sleeper([&, c = child] { s = c.sleep(1h); });
  ASSERT_TRUE(clock.waitForTimers(2));  // the deadline and the sleep
  clock.advance(49ms);
  EXPECT_FALSE(child.done());
  EXPECT_EQ(child.remaining(), 1ms);
  clock.advance(1ms);  // ends the contexts on this thread, before advance returns
  EXPECT_TRUE(child.done());
  sleeper.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrDeadlineExceeded));
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  EXPECT_EQ(s.error().code(), Code::DeadlineExceeded);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.remaining(), 0ms);
}

TEST(Context, OnDoneRunsAtTheDeadlineWithoutAnyWaiter) {
  FakeClock clock;
  auto [ctx, cancel] = Context::withTimeout(Context::withClock(Context::background(), clock), 20ms);
  int ran = 0;
  DoneHook h = ctx.onDone([&] { ++ran; });
  clock.advance(19ms);
  EXPECT_EQ(ran, 0);
  clock.advance(1ms);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(is(ctx.cause(), ErrDeadlineExceeded));
  // The context has already ended, so this returns early: the cause stays the deadline's and the
  // callback does not run again.
  cancel();
  EXPECT_EQ(ran, 1);
}

// The system clock's own timer thread ends a context on time.
TEST(Context, SystemClockDeadlineFires) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  std::atomic<int> ran{0};
  std::latch fired(1);
  DoneHook h = ctx.onDone([&] {
    ++ran;
    fired.count_down();
  });
  fired.wait();  // on the timer thread, with nobody waiting on the context
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(ctx.done());
  cancel();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  // withDeadline compares the deadline with the clock before arming a timer, so the context is
  // ended on this thread before the call returns.
  auto [ctx, cancel] = Context::withDeadline(Context::background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(is(ctx.cause(), ErrDeadlineExceeded));
}

TEST(Context, TimeoutsPastWhatTheClockCountsSaturate) {
  // The first value is about 3.6e20 nanoseconds, well over the 9.2e18 that a signed 64-bit count
  // holds. Wrapped round, it could land in the past and end the context at once.
  for (auto d : {std::chrono::milliseconds(std::chrono::hours(99'999'999)), std::chrono::milliseconds::max()}) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), d);
    EXPECT_FALSE(ctx.done()) << d.count();
    auto left = ctx.remaining();
    // A deadline saturated to SteadyTime::max() is stored as none, so remaining() may be empty;
    // otherwise it must still be huge.
    EXPECT_TRUE(!left || *left > std::chrono::hours(24 * 365 * 100)) << d.count();
  }
}

TEST(Context, ChildrenEndWithParentsNotTheOtherWay) {
  auto [root, cancelRoot] = Context::withCancel(Context::background());
  auto [mid, cancelMid] = Context::withCancel(root);
  auto [leaf, cancelLeaf] = Context::withTimeout(Context::withValue(mid, "a", 1), 1h);
  auto [other, cancelOther] = Context::withCancel(root);

  cancelOther();
  EXPECT_TRUE(other.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(leaf.done());

  // The cause travels down one level at a time: each child's hook on its parent reads the parent's
  // cause and cancels the child with it.
  cancelRoot.cancel(Error("server: stopping"));
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  EXPECT_EQ(leaf.cause().text(), "server: stopping");
  EXPECT_EQ(leaf.err().error().text(), "server: stopping");
  // The first ending stays.
  EXPECT_TRUE(is(other.cause(), ErrCanceled));

  // A child of an ended parent starts ended.
  auto [late, cancelLate] = Context::withCancel(leaf);
  // An ended parent registers no hook, so withDeadline checks parent.done() itself and copies the
  // cause.
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.cause().text(), "server: stopping");
}

TEST(Context, ParentDeadlineWhenEarlier) {
  FakeClock clock;
  auto [p, cp] = Context::withTimeout(Context::withClock(Context::background(), clock), 1h);
  // Two hours is later than the parent's one, so c1 takes the parent's deadline; c2's minute is
  // sooner and gets its own timer.
  auto [c1, cc1] = Context::withTimeout(p, 2h);
  auto [c2, cc2] = Context::withTimeout(p, 1min);
  EXPECT_EQ(c1.deadline(), p.deadline());
  EXPECT_LT(*c2.deadline(), *p.deadline());
  EXPECT_EQ(clock.timers(), 2u);  // c1 needs no timer of its own
  clock.advance(1500ms);
  // 60000ms less the 1500ms gone by.
  EXPECT_EQ(c2.remaining(), 58500ms);
  clock.advance(58500ms);
  EXPECT_TRUE(c2.done());
  EXPECT_FALSE(c1.done());
  // The clock has moved 60s so far, so this brings it to exactly 1h, where p's timer ends p and,
  // through its hook, c1.
  clock.advance(59min);
  EXPECT_TRUE(c1.done());
  EXPECT_EQ(clock.timers(), 0u);
}

// A clock set on a child is the one its sleeps, waits and timeouts follow; a
// deadline the parent has on another clock still ends it.
TEST(Context, ClockFollowsTheChain) {
  FakeClock clock;
  EXPECT_EQ(&Context::background().clock(), &systemClock());
  auto [real, cancelReal] = Context::withTimeout(Context::background(), 1h);
  // Neither wrapper has a cancel node of its own; both point at real's, whose deadline stays on
  // the system clock.
  Context faked = Context::withValue(Context::withClock(real, clock), "k", 1);
  EXPECT_EQ(&faked.clock(), &clock);
  EXPECT_EQ(&Context::detached(faked).clock(), &clock);
  auto [timed, cancelTimed] = Context::withTimeout(faked, 2h);
  EXPECT_EQ(timed.deadline(), SteadyTime{} + 2h);  // the real hour is not on this clock
  // Only timed's two hours are armed here; the one-hour timer is on the system clock.
  EXPECT_EQ(clock.timers(), 1u);
  cancelReal();
  EXPECT_TRUE(faked.done());
  EXPECT_TRUE(timed.done());
  // Ending timed through its parent also drops its deadline timer.
  EXPECT_EQ(clock.timers(), 0u);
}

TEST(Context, ValuesChainAndDetached) {
  Context ctx = Context::withValue(Context::background(), "token", std::string("alice"));
  ctx = Context::withValue(ctx, "role", 7);
  auto [c, cancel] = Context::withCancel(ctx);
  Context shadow = Context::withValue(c, "token", std::string("bob"));

  ASSERT_NE(c.value<std::string>("token"), nullptr);
  EXPECT_EQ(*c.value<std::string>("token"), "alice");
  // The lookup walks from the innermost context outwards and stops at the first matching key, so
  // bob hides alice here while c still finds alice.
  EXPECT_EQ(*shadow.value<std::string>("token"), "bob");
  EXPECT_EQ(*shadow.value<int>("role"), 7);
  EXPECT_EQ(shadow.value<int>("token"), nullptr);  // wrong type
  EXPECT_EQ(shadow.value<int>("missing"), nullptr);

  // Keeps the parent link for value lookups but has no cancel node, so it has no deadline and
  // cancelling c does not reach it.
  Context d = Context::detached(shadow);
  cancel();
  EXPECT_TRUE(shadow.done());
  EXPECT_FALSE(d.done());
  EXPECT_FALSE(d.deadline());
  EXPECT_EQ(*d.value<std::string>("token"), "bob");
  auto [dc, cancelDc] = Context::withCancel(d);
  EXPECT_FALSE(dc.done());
}

TEST(Context, OnDoneOnceNeverWhenAlreadyDoneAndDeregisters) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int a = 0, b = 0;
  DoneHook ha = ctx.onDone([&] { ++a; });
  {
    DoneHook hb = ctx.onDone([&] { ++b; });
  }  // destroyed: deregistered
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  // On an ended context this returns an empty hook and drops the callback instead of running it.
  DoneHook hc = ctx.onDone([&] { ++c; });
  EXPECT_EQ(c, 0);
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false};
  DoneHook h = ctx.onDone([&] {
    entered.count_down();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::jthread canceller([&, c = cancel] { c(); });
  entered.wait();
  std::atomic<bool> finishedFirst{false};
  std::jthread resetter([&] {
    h.reset();
    finishedFirst = finished.load();
  });
  // The resetter may get to reset() before or after this; either way it can return only once the
  // callback has finished, so the check holds in both orders.
  release = true;
  resetter.join();
  EXPECT_TRUE(finishedFirst.load());  // reset came back only after the callback
}

TEST(Context, ResetFromInsideItsOwnCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  DoneHook h;
  bool ran = false;
  h = ctx.onDone([&] {
    // reset() sees that the callback is running on this very thread and returns instead of waiting
    // for itself. The function was moved out of the map before the call, so deregistering does not
    // destroy it while it runs.
    h.reset();
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

// Many waiters on one condition, cancelled while the waiters hold and release the lock:
// the callback needs the waiter's lock, so deregistering must not deadlock.
TEST(Context, WaitForWakesOnCancelAndPredicate) {
  // Repeated so that the cancel meets the waiters at different points.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    std::atomic<int> woke{0};
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, c = ctx] {
        std::unique_lock<std::mutex> l(m);
        while (true) {
          // The predicate is checked before the context, so items left in ready are still taken
          // after the cancel. A waiter leaves only when the context has ended and ready is 0.
          bool got = c.waitFor(l, cv, [&] { return ready > 0; });
          if (!got) break;
          --ready;
        }
        ++woke;
      });
    }
    {
      std::lock_guard<std::mutex> g(m);
      ready = 3;
      cv.notify_all();
    }
    cancel();
    // Destroying a jthread joins it, so woke is final afterwards.
    ts.clear();
    EXPECT_EQ(woke.load(), 4);
  }
}

TEST(Context, WaitUntilGivesUpAtItsTime) {
  FakeClock clock;
  auto [ctx, cancel] = Context::withCancel(Context::withClock(Context::background(), clock));
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> back{false};
  bool got = true, held = false;
  std::jthread waiter([&, c = ctx] {
    std::unique_lock<std::mutex> l(m);
    got = c.waitUntil(l, cv, clock.steadyNow() + 20ms, [] { return false; });
    // The lock is let go while the timer and hook are released, so this checks that it is held
    // again on return.
    held = l.owns_lock();
    back = true;
  });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(19ms);
  EXPECT_FALSE(back.load());  // its timer has not run: nothing can have woken it for good
  clock.advance(1ms);
  waiter.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(held);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(clock.timers(), 0u);

  // A time already past gives up at once.
  std::unique_lock<std::mutex> l(m);
  // The fake clock is not moved again, so no timer can end this wait; the comparison of the clock
  // with the given time does.
  EXPECT_FALSE(ctx.waitUntil(l, cv, clock.steadyNow(), [] { return false; }));
}

// Cancels racing with deadlines and with children being made and dropped.
TEST(Context, RacingCancelsAndTimers) {
  std::atomic<int> ended{0};
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Timeouts cycle through 0, 1 and 2ms. With 0 the deadline has passed by the time it is
        // checked, so p starts ended and the hook below registers nothing.
        auto [p, cp] = Context::withTimeout(Context::background(), std::chrono::milliseconds(i % 3));
        auto [c, cc] = Context::withCancel(p);
        DoneHook h = c.onDone([&] { ++ended; });
        // About half the rounds cancel at once; the others are left to the deadline, which also
        // ends the wait below.
        if ((i + t) % 2) cp();
        if (c.done()) continue;
        c.wait();
      }
    });
  }
  ts.clear();
  // 4 threads times 300 rounds, with at most one run per hook. It is an upper bound because
  // contexts that ended before registration add nothing.
  EXPECT_LE(ended.load(), 1200);
}

}  // namespace
}  // namespace tarvo::base
