/*
 * Turns a failed call into a named link with a sentence about it, then into an answer shaped like
 * a Connect protocol error. unreachable words a failure to connect, while answered and refused
 * word replies that did not come from the RPC layer; their result is a Naming. frayed joins link
 * and sentence through says and encodes them to suit the request. The sentences leave out the
 * link's name because says puts it in front, and no state is kept between calls.
 */
#include "internal/hop/hop.h"

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/text.h"

namespace tarvo::hop {

std::string Hop::says(std::string_view message) const {
  std::string out(name);
  // The size test keeps an empty name from being indexed; a name such as "Onshape" falls outside
  // the range and stays as it is.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  out += ' ';
  out += message;
  return out;
}

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool containsFold(std::string_view s, std::string_view part) {
  return contains(base::toLower(s), base::toLower(part));
}

// The text inside a URL-level error: our HTTP client words its failures as
// METHOD "url": inner, naming the call that failed.
std::string innerText(const std::string& text) {
  if (auto q = text.find(" \""); q != std::string::npos) {
    auto end = text.find("\": ", q + 2);
    if (end != std::string::npos) return text.substr(end + 3);
  }
  return text;
}

// The host (with its port) of a base address, or empty.
std::string hostOf(std::string_view server) {
  auto scheme = server.find("://");
  std::string_view rest;
  if (scheme != std::string_view::npos) {
    rest = server.substr(scheme + 3);
  } else if (server.starts_with("//")) {
    rest = server.substr(2);
  } else {
    return {};
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// Does not look at Bridge; unreachable and answered deal with it before they call this.
Hop serverHop(const Via& via) { return via.Standalone ? kTarvoServer : kAccountServer; }

}  // namespace

std::string reason(const base::Error& err) {
  const std::string& t = err.text();
  // Our HTTP client (curl) words every failed connect as "Couldn't connect to server".
  if (containsFold(t, "refused") || contains(t, "Couldn't connect to server")) return "connection refused";
  if (containsFold(t, "connection reset") || containsFold(t, "reset by peer")) return "connection reset";
  // The error's kind is tested as well as its text, so an exceeded deadline counts however it is
  // worded.
  if (base::is(err, base::ErrDeadlineExceeded) || containsFold(t, "timed out") || containsFold(t, "timeout"))
    return "timed out";
  if (contains(t, "Empty reply from server") || containsFold(t, "transfer closed") ||
      containsFold(t, "unexpected eof") || containsFold(t, "end of stream") || containsFold(t, "connection closed") ||
      containsFold(t, "broken pipe"))
    return "the connection closed";
  if (containsFold(t, "could not resolve host") || containsFold(t, "couldn't resolve host") ||
      containsFold(t, "no such host"))
    return "no such host";
  return innerText(t);
}

Naming unreachable(const Via& via, const base::Error& err) {
  Naming n;
  std::string why = reason(err);
  // Compares with the exact strings reason returns, so a change of wording there has to be made
  // here too. A refused connection or an unknown host is not marked.
  n.mendable = why == "connection reset" || why == "the connection closed" || why == "timed out";
  if (via.Bridge) {
    n.link = kBridge;
    n.sentence = fmt::format("is not answering ({}): open the Tarvo app and sign in to your account", why);
    return n;
  }
  n.link = serverHop(via);
  std::string host = hostOf(via.Server);
  // The trailing blank belongs to the host part, so an empty host leaves no gap in the sentence.
  std::string at = host.empty() ? "" : "at " + host + " ";
  n.sentence = fmt::format("{}cannot be reached ({})", at, why);
  if (via.Standalone && !via.FromEnv && why == "connection refused") {
    n.sentence += ". If this computer's tarvo moved to your orvane account, open the Tarvo app and sign in to it";
  }
  return n;
}

std::string cloudflareSays(int status) {
  switch (status) {
    case 502:
    case 503:
      return fmt::format("(Cloudflare) got no usable answer from the account server: it may be restarting ({})", status);
    case 504:
    case 522:
      return fmt::format("(Cloudflare) could not get an answer from the account server in time ({})", status);
    case 521:
    case 523:
    case 530:
      return fmt::format("(Cloudflare) cannot reach the account server: it is down or restarting ({})", status);
    case 524:
      return "(Cloudflare) gave up: the account server took more than 100 seconds to answer (524)";
    default:
      return fmt::format("(Cloudflare) answered {}", status);
  }
}

Naming answered(const Via& via, const Answer& a) {
  Naming n;
  // The range includes both its ends: 520 and 530 are marked, 500 is not.
  n.mendable = a.status == 502 || a.status == 503 || a.status == 504 || (a.status >= 520 && a.status <= 530);
  // Comes before the Bridge test, and either header is enough: a 502 with "nginx" and a Cf-Ray
  // counts as the proxy's.
  if (base::toLower(a.server) == "cloudflare" || a.cfRay) {
    n.link = kProxy;
    n.sentence = cloudflareSays(a.status);
    return n;
  }
  if (via.Bridge) {
    n.link = kBridge;
    n.sentence = fmt::format("could not pass the call on ({}): {}", a.status,
                             base::trim(std::string_view(a.body).substr(0, 400)));
    return n;
  }
  n.link = serverHop(via);
  std::string type = a.contentType.empty() ? "no type" : a.contentType;
  std::string size = a.contentLength ? fmt::format("{} bytes", *a.contentLength) : "size not given";
  n.sentence = fmt::format("answered {} with something that is not tarvo's answer ({}, {})", a.status, type, size);
  return n;
}

// mendable keeps its default of false, so frayed puts no mark on a refused token.
Naming refused(const Via& via, int status, std::string_view body) {
  Naming n;
  n.link = serverHop(via);
  n.sentence = fmt::format("refused this computer's token ({}): {}", status, base::trim(body.substr(0, 200)));
  return n;
}

// The prefix is ten bytes long with its final dot, so "/tarvo.v1" does not pass.
bool isRpcPath(std::string_view path) { return path.size() >= 10 && path.starts_with("/tarvo.v1."); }

bool isConnect(std::string_view t) {
  return t.starts_with("application/json") || t.starts_with("application/proto") ||
         t.starts_with("application/connect+");
}

Frayed frayed(std::string_view requestContentType, const Naming& n, base::Code code) {
  nlohmann::json e = nlohmann::json::object();
  e["code"] = std::string(base::codeName(code));
  e["message"] = n.link.says(n.sentence);
  Frayed f;
  f.headers.emplace_back(std::string(kFrayedHeader), std::string(n.link.name));
  if (n.mendable) f.headers.emplace_back(std::string(kMendableHeader), "1");
  if (requestContentType.starts_with("application/connect+")) {
    nlohmann::json end = nlohmann::json::object();
    end["error"] = e;
    // The message may hold invalid UTF-8, for instance when a cut at 200 bytes splits a character.
    // The replace handler substitutes such bytes, where the default one would throw.
    std::string text = end.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A Connect stream reports its error in the last frame, so the HTTP status stays 200.
    f.status = 200;
    f.headers.emplace_back("Content-Type", std::string(requestContentType));
    uint32_t len = static_cast<uint32_t>(text.size());
    f.body.push_back(static_cast<char>(2));
    // The length goes highest byte first: 300 gives 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) f.body.push_back(static_cast<char>((len >> shift) & 0xff));
    f.body += text;
  } else {
    f.status = 503;
    f.headers.emplace_back("Content-Type", "application/json");
    f.body = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Taken once the body is complete; for a stream it also counts the five bytes in front of the
  // JSON.
  f.headers.emplace_back("Content-Length", std::to_string(f.body.size()));
  return f;
}

}  // namespace tarvo::hop
