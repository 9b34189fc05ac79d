// STL bytes from outside: any input gives a mesh or an error, never a crash; and a mesh
// read from them, whatever its numbers, can be measured, written and drawn.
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
  auto m = tarvo::mesh::Load(bytes);
  if (m) {
    if (!allFinite(*m)) __builtin_trap();
    (void)m->Info();  // run for faults only
    (void)tarvo::mesh::WriteBinary(*m, [](std::string_view) { return tarvo::base::ok(); });  // run for faults only
    if (m->Triangles.size() <= 64) {
      // Small pictures, so that the fuzzer keeps its pace; the cut height comes from the data.
      double cut = m->Triangles[0][0].Z;
      (void)tarvo::mesh::Render({&*m, 1}, 16, {}, {}, {}, 10, 10, cut);  // run for faults only
      (void)tarvo::mesh::Facing(*m, m->Triangles[0][1], m->Triangles[0][2]);  // run for faults only
    }
  }
  return 0;
}
