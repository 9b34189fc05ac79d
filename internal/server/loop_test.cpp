#include "internal/server/loop.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "internal/testkit/testkit.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

using testkit::eventually;

// A loop on a fake clock that notes when each pass started. during(n) runs inside
// pass n (from 1), on the loop's thread.
class Looping {
 public:
  ~Looping() {
    cancel_();
    if (run_.valid()) run_.get();
  }
  void start(milliseconds period) {
    auto [ctx, cancel] = base::Context::withCancel(base::Context::withClock(base::Context::background(), clock));
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, period, c = ctx] {
      runLoop(c, kick, period, [this](const base::Context&) {
        size_t n;
        {
          std::lock_guard<std::mutex> g(mu_);
          starts_.push_back(std::chrono::duration_cast<milliseconds>(clock.steadyNow() - base::SteadyTime{}));
          n = starts_.size();
        }
        if (during) during(n);
      });
    });
  }
  // The start times once the loop has made n passes and waits for its next tick:
  // from then on nothing happens until the clock moves or a kick comes.
  std::vector<milliseconds> settled(size_t n) {
    EXPECT_TRUE(eventually([&] { return starts().size() >= n; }));
    EXPECT_TRUE(clock.waitForTimers(1));
    return starts();
  }
  std::vector<milliseconds> starts() {
    std::lock_guard<std::mutex> g(mu_);
    return starts_;
  }

  base::FakeClock clock;
  base::Kick kick;
  std::function<void(size_t)> during;

 private:
  std::mutex mu_;
  std::vector<milliseconds> starts_;
  base::CancelFunc cancel_;
  std::future<void> run_;
};

TEST(Loop, FirstPassAtOnceAndKicksDuringAPassCoalesce) {
  Looping r;
  std::promise<void> release;
  auto released = release.get_future().share();
  r.during = [&](size_t n) {
    if (n == 1) released.wait();
  };
  r.start(1h);
  ASSERT_TRUE(eventually([&] { return r.starts().size() == 1; }));  // without waiting an hour
  for (int i = 0; i < 10; i++) r.kick.kick();
  release.set_value();
  EXPECT_EQ(r.settled(2), (std::vector<milliseconds>{0ms, 0ms}));  // ten kicks, one more pass
  // A kick while waiting: a pass at once, and the ticks stay on their grid.
  r.clock.advance(10min);
  r.kick.kick();
  EXPECT_EQ(r.settled(3).back(), 10min);
  EXPECT_EQ(r.clock.nextTimer(), base::SteadyTime{} + 1h);
}

TEST(Loop, TicksStartPassesAPeriodApart) {
  Looping r;
  r.start(15s);
  r.settled(1);
  EXPECT_EQ(r.clock.nextTimer(), base::SteadyTime{} + 15s);
  for (int i = 1; i <= 3; i++) {
    r.clock.advance(14999ms);
    EXPECT_EQ(r.settled(i).size(), size_t(i)) << "a pass before its tick";
    r.clock.advance(1ms);
    EXPECT_EQ(r.settled(i + 1).back(), i * 15s);
  }
}

// A pass longer than the period: the tick that came during it runs one pass at
// once; the ticks it missed count once, and the next is on the period's grid.
TEST(Loop, ALongPassIsFollowedAtOnceByOneMore) {
  struct Case {
    milliseconds took, next;
  };
  for (const Case& k : {Case{1500ms, 2000ms}, Case{3500ms, 4000ms}, Case{1000ms, 2000ms}}) {
    SCOPED_TRACE(k.took.count());
    Looping r;
    r.during = [&](size_t n) {
      if (n == 1) r.clock.advance(k.took);  // the pass itself takes time
    };
    r.start(1s);
    EXPECT_EQ(r.settled(2), (std::vector<milliseconds>{0ms, k.took}));
    EXPECT_EQ(r.clock.nextTimer(), base::SteadyTime{} + k.next);
  }
}

}  // namespace
}  // namespace tarvo::server
