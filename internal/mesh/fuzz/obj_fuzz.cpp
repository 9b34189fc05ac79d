// OBJ bytes from outside: any input gives a mesh or an error, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "internal/mesh/mesh.h"

// Every corner read is a finite number: NaN and infinities are refused.
bool allFinite(const tarvo::mesh::Mesh& m) {
  for (const auto& t : m.Triangles) {
    for (const auto& p : t) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z)) return false;
    }
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = tarvo::mesh::LoadOBJ(bytes);
  if (m) {
    if (!allFinite(*m)) __builtin_trap();
    (void)m->Info();  // run for faults only
  }
  return 0;
}
