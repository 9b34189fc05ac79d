/*
 * Builds the client side of the demo: one HTTP client and one base address are shared by the
 * service clients and the layout client. The service clients get an interceptor that puts the
 * token on their calls. Put goes around them with a plain HTTP request, so it sets the same header
 * itself.
 */
#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/demo/demo.h"
#include "internal/layout/layout.h"

namespace tarvo::demo {

namespace {

// The demo's token on every call it makes, unary or streaming.
class Bearer final : public connect::Interceptor {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  connect::UnaryFunc wrapUnary(connect::UnaryFunc next) override {
    return [next, t = token_](const base::Context& ctx, connect::AnyRequest& req) {
      req.header.set("Authorization", "Bearer " + t);
      return next(ctx, req);
    };
  }
  connect::StreamingClientFunc wrapStreamingClient(connect::StreamingClientFunc next) override {
    return [next, t = token_](const base::Context& ctx, const connect::Spec& spec) {
      auto conn = next(ctx, spec);
      // The header belongs to the connection, so it is set once next has made one; a null
      // connection is handed back as it came.
      if (conn) conn->requestHeader().set("Authorization", "Bearer " + t);
      return conn;
    };
  }

 private:
  std::string token_;  // a secret: never logged
};

}  // namespace

// Trailing slashes go first because Put appends its path with a slash of its own: a base ending in
// "//" loses both.
std::shared_ptr<API> NewAPI(std::string base, std::string token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto api = std::make_shared<API>();
  api->base = base;
  api->token = token;
  api->http = std::make_shared<http::Client>();
  std::vector<connect::Option> opts{connect::withInterceptors({std::make_shared<Bearer>(token)})};
  api->Printers = tarvov1connect::NewPrinterServiceClient(api->http, base, opts);
  api->Queue = tarvov1connect::NewQueueServiceClient(api->http, base, opts);
  api->History = tarvov1connect::NewHistoryServiceClient(api->http, base, opts);
  api->Library = tarvov1connect::NewLibraryServiceClient(api->http, base, opts);
  api->Beds = tarvov1connect::NewBedServiceClient(api->http, base, opts);
  api->Notifications = tarvov1connect::NewNotificationServiceClient(api->http, base, opts);
  api->Tags = tarvov1connect::NewTagServiceClient(api->http, base, opts);
  // Takes Beds and Library, so it has to come after both are made.
  api->Layout = std::make_shared<layout::Client>(api->Beds, api->Library, layout::Blobs(base, token, api->http));
  return api;
}

// The path is the SHA-256 of the content, so equal bytes go to the same place whatever their name,
// and the caller gets that hash back.
base::Result<std::string> API::Put(const base::Context& ctx, std::string_view name, std::string_view bytes) const {
  const std::string hex = base::sha256Hex(bytes);
  http::ClientRequest req;
  req.method = "PUT";
  req.url = fmt::format("{}/blobs/{}?kind=part&name={}", base, hex, http::queryEscape(name));
  req.header.set("Authorization", "Bearer " + token);
  req.body = std::string(bytes);
  auto res = TARVO_TRY(http->send(ctx, std::move(req)));
  if (res->status / 100 == 2) {
    (void)res->readAll(1 << 16);  // drained so the connection is reused
    return hex;
  }
  // A body that cannot be read counts as empty, so the status is still reported.
  std::string body = res->readAll(1024).value_or("");
  if (body.size() > 1024) body.resize(1024);
  return base::failf("demo: store {}: {}: {}", name, res->status, base::trim(body));
}

}  // namespace tarvo::demo
