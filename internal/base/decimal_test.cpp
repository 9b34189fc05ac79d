// fromChars against std::from_chars: the same value to the bit, the same end, the
// same error, on the forms that are hard to round and on many made at random.
#include "internal/base/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>

namespace tarvo::base {
namespace {

constexpr double kUntouched = 12345.678;

// What either reader made of s: its end, its error and the value's bits.
std::string readBy(bool ours, const std::string& s) {
  double v = kUntouched;
  auto r = ours ? fromChars(s.data(), s.data() + s.size(), v) : std::from_chars(s.data(), s.data() + s.size(), v);
  return fmt::format("end {} error {} bits {:016x}", r.ptr - s.data(), static_cast<int>(r.ec),
                     std::bit_cast<uint64_t>(v));
}

void expectSame(const std::string& s) { EXPECT_EQ(readBy(true, s), readBy(false, s)) << "reading \"" << s << '"'; }

TEST(FromChars, AgreesWithTheLibraryOnHardCases) {
  const char* cases[] = {
      // plain forms and what ends them
      "0", "-0", "0.0", "-0.000", "000123", "1", "-1", "12.5", ".5", "-.5", "5.", "1.5e5x", "1e5.5", "1..2", "1_000",
      "3.14159 2.71828", "1e", "1e+", "1e-x", "1E+05", "1e-05", "0x1p3", "12,5",
      // no number: nothing read, the value left alone
      "", "-", ".", "-.", "e5", "+1", "+", " 1", "--1",
      // inf and nan in their spellings
      "inf", "-inf", "INF", "Infinity", "-infinity", "infinit", "nan", "-nan", "NaN", "nan(123)", "nan(", "nan()x",
      // exact halves between two doubles: ties go to the even one
      "9007199254740993", "9007199254740995", "9007199254740993.0000000000000000001", "72057594037927933",
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124",
      "1.00000000000000011102230246251565404236316680908203126", "4.4501477170144022721148195934182639518696390927032912960468522194496444440421538910330590478162701758282983178260792422137401728773891892910553144148156412434867599762821265346585071045737627442980259622449029037796981144446145705102663115100318287949527959668236039986479250965780342141637013812613333119898765515451440315261253813266652951306000184917766328660755595837392240989947807556594098101021612198814605258742579179000071675999344145086087205681577915435923018910334964869420614052182892431445797605163650903606514140377217442262561590244668525767372446430075513332450079650686719491377688478005309963967709758965844137894433796621993967316936280457084866613206797017728916080020698679408551343728867675409720757232455434770912461317493580281734466552734375e-308",
      // long mantissas
      "123456789012345678901234567890", "0.1000000000000000055511151231257827021181583404541015625",
      "1.7976931348623157e308", "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368",
      "9999999999999999999", "10000000000000000000", "18446744073709551615", "18446744073709551616",
      "0.000000000000000000000000000000000000000000000000000000000000000000000000000000001234567890123456789012",
      // near the ends of the range: out of range, subnormal, the smallest normal
      "1.7976931348623159e308", "1e309", "-1e309", "1e400", "1e-400", "-1e-400", "1e99999999999", "1e-99999999999",
      "2.2250738585072014e-308", "2.2250738585072011e-308", "2.2250738585072012e-308", "4.9e-324", "5e-324",
      "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-320", "-1e-310", "0e999999", "0.0e-999999",
      // well-known hard ones
      "1e23", "8.98846567431158e307", "2.2250738585072011e-308", "7.3177701707893310e+15", "5e-324",
      "1.448997445238699", "4.35679936e-8", "9.2233720368547758e18", "1.152921504606846976e18",
      "3.0517578125e-5", "0.30000000000000004", "1e22", "1e-22", "9007199254740992e22", "9007199254740993e-22",
  };
  for (const char* c : cases) expectSame(c);
}

TEST(FromChars, AgreesWithTheLibraryOnRandomNumbers) {
  std::mt19937_64 rng(20261217);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += char('0' + rng() % 10);
    return s;
  };
  for (int i = 0; i < 400'000; i++) {
    std::string s;
    if (rng() % 4 == 0) s += '-';
    int ints = int(rng() % 22), fraction = int(rng() % 22);
    s += digits(ints);
    if (rng() % 3) s += '.' + digits(fraction);
    switch (rng() % 4) {
      case 0: s += fmt::format("e{}", int(rng() % 700) - 350); break;
      case 1: s += fmt::format("E+{:02}", rng() % 40); break;
      case 2: s += fmt::format("e-{}", rng() % 330); break;
      default: break;
    }
    if (rng() % 8 == 0) s += " 7";
    expectSame(s);
    if (HasFailure()) return;
  }
  // Doubles written back as the shortest text and with 17 digits read as themselves.
  for (int i = 0; i < 200'000; i++) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    expectSame(fmt::format("{}", d));
    expectSame(fmt::format("{:.17e}", d));
    expectSame(fmt::format("{:.6e}", d));
    if (HasFailure()) return;
  }
}

TEST(FromChars, ReadsOnlyWithinItsBounds) {
  // The digits go on in memory past the end given: none of them is read.
  const std::string s = "1234567890123456789012345";
  for (size_t n = 0; n <= s.size(); n++) {
    double ours = 0, lib = 0;
    auto a = fromChars(s.data(), s.data() + n, ours);
    auto b = std::from_chars(s.data(), s.data() + n, lib);
    EXPECT_EQ(a.ptr, b.ptr) << n;
    EXPECT_EQ(std::bit_cast<uint64_t>(ours), std::bit_cast<uint64_t>(lib)) << n;
  }
}

TEST(AddDigits, AddsARunOfDigitsOntoWhatCameBefore) {
  struct Case {
    const char* text;
    uint64_t before, after;
    int count;
  } cases[] = {
      {"", 0, 0, 0},           {"x12", 5, 5, 0},        {"7", 1, 17, 1},
      {"12345678", 0, 12345678, 8}, {"123456789x", 0, 123456789, 9}, {"0012.5", 9, 90012, 4},
      {"1234567890123456789 ", 0, 1234567890123456789, 19},
  };
  for (const auto& c : cases) {
    for (auto add : {addDigits, addDigitsWide}) {
      const char* p = c.text;
      uint64_t m = c.before;
      EXPECT_EQ(add(p, c.text + std::strlen(c.text), m), c.count) << c.text;
      EXPECT_EQ(m, c.after) << c.text;
      EXPECT_EQ(p, c.text + c.count) << c.text;
    }
  }
}

// Eight bytes at a time: runs of every length up to past two reads, ended by the bytes
// beside the digits and those that carry or borrow into the next byte, or by the end
// given with more digits in memory after it; the sum wraps as one digit at a time does.
TEST(AddDigits, WideReadsAsOneDigitAtATime) {
  const std::string digits = "98765432109876543210123";
  for (size_t run = 0; run <= digits.size(); run++) {
    for (char after : {'/', ':', '.', ' ', '\0', '\xFA', '\xFF', '\x80', '0'}) {
      std::string s = digits.substr(0, run) + after + "1234567";
      for (size_t end = run; end <= s.size(); end += (end == run ? 1 : 4)) {
        const char* wide = s.data();
        const char* one = s.data();
        uint64_t a = 7777, b = 7777;
        int n = addDigitsWide(wide, s.data() + end, a);
        for (; one != s.data() + end && *one >= '0' && *one <= '9'; ++one) b = b * 10 + uint64_t(*one - '0');
        EXPECT_EQ(n, one - s.data()) << s << " to " << end;
        EXPECT_EQ(wide, one) << s << " to " << end;
        EXPECT_EQ(a, b) << s << " to " << end;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::base
