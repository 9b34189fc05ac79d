// Logger: structured lines of key=value pairs, time, level and message first:
//   time=2026-12-14T09:00:00.000Z level=INFO msg="dispatch: starting" job=ab12cd34ef56
// Values are quoted (as %q) when empty or holding a blank, '=', '"', a control
// character, other white space, a non-printable rune or invalid UTF-8; keys likewise.
// Each line is written whole under one lock, so lines of several threads never mix.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvo::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view levelName(Level l);
// "debug", "info", "warn", "error" in any case.
std::optional<Level> levelFromName(std::string_view name);

namespace logtext {

// Whether slog's text handler quotes s.
bool needsQuoting(std::string_view s);
// s as it is, or quoted when it must be.
void appendString(std::string& out, std::string_view s);
// time=... in RFC 3339 with milliseconds, in the local zone ("Z" when UTC).
std::string formatTime(int64_t unixMs);

template <class T>
void appendValue(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendString(out, std::string_view(v));
  } else if constexpr (std::is_integral_v<D>) {
    out += fmt::format("{}", v);
  } else if constexpr (std::is_floating_point_v<D>) {
    out += gfmt(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    appendString(out, v.text());
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    out += duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else {
    appendString(out, fmt::format("{}", v));
  }
}

inline void appendPairs(std::string&) {}

template <class K, class V, class... Rest>
void appendPairs(std::string& out, const K& key, const V& value, const Rest&... rest) {
  out += ' ';
  appendString(out, std::string_view(key));
  out += '=';
  appendValue(out, value);
  appendPairs(out, rest...);
}

}  // namespace logtext

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to out (flushed after each line). clock nullptr: the system clock.
  explicit Logger(std::FILE* out = stderr, Level min = Level::Info, const Clock* clock = nullptr);
  // Hands each line, with its final newline, to sink (tests capture lines this way).
  explicit Logger(Sink sink, Level min = Level::Info, const Clock* clock = nullptr);

  // kv: alternating keys and values.
  template <class... Args>
  void debug(std::string_view msg, const Args&... kv) const { log(Level::Debug, msg, kv...); }
  template <class... Args>
  void info(std::string_view msg, const Args&... kv) const { log(Level::Info, msg, kv...); }
  template <class... Args>
  void warn(std::string_view msg, const Args&... kv) const { log(Level::Warn, msg, kv...); }
  template <class... Args>
  void error(std::string_view msg, const Args&... kv) const { log(Level::Error, msg, kv...); }

  template <class... Args>
  void log(Level level, std::string_view msg, const Args&... kv) const {
    static_assert(sizeof...(Args) % 2 == 0, "log attributes come in key and value pairs");
    if (!enabled(level)) return;
    std::string attrs;
    logtext::appendPairs(attrs, kv...);
    write(level, msg, attrs);
  }

  // A logger that adds key=value to every line, after the message.
  template <class V>
  Logger with(std::string_view key, const V& value) const {
    Logger l = *this;
    logtext::appendPairs(l.attrs_, key, value);
    return l;
  }

  // A logger that adds key= the clock's time, written as time= is, to every line right
  // after the message: a second clock beside the one of time= (the demo's own).
  Logger withTime(std::string_view key, const Clock& clock) const {
    Logger l = *this;
    l.timeKey_ = std::string(key);
    l.timeClock_ = &clock;
    return l;
  }

  bool enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(min_); }
  Level level() const { return min_; }

 private:
  struct Out;
  void write(Level level, std::string_view msg, std::string_view attrs) const;

  std::shared_ptr<Out> out_;
  Level min_;
  const Clock* clock_;
  std::string attrs_;
  std::string timeKey_;
  const Clock* timeClock_ = nullptr;
};

}  // namespace tarvo::base
