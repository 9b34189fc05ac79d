// Cookies: the Set-Cookie text of one, and the value a request's Cookie headers carry
// under a name (RFC 6265): invalid bytes in a value are dropped, not sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/http/http.h"

namespace tarvo::http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;               // empty: none
  std::optional<int64_t> maxAge;  // seconds; none: until the browser ends its session; 0 or less: remove now
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "Lax", "Strict", "None", or empty for none
};

// "name=value; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax". A value with a
// blank or a comma is quoted; bytes a cookie cannot hold are left out.
std::string setCookieText(const Cookie& c);
// Adds c as a Set-Cookie header.
void setCookie(Headers& h, const Cookie& c);

// The value of the first cookie named name in the Cookie headers, its quotes
// removed; none when there is no such cookie or its value holds bytes a cookie cannot.
std::optional<std::string> cookieValue(const Headers& h, std::string_view name);

}  // namespace tarvo::http
