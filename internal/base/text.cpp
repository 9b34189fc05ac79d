/*
 * Reads and writes the text forms of strings, numbers, durations and dates, and walks UTF-8.
 * decodeRune is the base: validation, counting, truncation by code points, trimming and quoting
 * advance by the width it returns, which is at least 1 on non-empty input. quote also supplies the
 * quoted input in the parsers' error texts. Integers go from parseInt or parseUint through
 * parseDigits, which reports failure as a pointer to one of two sentinel errors; numError then
 * wraps that sentinel as the cause. Nothing here keeps state between calls, and the string views
 * returned point into the caller's text.
 */
#include "internal/base/text.h"
#include "internal/base/codes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/base/decimal.h"

namespace tarvo::base {

// parseDigits hands out the addresses of these two and numError chains them as the cause, so a
// caller can tell bad syntax from a value too large. The extern declarations in the header give
// them external linkage, which const at namespace scope would otherwise take away.
const Error ErrSyntax = Error::sentinel("invalid syntax");
const Error ErrRange = Error::sentinel("value out of range");

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the bit pattern 10xxxxxx, 0x80 to 0xBF, which UTF-8 uses only after a lead byte.
bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The lead byte picks the length, and the bounds on the second byte keep out overlong forms,
// surrogates and values above U+10FFFF. A bad sequence consumes only its first byte, so a loop
// that removes the returned width keeps moving and looks at the next byte afresh. Example: E2 82
// AC gives 2<<12 | 2<<6 | 0x2C, which is U+20AC with width 3.
Rune decodeRune(std::string_view s) {
  constexpr char32_t bad = 0xFFFD;
  // The one case with width 0. Loops must test for an empty view themselves, or they would never
  // advance.
  if (s.empty()) return {bad, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so the range starts at 0xC2. They fall
  // through to the last return, as do stray continuation bytes.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (s.size() < 2 || !cont(b(1))) return {bad, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (s.size() < 3) return {bad, 1};
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which is overlong.
    // After 0xED one above 0x9F would land in the surrogates, U+D800 to U+DFFF.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi || !cont(b(2))) return {bad, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (s.size() < 4) return {bad, 1};
    // After 0xF0 a second byte below 0x90 would be overlong, a value under U+10000. After 0xF4 one
    // above 0x8F would pass U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi || !cont(b(2)) || !cont(b(3))) return {bad, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                  (b(3) & 0x3F)),
            4};
  }
  return {bad, 1};
}

// A surrogate or a value past U+10FFFF is replaced by U+FFFD first, so the bytes appended are
// well-formed UTF-8. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // The width tells a failure from a genuine U+FFFD in the text, which decodes from EF BF BD
    // with width 3.
    if (r.r == 0xFFFD && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decodeRune(s).width);
    ++n;
  }
  return n;
}

std::string_view truncateRunes(std::string_view s, size_t n) {
  size_t at = 0;
  // at is a byte offset that moves one whole rune per turn. The test against the size lets n
  // exceed the rune count, in which case all of s is returned.
  for (size_t i = 0; i < n && at < s.size(); ++i) at += decodeRune(s.substr(at)).width;
  return s.substr(0, at);
}

// s[n] is the first byte cut off; while it is a continuation byte the cut lies inside a character
// and moves left. For "h\xC3\xA9" and n = 2, s[2] is 0xA9, so n drops to 1 and "h" remains. The
// early return for short texts is also what keeps s[n] in bounds.
std::string_view truncateBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && cont(static_cast<unsigned char>(s[n]))) --n;
  return s.substr(0, n);
}

bool isPrint(char32_t r) {
  if (r == ' ') return true;
  // Must come before the cast: utf8proc takes a signed 32-bit value, and a large char32_t would
  // turn negative.
  if (r > 0x10FFFF) return false;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // utf8proc numbers its categories so that letters, marks, numbers, punctuation and symbols run
  // from LU to SO without a gap. Unassigned lies below that run; separators, controls and format
  // characters lie above it, which is why the ASCII space has its own test.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces ends at U+200A; the zero width space U+200B is not white
      // space here.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Each turn takes one rune and tries the cases in order: invalid byte, quote or backslash,
// printable, short escape, numeric escape. The order matters, because the quote and the backslash
// are printable too and would otherwise go out bare.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune d = decodeRune(s);
    // The raw byte is shown, not the U+FFFD that decodeRune stands in for it. A real U+FFFD has
    // width 3, passes this test and is written as itself.
    if (d.width == 1 && d.r == 0xFFFD) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    char32_t r = d.r;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      appendRune(out, r);
      continue;
    }
    // Each continue here goes on with the enclosing while loop; only the default leaves the switch
    // for the numeric forms below.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[(r >> 4) & 0xF];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
    }
  }
  out += '"';
  return out;
}

