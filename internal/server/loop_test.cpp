#include "internal/server/loop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/base/executor.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A loop on a fake clock that notes when each pass started. during(n) runs inside
// pass n (from 1), on the loop's thread.
class Looping {
 public:
  ~Looping() {
    cancel_();
  }
  void start(milliseconds period) {
    auto [ctx, cancel] = base::Context::withCancel(base::Context::withClock(base::Context::background(), clock));
    cancel_ = cancel;
    ex.spawn([this, period, c = ctx] {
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
  std::vector<milliseconds> settled() {
    EXPECT_TRUE(ex.runUntilIdle());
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

 public:
  // Joins the loop once the cancel has ended it.
  base::FakeExecutor ex{clock};
};

TEST(Loop, FirstPassAtOnceAndKicksDuringAPassCoalesce) {
  Looping r;
  r.during = [&](size_t n) {
    if (n == 1) {
      for (int i = 0; i < 10; i++) r.kick.kick();
    }
  };
  r.start(1h);
  // Without waiting an hour; ten kicks, one more pass.
  EXPECT_EQ(r.settled(), (std::vector<milliseconds>{0ms, 0ms}));
  // A kick while waiting: a pass at once, and the ticks stay on their grid.
  r.clock.advance(10min);
  r.kick.kick();
  auto starts = r.settled();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts.back(), 10min);
  EXPECT_EQ(r.clock.nextTimer(), base::SteadyTime{} + 1h);
}

TEST(Loop, TicksStartPassesAPeriodApart) {
  Looping r;
  r.start(15s);
  EXPECT_EQ(r.settled().size(), 1u);
  EXPECT_EQ(r.clock.nextTimer(), base::SteadyTime{} + 15s);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(r.ex.advance(14999ms));
    EXPECT_EQ(r.settled().size(), size_t(i)) << "a pass before its tick";
    ASSERT_TRUE(r.ex.advance(1ms));
    auto starts = r.settled();
    ASSERT_EQ(starts.size(), size_t(i + 1));
    EXPECT_EQ(starts.back(), i * 15s);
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
    EXPECT_EQ(r.settled(), (std::vector<milliseconds>{0ms, k.took}));
    EXPECT_EQ(r.clock.nextTimer(), base::SteadyTime{} + k.next);
  }
}

}  // namespace
}  // namespace tarvo::server
