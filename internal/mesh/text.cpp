/*
 * Does the parts of text reading that are not inline: recognising the encoding, choosing the line
 * ending and converting whole fields to numbers. Lines settles its line ending once, in the
 * constructor, and every later step depends on it. The number parsers return nothing unless the
 * entire field is used up.
 */
#include "internal/mesh/text.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "internal/base/decimal.h"
#include "internal/mesh/mesh.h"

namespace tarvo::mesh::text {

std::string_view withoutBOM(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  return data;
}

bool isUTF16(std::string_view data) {
  if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) return true;
  // Without a mark: ASCII text in UTF-16 has a zero byte beside every letter.
  size_t n = std::min<size_t>(data.size() / 2, 8);
  // Two letters are the least to judge by, so unmarked text under four bytes is never taken for
  // UTF-16.
  if (n < 2) return false;
  bool little = true, big = true;
  for (size_t i = 0; i < n; i++) {
    char a = data[2 * i], b = data[2 * i + 1];
    little = little && a != 0 && b == 0;
    big = big && a == 0 && b != 0;
  }
  return little || big;
}

Lines::Lines(std::string_view data) : data_(withoutBOM(data)) {
  size_t first = data_.find_first_of("\r\n");
  // Only the first line break counts: "a\rb" selects carriage returns, "a\r\nb" keeps line feeds.
  if (first != std::string_view::npos && data_[first] == '\r' &&
      (first + 1 == data_.size() || data_[first + 1] != '\n')) {
    end_ = '\r';
  }
}

static_assert(Lines::kMaxLine == maxLine);

bool Lines::tooLong() {
  err_ = base::Error("mesh: a line is longer than 1 MiB");
  return false;
}

namespace {

bool hasNegativeExponent(std::string_view s) {
  return s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
}

}  // namespace

std::optional<double> parseFloat(std::string_view s) {
  // The plus sign is dropped only before something other than a sign, so "+-5" is still refused.
  if (s.size() >= 2 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // "nan(...)" is not a number we take.
  if (s.back() == ')') return std::nullopt;
  double v = 0;
  auto [p, ec] = base::fromChars(s.data(), s.data() + s.size(), v);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large is an error.
    if (hasNegativeExponent(s)) return s[0] == '-' ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.size() >= 2 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || p != s.data() + s.size() || ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace tarvo::mesh::text
