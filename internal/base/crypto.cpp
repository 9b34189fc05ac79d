/*
 * Computes SHA-256 digests, draws random bytes and converts bytes to and from hex and base64. Both
 * base64 variants run through one encoder and one decoder, which differ only by the alphabet and
 * padding flag passed in. A Sha256 object keeps an OpenSSL context between update calls; finish
 * takes the digest and readies that context for the next message. The two kinds of failure part
 * ways: bad text comes back as an error in the Result, while a failed OpenSSL call ends the
 * process through die.
 */
#include "internal/base/crypto.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/text.h"

namespace tarvo::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Being noreturn, it lets callers go straight on after a check without an error path of their own.
[[noreturn]] void die(const char* what) {
  // Only on a broken OpenSSL or an exhausted machine: nothing sound can go on.
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

std::string encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Exact with padding and an upper bound without: 2 bytes give (2 + 2) / 3 * 4 = 4.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t left = data.size() - i;
  if (left > 0) {
    // The missing low bytes count as zero. For "fo", v is 0x666F00, whose first three sextets 25,
    // 38 and 60 give "Zm8"; padding then adds one '='. A single leftover byte gives two symbols
    // and two '='.
    uint32_t v = b(i) << 16;
    if (left == 2) v |= b(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) {
      out += alphabet[(v >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

// The decoder's rules: with padding, the text (less \r and \n) comes in groups of four
// and '=' only ends it; without padding, no '=' at all.
Result<std::string> decode64(std::string_view text, const char* alphabet, bool pad) {
  // Reverse table from byte to symbol value; -1 marks bytes outside the alphabet, so '+' is
  // refused when decoding with kUrl.
  int8_t rev[256];
  for (auto& r : rev) r = -1;
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  std::string out;
  uint32_t acc = 0;
  int n = 0;          // symbols in the current group
  size_t pos = 0;     // offset in the input, for the error
  size_t padAt = std::string_view::npos;
  int pads = 0;
  auto bad = [&](size_t at) { return failf("illegal base64 data at input byte {}", at); };
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    // Once a '=' has been seen, only more of them and line breaks may follow: "Zg==Zg==" fails at
    // byte 4.
    if (padAt != std::string_view::npos) {
      if (c != '=') return bad(pos);
      ++pads;
      continue;
    }
    if (c == '=') {
      // One symbol holds 6 bits, less than a byte, so padding can't come before the second; after
      // a full group n is 0 again, which refuses "Zm9v=".
      if (!pad || n < 2) return bad(pos);
      padAt = pos;
      pads = 1;
      continue;
    }
    int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return bad(pos);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (padAt != std::string_view::npos) {
    // Symbols and pads must fill one group: "Zg=" has 2 + 1 = 3 and is reported at its first '='.
    if (n + pads != 4) return bad(padAt);
  } else if (n != 0 && (pad || n == 1)) {
    return bad(text.size());
  }
  // Unused low bits are ignored: a lenient decoder's reading.
  if (n == 2) {
    // Two symbols hold 12 bits, the top 8 being the byte: "Zg" is 25 * 64 + 32 = 1632, and 1632 >>
    // 4 is 102, 'f'.
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (n == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) die("SHA-256 init");
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  // A moved-from object has a null impl_; it gets a fresh context here and can be used again.
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) die("SHA-256 update");
}

std::string Sha256::finish() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) die("SHA-256 final");
  // A finalized context takes no more data until it is initialized again.
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) die("SHA-256 init");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256::finishHex() { return hexEncode(finish()); }

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) die("SHA-256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    die("RAND_bytes");
  }
  return out;
}

std::string hexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: a negative char shifted right would index before kHex.
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

namespace {

// The text of a bad digit: "encoding/hex: invalid byte: U+0067 'g'".
Error invalidHexByte(char c) {
  // Going through unsigned char keeps bytes from 0x80 up at U+0080 to U+00FF instead of
  // sign-extending them.
  auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<uint32_t>(r));
  if (isPrint(r)) {
    text += " '";
    appendRune(text, r);
    text += "'";
  }
  return Error(std::move(text));
}

}  // namespace

Result<std::string> hexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0) return fail(invalidHexByte(hex[i]));
    if (lo < 0) return fail(invalidHexByte(hex[i + 1]));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (i < hex.size()) {
    // A bad last character is reported ahead of the odd length, so "ab\n" names U+000A while "abc"
    // gets the length error.
    if (hexDigit(hex[i]) < 0) return fail(invalidHexByte(hex[i]));
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string base64Encode(std::string_view data) { return encode64(data, kStd, true); }
Result<std::string> base64Decode(std::string_view text) { return decode64(text, kStd, true); }
std::string base64UrlEncode(std::string_view data) { return encode64(data, kUrl, false); }
Result<std::string> base64UrlDecode(std::string_view text) { return decode64(text, kUrl, false); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it's settled before the call.
  if (a.empty()) return true;
  // Unlike memcmp, this doesn't stop at the first differing byte, so timing doesn't tell where the
  // inputs part.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvo::base