// Takes the shortest digits and the exponent apart, then lays them out again in exponent or plain
// form. For 3.14 the digits are "314" and the exponent 0; for 100000 they are "1" and 5.
std::string gfmt(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit rather than f < 0, so that negative zero keeps its sign and gives "-0".
  if (std::signbit(f)) {
    out += '-';
    f = -f;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  // That is at most 17, so with sign, point and exponent the text fits the buffer easily.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars reads a leading '-' but refuses '+', so "+05" has to lose its sign first.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  int nd = static_cast<int>(digits.size());

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ax = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 1e-05, but 1e+100.
    if (ax < 10) out += '0';
    out += std::to_string(ax);
    return out;
  }
  // Plain form: the decimal point after exp+1 digits.
  int dp = exp + 1;
  // dp is where the point falls among the digits. 0.00012 has digits "12" and exponent -4, so dp
  // is -3 and three zeros follow "0.". 100000 has dp 6 and one digit, so five zeros are added.
  // 12.5 has dp 2 and splits as "12" and "5".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

namespace {

// Writes v's lowest prec decimal digits as a fraction before w, dropping trailing
// zeros (and the point when all are zero); returns v without them.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a nonzero digit has been seen, later zeros count: 1050 with prec 3 drops the last 0 but
    // keeps the other, which gives "1.05" after reversal.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Writes the digits last first, as fmtFrac does. Zero needs its own case because the loop would
// write nothing for it.
void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// The text is built from its end: unit, fraction, whole part, then larger units, and is reversed
// on return. For 1500ns prec is 3, fmtFrac skips two zeros, writes "5" and the point and returns
// 1, which gives "1.5µs".
std::string duration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating in unsigned arithmetic is defined for the smallest int64 too, whose magnitude 2^63
  // does not fit in an int64.
  if (neg) u = ~u + 1;
  std::string rev;  // built backwards, from the last digit
  constexpr uint64_t second = 1'000'000'000;
  if (u < second) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" (U+00B5), reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev += 's';
    // Nine digits take off the nanoseconds, so u is whole seconds from here on. For 90 minutes it
    // is 5400: seconds 0, then 90 minutes, split into 30 and 1 hour, giving "1h30m0s". Hours are
    // not split into days.
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// Adds up number-and-unit pairs until the text is used up, keeping the magnitude unsigned and
// applying the sign at the end. Each pair needs digits on at least one side of the point. "1.5h"
// gives v = 1 hour plus f = 5 times a tenth of an hour, 90 minutes in all.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return failf("time: invalid duration {}", quote(orig)); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  // 2^63 is allowed along the way because it is the magnitude of the smallest int64; the last
  // check refuses it for a positive result.
  constexpr uint64_t limit = uint64_t(1) << 63;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit; with the sign removed this also covers
  // "-0".
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The integer part.
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > limit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > limit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        // f and scale grow together, so dropping further digits loses precision only and leaves
        // the fraction's size right. The loop still runs on to consume those digits.
        if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
          overflow = true;  // further digits are below what a nanosecond can hold
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    // A unit name runs up to the next digit or point, so "3" fails here, and so does "1.5.5s",
    // where a point follows the first number directly.
    if (k == 0) return failf("time: missing unit in duration {}", quote(orig));
    std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unitName == "ns") unit = 1;
    else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs") unit = 1000;
    else if (unitName == "ms") unit = 1'000'000;
    else if (unitName == "s") unit = 1'000'000'000;
    else if (unitName == "m") unit = 60'000'000'000;
    else if (unitName == "h") unit = 3'600'000'000'000;
    else return failf("time: unknown unit {} in duration {}", quote(unitName), quote(orig));
    // Dividing the limit avoids an overflow in the product. For hours the quotient is 2562047, so
    // 3000000h is refused here.
    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid();
    }
    d += v;
    if (d > limit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  if (d > limit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Only A to Z change. Bytes of multi-byte characters are 0x80 or above and pass untouched, so
// UTF-8 stays intact and no locale takes part.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The front is decoded directly. The back steps over at most three continuation bytes to find a
// possible lead byte, then decodes from there. Invalid bytes are not white space and stop the
// trimming.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (!isSpace(r.r)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back over one rune.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && cont(static_cast<unsigned char>(s[start]))) --start;
    Rune r = decodeRune(s.substr(start));
    // The rune must reach exactly to the end. In " \x80" the step back lands on the space with
    // width 1 against a span of 2, so the stray byte counts as invalid and the space before it is
    // kept.
    if (r.width != s.size() - start) {
      start = s.size() - 1;
      r = {0xFFFD, 1};
    }
    if (!isSpace(r.r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

namespace {

// The message quotes the whole input, sign included, and the cause stays attached for base::is.
Error numError(std::string_view fn, std::string_view s, const Error& why) {
  return withCause(Error(fmt::format("strconv.{}: parsing {}: {}", fn, quote(s), why.text())), why);
}

// The rule for '_' in a number with a base prefix: only between digits, or between
// the prefix and a digit.
bool underscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or the prefix, '_' for
  // an underscore, '!' for anything else. An underscore needs '0' before it, and only a digit may
  // follow it.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned digits in base (0: by the prefix). Returns the error cause on failure.
std::expected<uint64_t, const Error*> parseDigits(std::string_view s, int base) {
  if (s.empty()) return std::unexpected(&ErrSyntax);
  // Kept with its prefix, since underscoreOK has to see the "0x" to allow "0x_1f".
  std::string_view s0 = s;
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // OR-ing 0x20 folds the letter to lower case. At least one character must follow the prefix:
      // a bare "0x" falls to the octal branch, where 'x' is no digit. A lone "0" also goes there,
      // leaves nothing to read and gives 0.
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return std::unexpected(&ErrSyntax);
  }
  uint64_t n = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    int dv;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') dv = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') dv = (c | 0x20) - 'a' + 10;
    else return std::unexpected(&ErrSyntax);
    if (dv >= base) return std::unexpected(&ErrSyntax);
    // Scanning goes on after an overflow so that a bad character later in the text is reported as
    // a syntax error, not a range error.
    if (overflow) continue;
    // Tests n * base + dv against the maximum without computing it. In base 10 with n =
    // 1844674407370955161, a next digit of 5 just fits and a 6 overflows.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(dv)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(dv);
  }
  if (underscores && !underscoreOK(s0)) return std::unexpected(&ErrSyntax);
  if (overflow) return std::unexpected(&ErrRange);
  return n;
}

}  // namespace

Result<uint64_t> parseUint(std::string_view s, int base) {
  std::string_view body = s;
  // Only '+' is taken off, so a '-' reaches parseDigits and is refused as syntax.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  auto r = parseDigits(body, base);
  if (!r) return fail(numError("ParseUint", s, *r.error()));
  return *r;
}

Result<int64_t> parseInt(std::string_view s, int base) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto r = parseDigits(body, base);
  if (!r) return fail(numError("ParseInt", s, *r.error()));
  constexpr uint64_t cutoff = uint64_t(1) << 63;
  // A negative number may reach 2^63 exactly, a positive one must stay below it. The negation is
  // done unsigned so that the smallest int64 comes out right.
  if ((!neg && *r >= cutoff) || (neg && *r > cutoff)) return fail(numError("ParseInt", s, ErrRange));
  return neg ? static_cast<int64_t>(~*r + 1) : static_cast<int64_t>(*r);
}

