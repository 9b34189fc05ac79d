/*
 * Exercises the blocking and wake-up behaviour of Queue, Kick, UniqueLock, RWLock and Coalescer.
 * Threads are std::jthread, which joins when destroyed, so scopes and declaration order decide
 * when a test waits for its threads. Results are read after a join or through atomics. Deadlines
 * run on a FakeClock moved by hand, and Coalescer runs are queued in a list, so these tests need
 * no real delays to reach a given state.
 */
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/coalesce.h"
#include "internal/base/kick.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/rwlock.h"

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 10 s (robust on a loaded machine).
template <class F>
bool eventually(F cond) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Queue, OrderCapacityAndTry) {
  Queue<std::string> q(2);
  auto bg = Context::background();
  EXPECT_TRUE(q.push(bg, "a"));
  EXPECT_TRUE(q.tryPush("b"));
  // Two items fill the capacity of 2, so the third is refused and the size stays 2.
  EXPECT_FALSE(q.tryPush("c"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop(bg), "a");
  EXPECT_EQ(q.tryPop(), "b");
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(Queue, PushWaitsForRoom) {
  Queue<int> q(1);
  auto bg = Context::background();
  ASSERT_TRUE(q.push(bg, 1));
  std::atomic<bool> pushed{false};
  // The push may start before or after the pop below. If before, it waits for room; the results
  // are the same either way.
  std::jthread t([&] {
    pushed = q.push(bg, 2);
  });
  EXPECT_EQ(q.pop(bg), 1);
  t.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.pop(bg), 2);
}

TEST(Queue, CloseWakesWaitersAndDrains) {
  Queue<int> q(4);
  auto bg = Context::background();
  // Starts as 0, not nullopt, so the check below proves that pop returned and wrote its result.
  std::optional<int> got = 0;
  std::jthread t([&] { got = q.pop(bg); });
  // Whether the thread is already waiting or has yet to call pop, an empty closed queue gives it
  // nullopt.
  q.close();
  t.join();
  EXPECT_EQ(got, std::nullopt);

  Queue<int> q2(4);
  q2.push(bg, 1);
  q2.push(bg, 2);
  // Closing refuses new items but keeps the two queued: they come out in order, and only then does
  // pop report the end.
  q2.close();
  EXPECT_TRUE(q2.closed());
  EXPECT_FALSE(q2.push(bg, 3));
  EXPECT_FALSE(q2.tryPush(3));
  EXPECT_EQ(q2.pop(bg), 1);
  EXPECT_EQ(q2.pop(bg), 2);
  EXPECT_EQ(q2.pop(bg), std::nullopt);
}

TEST(Queue, ContextEndsBlockedPopAndPush) {
  struct Case {
    const char* name;
    bool deadline;
  };
  for (Case c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto on = Context::withClock(Context::background(), clock);
    auto [ctx, cancel] = c.deadline ? Context::withTimeout(on, 30ms) : Context::withCancel(on);
    // One queue is empty and one full, so the pop and the push below both have to wait.
    Queue<int> empty(1), full(1);
    ASSERT_TRUE(full.tryPush(1));
    // Both results start as the opposite of what is expected, so a thread that never wrote its own
    // would fail the test.
    std::optional<int> popped = 7;
    bool pushed = true;
    std::jthread a([&, ctx = ctx] { popped = empty.pop(ctx); });
    std::jthread b([&, ctx = ctx] { pushed = full.push(ctx, 2); });
    if (c.deadline) {
      // At 29 of 30 ms the context must still be live; the last millisecond ends it.
      clock.advance(29ms);
      EXPECT_EQ(full.size(), 1u);
      EXPECT_FALSE(ctx.done());
      clock.advance(1ms);
    } else {
      cancel();
    }
    a.join();
    b.join();
    EXPECT_EQ(popped, std::nullopt);
    EXPECT_FALSE(pushed);
    // Still the one original item: the push that gave up left nothing behind.
    EXPECT_EQ(full.size(), 1u);
  }
}

TEST(Queue, ManyProducersAndConsumersLoseNothing) {
  Queue<int> q(8);
  auto bg = Context::background();
  std::atomic<long> sum{0};
  {
    // Declared outside the producers' scope, so the consumers are joined last, after the close
    // below.
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        while (auto v = q.pop(bg)) sum += *v;
      });
    }
    {
      // This vector's end joins the producers, so every push is finished before the queue closes;
      // closing earlier would make pushes fail.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(q.push(bg, i));
        });
      }
    }
    // Without this the consumers would wait for ever on the drained queue, and the join at the end
    // of their scope would hang.
    q.close();
  }
  // 1 to 1000 adds up to 500500, once for each of three producers. A lost item lowers the sum and
  // a doubled one raises it.
  EXPECT_EQ(sum.load(), 3 * 500500);
}

