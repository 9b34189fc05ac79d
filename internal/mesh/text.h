// Helpers shared by the text readers: lines, fields and numbers.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/decimal.h"
#include "internal/base/error.h"

namespace tarvo::mesh::text {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text without a UTF-8 byte order mark at its start.
std::string_view withoutBOM(std::string_view data);
// Whether the text is UTF-16: its byte order mark, or a zero byte beside each of the
// first few ASCII letters.
bool isUTF16(std::string_view data);

// Walks the lines of a text (after a UTF-8 byte order mark): a line ends at a line
// feed, a carriage return before it dropped; in a file whose first line ends with a
// lone carriage return, lines end at carriage returns (a line feed after one dropped).
// No line may be longer than the limit.
class Lines {
 public:
  explicit Lines(std::string_view data);

  static constexpr size_t kMaxLine = 1 << 20;  // mesh::maxLine (text.cpp holds them equal)

  // False at the end of the data or on a line that is too long (then error() is set).
  bool next(std::string_view& line) {
    if (err_ || pos_ >= data_.size()) return false;
    const char* start = data_.data() + pos_;
    size_t left = data_.size() - pos_;
    const void* nl = std::memchr(start, end_, left);
    size_t len = nl ? size_t(static_cast<const char*>(nl) - start) : left;
    if (len > kMaxLine) return tooLong();
    pos_ += nl ? len + 1 : len;
    if (end_ == '\n') {
      if (len > 0 && start[len - 1] == '\r') len--;
    } else if (nl && pos_ < data_.size() && data_[pos_] == '\n') {
      pos_++;
    }
    line = std::string_view(start, len);
    return true;
  }
  const std::optional<base::Error>& error() const { return err_; }

  // For a reader that finds a line's end by reading it in place, which it may only
  // where lines end at line feeds: where the next line begins, where the data ends,
  // and pass(), to go on after the line feed it found (or from the data's end).
  bool byLineFeed() const { return end_ == '\n' && !err_; }
  const char* here() const { return data_.data() + pos_; }
  const char* end() const { return data_.data() + data_.size(); }
  void pass(const char* next) { pos_ = size_t(next - data_.data()); }

 private:
  bool tooLong();

  std::string_view data_;
  size_t pos_ = 0;
  char end_ = '\n';
  std::optional<base::Error> err_;
};

// Splits a line at runs of white space, one field at a time.
class Fields {
 public:
  explicit Fields(std::string_view line) : s_(line) {}
  bool next(std::string_view& field) {
    while (i_ < s_.size() && isSpace(s_[i_])) i_++;
    if (i_ == s_.size()) return false;
    size_t start = i_;
    while (i_ < s_.size() && !isSpace(s_[i_])) i_++;
    field = s_.substr(start, i_ - start);
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

inline void skipSpace(const char*& p, const char* e) {
  while (p != e && isSpace(*p)) p++;
}
// White space within a line: up to its line feed.
[[gnu::always_inline]] inline void skipBlank(const char*& p, const char* e) {
  while (p != e && *p != '\n' && isSpace(*p)) p++;
}

// Whether the field at p is w.
[[gnu::always_inline]] inline bool startsWord(const char* p, const char* e, std::string_view w) {
  return size_t(e - p) >= w.size() && std::memcmp(p, w.data(), w.size()) == 0 &&
         (p + w.size() == e || isSpace(p[w.size()]));
}

// Where a line read in place ends: past the line feed after p (or at e, without one),
// when the line that began at start is no longer than the longest a line may be; false
// otherwise, and Lines says what is wrong with it.
inline bool passLine(const char* start, const char*& p, const char* e) {
  const void* nl = std::memchr(p, '\n', size_t(e - p));
  const char* end = nl ? static_cast<const char*>(nl) : e;
  if (size_t(end - start) > Lines::kMaxLine) return false;
  p = nl ? end + 1 : e;
  return true;
}

// Whether the rest of the line at p is w and its line feed, in a line from start that
// is not too long (p then moved past it): a short line known whole, without looking
// for its end.
[[gnu::always_inline]] inline bool lineIs(const char* start, const char*& p, const char* e, std::string_view w) {
  if (size_t(e - p) <= w.size() || std::memcmp(p, w.data(), w.size()) != 0 || p[w.size()] != '\n' ||
      size_t(p - start) + w.size() > Lines::kMaxLine) {
    return false;
  }
  p += w.size() + 1;
  return true;
}

// The first field at p (p moved past it).
inline std::string_view word(const char*& p, const char* e) {
  const char* start = p;
  while (p != e && !isSpace(*p)) p++;
  return std::string_view(start, size_t(p - start));
}

// A field at p read in place, as parseFloat reads it, when it is a plain finite number
// that ends at white space or at e (p moved past it); false for anything else, which
// the caller hands to parseFloat to be told what is wrong.
[[gnu::always_inline]] inline bool quickFloat(const char*& p, const char* e, double& out) {
  // Only digits make a finite number here ("inf" and "nan" are parseFloat's to
  // refuse): told from the text, not from the value, which need not be waited for.
  const char* d = p + (p != e && *p == '-');
  if (d == e || !(base::decimal::isDigit(*d) || *d == '.')) return false;
  auto [end, ec] = base::fromChars(p, e, out);
  if (ec != std::errc() || (end != e && !isSpace(*end))) return false;
  p = end;
  return true;
}

// A finite 64-bit decimal float, the whole text (a leading "+" allowed); infinities
// and NaN are no coordinates, and neither is a number too large for a double.
std::optional<double> parseFloat(std::string_view s);
// A signed decimal integer, the whole text (a leading "+" allowed).
std::optional<int64_t> parseInt(std::string_view s);

}  // namespace tarvo::mesh::text
