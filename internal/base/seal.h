// Sealing: AES-256-GCM for secrets kept at rest and for values handed out to be given
// back (cookies). A sealed value can be neither read nor changed without the key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvo::base {

// Every failure to open: a value too short, changed, or sealed under another key or
// other associated data. Callers treat them alike, so they are not told apart.
inline const Error ErrUnsealed = Error::sentinel("seal: the value does not open with this key");

class Sealer {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // key: exactly kKeySize bytes, drawn from the random source.
  static Result<Sealer> make(std::string_view key);

  Sealer(const Sealer&) = default;
  Sealer& operator=(const Sealer&) = default;
  Sealer(Sealer&&) noexcept = default;
  Sealer& operator=(Sealer&&) noexcept = default;
  ~Sealer();  // wipes the key

  // A fresh random nonce, then the ciphertext of plain with its tag: kNonceSize +
  // plain.size() + kTagSize bytes. ad (associated data) is bound to the value but not
  // kept in it: opening needs the same ad, so a value sealed for one purpose or place
  // does not open for another. Fails only when the random source or OpenSSL does.
  Result<std::string> seal(std::string_view plain, std::string_view ad = {}) const;
  // The plain bytes of a value seal made with this key and ad; ErrUnsealed otherwise.
  Result<std::string> open(std::string_view sealed, std::string_view ad = {}) const;

  // Safe from any number of threads at once: each call has its own cipher state.

 private:
  explicit Sealer(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace tarvo::base