TEST(Kick, NeverBlocksAndCoalesces) {
  Kick k;
  // A thousand kicks leave a single one pending: the wait takes it and the take after that finds
  // none.
  for (int i = 0; i < 1000; ++i) k.kick();
  EXPECT_TRUE(k.wait(Context::background()));
  EXPECT_FALSE(k.take());
  EXPECT_FALSE(k.waitFor(Context::background(), 0ms));
  k.kick();
  EXPECT_TRUE(k.take());
  EXPECT_FALSE(k.take());
}

TEST(Kick, WakesAWaiterAndEndsWithContext) {
  Kick k;
  std::atomic<int> woke{0};
  std::jthread t([&] {
    if (k.waitFor(Context::background(), std::chrono::nanoseconds::max())) ++woke;  // no overflow
  });
  // A kick that comes before the wait stays pending, so the thread wakes whichever goes first.
  k.kick();
  t.join();
  EXPECT_EQ(woke.load(), 1);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  bool got = true;
  std::jthread w([&, ctx = ctx] { got = k.wait(ctx); });
  cancel();
  w.join();
  EXPECT_FALSE(got);
}

// waitFor gives up exactly at its time on the context's clock, and a kick before
// then wins.
TEST(Kick, WaitForFollowsTheContextsClock) {
  FakeClock clock;
  auto ctx = Context::withClock(Context::background(), clock);
  Kick k;
  for (bool kicked : {false, true}) {
    SCOPED_TRACE(kicked);
    // -1 means the wait has not returned; 0 and 1 are its two answers.
    std::atomic<int> got{-1};
    std::jthread w([&] { got = k.waitFor(ctx, 15s); });
    // The clock may move only once the wait has set its timer. Otherwise the 15 s could be counted
    // from the later time, and the last millisecond would not end it.
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(14999ms);
    EXPECT_EQ(got.load(), -1);  // its timer has not run, so nothing ended the wait
    if (kicked) k.kick();
    if (!kicked) clock.advance(1ms);
    w.join();
    EXPECT_EQ(got.load(), kicked ? 1 : 0);
    // Both endings, by time and by kick, must take their timer off the clock.
    EXPECT_EQ(clock.timers(), 0u);
  }
}

// Whether another thread could take m now (it gives it back at once).
bool freeElsewhere(Mutex& m) {
  bool took = false;
  // It has to be another thread: try_lock on a std::mutex the calling thread already holds is
  // undefined. The join at once makes took readable without an atomic.
  std::jthread([&] {
    if (m.try_lock()) {
      took = true;
      m.unlock();
    }
  }).join();
  return took;
}

TEST(UniqueLock, LetsGoInAWaitAndBetweenHolds) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  // Locked before the setter starts, so ready cannot be set until the wait has let go of the
  // mutex.
  UniqueLock l(mu);
  std::jthread setter([&] {
    MutexLock g(mu);  // taken only once the wait let go of it
    ready = true;
    cv.notify_all();
  });
  ASSERT_TRUE(Context::background().waitFor(l, cv, [&] { return ready; }));
  EXPECT_FALSE(freeElsewhere(mu)) << "the wait returns with the lock held";
  l.unlock();
  EXPECT_TRUE(freeElsewhere(mu));
  l.lock();
  EXPECT_FALSE(freeElsewhere(mu));
}

TEST(RWLock, WaitingWriterGoesBeforeNewReaders) {
  RWLock rw;
  // The list has its own mutex, so recording the order does not depend on the lock under test.
  std::mutex om;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> g(om);
    order.push_back(std::move(s));
  };

  rw.lock_shared();  // the first reader
  std::jthread writer([&] {
    std::unique_lock<RWLock> l(rw);
    note("writer");
  });
  // Once the writer waits, new readers are held back.
  ASSERT_TRUE(eventually([&] {
    // Success means the writer is not waiting yet. Giving the lock back takes the readers from 2
    // to 1, never to 0, so polling cannot let the writer in.
    if (rw.try_lock_shared()) {
      rw.unlock_shared();
      return false;
    }
    return true;
  }));
  std::latch arriving(1);
  std::jthread reader([&] {
    // Says only that the reader is about to lock. Arriving late changes nothing: it is held back
    // while the writer waits or holds, and otherwise comes after it.
    arriving.count_down();
    std::shared_lock<RWLock> l(rw);
    note("reader");
  });
  arriving.wait();
  // The last reader leaving wakes the writer, whose unlock then wakes the reader.
  rw.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(RWLock, WriterGetsInWhileReadersKeepComing) {
  RWLock rw;
  std::atomic<bool> stop{false}, writerIn{false};
  std::latch allIn(4);
  std::vector<std::jthread> readers;
  // Readers overlap so that there is always one inside: a lock preferring readers
  // would never let the writer in.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      bool first = true;
      while (!stop.load()) {
        std::shared_lock<RWLock> l(rw);
        // Counted on a reader's first pass only: the latch stands at 4 and must not go below zero.
        if (first) allIn.count_down();
        first = false;
        std::this_thread::sleep_for(1ms);  // holds the read lock a while
      }
    });
  }
  allIn.wait();
  std::jthread writer([&] {
    std::unique_lock<RWLock> l(rw);
    writerIn = true;
  });
  EXPECT_TRUE(eventually([&] { return writerIn.load(); }));
  // Must be set before the scope ends, or the readers would loop on and their joins never return.
  stop = true;
}

