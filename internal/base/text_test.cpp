/*
 * Checks the text helpers against tables of inputs and expected outputs, error messages included
 * word for word. Most tests loop over such a table and print the input or expected text on a
 * mismatch, so one failing row can be found by its content. Where a result may be missing, ASSERT
 * comes before the value or the error is read, which ends that test at the first row with the
 * wrong outcome. The tests share no state and can run in any order.
 */
#include "internal/base/text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteAsGo) {
  // The embedded NUL needs an explicit length, because a view built from a plain literal would end
  // at it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},  // é € 😀
      {"\xff\xfe", R"("\xff\xfe")"},                        // invalid bytes
      {"\xC3", R"("\xc3")"},                                // cut short
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                // a surrogate is invalid UTF-8
      {"\xC0\xAF", R"("\xc0\xaf")"},                        // overlong
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                 // a real U+FFFD stays
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},                   // no-break space is not printable
      {"\xE2\x80\xA8", R"("\u2028")"},                      // line separator
      {"\xC2\x85", R"("\u0085")"},                          // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},                      // zero width space (format)
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},              // language tag (format)
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},              // unassigned
  };
  for (auto [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

// The rows sit on both sides of the switch to exponent form: 999999 stays plain and 1000000
// becomes 1e+06, while 0.0001 stays plain and 0.00001 becomes 1e-05. The smallest and largest
// doubles check the shortest digits and three-digit exponents.
TEST(Text, GfmtAsGo) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {3.14, "3.14"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {12.5, "12.5"},
      {0.05, "0.05"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(gfmt(in), want) << want;
    // vfmt must stay the same text as gfmt, so it runs over the same rows.
    EXPECT_EQ(vfmt(in), want) << want;
  }
}

// Pins the unit chosen at each size, the dropping of trailing zeros in the fraction, and the
// smaller units that stay once a larger one appears, as in "15m0s". The last two rows are the ends
// of the int64 range; the smallest value has a magnitude that int64 cannot hold.
TEST(Text, DurationAsGo) {
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {2ms, "2ms"},
      {2100us, "2.1ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {15min, "15m0s"},
      {90min, "1h30m0s"},
      {72h + 3min + 500ms, "72h3m0.5s"},
      {-3ns, "-3ns"},
      {-90s, "-1m30s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(duration(in), want) << want;
}

TEST(Text, ParseDurationAsGo) {
  // The row at the int64 minimum passes only with its minus sign; the same digits without it are
  // in the list of failures. The last row has more fraction digits than the accumulator takes and
  // must still give exactly six minutes.
  const std::pair<std::string_view, std::chrono::nanoseconds> good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"300ms", 300ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.100000000000000000000h", 6min},
  };
  for (auto [in, want] : good) {
    auto r = parseDuration(in);
    ASSERT_TRUE(r) << in << ": " << r.error().text();
    EXPECT_EQ(*r, want) << in;
  }
  // Three kinds of message are told apart: an invalid number or total, a number with no unit after
  // it, and an unknown unit. "3000000h" is well formed but exceeds the 2562047 whole hours that
  // int64 nanoseconds can hold.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (auto [in, want] : bad) {
    auto r = parseDuration(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(Text, Utf8Helpers) {
  // Twelve bytes but eight code points: the accented letter takes two bytes and the emoji four, at
  // offsets 7 to 10. The limits used below are chosen around those places.
  std::string_view s = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // héllo 😀!
  EXPECT_TRUE(validUtf8(s));
  EXPECT_EQ(runeCount(s), 8u);
  EXPECT_EQ(truncateRunes(s, 2), "h\xC3\xA9");
  EXPECT_EQ(truncateRunes(s, 7), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(truncateRunes(s, 100), s);
  EXPECT_EQ(truncateRunes(s, 0), "");
  // A byte limit inside a character backs off to its start.
  EXPECT_EQ(truncateBytes(s, 2), "h");
  // Three bytes end exactly after the accented letter, so nothing is backed off.
  EXPECT_EQ(truncateBytes(s, 3), "h\xC3\xA9");
  // Byte 9 is inside the emoji, so the cut moves back to its start at 7.
  EXPECT_EQ(truncateBytes(s, 9), "h\xC3\xA9llo ");
  EXPECT_EQ(truncateBytes(s, 100), s);
  EXPECT_FALSE(validUtf8("a\xC3"));
  // The lead byte 0xC3 has no valid continuation, so it and the 0xFF count as one each.
  EXPECT_EQ(runeCount("a\xC3\xff"), 3u);
  // Mixes one-, two- and three-byte white space at the ends; the space inside must stay.
  EXPECT_EQ(trim(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  // An invalid last byte is not white space and must not be trimmed.
  EXPECT_EQ(trim("x\xff"), "x\xff");
  EXPECT_EQ(trim("   "), "");
  // The capital accented letter is not ASCII and keeps its bytes.
  EXPECT_EQ(toLower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(toUpper("ab1"), "AB1");
}

TEST(Text, ParseNumbers) {
  // An empty want means the row must fail with the text in err.
  struct IntCase {
    std::string_view in;
    int base;
    std::optional<int64_t> want;
    std::string_view err;
  };
  // Bases 10 and 0 are set against each other on the same inputs: "0x1f" and "1_000" are syntax
  // errors in base 10 and numbers in base 0. In base 0 a leading zero means octal, so "017" is 15
  // and "08" is refused. The int64 limits appear with the value just past the positive one.
  const IntCase ints[] = {
      {"42", 10, 42, ""},
      {"+42", 10, 42, ""},
      {"-42", 10, -42, ""},
      {"9223372036854775807", 10, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 10, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 10, {}, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999999", 10, {}, R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"", 10, {}, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 1", 10, {}, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1x", 10, {}, R"(strconv.ParseInt: parsing "1x": invalid syntax)"},
      {"0x1f", 10, {}, R"(strconv.ParseInt: parsing "0x1f": invalid syntax)"},
      {"1_000", 10, {}, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x1f", 0, 31, ""},
      {"0X1F", 0, 31, ""},
      {"0b101", 0, 5, ""},
      {"0o17", 0, 15, ""},
      {"017", 0, 15, ""},
      {"0", 0, 0, ""},
      {"-0x10", 0, -16, ""},
      {"1_000", 0, 1000, ""},
      {"0x_1f", 0, 31, ""},
      {"1__0", 0, {}, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", 0, {}, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"08", 0, {}, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
  };
  for (const auto& c : ints) {
    auto r = parseInt(c.in, c.base);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
      // The sentinel is picked by how the expected message ends, so text and cause are checked to
      // agree.
      EXPECT_TRUE(is(r.error(), c.err.ends_with("range") ? ErrRange : ErrSyntax)) << c.in;
    }
  }

  // The largest uint64 passes and the next number up fails, which tests the overflow check on the
  // last digit. A minus sign is a syntax error for unsigned numbers, not a range error.
  EXPECT_EQ(parseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(is(parseUint("18446744073709551616").error(), ErrRange));
  EXPECT_EQ(parseUint("-1").error().text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");

  // "1e-400" is too small for a double and gives zero without an error, unlike "1e400" further
  // down.
  const std::pair<std::string_view, double> doubles[] = {
      {"1.5", 1.5}, {"-2", -2}, {"+3e2", 300}, {".25", 0.25}, {"1e-400", 0}, {"Inf", HUGE_VAL}, {"-infinity", -HUGE_VAL},
  };
  for (auto [in, want] : doubles) {
    auto r = parseDouble(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // Checked apart from the table, because NaN is not equal to itself.
  EXPECT_TRUE(std::isnan(parseDouble("NaN").value()));
  // Text after the number, space before it, a hex prefix, a missing mantissa and a decimal comma:
  // the whole text has to be a plain decimal number.
  for (std::string_view in : {"", "1.5x", " 1", "0x10", "e5", "-", "1,5"}) {
    auto r = parseDouble(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(is(r.error(), ErrSyntax)) << in;
  }
  EXPECT_EQ(parseDouble("1e400").error().text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");

  // These are all the accepted spellings; "yes" stands for everything else.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  EXPECT_EQ(parseBool("yes").error().text(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

TEST(Text, PercentDecode) {
  struct Case {
    std::string_view in;
    bool plus;
    // One field serves both outcomes; ok says which of the two it holds.
    std::string_view want;  // or the error text
    bool ok;
  };
  // The '+' row runs with the flag both on and off, and "%2B" gives a plus either way. The
  // failures cover an escape cut off after no digit or one, a bad second digit, and a bad escape
  // ahead of a good one, where the first is the one reported.
  const Case cases[] = {
      {"a%20b", false, "a b", true},
      {"a+b", true, "a b", true},
      {"a+b", false, "a+b", true},
      {"%2B%2b%e2%82%AC", false, "++\xe2\x82\xac", true},
      {"", false, "", true},
      {"100%", false, "invalid URL escape \"%\"", false},
      {"%4", false, "invalid URL escape \"%4\"", false},
      {"%zz%41", true, "invalid URL escape \"%zz\"", false},
      {"a%4g", false, "invalid URL escape \"%4g\"", false},
  };
  for (const auto& c : cases) {
    auto got = percentDecode(c.in, c.plus);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  for (char c : std::string_view("0123456789abcdefABCDEF")) EXPECT_GE(hexDigit(c), 0) << c;
  // Holds the neighbours of the three accepted ranges, such as '/' before '0', ':' after '9' and
  // '@' before 'A', plus a byte outside ASCII.
  for (char c : std::string_view("gG/:@` \xff")) EXPECT_EQ(hexDigit(c), -1) << c;
  EXPECT_EQ(hexDigit('f'), 15);
  EXPECT_EQ(hexDigit('A'), 10);
}

// JSON from outside is refused before any parse when it nests too deep or is not UTF-8;
// brackets inside strings do not count.
TEST(Text, CheckJson) {
  // Balanced arrays, n levels deep.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string name;
    std::string in;
    std::string_view error;  // "" when it passes
  };
  // Sixty arrays and forty-one objects make 101 levels, so both kinds must share one count. The
  // row with brackets in a string also holds an escaped quote, which must not end the string: the
  // bracket after it would then count.
  const Case cases[] = {
      {"empty", "", ""},
      {"at the limit", nested(100), ""},
      {"one past the limit", nested(101), "JSON message nests deeper than 100 levels"},
      {"objects count too", std::string(60, '[') + std::string(41, '{'), "JSON message nests deeper than 100 levels"},
      {"brackets in a string", "{\"a\":\"" + std::string(500, '[') + "\\\"[\"}", ""},
      {"UTF-8 text", "{\"t\":\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", ""},
      {"a stray byte", "{\"t\":\"a\xff\"}", "invalid UTF-8 in JSON message"},
      {"an overlong form", "\"\xc0\xaf\"", "invalid UTF-8 in JSON message"},
      {"a surrogate", "\"\xed\xa0\x80\"", "invalid UTF-8 in JSON message"},
      {"cut short at the end", "\"\xe2\x82", "invalid UTF-8 in JSON message"},
      {"in a key", "{\"te\xffxt\":1}", "invalid UTF-8 in JSON message"},
  };
  for (const auto& c : cases) {
    auto st = checkJson(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      // The code is part of the contract as well as the text.
      EXPECT_EQ(st.error().code(), Code::InvalidArgument) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
  // A limit given by the caller replaces the default: four levels fail at 3, three pass.
  EXPECT_FALSE(checkJson(nested(4), 3));
  EXPECT_TRUE(checkJson(nested(3), 3));
}

// Where a file that is not JSON goes wrong, as a person's editor counts: lines from 1,
// columns in characters from 1.
TEST(Text, NotJsonNamesTheLineAndColumn) {
  // at is a byte offset, while the expected column counts characters. In the row with two accented
  // letters offset 10 is column 9, because each of them takes two bytes. An offset of 60 in a text
  // of 6 bytes must read the same as one exactly at the end.
  struct Case {
    std::string text;
    size_t at;
    std::string want;
  } cases[] = {
      {"{\"a\":x}", 5, "k.json is not JSON: it goes wrong at line 1, column 6"},
      {"x", 0, "k.json is not JSON: it goes wrong at line 1, column 1"},
      {"{\n  \"a\": 1,\n}", 12, "k.json is not JSON: it goes wrong at line 3, column 1"},
      {"{\"\xc3\xa9t\xc3\xa9\": !}", 10, "k.json is not JSON: it goes wrong at line 1, column 9"},
      {"{\n\"a\":", 6, "k.json is not JSON: it breaks off at line 2, column 5"},
      {"{\n\"a\":", 60, "k.json is not JSON: it breaks off at line 2, column 5"},
      {" \n\t", 3, "k.json is empty, not JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(notJson("k.json", c.text, c.at).text(), c.want) << c.text;
}

}  // namespace
}  // namespace tarvo::base

namespace tarvo::base {
namespace {

TEST(Text, Rfc3339) {
  using namespace std::chrono;
  // The first three texts name the same hour in different zones, the third half a second later.
  // Digits past the ninth are dropped. The last row lies before 1970, where the fraction still
  // counts forward from the whole second: -1 s plus 0.9 s.
  const std::pair<std::string_view, int64_t> good[] = {
      {"2026-12-14T09:00:00Z", 1797238800'000000000},
      {"2026-12-14T10:00:00+01:00", 1797238800'000000000},
      {"2026-12-14t08:30:00.5-00:30", 1797238800'500000000},
      {"2026-12-14T09:00:00.123456789123Z", 1797238800'123456789},
      {"1969-12-31T23:59:59.9Z", -100000000},
  };
  for (auto [text, ns] : good) {
    auto t = parseRfc3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(duration_cast<nanoseconds>(t->time_since_epoch()).count(), ns) << text;
  }
  // In turn: a space for the 'T', no zone, a day that does not exist, a point without digits, an
  // offset without its colon, hour 24, and an empty text.
  for (std::string_view text : {"2026-12-14 09:00:00Z", "2026-12-14T09:00:00", "2026-02-30T09:00:00Z",
                                "2026-12-14T09:00:00.Z", "2026-12-14T09:00:00+0100", "2026-12-14T24:00:00Z", ""}) {
    auto t = parseRfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().text(), fmt::format("parsing time {}: not RFC 3339", quote(text)));
  }
  // Well-formed times that do not fit in int64 nanoseconds since 1970, so they get a message of
  // their own.
  for (std::string_view far : {"1013-01-02T03:04:05Z", "9999-12-31T23:59:59Z"}) {
    auto t = parseRfc3339(far);
    ASSERT_FALSE(t) << far;
    EXPECT_EQ(t.error().text(), fmt::format("parsing time {}: year out of range", quote(far)));
  }
  const std::pair<int64_t, std::string_view> written[] = {
      {1797238800'000000000, "2026-12-14T09:00:00Z"},
      {1797238800'120000000, "2026-12-14T09:00:00.12Z"},
      {-100000000, "1969-12-31T23:59:59.9Z"},
  };
  for (auto [ns, text] : written) {
    system_clock::time_point t(duration_cast<system_clock::duration>(nanoseconds(ns)));
    EXPECT_EQ(formatRfc3339(t), text);
    // What was written must read back as the same instant, also before 1970.
    EXPECT_EQ(parseRfc3339(text).value(), t);
  }
}

TEST(Text, HttpDate) {
  EXPECT_EQ(httpDate(1797238800'999), "Mon, 14 Dec 2026 09:00:00 GMT");  // to the second
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parseHttpDate("Mon, 14 Dec 2026 09:00:00 GMT").value(), 1797238800'000);
  // A leap day goes through both directions, in a century year that is divisible by 400.
  EXPECT_EQ(parseHttpDate(httpDate(951782400'000)).value(), 951782400'000);  // 29 Feb 2000
  // Only IMF-fixdate, a weekday that is the date's and a date that exists.
  for (std::string_view text :
       {"Tue, 14 Dec 2026 09:00:00 GMT", "Mon, 14 Dec 2026 09:00:00 UTC", "Monday, 14-Dec-26 09:00:00 GMT",
        "Mon Dec 14 09:00:00 2026", "Sun, 30 Feb 2026 09:00:00 GMT", "Mon, 14 Dex 2026 09:00:00 GMT",
        "Mon, 14 Dec 2026 24:00:00 GMT", ""}) {
    auto t = parseHttpDate(text);
    ASSERT_FALSE(t) << text;
    // Each refusal has the same form, whether the layout, a name or the date itself is wrong.
    EXPECT_EQ(t.error().text(), fmt::format("parsing time {}: not an HTTP date", quote(text)));
  }
}

}  // namespace
}  // namespace tarvo::base
