/*
 * Decides from an address's text whether a key may go there, and builds client options that hold
 * the dial to the same rule. keyMayGo cuts the host out of a plain http address for loopbackHost
 * to judge. keyedOptions does not call keyMayGo, so that check is left to the caller.
 */
#include "internal/http/keyed.h"

#include <algorithm>

namespace tarvo::http {

bool loopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // A name such as "127.example.com" stops at its first letter and is refused.
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool loopbackIp(std::string_view ip) { return ip == "::1" || (ip.starts_with("127.") && loopbackHost(ip)); }

base::Status keyMayGo(std::string_view url) {
  if (url.starts_with("https://")) {
    if (url.size() == 8) return base::fail("the address has no host");
    return {};
  }
  if (!url.starts_with("http://")) return base::fail("the address must begin with https://");
  std::string_view rest = url.substr(7);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return base::fail("the address must not hold a user");
  if (host.starts_with('[')) {
    // Without a "]", npos + 1 wraps to 0, leaving an empty host that loopbackHost refuses.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!loopbackHost(host)) return base::fail("plain http is only for this computer: use https");
  return {};
}

ClientOptions keyedOptions(std::string_view url, std::chrono::milliseconds timeout, std::string caFile) {
  ClientOptions o;
  o.timeout = timeout;
  o.followRedirects = false;
  o.caFile = std::move(caFile);
  // The address was checked by its text; the dial is checked too, since a name
  // may resolve anywhere.
  if (url.starts_with("http://")) {
    o.dialCheck = [](std::string_view ip, uint16_t) -> base::Status {
      if (loopbackIp(ip)) return {};
      return base::fail("plain http is only for this computer");
    };
  }
  return o;
}

}  // namespace tarvo::http
