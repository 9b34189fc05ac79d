/*
 * Seals and opens strings with AES-256-GCM through OpenSSL's EVP calls. The nonce, ciphertext and
 * tag travel in one string, so open needs nothing but that string, the key and the associated
 * data. Both methods only read the key, and both check its length again before handing OpenSSL a
 * bare pointer to it.
 */
#include "internal/base/seal.h"

#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tarvo::base {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes unsigned bytes where strings hold char; these casts change the pointer's type and
// copy nothing.
auto* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
auto* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

// OpenSSL counts in int: anything near 2 GiB is no cookie or secret.
bool fits(std::string_view s) { return s.size() < static_cast<size_t>(INT_MAX) - 64; }

}  // namespace

Result<Sealer> Sealer::make(std::string_view key) {
  // The cipher reads 32 bytes from the key pointer and is never told a length, so a shorter key
  // would be read past its end.
  if (key.size() != kKeySize) return failf("seal: a key is {} bytes, not {}", kKeySize, key.size());
  return Sealer(std::string(key));
}

Sealer::~Sealer() {
  // A plain memset just before the memory is freed may be optimized away; OPENSSL_cleanse is not.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::string> Sealer::seal(std::string_view plain, std::string_view ad) const {
  if (key_.size() != kKeySize) return fail("seal: no key");  // a moved-from Sealer
  if (!fits(plain) || !fits(ad)) return fail("seal: too large to seal");
  // GCM ciphertext is as long as its plaintext, so the full size is known up front: 5 bytes of
  // plain give 12 + 5 + 16 = 33.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  // A random nonce per value: with 96 bits, 2^32 values under one key stay far from a
  // repeat, which would give the key away.
  if (RAND_bytes(u8(out.data()), static_cast<int>(kNonceSize)) != 1) return fail("seal: no random bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is fixed: key and nonce, associated data (marked by a null output), plaintext, final
  // step, and only then the tag, which does not exist earlier.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key_.data()), u8(out.data())) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(ad.data()), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), u8(out.data()) + kNonceSize, &n, u8(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u8(out.data()) + kNonceSize + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1) {
    return fail("seal: the cipher failed");
  }
  return out;
}

Result<std::string> Sealer::open(std::string_view sealed, std::string_view ad) const {
  // The length test must come before the subtraction below: 27 bytes would wrap around to a huge
  // size_t, while 28 give an empty plaintext.
  if (key_.size() != kKeySize || sealed.size() < kNonceSize + kTagSize || !fits(sealed) || !fits(ad)) {
    return fail(ErrUnsealed);
  }
  size_t len = sealed.size() - kNonceSize - kTagSize;
  // The control call takes a non-const pointer, so the tag is copied out of the view.
  std::string tag(sealed.substr(kNonceSize + len));
  std::string out(len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The tag is checked by the final step; nothing is returned before it passes.
  bool good =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key_.data()), u8(sealed.data())) == 1 &&
      (ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(ad.data()), static_cast<int>(ad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), u8(out.data()), &n, u8(sealed.data()) + kNonceSize, static_cast<int>(len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), u8(out.data()) + n, &n) == 1;
  if (!good) {
    // Decryption writes plaintext into out before the tag is checked, so a refused value leaves
    // unverified bytes here to wipe.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(ErrUnsealed);
  }
  return out;
}

}  // namespace tarvo::base
