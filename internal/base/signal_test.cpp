// Its own program: stop signals are process-wide, and main must block them before any
// thread starts.
#include "internal/base/signal.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

bool waitDone(const Context& c) {
  auto [limit, cancel] = Context::withTimeout(Context::background(), 10s);
  auto [both, cancelBoth] = Context::withCancel(limit);
  DoneHook h = c.onDone([cb = cancelBoth] { cb(); });
  if (c.done()) return true;
  both.wait();
  return c.done();
}

TEST(SignalDeathTest, SecondSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Context c = signalContext(Context::background());
        ::kill(::getpid(), SIGINT);
        if (!waitDone(c)) std::_Exit(3);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(10s);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(Signal, StopSignalEndsEveryContext) {
  // Ending the parent ends the child without a signal.
  {
    auto [parent, cancel] = Context::withCancel(Context::background());
    Context c = signalContext(parent);
    EXPECT_FALSE(c.done());
    cancel();
    EXPECT_TRUE(c.done());
  }
  Context a = signalContext(Context::background());
  Context b = signalContext(Context::withValue(Context::background(), "k", 1));
  EXPECT_FALSE(a.done());
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(waitDone(a));
  ASSERT_TRUE(waitDone(b));
  EXPECT_TRUE(is(a.cause(), ErrCanceled));
  EXPECT_EQ(*b.value<int>("k"), 1);
  // After the signal, new ones start ended.
  EXPECT_TRUE(signalContext(Context::background()).done());
}

}  // namespace
}  // namespace tarvo::base

int main(int argc, char** argv) {
  tarvo::base::blockStopSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
