// The one reader of decimal numbers in text files (the mesh formats, 3MF coordinates,
// parseDouble): std::from_chars's answer at a fraction of its cost on the forms files
// hold.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tarvo::base {

namespace decimal {
// Every power of ten up to 10^22 is a double exactly.
inline constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
// Every form fromChars takes, read out of line.
std::from_chars_result read(const char* first, const char* last, double& value);
// w·10^q, the number [first, end) holds, where no one rounding gives it.
std::from_chars_result scaled(uint64_t w, int q, bool negative, const char* first, const char* last,
                              const char* end, double& value);
}  // namespace decimal

// The decimal digits at p (before last) added onto m as m·10ⁿ + their value; p moves
// past them. Returns n. m wraps past 19 digits: callers bound the count.
[[gnu::always_inline]] inline int addDigits(const char*& p, const char* last, uint64_t& m) {
  const char* start = p;
  if (p != last && !decimal::isDigit(last[-1])) {
    // A run ends before the last byte: no test for the end at each digit.
    for (; decimal::isDigit(*p); ++p) m = m * 10 + uint64_t(*p - '0');
  } else {
    for (; p != last && decimal::isDigit(*p); ++p) m = m * 10 + uint64_t(*p - '0');
  }
  return int(p - start);
}

namespace decimal {
inline constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
// The value of eight digits, each byte one (0 to 9), the first in the lowest byte.
inline uint64_t eightDigits(uint64_t v) {
  v = v * 10 + (v >> 8);  // pairs
  return (((v & 0x000000FF000000FF) * 0x000F424000000064) + (((v >> 16) & 0x000000FF000000FF) * 0x0000271000000001)) >>
         32;
}
}  // namespace decimal

// addDigits reading eight bytes at a time where eight are left: fewer steps for a long
// run, but each waits for the one before, so a run of a length the branches of
// addDigits learn (the digits of numbers written alike) is quicker there.
[[gnu::always_inline]] inline int addDigitsWide(const char*& p, const char* last, uint64_t& m) {
  const char* start = p;
  if constexpr (std::endian::native == std::endian::little) {
    while (last - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      // A byte is no digit where its high half is not 3, or adding 6 carries out of
      // its low half. A carry between bytes starts only at a byte that is no digit, and
      // nothing past the first such byte is used.
      constexpr uint64_t high = 0xF0F0F0F0F0F0F0F0, threes = 0x3030303030303030;
      uint64_t other = ((x & high) ^ threes) | (((x + 0x0606060606060606) & high) ^ threes);
      int n = other ? std::countr_zero(other) / 8 : 8;
      if (n == 0) break;
      // The n digits moved to the top, zeros before them (a borrow from a later byte
      // goes with it).
      m = m * decimal::kPow10[n] + decimal::eightDigits((x - threes) << (64 - 8 * n));
      p += n;
      if (n < 8) return int(p - start);
    }
  }
  for (; p != last && decimal::isDigit(*p); ++p) m = m * 10 + uint64_t(*p - '0');
  return int(p - start);
}

// Exactly std::from_chars(first, last, value) with chars_format::general: the same
// value (correctly rounded, ties to even), the same end and the same error, and value
// left alone where from_chars leaves it. Decimal forms of up to 19 significant digits
// whose value is a normal double are worked out here; every other form (longer
// mantissas that two candidates cannot settle, "inf" and "nan", results too large,
// too small or subnormal, no digits at all) is handed to std::from_chars itself.
[[gnu::always_inline]] inline std::from_chars_result fromChars(const char* first, const char* last, double& value) {
  // Read in place, the form files mostly hold: [-]digits[.digits][(e|E)[+|-]digits] of
  // at most 19 digits w and exponent q with w and 10^|q| doubles exactly, so that one
  // multiplication or division rounds once, to the nearest. Every other form, and
  // every doubt, goes to the full reader.
  using decimal::isDigit;
  const char* p = first;
  bool negative = p != last && *p == '-';
  p += negative;
  uint64_t w = 0;
  int digits = addDigits(p, last, w), fraction = 0;
  if (p != last && *p == '.') {
    fraction = addDigits(++p, last, w);
    digits += fraction;
  }
  int exp = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    bool down = e != last && *e == '-';
    if (e != last && (*e == '-' || *e == '+')) ++e;
    // One to three digits here ("e+000" is common); more, and none at all, are the
    // full reader's.
    if (e == last || !isDigit(*e)) return decimal::read(first, last, value);
    exp = *e++ - '0';
    if (e != last && isDigit(*e)) exp = exp * 10 + (*e++ - '0');
    if (e != last && isDigit(*e)) exp = exp * 10 + (*e++ - '0');
    if (e != last && isDigit(*e)) return decimal::read(first, last, value);
    if (down) exp = -exp;
    p = e;
  }
  int q = exp - fraction;
  if (digits == 0 || digits > 19) return decimal::read(first, last, value);
  if (w > uint64_t(1) << 53 || q < -22 || q > 22) return decimal::scaled(w, q, negative, first, last, p, value);
  double d = q < 0 ? double(w) / decimal::kExact[-q] : double(w) * decimal::kExact[q];
  value = negative ? -d : d;
  return {p, std::errc()};
}

}  // namespace tarvo::base
