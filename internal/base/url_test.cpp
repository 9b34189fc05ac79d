/*
 * Pins down address parsing, its error texts, segment escaping and query lookup, mostly with
 * tables of inputs and expected results. The checks in the loops name the input on failure, so a
 * broken row can be found without a debugger.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

// Each row lists what must come out of one text, including hostname and port, which are worked out
// from host. The rows with slashes mark the border between host and path: "//" opens a host, "///"
// without a scheme does not.
TEST(Url, Parses) {
  struct Case {
    std::string_view text, scheme, user, host, hostname, port, path, rawPath, query, fragment;
    bool hasHost;
  } cases[] = {
      {"https://id.example", "https", "", "id.example", "id.example", "", "", "", "", "", true},
      {"HTTP://LocalHost:8080/a%2Fb/c?x=1&y#top", "http", "", "LocalHost:8080", "LocalHost", "8080", "/a/b/c",
       "/a%2Fb/c", "x=1&y", "top", true},
      {"https://u:p@[::1]:443/", "https", "u:p", "[::1]:443", "::1", "443", "/", "/", "", "", true},
      {"/native/finish?attempt=ab#f", "", "", "", "", "", "/native/finish", "/native/finish", "attempt=ab", "f",
       false},
      {"//evil.example/x", "", "", "evil.example", "evil.example", "", "/x", "/x", "", "", true},
      {"///x", "", "", "", "", "", "///x", "///x", "", "", false},
      {"a/b:c", "", "", "", "", "", "a/b:c", "a/b:c", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.text);
    // ASSERT rather than EXPECT: the lines below dereference u, which holds no Url after a
    // failure.
    ASSERT_TRUE(u) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    // Derived from the user column, so a row with present but empty user information would need a
    // column of its own.
    EXPECT_EQ(u->hasUser, !c.user.empty()) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hasHost, c.hasHost) << c.text;
    EXPECT_EQ(u->hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->rawPath, c.rawPath) << c.text;
    EXPECT_EQ(u->rawQuery, c.query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
  // Kept out of the table, which has no column for opaque.
  auto opaque = parseUrl("javascript:alert(1)");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "javascript");
  EXPECT_EQ(opaque->opaque, "alert(1)");
  EXPECT_EQ(opaque->path, "");
}

// The full message is compared, so rewording an error in parseUrl, or in the percent decoding it
// passes on, means changing the row here.
TEST(Url, Refuses) {
  const std::pair<std::string_view, std::string_view> bad[] = {
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"/a\nb", R"(parse "/a\nb": net/url: invalid control character in URL)"},
      {"/a\x7f", R"(parse "/a\x7f": net/url: invalid control character in URL)"},
      {"https://h:8o/", R"(parse "https://h:8o/": invalid port ":8o" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://h h/", R"(parse "https://h h/": invalid character " " in host name)"},
      {"/a%zzb", R"(parse "/a%zzb": invalid URL escape "%zz")"},
      {"a:b/c", ""},  // a scheme "a" and an opaque part: no error
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (auto [text, want] : bad) {
    auto u = parseUrl(text);
    // An empty want marks a text that must parse; it sits here to contrast with "1a:b", where the
    // leading digit rules out a scheme.
    if (want.empty()) {
      EXPECT_TRUE(u) << text;
      continue;
    }
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().text(), want);
  }
}

// "%" is itself escaped, so text that is already escaped would be escaped again. "é" is two UTF-8
// bytes and gives two escapes.
TEST(Url, PathEscapeKeepsOneSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"makers", "makers"},       {"a/b", "a%2Fb"},     {"a b", "a%20b"},       {"50%", "50%25"},
      {"x?y#z", "x%3Fy%23z"},     {"..", "%2E%2E"},     {".", "%2E"},           {"...", "..."},
      {"é", "%C3%A9"},            {"a.b~c_d-e", "a.b~c_d-e"}, {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(pathEscape(in), want) << in;
}

TEST(Url, QueryValue) {
  // One query holds all the cases: "%2B" must stay a plus while a bare "+" becomes a space, and
  // the escaped "?" and "=" in dest must not split it.
  std::string_view q = "state=a%2Bb&code=x+y&state=second&bad=%zz&semi=1;2&empty&dest=%2Fapp%3Fq%3D1";
  EXPECT_EQ(queryValue(q, "state"), "a+b");  // the first value counts
  EXPECT_EQ(queryValue(q, "code"), "x y");
  // Skipped pairs, here a bad escape and then a semicolon, read just like a missing key.
  EXPECT_EQ(queryValue(q, "bad"), "");
  EXPECT_EQ(queryValue(q, "semi"), "");
  EXPECT_EQ(queryValue(q, "empty"), "");
  EXPECT_EQ(queryValue(q, "dest"), "/app?q=1");
  EXPECT_EQ(queryValue(q, "missing"), "");
  EXPECT_EQ(queryValue("", "x"), "");
}

}  // namespace
}  // namespace tarvo::base
