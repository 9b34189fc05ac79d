#include "internal/uid/uid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace tarvo::uid {
namespace {

// The system's random source does not fail in normal operation; when it does,
// a guessable id would be worse than stopping.
void randomBytes(uint8_t* out, int n) {
  if (RAND_bytes(out, n) != 1) std::abort();
}

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

std::string ID() {
  static constexpr char hex[] = "0123456789abcdef";
  std::array<uint8_t, 6> b;
  randomBytes(b.data(), b.size());
  std::string s;
  s.reserve(12);
  for (uint8_t c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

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
      s[i] = kAlphabet[c % 36];
      if (c % 36 >= 10) letter = true;
    }
    if (letter) return s;
  }
}

}  // namespace tarvo::uid
