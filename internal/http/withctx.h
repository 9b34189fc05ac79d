// A request seen with another context: a guard that puts values on the context (who
// is calling) hands its handler this in place of the request it got.
#pragma once

#include "internal/http/http.h"

namespace tarvo::http {

// The fields are copied; the body is read from the original request, which must
// outlive this one.
class RequestWithContext final : public Request {
 public:
  RequestWithContext(Request& inner, base::Context ctx) : inner_(inner) {
    method = inner.method;
    target = inner.target;
    path = inner.path;
    query = inner.query;
    proto = inner.proto;
    remoteAddr = inner.remoteAddr;
    header = inner.header;
    contentLength = inner.contentLength;
    ctx_ = std::move(ctx);
  }
  base::Result<size_t> read(char* buf, size_t n) override { return inner_.read(buf, n); }

 private:
  Request& inner_;
};

}  // namespace tarvo::http
