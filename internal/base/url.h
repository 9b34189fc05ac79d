// Addresses (RFC 3986): parsing, path segment escaping and query values.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvo::base {

// scheme:[//[user@]host]path[?query][#fragment], or scheme:opaque.
struct Url {
  std::string scheme;  // lower case; empty in a reference without one
  std::string opaque;  // "mailto:x" gives "x"
  std::string user;    // user information as sent, when hasUser
  bool hasUser = false;
  std::string host;     // host and optional port, as sent ("[::1]:80")
  bool hasHost = false;  // "//" was there, even with an empty host
  std::string path;     // decoded
  std::string rawPath;  // as sent (escaped)
  std::string rawQuery;  // after "?", without it
  std::string fragment;  // after "#", as sent

  // host without its port (and without the brackets of an IPv6 address).
  std::string_view hostname() const;
  // The port, or empty.
  std::string_view port() const;
};

// Parses an address: refuses control characters, a bad percent escape, a port that is
// not digits and a colon in the first segment of a reference without a scheme. The
// error reads `parse "TEXT": why`.
Result<Url> parseUrl(std::string_view text);

// One path segment escaped: everything but unreserved
// characters is %XX, so "/" and " " cannot add or split segments. "." and ".." are
// escaped too, so that no client or proxy takes them for the current or parent folder.
std::string pathEscape(std::string_view segment);

// The first value of key in a query ("a=1&b=2"), decoded as a form (plus is a space);
// empty when absent. Pairs that do not decode, or hold a semicolon, are skipped.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace tarvo::base
