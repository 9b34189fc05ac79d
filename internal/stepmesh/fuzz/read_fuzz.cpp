// A whole file from outside through the reader's entry: a mesh of finite, non-empty
// triangles or a sentence, never a crash, a hang or an exception.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/stepmesh/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tarvo::stepmesh::Read(std::string(reinterpret_cast<const char*>(data), size));
  if (!m) {
    if (m.error().text().empty()) __builtin_trap();
    return 0;
  }
  if (m->Triangles.empty()) __builtin_trap();
  for (const auto& t : m->Triangles) {
    for (const auto& p : t) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z)) __builtin_trap();
    }
  }
  return 0;
}
