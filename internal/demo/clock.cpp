/*
 * Runs the demo's time from a point in the past at a multiple of real speed until it catches up
 * with the real clock, then keeps level with it. OpenClock chooses the starting point, Now works
 * out the time from what has really elapsed since, and Keep writes it to a file from which the
 * next start goes on. Steady time and timers are the machine's own and are not sped up.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/demo/demo.h"

namespace tarvo::demo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A speed below 1 is raised to 1, since a slower clock would fall ever further behind. start_ is
// set in the body, as real() needs realNow_ in place.
Clock::Clock(Time from, double speed, std::function<Time()> realNow)
    : from_(from), speed_(speed < 1 ? 1 : speed), realNow_(std::move(realNow)),
      steadyStart_(std::chrono::steady_clock::now()) {
  start_ = real();
}

Time Clock::real() const { return realNow_ ? realNow_() : std::chrono::system_clock::now(); }

// Started 60 minutes behind at speed 60, the clock has gained 60 minutes after one real minute and
// is 1 minute behind; soon after, the cap at the real time takes over.
Time Clock::Now() const {
  const Time now = real();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  const auto ahead = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(elapsed.count()) * speed_));
  Time t = from_ + std::chrono::duration_cast<Time::duration>(ahead);
  if (t > now) t = now;
  // The machine's clock may be set back; the demo's never goes back for the store.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t last = last_.load();
  // Raises last_ to ns unless another thread has stored a later time. A failed exchange reloads
  // last, so the loop ends once ns is no longer ahead, and the larger value is returned.
  while (ns > last && !last_.compare_exchange_weak(last, ns)) {
  }
  if (ns < last) return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(last)));
  return t;
}

Duration Clock::Behind() const { return std::chrono::duration_cast<Duration>(real() - Now()); }

int64_t Clock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

base::SteadyTime Clock::steadyNow() const { return std::chrono::steady_clock::now(); }

base::Timer Clock::at(base::SteadyTime when, std::function<void()> fn) const {
  return base::systemClock().at(when, std::move(fn));
}

std::string clockText(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  // Division rounds towards zero, so half a second before 1970 gives 0 and -500000000; this turns
  // it into -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // ".005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  // An offset of -12600 seconds comes out as "-03:30".
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

base::Result<Time> parseTime(std::string_view s) {
  auto t = base::parseRfc3339(s);
  if (!t) return base::failf("demo: not a time: {}", base::quote(s));
  return Time(std::chrono::duration_cast<Time::duration>(t->time_since_epoch()));
}

base::Result<std::unique_ptr<Clock>> OpenClock(const fs::path& file, Duration history, double speed,
                                               std::function<Time()> realNow) {
  const Time now = realNow ? realNow() : std::chrono::system_clock::now();
  Time from = now - std::chrono::duration_cast<Time::duration>(history);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = TARVO_TRY(base::readFile(file));
    // A saved time counts if it is later than the start of the history; an older or unparsable one
    // is passed over, while a file that cannot be read is an error.
    if (auto t = parseTime(base::trim(text)); t && *t > from) from = *t;
  } else if (ec) {
    return base::fail(base::pathError("stat", file, ec.value()));
  }
  // The saved time may lie ahead of a clock set back since; the demo never runs ahead.
  if (from > now) from = now;
  return std::make_unique<Clock>(from, speed, std::move(realNow));
}

void Clock::save(const fs::path& file) const {
  (void)base::writeFileAtomic(file, clockText(Now()) + "\n", 0600);  // the demo starts at the real time without it
}

void Clock::Keep(const base::Context& ctx, const fs::path& file) const {
  while (ctx.sleep(5s)) save(file);
  // Once more after the context ends, so a stop in good order loses none of the time since the
  // last round.
  save(file);
}

}  // namespace tarvo::demo
