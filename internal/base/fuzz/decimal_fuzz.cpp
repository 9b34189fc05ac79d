// Any bytes: fromChars gives exactly what std::from_chars gives (value to the bit, end,
// error), and reads nothing outside them.
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of its own size, so that the sanitizer sees any read past the end.
  std::vector<char> text(data, data + size);
  const char* first = text.data();
  const char* last = first + size;
  double ours = 0.5, lib = 0.5;
  auto a = tarvo::base::fromChars(first, last, ours);
  auto b = std::from_chars(first, last, lib);
  if (a.ptr != b.ptr || a.ec != b.ec || std::bit_cast<uint64_t>(ours) != std::bit_cast<uint64_t>(lib)) __builtin_trap();
  uint64_t m = 0;
  const char* p = first;
  (void)tarvo::base::addDigits(p, last, m);  // run for faults only
  return 0;
}
