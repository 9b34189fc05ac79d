#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/demo/demo.h"

namespace tarvo::demo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Clock::Clock(Time from, double speed, std::function<Time()> realNow)
    : from_(from), speed_(speed < 1 ? 1 : speed), realNow_(std::move(realNow)),
      steadyStart_(std::chrono::steady_clock::now()) {
  start_ = real();
}

Time Clock::real() const { return realNow_ ? realNow_() : std::chrono::system_clock::now(); }

Time Clock::Now() const {
  const Time now = real();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  const auto ahead = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(elapsed.count()) * speed_));
  Time t = from_ + std::chrono::duration_cast<Time::duration>(ahead);
  if (t > now) t = now;
  // The machine's clock may be set back; the demo's never goes back for the store.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t last = last_.load();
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
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

base::Result<Time> parseTime(std::string_view s) {
  auto bad = [&] { return base::failf("demo: not a time: {}", base::quote(s)); };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  auto num = [&](size_t at, size_t n) -> int64_t {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int64_t oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  const auto days = sys_days(year_month_day(year(int(y)), month(unsigned(mo)), day(unsigned(d))));
  if (!year_month_day(year(int(y)), month(unsigned(mo)), day(unsigned(d))).ok()) return bad();
  auto t = time_point_cast<nanoseconds>(days) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(frac) -
           seconds(off);
  return Time(duration_cast<Time::duration>(t.time_since_epoch()));
}

base::Result<std::unique_ptr<Clock>> OpenClock(const fs::path& file, Duration history, double speed,
                                               std::function<Time()> realNow) {
  const Time now = realNow ? realNow() : std::chrono::system_clock::now();
  Time from = now - std::chrono::duration_cast<Time::duration>(history);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = TARVO_TRY(base::readFile(file));
    if (auto t = parseTime(base::trim(text)); t && *t > from) from = *t;
  } else if (ec) {
    return base::fail(base::pathError("stat", file, ec.value()));
  }
  // The saved time may lie ahead of a clock set back since; the demo never runs ahead.
  if (from > now) from = now;
  return std::make_unique<Clock>(from, speed, std::move(realNow));
}

void Clock::save(const fs::path& file) const {
  (void)base::writeFileAtomic(file, clockText(Now()) + "\n", 0600);
}

void Clock::Keep(const base::Context& ctx, const fs::path& file) const {
  while (ctx.sleep(5s)) save(file);
  save(file);
}

}  // namespace tarvo::demo
