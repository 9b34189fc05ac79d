// The reading budget: shares are granted while they fit, a call waits on the
// clock for others to give theirs back, and is then refused.
#include "internal/server/librarymem.h"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace tarvo::server
