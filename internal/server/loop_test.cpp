#include "internal/server/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "internal/testkit/testkit.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;

using testkit::eventually;

TEST(Loop, FirstPassAtOnceAndKicksDuringAPassCoalesce) {
  base::Kick kick;
  std::atomic<int> passes{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    runLoop(c, kick, 1h, [&](const base::Context&) {
      if (++passes == 1) released.wait();
    });
  });
  eventually([&] { return passes.load() == 1; });
  EXPECT_EQ(passes.load(), 1);  // without waiting an hour
  for (int i = 0; i < 10; i++) kick.kick();
  release.set_value();
  eventually([&] { return passes.load() == 2; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes.load(), 2);  // ten kicks, one more pass
  cancel();
  run.get();
  EXPECT_EQ(passes.load(), 2);  // cancelling while waiting runs no other pass
}

TEST(Loop, TicksStartPassesAPeriodApart) {
  base::Kick kick;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  const auto t0 = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&, c = ctx] {
    runLoop(c, kick, 40ms, [&](const base::Context&) {
      std::lock_guard<std::mutex> g(mu);
      starts.push_back(std::chrono::steady_clock::now());
    });
  });
  eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return starts.size() >= 4;
  });
  cancel();
  run.get();
  ASSERT_GE(starts.size(), 4u);
  // Tick i comes no sooner than i periods after the loop began.
  for (size_t i = 1; i < starts.size(); i++) EXPECT_GE(starts[i] - t0, i * 40ms);
}

TEST(Loop, ALongPassIsFollowedAtOnceByOneMore) {
  // Period 1 s; the first pass takes 1.5 s, so the tick at 1 s waits for it and
  // runs at once (0.5 s before the next tick would), and it counts once.
  base::Kick kick;
  std::vector<std::chrono::steady_clock::time_point> starts, ends;
  std::mutex mu;
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    runLoop(c, kick, 1000ms, [&](const base::Context&) {
      {
        std::lock_guard<std::mutex> g(mu);
        starts.push_back(std::chrono::steady_clock::now());
      }
      if (starts.size() == 1) std::this_thread::sleep_for(1500ms);
      std::lock_guard<std::mutex> g(mu);
      ends.push_back(std::chrono::steady_clock::now());
    });
  });
  eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return starts.size() >= 3;
  });
  cancel();
  run.get();
  ASSERT_GE(starts.size(), 3u);
  EXPECT_LT(starts[1] - ends[0], 400ms);   // at once, not at the next tick
  EXPECT_GE(starts[2] - starts[0], 1900ms);  // then on the period's grid: one pass for the missed tick
}

}  // namespace
}  // namespace tarvo::server
