// Opens any bytes as a zip and reads every member to a small limit: nothing may
// crash, and no read may take more than its limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/zipview/zipview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto z = tarvo::zipview::Zip::open(bytes);
  if (!z) return 0;
  for (size_t i = 0; i < z->members().size(); ++i) {
    uint64_t seen = 0;
    auto st = z->read(i, 1 << 16, [&](std::string_view b) {
      seen += b.size();
      if (seen > (1 << 16)) __builtin_trap();
      return tarvo::base::ok();
    });
    (void)st;  // only the reading is fuzzed
  }
  return 0;
}
