// libFuzzer target: Onshape's answers as the client reads them. The tessellation
// reader (a stream parser with its own worded errors), the STL writer, the reader
// of assembly definitions and the reader of configurations must never crash, and
// every STL they write is 84 + 50 n bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/onshape/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo::onshape;
  Answer a{std::string(reinterpret_cast<const char*>(data), size), "application/json"};
  if (auto bodies = readTessellation("/fuzz", a)) {
    for (const auto& b : *bodies) {
      auto s = writeStl(b);
      if (s.error) continue;
      uint32_t n = 0;
      std::memcpy(&n, s.bytes.data() + 80, 4);
      if (s.bytes.size() != 84 + 50 * size_t{n}) __builtin_trap();
    }
  }
  if (auto j = parseAnswer("/fuzz", a)) {
    std::optional<WrongKind> wrong;
    // Run for faults only.
    (void)assemblyParts("0123456789abcdef01234567", "89abcdef0123456789abcdef", Val(&*j, &wrong));
    (void)readVariants(Val(&*j, &wrong));  // run for faults only
    (void)best(Val(&*j, &wrong)["sizes"]);  // run for faults only
  }
  return 0;
}
