// The reading budget: shares are granted while they fit, a call waits on the
// clock for others to give theirs back, and is then refused.
#include "internal/server/library/librarymem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.h"

namespace tarvo::server {
namespace {

TEST(ByteBudget, SharesFitOrWaitThenAreRefused) {
  base::FakeClock clock;
  auto ctx = base::Context::withClock(base::Context::background(), clock);
  ByteBudget b(100);

  auto big = b.reserve(ctx, 101, std::chrono::seconds(30));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), base::Code::ResourceExhausted);

  auto a = b.reserve(ctx, 60, std::chrono::seconds(30));
  ASSERT_TRUE(a);
  // 60 + 50 does not fit: the second waits, and gets its share when the first goes.
  auto waiting = std::async(std::launch::async, [&] { return b.reserve(ctx, 50, std::chrono::seconds(30)); });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(b.used(), 60);
  a->reset();
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(b.used(), 50);

  // Nobody gives back: refused once the wait runs out, holding nothing.
  auto late = std::async(std::launch::async, [&] { return b.reserve(ctx, 60, std::chrono::seconds(30)); });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(std::chrono::seconds(30));
  auto refused = late.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::Unavailable);
  EXPECT_EQ(refused.error().text(), "the server is busy reading other files: try again in a moment");
  EXPECT_EQ(b.used(), 50);
  got->reset();
  EXPECT_EQ(b.used(), 0);
  EXPECT_EQ(b.peak(), 60);
}

// Calls for one file that come while its answer is being made wait for that answer;
// later calls take it as kept; a failure is shared by those waiting, and not kept.
TEST(OncePerFile, OneMakingPerFile) {
  OncePerFile once;
  auto ctx = base::Context::background();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> made{0};
  auto slow = [&]() -> base::Result<std::string> {
    ++made;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
    return std::string("preview-a");
  };
  std::vector<std::future<base::Result<std::string>>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return once.get(ctx, "a", slow); }));
  while (made.load() == 0) std::this_thread::yield();  // the first is making it
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return once.get(ctx, "a", []() -> base::Result<std::string> { return base::fail("made twice"); });
    }));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "preview-a");
  }
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(*once.get(ctx, "a", [] { return base::Result<std::string>(base::fail("made again")); }), "preview-a");

  auto failed = once.get(ctx, "b", [] { return base::Result<std::string>(base::fail("busy")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "busy");
  EXPECT_EQ(*once.get(ctx, "b", [] { return base::Result<std::string>(std::string("preview-b")); }), "preview-b");
}

}  // namespace
}  // namespace tarvo::server
