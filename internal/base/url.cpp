/*
 * Splits an address into its parts and builds the escaped and decoded pieces that go with them.
 * parseUrl cuts from the outside in: fragment, scheme, query, then host, and what is left is the
 * path. Each cut shortens rest, so a later step sees only what earlier ones left, and the order
 * decides what a "?" or ":" means. hostname and port are cut from host on each call; their views
 * point into the Url and must not outlive it.
 */
#include "internal/base/url.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tarvo::base {

namespace {

auto parseError(std::string_view text, std::string_view why) {
  return fail(Error(fmt::format("parse {}: {}", quote(text), why)));
}

// Plain ASCII ranges: unlike the <cctype> functions these ignore the locale and are defined for
// negative chars.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool unreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Host characters taken without escapes (RFC 3986 sub-delims and a few more).
bool hostChar(char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

// True for an empty text too, so a host ending in a bare colon ("h:") parses and has an empty
// port.
bool digitsOnly(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

// For "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1". Without brackets
// the last colon starts the port.
std::string_view Url::hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto end = h.find(']');
    return end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1);
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

// The search starts at the closing bracket, so the colons inside an IPv6 address are passed over:
// "[::1]:443" gives "443".
std::string_view Url::port() const {
  std::string_view h = host;
  size_t from = h.starts_with('[') ? h.find(']') : 0;
  if (from == std::string_view::npos) return {};
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string_view{} : h.substr(colon + 1);
}

Result<Url> parseUrl(std::string_view text) {
  // Unsigned, because a signed char would make every UTF-8 byte from 0x80 up negative and so
  // refused as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return parseError(text, "net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // Goes first, so that a "?", ":" or "/" inside the fragment is not taken for a delimiter:
  // "/a#b?c" has no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is a letter and then letters, digits, "+", "-" or "."; anything else
  // before the first ":" makes the text a reference without one.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      u.scheme = toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Also reached after the scheme is cut: the loop must stop there, since i no longer fits the
    // shortened rest.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // An opaque address ends here with path and host empty and its escapes unchecked. The query is
    // already off: "mailto:x?a=b" gives opaque "x" and rawQuery "a=b".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    // With no "/" find gives npos, the largest value, so "a:b" style text is caught too; "a/b:c"
    // passes, its slash being first.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return parseError(text, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    u.hasHost = true;
    std::string_view host = authority;
    // The last "@" counts, so "a@b@h" has user "a@b" and host "h". hasUser tells an empty user
    // ("@h") from none.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      u.user = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    std::string_view port;
    if (host.starts_with('[')) {
      auto end = host.find(']');
      if (end == std::string_view::npos) return parseError(text, "missing ']' in host");
      port = host.substr(end + 1);
      if (!port.empty() && (!port.starts_with(':') || !digitsOnly(port.substr(1)))) {
        return parseError(text, fmt::format("invalid port {} after host", quote(port)));
      }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon);
      if (!digitsOnly(port.substr(1))) {
        return parseError(text, fmt::format("invalid port {} after host", quote(port)));
      }
    }
    for (char c : host) {
      if (!hostChar(c)) return parseError(text, fmt::format("invalid character {} in host name", quote(std::string(1, c))));
    }
    u.host = std::string(host);
  }
  // Decoded only after all the cuts, so an escaped "/" or "?" never splits anything. rawPath keeps
  // "a%2Fb" distinct from "a/b", which path cannot.
  auto path = percentDecode(rest);
  if (!path) return parseError(text, path.error().text());
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

std::string pathEscape(std::string_view segment) {
  // Dots are unreserved, so the loop below would let these two through; "..." goes there and stays
  // as it is.
  if (segment == "." || segment == "..") {
    std::string out;
    for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  for (char c : segment) {
    if (unreserved(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

namespace {

// Calls f(key, value) for each pair that decodes, in order, until f returns true.
template <class F>
bool eachPair(std::string_view q, F f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A semicolon in a pair makes it no pair: proxies split there, and we would not.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Split at the first "=" before decoding: "a=b=c" has the value "b=c", and an escaped "=" or
    // "&" stays inside its part. Without "=" the whole part is the key.
    auto eq = part.find('=');
    auto k = percentDecode(part.substr(0, eq), true);
    if (!k) continue;
    auto v = eq == std::string_view::npos ? Result<std::string>("") : percentDecode(part.substr(eq + 1), true);
    if (!v) continue;
    if (f(*k, *v)) return true;
  }
  return false;
}

}  // namespace

// A skipped pair does not count as the first: "k=%zz&k=2" gives "2" for k. An empty value and an
// absent key look the same to the caller.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  std::string out;
  eachPair(rawQuery, [&](const std::string& k, std::string& v) {
    if (k != key) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

}  // namespace tarvo::base
