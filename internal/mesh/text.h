// Helpers shared by the text readers: lines, fields and numbers.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

  // False at the end of the data or on a line that is too long (then error() is set).
  bool next(std::string_view& line);
  const std::optional<base::Error>& error() const { return err_; }

 private:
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

// A finite 64-bit decimal float, the whole text (a leading "+" allowed); infinities
// and NaN are no coordinates, and neither is a number too large for a double.
std::optional<double> parseFloat(std::string_view s);
// A signed decimal integer, the whole text (a leading "+" allowed).
std::optional<int64_t> parseInt(std::string_view s);

}  // namespace tarvo::mesh::text
