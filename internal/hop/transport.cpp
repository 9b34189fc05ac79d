/*
 * Sends a request through the underlying sender and replaces certain failures with made-up RPC
 * answers. For an RPC path, a failed send, a bare 401 or 403, or a 5xx of a foreign type is named
 * by the functions in hop.h, encoded by frayed and served from memory by MadeUp. Other paths keep
 * their answers, and their failed sends stay errors with the link's name in front.
 */
#include "internal/hop/transport.h"

#include <cstring>

#include "internal/base/text.h"

namespace tarvo::hop {

namespace {

// A made-up answer read from memory.
class MadeUp final : public http::ClientResponse {
 public:
  MadeUp(const Frayed& f, std::string url) : body_(f.body) {
    status = f.status;
    for (const auto& [k, v] : f.headers) header.add(k, v);
    effectiveUrl = std::move(url);
  }
  // Hands out the body piece by piece and then 0 for its end: ten bytes read six at a time give 6,
  // 4, 0.
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, body_.size() - at_);
    std::memcpy(buf, body_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t at_ = 0;
};

std::string readSome(http::ClientResponse& res, size_t limit) {
  std::string out;
  char buf[512];
  // A read error ends the loop like the end of the body does, and what came before it is kept.
  while (out.size() < limit) {
    auto n = res.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

std::string pathOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

base::Result<std::unique_ptr<http::ClientResponse>> Transport::send(const base::Context& ctx, http::ClientRequest req) {
  // Path, type and URL are taken now because req is moved into the sender below.
  bool rpc = isRpcPath(pathOf(req.url));
  std::string reqType(req.header.get("Content-Type"));
  std::string url = req.url;
  auto res = base_->send(ctx, std::move(req));
  if (!res) {
    // Nothing was sent: the server was never tried, so it is not the one to blame.
    if (ctx.done() || base::is(res.error(), http::ErrHeaderBreak)) return res;
    Naming n = unreachable(via_, res.error());
    if (!rpc) {
      return base::fail(base::withCause(base::Error(n.link.says(n.sentence) + ": " + res.error().text()), res.error()));
    }
    return std::unique_ptr<http::ClientResponse>(new MadeUp(frayed(reqType, n, base::Code::Unavailable), url));
  }
  auto& r = **res;
  if (!rpc || isConnect(r.header.get("Content-Type"))) return res;
  int status = r.status;
  if (status == 401 || status == 403) {
    std::string body = readSome(r, 200);
    // Destroys the response, so r must not be used from here on; the status and body were copied
    // before.
    res->reset();
    Naming n = refused(via_, status, body);
    auto code = status == 403 ? base::Code::PermissionDenied : base::Code::Unauthenticated;
    return std::unique_ptr<http::ClientResponse>(new MadeUp(frayed(reqType, n, code), url));
  }
  if (r.status >= 500) {
    Answer a;
    a.status = r.status;
    a.server = std::string(r.header.get("Server"));
    a.cfRay = r.header.has("Cf-Ray");
    a.contentType = std::string(r.header.get("Content-Type"));
    if (auto len = r.header.get("Content-Length"); !len.empty()) {
      // A length that does not parse stays unset and reads "size not given".
      if (auto v = base::parseInt(len)) a.contentLength = *v;
    }
    // Read for the bridge alone, as answered quotes the body in no other case.
    if (via_.Bridge) a.body = readSome(r, 400);
    res->reset();
    Naming n = answered(via_, a);
    return std::unique_ptr<http::ClientResponse>(new MadeUp(frayed(reqType, n, base::Code::Unavailable), url));
  }
  return res;
}

}  // namespace tarvo::hop
