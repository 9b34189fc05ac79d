/*
 * Draws ids from random bytes: ID writes six of them as hex, while New maps six to characters and
 * starts over until at least one is a letter.
 */
#include "internal/uid/uid.h"

#include <array>
#include <cstdint>

#include "internal/base/crypto.h"

namespace tarvo::uid {
namespace {

void randomBytes(uint8_t* out, size_t n) {
  std::string b = base::randomBytes(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(b[i]);
}

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

std::string ID() { return base::hexEncode(base::randomBytes(6)); }

std::string New() {
  for (;;) {
    std::array<uint8_t, 6> b;
    randomBytes(b.data(), b.size());
    std::string s(6, '0');
    bool letter = false;
    for (size_t i = 0; i < b.size(); i++) {
      uint8_t c = b[i];
      // 252 = 7 * 36: redrawing above it keeps every character equally likely.
      while (c >= 252) randomBytes(&c, 1);
      // The largest byte kept, 251, gives 251 % 36 = 35, the z; remainders from 10 up are the
      // letters.
      s[i] = kAlphabet[c % 36];
      if (c % 36 >= 10) letter = true;
    }
    if (letter) return s;
  }
}

}  // namespace tarvo::uid
