/*
 * Checks both directions of the cookie code against literal text: tables of cookies with the exact
 * header wanted, then lookups over two Cookie headers that mix duplicates, quotes, a bad byte and
 * an empty value.
 */
#include "internal/http/cookie.h"

#include <gtest/gtest.h>

namespace tarvo::http {
namespace {

TEST(Cookie, SetCookieText) {
  struct Case {
    Cookie c;
    std::string_view want;
  } cases[] = {
      {{"__Host-session", "abc_-", "/", 2592000, true, true, "Lax"},
       "__Host-session=abc_-; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax"},
      {{"session-silent", "1", "/", std::nullopt, true, false, "Lax"}, "session-silent=1; Path=/; HttpOnly; SameSite=Lax"},
      {{"session", "", "/", -1, true, false, "Lax"}, "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {{"c", "a b,c", "", std::nullopt, false, false, ""}, "c=\"a b,c\""},
      {{"c", "x;y\"z\\", "", std::nullopt, false, false, ""}, "c=xyz"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(setCookieText(c), want);
  Headers h;
  setCookie(h, {"a", "1", "/", std::nullopt, false, false, ""});
  setCookie(h, {"b", "2", "/", std::nullopt, false, false, ""});
  // setCookie adds rather than replaces, so two cookies give two separate header values.
  EXPECT_EQ(h.values("Set-Cookie").size(), 2u);
}

TEST(Cookie, CookieValue) {
  Headers h;
  h.add("Cookie", "other=1; session=first;session=second");
  // The C++ escape leaves one backslash in bad's value, enough to refuse it, while empty= counts
  // as found with an empty value.
  h.add("Cookie", "session-silent=1; quoted=\"q v\"; bad=a\\b; empty=");
  EXPECT_EQ(cookieValue(h, "session"), "first");
  EXPECT_EQ(cookieValue(h, "session-silent"), "1");
  EXPECT_EQ(cookieValue(h, "quoted"), "q v");
  EXPECT_EQ(cookieValue(h, "bad"), std::nullopt);
  EXPECT_EQ(cookieValue(h, "empty"), "");
  // Names are compared whole, so the prefix sess finds nothing.
  EXPECT_EQ(cookieValue(h, "sess"), std::nullopt);
  EXPECT_EQ(cookieValue(Headers{}, "session"), std::nullopt);
}

}  // namespace
}  // namespace tarvo::http
