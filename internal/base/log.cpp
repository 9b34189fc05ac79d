/*
 * Builds a log line as text and hands it to a file or a sink. The level filter and the attributes
 * are dealt with in the header's templates, so write receives pairs that are already formatted and
 * adds time, level and message before them. Copies of a Logger share one Out, and with it one
 * lock, so children made by with() do not mix their lines with the parent's.
 */
#include "internal/base/log.h"

#include <ctime>

#include "internal/base/mutex.h"

namespace tarvo::base {

struct Logger::Out {
  Out(std::FILE* f, Sink s) : file(f), sink(std::move(s)) {}
  // Set once when made; the lock keeps lines whole and in one order.
  std::FILE* const file;
  const Sink sink;
  Mutex mu;
};

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value cast to Level from outside the enumerators.
  return "INFO";
}

std::optional<Level> levelFromName(std::string_view name) {
  std::string n = toLower(name);
  if (n == "debug") return Level::Debug;
  if (n == "info") return Level::Info;
  if (n == "warn") return Level::Warn;
  if (n == "error") return Level::Error;
  return std::nullopt;
}

namespace logtext {

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // What JSON would escape (a backslash aside), a blank and '='.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      s.remove_prefix(1);
      continue;
    }
    Rune r = decodeRune(s);
    // 0xFFFD covers both bytes that are not valid UTF-8 and a real U+FFFD in the text, so both are
    // quoted.
    if (r.r == 0xFFFD || isSpace(r.r) || !isPrint(r.r)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

void appendString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += quote(s);
  } else {
    out += s;
  }
}

std::string formatTime(int64_t unixMs) {
  int64_t secs = unixMs / 1000;
  int64_t ms = unixMs % 1000;
  // Division rounds toward zero, so a time before 1970 borrows a second: -1 gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already kept, so hours and minutes are taken from a positive offset: -18000
    // gives "-05:00", 9000 gives "+02:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace logtext

Logger::Logger(std::FILE* out, Level min, const Clock* clock)
    : out_(std::make_shared<Out>(out, nullptr)), min_(min), clock_(clock) {}

Logger::Logger(Sink sink, Level min, const Clock* clock)
    : out_(std::make_shared<Out>(nullptr, std::move(sink))), min_(min), clock_(clock) {}

void Logger::write(Level level, std::string_view msg, std::string_view attrs) const {
  const Clock& clock = clock_ ? *clock_ : systemClock();
  std::string line = "time=";
  line += logtext::formatTime(clock.nowMs());
  line += " level=";
  line += levelName(level);
  line += " msg=";
  logtext::appendString(line, msg);
  if (timeClock_) {
    line += ' ';
    logtext::appendString(line, timeKey_);
    line += '=';
    line += logtext::formatTime(timeClock_->nowMs());
  }
  // Both parts bring their own leading blank from appendPairs; the logger's fixed attributes come
  // before those of the call.
  line += attrs_;
  line += attrs;
  line += '\n';
  // The line is complete by now, so the lock covers only the output. A sink runs under it and gets
  // lines from loggers sharing this Out one at a time.
  MutexLock g(out_->mu);
  if (out_->sink) {
    out_->sink(line);
  } else if (out_->file) {
    std::fwrite(line.data(), 1, line.size(), out_->file);
    std::fflush(out_->file);
  }
}

}  // namespace tarvo::base
