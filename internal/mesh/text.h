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

// Walks the lines of a text: a line ends at a line feed, a carriage return before it
// is dropped, and no line may be longer than the limit.
class Lines {
 public:
  explicit Lines(std::string_view data) : data_(data) {}

  // False at the end of the data or on a line that is too long (then error() is set).
  bool next(std::string_view& line);
  const std::optional<base::Error>& error() const { return err_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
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

// A 64-bit decimal float, the whole text (a leading "+" allowed; inf and nan too).
std::optional<double> parseFloat(std::string_view s);
// A signed decimal integer, the whole text (a leading "+" allowed).
std::optional<int64_t> parseInt(std::string_view s);

}  // namespace tarvo::mesh::text
