// The asset service store: bytes kept by an outside service that files uploads
// under a key and hands out fetch addresses that need no credentials.
#pragma once

#include <memory>
#include <string>

#include "internal/blob/blob.h"
#include "internal/http/http.h"

namespace tarvo::blob {

class Assets final : public Store, public Locator {
 public:
  base::Result<Opened> Open(const base::Context& ctx, std::string_view location) override;
  base::Result<std::string> Put(const base::Context& ctx, std::string_view name, int64_t size,
                                std::string_view fileName, Reader& body) override;
  Location Locate(std::string_view location) const override;

  std::string Base;       // with or without a trailing "/"
  std::string Namespace;  // "tarvo"
  std::string Key;        // the service's bearer key: a secret, sent only in "Authorization"
  std::shared_ptr<http::Client> Client;  // nullptr: one per call, 10 minutes per request
};

// s escaped as one path segment: every byte but letters, digits and "-._~" as %XX.
std::string escapeSegment(std::string_view s);

}  // namespace tarvo::blob
