// 3MF packages from outside: any input gives items or an error, never a crash.
#include <cstddef>
#include <cstdint>

#include "internal/mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto items = tarvo::mesh::Read3MF(bytes);
  if (items) {
    for (const auto& item : *items) {
      for (const auto& v : item.Volumes) (void)v.Mesh.Bounds();
    }
  }
  auto meshes = tarvo::mesh::Load3MF(bytes);
  if (meshes) {
    for (const auto& m : *meshes) (void)m.Info();
  }
  return 0;
}
