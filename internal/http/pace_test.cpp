#include "internal/http/pace.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::http {
namespace {

using namespace std::chrono_literals;
using Clock = WritePace::Clock;

constexpr auto kGrace = 30s;
constexpr uint64_t kMin = 4096;  // bytes a second
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// What a reader takes off its socket in the 50 ms step from t seconds after its
// answer began, the socket holding held bytes for it.
using Reader = std::function<uint64_t(double t, uint64_t held)>;

// A socket between a server writing an answer and a reader, on a clock of its own:
// the server keeps the socket's buffers full and looks at the pace as the servers do
// (every second at most, sooner when it is due).
struct Socket {
  WritePace pace{kGrace, kMin};
  uint64_t buffers = 4 * kMiB;  // what the socket holds at most
  uint64_t written = 0;
  uint64_t taken = 0;
  Clock::time_point now{};

  // Sends an answer of n bytes to reader, for at most limit; the seconds after the
  // answer began when the reader was reset, none when it took it whole.
  std::optional<double> answer(uint64_t n, const Reader& reader, double limit = 4000) {
    pace.begin();
    auto began = now;
    uint64_t end = written + n;
    auto look = now + kLookEvery;
    for (double t = 0; t < limit; now += 50ms) {
      t = std::chrono::duration<double>(now - began).count();
      if (written < end && written - taken < buffers) {
        uint64_t k = std::min(end - written, buffers - (written - taken));
        pace.wrote(k, now);
        written += k;
      }
      taken += std::min(reader(t, written - taken), written - taken);
      if (now < look) continue;
      auto v = pace.look(now, written - taken);
      if (v == WritePace::Verdict::Reset) return t;
      if (taken == end) return std::nullopt;
      look = now + std::min<Clock::duration>(kLookEvery, pace.due(now));
    }
    ADD_FAILURE() << "still held after " << limit << " s";
    return -1;
  }
};

// Takes rate bytes a second.
Reader steady(uint64_t rate) {
  return [rate](double, uint64_t) { return rate / 20; };
}

// Readers of one answer: those that keep the minimum on the average since it began
// get it whole, however they burst or pause within the grace; a stall of the grace
// is let go whatever was taken before, and a trickle once its average falls behind.
TEST(WritePace, ReadersOfAnAnswer) {
  struct Case {
    std::string name;
    uint64_t size;
    Reader reader;
    std::optional<double> resetFrom, resetBy;  // none: whole
  };
  std::vector<Case> cases = {
      {"steady at twice the minimum", 4 * kMiB, steady(8 * kKiB), {}, {}},
      {"steady at the minimum", 1 * kMiB, steady(kMin), {}, {}},
      // Its first megabyte at once, then a burst every 20 s: 8 KiB/s on the average.
      {"bursting", 4 * kMiB,
       [](double t, uint64_t) { return t < 0.5 ? kMiB / 10 : (std::llround(t * 20) % 400 == 0 ? 160 * kKiB : 0); },
       {}, {}},
      // A small receive buffer: it takes in window-sized steps.
      {"through a small window", 2 * kMiB,
       [](double t, uint64_t) { return std::llround(t * 20) % 40 == 0 ? 16 * kKiB : 0; }, {}, {}},
      {"pausing just under the grace", 2 * kMiB,
       [](double t, uint64_t) { return t >= 60 && t < 89 ? 0 : 16 * kKiB / 20; }, {}, {}},
      // Reading all along, it takes no step: the grace from the last look that saw it take.
      {"pausing just over the grace", 2 * kMiB,
       [](double t, uint64_t) { return t >= 60 && t < 96 ? 0 : 16 * kKiB / 20; }, 89, 91.1},
      // A large receive buffer over loopback: 768 KiB let in at once, then nothing for
      // the 94 s its reader takes to empty it, 8 KiB/s on the average.
      {"through a large buffer in big steps", 3 * kMiB,
       [](double t, uint64_t) { return std::llround(t * 20) % (94 * 20) == 0 ? 768 * kKiB : 0; }, {}, {}},
      // 30 MB in ten seconds, worth two hours at the minimum, then nothing: the grace.
      {"banking then stalling", 64 * kMiB, [](double t, uint64_t) { return t < 10 ? 3 * kMiB / 20 : 0; }, 39, 41.1},
      // Its one step counts for three graces at most.
      {"banking in one step then stalling", 8 * kMiB, [](double t, uint64_t) { return t == 0 ? 3 * kMiB : 0; },
       119, 121.1},
      {"never reading, its window taken", 8 * kMiB, [](double t, uint64_t) { return t == 0 ? 64 * kKiB : 0; }, 46,
       48.1},
      // Behind the minimum on the average: cut once the grace's worth is spent.
      {"trickling at half the minimum", 8 * kMiB, steady(kMin / 2), 59, 61.1},
      {"trickling at three quarters of the minimum", 8 * kMiB, steady(kMin * 3 / 4), 118, 121.1},
      // What it banked is spent at the minimum's pace, no faster and no slower: the bound.
      {"banking then trickling", 64 * kMiB,
       [](double t, uint64_t) { return t < 4 ? kMiB / 20 : kKiB / 20; }, 1400, 1420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s;
    auto reset = s.answer(c.size, c.reader);
    if (!c.resetFrom) {
      EXPECT_FALSE(reset) << "reset after " << *reset << " s";
      continue;
    }
    ASSERT_TRUE(reset) << "got it whole";
    EXPECT_GE(*reset, *c.resetFrom);
    EXPECT_LE(*reset, *c.resetBy);
  }
}

// Each answer is paced on its own: what a reader took of an earlier answer holds no
// credit for the next, nor does a wait with nothing written cost it.
TEST(WritePace, AnAnswerCountsAlone) {
  Socket s;
  ASSERT_FALSE(s.answer(16 * kMiB, steady(kMiB)));
  s.now += 10min;  // the next request comes late: nothing waited meanwhile
  auto reset = s.answer(8 * kMiB, steady(kKiB));
  ASSERT_TRUE(reset);
  // Three quarters behind the minimum: the grace's worth is spent in 40 s.
  EXPECT_GE(*reset, 39);
  EXPECT_LE(*reset, 41.1);
}

// Nothing waiting for the client is no wait on it: the socket emptied, a pause
// costs nothing, and the next write starts the stall's count afresh.
TEST(WritePace, OnlyWaitsOnTheClientCount) {
  WritePace p{kGrace, kMin};
  Clock::time_point t{};
  p.begin();
  p.wrote(64 * kKiB, t);
  EXPECT_EQ(p.look(t + 1s, 0), WritePace::Verdict::Keep);
  EXPECT_FALSE(p.lastTook());
  t += 1h;
  p.wrote(64 * kKiB, t);
  EXPECT_EQ(p.look(t + 44s, 64 * kKiB), WritePace::Verdict::Taking);
  EXPECT_EQ(*p.lastTook(), t);
  // The answer's 64 KiB are 16 s at the minimum, after the grace: 46 s in all, of
  // which the second the first write waited is gone.
  EXPECT_EQ(p.due(t + 44s), 1s);
  EXPECT_EQ(p.look(t + 46s, 64 * kKiB), WritePace::Verdict::Reset);
}

}  // namespace
}  // namespace tarvo::http
