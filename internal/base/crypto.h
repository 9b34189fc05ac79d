// Hashing, randomness and encodings (OpenSSL underneath).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvo::base {

// SHA-256: the raw 32 bytes, or 64 lower-case hex characters.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// SHA-256 over data given in parts.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The raw digest; the object starts over afterwards.
  std::string finish();
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// n bytes from the system's secure random source.
std::string randomBytes(size_t n);

// Lower-case hex; decoding takes either case.
std::string hexEncode(std::string_view data);
Result<std::string> hexDecode(std::string_view hex);

// Standard base64 with padding (decoding requires it). Decoders skip \r and \n, as
// a wrapped text has them.
std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);
// URL-safe base64 without padding (RFC 4648 section 5).
std::string base64UrlEncode(std::string_view data);
Result<std::string> base64UrlDecode(std::string_view text);

// Whether a and b are equal, in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarvo::base