Result<double> parseDouble(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are matched in lower case, and before the check that turns away text containing 'i'
  // or 'n', since that check would refuse them as well.
  std::string lower = toLower(body);
  if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would take these too; a number from outside does not.
  if (body.empty() || lower.find_first_of("in") != std::string::npos) return fail(numError("ParseFloat", s, ErrSyntax));
  double v = 0;
  auto res = fromChars(body.data(), body.data() + body.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large gives ±Inf and the error; too small rounds to zero without one.
    bool tiny = false;
    auto e = lower.find('e');
    // A '-' right after the 'e' marks the number as too small, so "1e-400" gives zero with the
    // sign of the input, while "1e400" is an error.
    if (e != std::string::npos && e + 1 < lower.size() && lower[e + 1] == '-') tiny = true;
    if (tiny) return neg ? -0.0 : 0.0;
    return fail(numError("ParseFloat", s, ErrRange));
  }
  // Stopping short of the end means trailing text: "1.5x" ends at the 'x' and is refused.
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return fail(numError("ParseFloat", s, ErrSyntax));
  return neg ? -v : v;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(numError("ParseBool", s, ErrSyntax));
}

Result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The bounds checks turn a '%' near the end into an error. substr clamps its length, so the
      // message for "100%" shows just "%".
      int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail(Error("invalid URL escape " + quote(s.substr(i, 3))));
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Counts open brackets outside strings and checks UTF-8 everywhere; the grammar itself is not
// judged. The decoding rules are those of decodeRune, written out so that the scan stays a single
// pass over bytes.
Status checkJson(std::string_view in, int maxDepth) {
  auto bad = [](std::string_view why) { return fail(invalid(std::string(why))); };
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      // One UTF-8 sequence: its length from the lead byte, shortest forms only, no surrogates.
      size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      // The length test must precede the reads of in[i + 1] and beyond, or a sequence cut off at
      // the end would be read past the view.
      if (len == 0 || c > 0xf4 || i + len > in.size()) return bad("invalid UTF-8 in JSON message");
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f) || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f)) {
        return bad("invalid UTF-8 in JSON message");
      }
      for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(in[i + k]) & 0xc0) != 0x80) return bad("invalid UTF-8 in JSON message");
      }
      // The loop's own ++i adds the last step.
      i += len - 1;
      continue;
    }
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Raised before the comparison: maxDepth levels pass and one more fails.
      if (++depth > maxDepth) {
        return bad("JSON message nests deeper than " + std::to_string(maxDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return ok();
}

Error notJson(std::string_view name, std::string_view text, size_t at) {
  if (trim(text).empty()) return Error(fmt::format("{} is empty, not JSON", name));
  const bool ended = at >= text.size();
  // Clamped so that an offset past the end names the place just after the last character.
  at = std::min(at, text.size());
  // The fault's line starts after the last line feed before it.
  const size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const size_t from = nl == std::string_view::npos ? 0 : nl + 1;
  const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(from), '\n'));
  const size_t column = runeCount(text.substr(from, at - from)) + 1;
  return Error(fmt::format("{} is not JSON: it {} at line {}, column {}", name, ended ? "breaks off" : "goes wrong", line,
                           column));
}

Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time {}: not RFC 3339", quote(s)); };
  // The shortest valid text has 20 characters, so the size test makes the fixed positions below
  // safe to index.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return bad();
  }
  // Gives -1 at the first character that is not a digit; the range checks below then refuse the
  // field.
  auto num = [&](size_t at, size_t n) -> int64_t {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // Second 60 is accepted for leap seconds and carries into the next minute when the parts are
  // added up.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped. Shorter fractions are padded to nanoseconds:
      // ".5" becomes 5 and then 500000000.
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
    // The offset must end the text exactly, which also keeps s[i + 3] in range. It is later
    // subtracted from local time: 10:00 at +01:00 is 09:00 UTC.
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
  // The month is known to be 1 to 12, so the conversion is defined even for 30 February, which
  // ok() then refuses.
  const auto days = sys_days(year_month_day(year(int(y)), month(unsigned(mo)), day(unsigned(d))));
  if (!year_month_day(year(int(y)), month(unsigned(mo)), day(unsigned(d))).ok()) return bad();
  // In seconds first: a year far from now does not fit in nanoseconds since 1970.
  const int64_t secs = duration_cast<seconds>(days.time_since_epoch()).count() + h * 3600 + mi * 60 + se - off;
  // One second short of the int64 range, so that secs * 1'000'000'000 + frac cannot overflow. This
  // admits times from about 1677 to 2262.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit) return failf("parsing time {}: year out of range", quote(s));
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(secs * 1'000'000'000 + frac)));
}


std::string formatRfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor rounds toward the past, so the time of day is not negative before 1970: -0.1 seconds is
  // day -1 at 23:59:59.9.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction is nonzero here, so removing trailing zeros stops before the string is empty.
  if (auto frac = hms.subseconds().count(); frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

namespace {

// Sunday comes first to match weekday::c_encoding, where Sunday is 0. Both tables serve writing
// and parsing, with fixed English names whatever the locale.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string httpDate(int64_t unixMs) {
  using namespace std::chrono;
  // Rounds toward the past, so -1 ms is written as 23:59:59 on 31 Dec 1969.
  const auto s = floor<seconds>(sys_time<milliseconds>(milliseconds(unixMs)));
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{s - day};
  const unsigned wd = weekday{day}.c_encoding();
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[wd], static_cast<unsigned>(ymd.day()),
                     kMonthNames[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Result<int64_t> parseHttpDate(std::string_view s) {
  auto bad = [&] { return failf("parsing time {}: not an HTTP date", quote(s)); };
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return bad();
  }
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The match is exact, capitals included. The position in the table plus one is the month.
  const auto month = std::find(std::begin(kMonthNames), std::end(kMonthNames), s.substr(8, 3));
  if (month == std::end(kMonthNames)) return bad();
  const int d = num(5, 2), y = num(12, 4), h = num(17, 2), mi = num(20, 2), se = num(23, 2);
  using namespace std::chrono;
  const year_month_day ymd{year(y), std::chrono::month(static_cast<unsigned>(month - std::begin(kMonthNames)) + 1),
                           std::chrono::day(static_cast<unsigned>(d))};
  // y < 0 needs its own test, since chrono accepts year -1 as valid. ok() must hold before the
  // date is turned into a day count below.
  if (d < 0 || y < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60 || !ymd.ok()) return bad();
  const sys_days day{ymd};
  // The weekday has to be the date's own, so a text that contradicts itself is refused.
  if (kWeekdays[weekday{day}.c_encoding()] != s.substr(0, 3)) return bad();
  const auto t = day + hours(h) + minutes(mi) + seconds(se);
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

}  // namespace tarvo::base