TEST(RWLock, TryLock) {
  RWLock rw;
  ASSERT_TRUE(rw.try_lock());
  EXPECT_FALSE(rw.try_lock());
  EXPECT_FALSE(rw.try_lock_shared());
  rw.unlock();
  ASSERT_TRUE(rw.try_lock_shared());
  ASSERT_TRUE(rw.try_lock_shared());
  // Two readers share the lock, and a writer is refused until both have let go.
  EXPECT_FALSE(rw.try_lock());
  rw.unlock_shared();
  rw.unlock_shared();
  EXPECT_TRUE(rw.try_lock());
  rw.unlock();
}

// A Coalescer whose posts wait in a list until the test runs them.
struct Posted {
  std::vector<std::function<void()>> fns;
  int steps = 0;
  std::function<void()> during;  // runs inside each step
  // Both callbacks capture this, so a Posted must stay where it was built.
  Coalescer c{[this](std::function<void()> fn) { fns.push_back(std::move(fn)); }, [this] {
                ++steps;
                // The exchange empties during before calling it, so it runs in one step only and
                // its wakes do not repeat in the next.
                if (during) std::exchange(during, nullptr)();
              }};
  void runAll() {
    while (!fns.empty()) {
      // Moved out and erased before the call, because running it may append to the list. It is
      // destroyed after each turn, which drops the owner it holds.
      auto fn = std::move(fns.front());
      fns.erase(fns.begin());
      fn();
    }
  }
};

TEST(Coalescer, HeldUntilReleasedThenWakesFold) {
  Posted p;
  auto owner = std::make_shared<int>(0);
  p.c.kick(owner);
  p.c.kick(owner);
  EXPECT_TRUE(p.fns.empty()) << "no step before release";
  p.c.release(owner);
  p.c.release(owner);  // released once
  p.c.kick(owner);     // folded into the queued step
  EXPECT_EQ(p.fns.size(), 1u);
  p.runAll();
  EXPECT_EQ(p.steps, 1);

  // Wakes during a step ask for exactly one more, on the same run.
  p.during = [&] {
    p.c.kick(owner);
    p.c.kick(owner);
  };
  p.c.kick(owner);
  p.runAll();
  // One step from before, one for this kick, and one for the two wakes inside it: 3.
  EXPECT_EQ(p.steps, 3);
  EXPECT_TRUE(p.fns.empty());
}

TEST(Coalescer, EndStopsStepsAndIsOnce) {
  Posted p;
  std::weak_ptr<int> watch;
  {
    auto owner = std::make_shared<int>(0);
    watch = owner;
    // When this scope ends, the queued run is all that keeps the owner alive.
    p.c.release(owner);
  }
  EXPECT_FALSE(watch.expired()) << "the queued run holds its owner";
  EXPECT_TRUE(p.c.end());
  EXPECT_FALSE(p.c.end());
  EXPECT_TRUE(p.c.ended());
  p.runAll();
  EXPECT_EQ(p.steps, 0) << "a run queued before the end does not step";
  // Running the queued function dropped it, and the last reference to the owner with it.
  EXPECT_TRUE(watch.expired());
  p.c.kick(nullptr);
  EXPECT_TRUE(p.fns.empty());

  // Ended inside a step: the wake it took meanwhile runs nothing more.
  Posted q;
  q.during = [&] {
    q.c.kick(nullptr);
    EXPECT_TRUE(q.c.end());
  };
  q.c.release(nullptr);
  q.runAll();
  // The wake alone would have asked for a second step; ending in the same step cancels it.
  EXPECT_EQ(q.steps, 1);
}

}  // namespace
}  // namespace tarvo::base
