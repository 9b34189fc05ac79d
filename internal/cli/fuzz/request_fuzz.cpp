// A message from the browser extension: it decodes into a request or into a sentence
// saying why not, never a crash, and never into more parts than a bring takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/cli/nativerequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tarvo::cli::decodeRequest(text);
  if (r && r->parts.size() > tarvo::cli::kNativeMaxPicked) std::abort();
  if (!r && r.error().text().empty()) std::abort();
  return 0;
}
