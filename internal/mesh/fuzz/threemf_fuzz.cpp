// 3MF packages from outside: any input gives items or an error, never a crash; every
// corner given is finite; the joined mesh holds what the per-item meshes hold, and reading again for the used
// objects only (a tiny allowance) gives the same volumes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/mesh/mesh.h"

namespace {

bool finite(const tarvo::mesh::Mesh& m) {
  for (const auto& t : m.Triangles) {
    for (const auto& p : t) {
      if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z)) return false;
    }
  }
  return true;
}

bool sameBits(const tarvo::mesh::Mesh& a, const tarvo::mesh::Mesh& b) {
  return a.Triangles.size() == b.Triangles.size() &&
         (a.Triangles.empty() ||
          std::memcmp(a.Triangles.data(), b.Triangles.data(), a.Triangles.size() * sizeof(a.Triangles[0])) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto items = tarvo::mesh::Read3MF(bytes);
  if (items) {
    for (const auto& item : *items) {
      for (const auto& v : item.Volumes) {
        if (!finite(v.Mesh)) __builtin_trap();
      }
    }
    auto again = tarvo::mesh::read3MFKeeping(bytes, 8);
    if (again) {
      if (again->size() != items->size()) __builtin_trap();
      for (size_t i = 0; i < items->size(); i++) {
        const auto &a = (*items)[i].Volumes, &b = (*again)[i].Volumes;
        if (a.size() != b.size()) __builtin_trap();
        for (size_t k = 0; k < a.size(); k++) {
          if (!sameBits(a[k].Mesh, b[k].Mesh)) __builtin_trap();
        }
      }
    }
  }
  auto meshes = tarvo::mesh::Load3MF(bytes);
  if (meshes) {
    size_t n = 0;
    for (const auto& m : *meshes) {
      if (!finite(m)) __builtin_trap();
      (void)m.Info();
      n += m.Triangles.size();
    }
    auto joined = tarvo::mesh::LoadNamed("x.3mf", bytes);
    if (!joined || joined->Triangles.size() != n) __builtin_trap();
  }
  return 0;
}
