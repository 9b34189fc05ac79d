// The one way the server asks Onshape anything: a question relayed to the agent
// that serves Onshape. Features code against this seam; the relay fills it, and
// tests put a fake in its place.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace tarvo::server {

struct OnshapeAsk {
  virtual ~OnshapeAsk() = default;
  // Sends request under method (the relay's method names, exactly) and fills
  // response from the answer. Errors are RPC errors, worded for the person.
  virtual base::Status ask(const base::Context& ctx, std::string_view method,
                           const google::protobuf::MessageLite& request, google::protobuf::MessageLite& response) = 0;
};

// The failure when no Onshape agent is there to ask (Unavailable, worded by the
// Onshape agent's link).
base::Error onshapeAway();
// Asks through ask, or fails with onshapeAway before the relay is made.
base::Status askOnshape(const std::shared_ptr<OnshapeAsk>& ask, const base::Context& ctx, std::string_view method,
                        const google::protobuf::MessageLite& request, google::protobuf::MessageLite& response);

}  // namespace tarvo::server
