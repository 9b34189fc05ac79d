/*
 * Turns a Cookie into Set-Cookie text and looks a name up in a request's Cookie headers. Both
 * directions judge value bytes by valueByte, but writing drops a bad byte while reading refuses
 * the whole value.
 */
#include "internal/http/cookie.h"

namespace tarvo::http {

namespace {

// Blank and comma pass although they need quoting: setCookieText adds the quotes after this
// filter, which has already removed any in the value.
bool valueByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string setCookieText(const Cookie& c) {
  std::string value;
  for (char ch : c.value) {
    if (valueByte(ch)) value += ch;
  }
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.name + "=" + value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  // A maxAge of -1 goes out as Max-Age=0; an unset one leaves the attribute out.
  if (c.maxAge) out += "; Max-Age=" + std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.sameSite.empty()) out += "; SameSite=" + c.sameSite;
  return out;
}

void setCookie(Headers& h, const Cookie& c) { h.add("Set-Cookie", setCookieText(c)); }

std::optional<std::string> cookieValue(const Headers& h, std::string_view name) {
  for (std::string_view line : h.values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // A match with a bad byte does not end the search: a later cookie of that name can still be
      // returned.
      bool good = true;
      for (char c : v) good = good && valueByte(c);
      if (good) return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace tarvo::http
