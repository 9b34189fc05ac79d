#include "internal/mesh/text.h"

#include <cmath>
#include <system_error>

#include "internal/mesh/mesh.h"

namespace tarvo::mesh::text {

bool Lines::next(std::string_view& line) {
  if (err_ || pos_ >= data_.size()) return false;
  const char* start = data_.data() + pos_;
  size_t left = data_.size() - pos_;
  const void* nl = std::memchr(start, '\n', left);
  size_t len = nl ? size_t(static_cast<const char*>(nl) - start) : left;
  if (len > maxLine) {
    err_ = base::Error("mesh: a line is longer than 1 MiB");
    return false;
  }
  pos_ += nl ? len + 1 : len;
  if (len > 0 && start[len - 1] == '\r') len--;
  line = std::string_view(start, len);
  return true;
}

namespace {

bool hasNegativeExponent(std::string_view s) {
  return s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
}

}  // namespace

std::optional<double> parseFloat(std::string_view s) {
  if (s.size() >= 2 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // "nan(...)" is not a number we take.
  if (s.back() == ')') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold is zero; too large is an error.
    if (hasNegativeExponent(s)) return s[0] == '-' ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<int64_t> parseInt(std::string_view s, const char** why) {
  std::string_view t = s;
  if (t.size() >= 2 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || p != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    if (why) *why = "invalid syntax";
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    if (why) *why = "value out of range";
    return std::nullopt;
  }
  return v;
}

namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, 0 when the bytes are not valid.
size_t rune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  uint8_t c = b(0);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = c;
    return 1;
  }
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < least[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Runes that are not shown as they are: controls, format characters and separators.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0x3000 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A)) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = rune(s, i, r);
    if (n == 0) {
      uint8_t c = uint8_t(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      out.append(s.substr(i - n, n));
    } else if (r < 0x80) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

}  // namespace tarvo::mesh::text
