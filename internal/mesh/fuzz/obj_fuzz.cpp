// OBJ bytes from outside: any input gives a mesh or an error, never a crash.
#include <cstddef>
#include <cstdint>

#include "internal/mesh/mesh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = tarvo::mesh::LoadOBJ(bytes);
  if (m) (void)m->Info();
  return 0;
}
