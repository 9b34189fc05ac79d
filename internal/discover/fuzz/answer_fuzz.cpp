// An answer datagram from anyone on the network: it decodes into a server with an
// id and a port, or into nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/discover/discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = tarvo::discover::decodeAnswer(text, "10.0.0.7");
  if (t && (t->ID.empty() || !t->Address.starts_with("http://10.0.0.7:"))) std::abort();
  return 0;
}
