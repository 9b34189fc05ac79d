// Decimal numbers read the way std::from_chars reads them (decimal.h). A number of at
// most 19 significant digits is an integer w times 10^q. Where w and 10^|q| are both
// doubles exactly, one multiplication or division rounds once, to the nearest: the
// answer. Otherwise w is multiplied by a 128-bit truncation of 5^q; the product's top
// bits are the answer's unless the few bits that decide the rounding lie within the
// truncation's error, which is then handed on (Eisel and Lemire's method).
#include "internal/base/decimal.h"

#include <array>
#include <bit>
#include <utility>

namespace tarvo::base {
namespace {

using decimal::isDigit;

// ---- 5^q to 128 bits, for q from -342 to 308, worked out by the compiler.

constexpr int kMinQ = -342;
constexpr int kMaxQ = 308;

// 5^q ≈ (hi·2^64 + lo)·2^exp2, hi's top bit set; the mantissa is the exact one cut
// short (never rounded up), which the error bounds below assume.
struct Power {
  uint64_t hi = 0, lo = 0;
  int exp2 = 0;
};

// A 1,280-bit unsigned integer, lowest limb first: room for 5^308 and for 2^K/5^342
// with K = 1248.
struct Big {
  std::array<uint32_t, 40> limb{};

  constexpr int bits() const {
    for (int i = 39; i >= 0; i--) {
      if (limb[i]) return 32 * i + 32 - std::countl_zero(limb[i]);
    }
    return 0;
  }
  // Bits from..from+63 (below 0: zeros).
  constexpr uint64_t word(int from) const {
    uint64_t v = 0;
    for (int i = 0; i < 40; i++) {
      int at = 32 * i - from;  // where the limb's lowest bit lands
      if (at <= -32 || at >= 64) continue;
      v |= at >= 0 ? uint64_t(limb[i]) << at : uint64_t(limb[i]) >> -at;
    }
    return v;
  }
  constexpr void times5() {
    uint64_t carry = 0;
    for (auto& l : limb) {
      uint64_t v = uint64_t(l) * 5 + carry;
      l = uint32_t(v);
      carry = v >> 32;
    }
  }
  // floor(this / 5): floors of floors are the floor of the whole quotient, so
  // dividing 2^K by 5 again and again gives floor(2^K / 5^n) exactly.
  constexpr void over5() {
    uint64_t rest = 0;
    for (int i = 39; i >= 0; i--) {
      uint64_t v = (rest << 32) | limb[i];
      limb[i] = uint32_t(v / 5);
      rest = v % 5;
    }
  }
  // The top 128 bits (zeros below a shorter number) and how far they were moved.
  constexpr Power top(int scale) const {
    int n = bits();
    return Power{word(n - 64), word(n - 128), n - 128 - scale};
  }
};

constexpr std::array<Power, kMaxQ - kMinQ + 1> makePowers() {
  std::array<Power, kMaxQ - kMinQ + 1> out{};
  Big up;
  up.limb[0] = 1;
  for (int q = 0; q <= kMaxQ; q++) {
    out[q - kMinQ] = up.top(0);
    up.times5();
  }
  constexpr int K = 1248;
  Big down;
  down.limb[K / 32] = uint32_t(1) << (K % 32);
  for (int q = -1; q >= kMinQ; q--) {
    down.over5();
    out[q - kMinQ] = down.top(K);
  }
  return out;
}

constexpr auto kPowers = makePowers();

// The full 128-bit product of two 64-bit numbers, as high and low words.
__extension__ using U128 = unsigned __int128;
std::pair<uint64_t, uint64_t> mul(uint64_t a, uint64_t b) {
  U128 p = static_cast<U128>(a) * b;
  return {uint64_t(p >> 64), uint64_t(p)};
}
static_assert(kPowers[0 - kMinQ].hi == uint64_t(1) << 63 && kPowers[0 - kMinQ].exp2 == -127);
static_assert(kPowers[1 - kMinQ].hi == uint64_t(5) << 61 && kPowers[1 - kMinQ].exp2 == -125);

// w·10^q as a normal double, nearest, ties to even; false where the truncation's error
// could decide it, or the result is not a normal double (w > 0).
bool nearest(uint64_t w, int64_t q, double& out) {
  if (q < kMinQ || q > kMaxQ) return false;
  const Power& p = kPowers[q - kMinQ];
  int lz = std::countl_zero(w);
  w <<= lz;
  // The product w·5^q has 192 bits; hi:lo are its top 128, and what is left out is
  // less than 2^64 below lo: it can reach hi only when lo is all ones.
  auto [hi, lo] = mul(w, p.hi);
  if ((hi & 0x1FF) == 0x1FF) {
    // The 9 bits below the 54 kept are all ones: a carry could change them. The next
    // 64 bits of 5^q settle it unless the middle word is still all ones.
    uint64_t add = mul(w, p.lo).first;
    lo += add;
    if (lo < add) hi++;
    if ((hi & 0x1FF) == 0x1FF && lo == ~uint64_t(0)) return false;
  }
  int upper = int(hi >> 63);
  int shift = upper + 9;
  uint64_t m = hi >> shift;  // 54 bits: the 53 of a double and the one that rounds
  // An exact tie: for 0 <= q <= 27 5^q is exact in the table's high word, so the
  // product is exact; below 0 a tie shows as all ones and was handed on above.
  bool tie = q >= 0 && q <= 27 && lo == 0 && (hi & ((uint64_t(1) << shift) - 1)) == 0 && (m & 1);
  if (tie && (m & 2) == 0) {
    m >>= 1;
  } else {
    m = (m + (m & 1)) >> 1;
  }
  int64_t e = int64_t(upper) + 1213 + p.exp2 + q - lz;  // the biased binary exponent
  if (m >= uint64_t(1) << 53) {
    m >>= 1;
    e++;
  }
  if (e <= 0 || e >= 2047) return false;
  out = std::bit_cast<double>((uint64_t(e) << 52) | (m & ((uint64_t(1) << 52) - 1)));
  return true;
}

// The first 19 significant digits of [from, to) (a '.' among them skipped) as w, and
// whether a digit past them is not 0.
bool first19(const char* from, const char* to, uint64_t& w) {
  int n = 0;
  for (const char* p = from; p != to; ++p) {
    if (*p == '.') continue;
    if (n < 19) {
      w = w * 10 + uint64_t(*p - '0');
      n++;
    } else if (*p != '0') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::from_chars_result decimal::scaled(uint64_t w, int q, bool negative, const char* first, const char* last,
                                       const char* end, double& value) {
  double d;
  if (w == 0) {
    d = 0;
  } else if (!nearest(w, q, d)) {
    return std::from_chars(first, last, value);
  }
  value = negative ? -d : d;
  return {end, std::errc()};
}

std::from_chars_result decimal::read(const char* first, const char* last, double& value) {
  const char* p = first;
  bool negative = p != last && *p == '-';
  if (negative) ++p;
  const char* start = p;
  while (p != last && *p == '0') ++p;
  const char* sig = p;  // the first significant digit, unless the integer part has none
  uint64_t w = 0;
  int ints = addDigits(p, last, w);
  bool digits = p != start;
  int leading = 0, fraction = 0;  // zeros after the point before any digit; digits after those
  if (p != last && *p == '.') {
    const char* f = ++p;
    if (ints == 0) {
      while (p != last && *p == '0') ++p;
      leading = int(p - f);
      sig = p;
    }
    fraction = addDigits(p, last, w);
    digits = digits || p != f;
  }
  // "inf", "nan", and no number at all: as the library has them.
  if (!digits) return std::from_chars(first, last, value);
  const char* end = p;
  int64_t exp = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    const char* e = p + 1;
    bool down = e != last && *e == '-';
    if (e != last && (*e == '-' || *e == '+')) ++e;
    if (e != last && isDigit(*e)) {
      for (; e != last && isDigit(*e); ++e) {
        // Far past any double's range either way: only the digits' end matters then.
        if (exp < 100000) exp = exp * 10 + (*e - '0');
      }
      if (down) exp = -exp;
      end = e;
    }
  }
  int64_t q = exp - leading - fraction;
  bool cut = false;
  if (ints + fraction > 19) {
    w = 0;
    cut = first19(sig, p, w);
    q = exp + ints - 19 - leading;
  }
  if (w == 0) {
    value = negative ? -0.0 : 0.0;
    return {end, std::errc()};
  }
  double d;
  if (!cut && w <= uint64_t(1) << 53 && q >= -22 && q <= 22) {
    d = q < 0 ? double(w) / decimal::kExact[-q] : double(w) * decimal::kExact[q];
  } else if (!nearest(w, q, d)) {
    return std::from_chars(first, last, value);
  } else if (cut) {
    // The digits cut off lie between w and w + 1: settled when both give the same.
    double above;
    if (!nearest(w + 1, q, above) || above != d) return std::from_chars(first, last, value);
  }
  value = negative ? -d : d;
  return {end, std::errc()};
}

}  // namespace tarvo::base
