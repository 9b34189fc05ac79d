// The naming transport: the sending layer under the RPC clients of the shell
// client and the agents. Failures to reach the server, and answers that did not
// come from its RPC layer, become RPC error answers that name the failed link.
#pragma once

#include <memory>

#include "internal/hop/hop.h"
#include "internal/http/http.h"

namespace tarvo::hop {

// A Sender, so that the generated RPC clients send through it like through a
// bare http::Client.
class Transport final : public http::Sender {
 public:
  Transport(std::shared_ptr<http::Sender> base, Via via) : base_(std::move(base)), via_(std::move(via)) {}

  // Sends req; never retries, only names and marks.
  base::Result<std::unique_ptr<http::ClientResponse>> send(const base::Context& ctx,
                                                           http::ClientRequest req) override;

  const Via& via() const { return via_; }

 private:
  std::shared_ptr<http::Sender> base_;
  Via via_;
};

// The path of a URL ("/" when it has none).
std::string pathOf(std::string_view url);

}  // namespace tarvo::hop
