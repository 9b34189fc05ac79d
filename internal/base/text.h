// Text helpers for the forms the house's texts are written in (%q, %g, %v, durations),
// UTF-8 helpers that count code points, and number parsing without locales.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvo::base {

// What %q writes: double-quoted, with backslash escapes (\n, \t, \" ...); bad UTF-8 as \xNN,
// runes that are not printable as \uXXXX or \UXXXXXXXX.
std::string quote(std::string_view s);

// What %g writes of a double: the shortest digits that read back
// the same value; exponent form when the exponent is below -4 or at least 6.
// "1e+06", "100000", "0.0001", "1e-05", "3.14", "NaN", "+Inf", "-Inf".
std::string gfmt(double f);
// What %v writes of a double: the same text as %g.
inline std::string vfmt(double f) { return gfmt(f); }

// A duration as the texts write it: "15m0s", "1h30m0s", "0s", "1.5s", "2ms", "1µs", "-3ns".
std::string duration(std::chrono::nanoseconds d);
// A duration read from a person or a file: "1h30m", "1.5s", "300ms", "-2m", "0"; units ns us µs ms s m h.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// RFC 3339 times, to the nanosecond:
// "2026-12-14T09:00:00Z", "2026-12-14T10:00:00.5+01:00". Parsing takes up to nine
// fraction digits and "Z" or an offset; the error reads `parsing time "TEXT": not RFC 3339`.
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s);
// In UTC ("Z"), the fraction without trailing zeros and left out when whole.
std::string formatRfc3339(std::chrono::system_clock::time_point t);

// HTTP's date ("Date" header, RFC 9110's IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT",
// to the second (the milliseconds are dropped). Parsing takes that form alone and
// fails on anything else; it gives whole seconds in milliseconds.
std::string httpDate(int64_t unixMs);
Result<int64_t> parseHttpDate(std::string_view s);

// UTF-8.
bool validUtf8(std::string_view s);
// Code points; each invalid byte counts as one.
size_t runeCount(std::string_view s);
// The first n code points (never splits one).
std::string_view truncateRunes(std::string_view s, size_t n);
// At most n bytes, backed off to the start of a character when the cut falls inside one.
std::string_view truncateBytes(std::string_view s, size_t n);
// Decodes one rune at the front of s: on invalid input or an empty s
// gives U+FFFD and a width of 1 (0 for an empty s).
struct Rune {
  char32_t r;
  size_t width;
};
Rune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);
// Unicode white space (Latin-1's and the White_Space property).
bool isSpace(char32_t r);

// ASCII case folding and trimming of Unicode white space at both ends.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::string_view trim(std::string_view s);

// Numbers from outside. The whole text must be the number; a leading '+' is allowed.
// base 0 takes a prefix (0x, 0o, 0b, a leading 0 for octal) and '_' between digits.
// Errors read `strconv.ParseInt: parsing "x": invalid syntax` /
// `... value out of range`.
Result<int64_t> parseInt(std::string_view s, int base = 10);
Result<uint64_t> parseUint(std::string_view s, int base = 10);
// Decimal and exponent forms, "inf", "infinity" and "nan" in any case.
Result<double> parseDouble(std::string_view s);
// A switch's value: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

// The value of one hex digit (either case), or -1.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL percent-decoding: of a query value with plusIsSpace, of a path segment without.
// A '%' not followed by two hex digits is an error, `invalid URL escape "%zz"`: a
// half-decoded text would name something else.
Result<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);

// JSON from outside: nests at most this deep.
inline constexpr int kMaxJsonNesting = 100;
// Refuses JSON that is not UTF-8 or nests arrays and objects deeper than maxDepth,
// in one pass before any parse: a deep text costs a parser far more than its size.
// InvalidArgument, "invalid UTF-8 in JSON message" or "JSON message nests deeper
// than N levels".
Status checkJson(std::string_view in, int maxDepth = kMaxJsonNesting);
// The refusal of a file that is not JSON, naming it and where it goes wrong, in place
// of the parser's words: "NAME is empty, not JSON", "NAME is not JSON: it breaks off at
// line 3, column 1" (it ends too soon) or "NAME is not JSON: it goes wrong at line 1,
// column 6". at is the 0-based byte offset of the fault in text; columns count characters.
Error notJson(std::string_view name, std::string_view text, size_t at);

// The causes of the parse errors above, for base::is.
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

}  // namespace tarvo::base
