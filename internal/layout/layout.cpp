#include "internal/layout/layout.h"

#include <fmt/format.h>

#include "internal/base/crypto.h"

namespace tarvo::layout {

Fetch Blobs(std::string base, std::string token, std::shared_ptr<http::Sender> client) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return [base = std::move(base), token = std::move(token), client = std::move(client)](
             const base::Context& ctx, std::string_view sha) -> base::Result<std::string> {
    http::ClientRequest req;
    req.url = base + "/blobs/" + std::string(sha);
    req.header.set("Authorization", "Bearer " + token);
    auto resp = TARVO_TRY(client->send(ctx, std::move(req)));
    std::string_view shortSha = sha.substr(0, 8);
    if (resp->status != 200) {
      return base::failf("fetching the mesh {}: {} {}", shortSha, resp->status, http::statusText(resp->status));
    }
    std::string body = TARVO_TRY(resp->readAll(maxMeshBytes));
    if (base::sha256Hex(body) != sha) return base::failf("the mesh {} came back as other bytes", shortSha);
    return body;
  };
}

}  // namespace tarvo::layout
