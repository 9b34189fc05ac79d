// Fuzz target: what outside parties hand the identity library before anything is
// checked: the identity service's answers (decoded by status into their records), the
// addresses browsers send (Referer, dest) and the Cookie header.
//
// The first byte picks what the rest is fed to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/url.h"
#include "internal/http/cookie.h"
#include "internal/identity/api.h"

// The API client makes an HTTP client when given none; the target never sends.
namespace tarvo::http {
struct Client::Shared {};
Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}
Client::~Client() = default;
base::Result<std::unique_ptr<ClientResponse>> Client::send(const base::Context&, ClientRequest) {
  return base::fail("fuzz: no network here");
}
}  // namespace tarvo::http

namespace {

using namespace tarvo;

struct Canned : http::ClientResponse {
  Canned(int code, std::string body) : body_(std::move(body)) {
    status = code;
    header.set("Content-Type", "application/json");
    header.set("Retry-After", "7");
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, body_.size() - at_);
    std::copy_n(body_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  std::string body_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace identity::api;
  switch (data[0] % 8) {
    case 0: {
      Canned r(200, in);
      (void)parseWhoamiResponse(r);  // run for faults only
      break;
    }
    case 1: {
      Canned r(200, in);
      (void)parseGetGroupResponse(r);  // run for faults only
      break;
    }
    case 2: {
      Canned r(200, in);
      (void)parseSearchAccountsResponse(r);  // run for faults only
      break;
    }
    case 3: {
      Canned r(200, in);
      (void)parseGroupAuditResponse(r);  // run for faults only
      break;
    }
    case 4: {
      Canned r(429, in);
      (void)parseGithubStartResponse(r);  // run for faults only
      Canned g(201, in);
      (void)parseGithubFinishResponse(g);  // run for faults only
      break;
    }
    case 5: {
      if (auto u = base::parseUrl(in)) {
        (void)u->hostname();  // run for faults only
        (void)u->port();  // run for faults only
        (void)base::queryValue(u->rawQuery, "dest");  // run for faults only
      }
      break;
    }
    case 6: {
      http::Headers h;
      h.set("Cookie", in);
      (void)http::cookieValue(h, "session");  // run for faults only
      (void)http::setCookieText({"session", in, "/", 1, true, true, "Lax"});  // run for faults only
      break;
    }
    default: {
      (void)base::pathEscape(in);  // run for faults only
      (void)newGetGroupRequest("https://id.example/p/", in);  // run for faults only
      (void)newWhoamiRequest(in);  // run for faults only
      break;
    }
  }
  return 0;
}
