// 3MF packages from outside: any input gives items or an error, never a crash; every
// corner given is finite; reading runs of vertices and triangles in place gives what
// expat alone gives, to the bit and to the error; the joined mesh holds what the per-item meshes hold, and reading again for the used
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

bool sameItems(const std::vector<tarvo::mesh::Item3MF>& a, const std::vector<tarvo::mesh::Item3MF>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Object != b[i].Object || a[i].Name != b[i].Name || a[i].Volumes.size() != b[i].Volumes.size() ||
        std::memcmp(a[i].Transform.M.data(), b[i].Transform.M.data(), sizeof a[i].Transform.M) != 0) {
      return false;
    }
    for (size_t k = 0; k < a[i].Volumes.size(); k++) {
      const auto &x = a[i].Volumes[k], &y = b[i].Volumes[k];
      if (x.ID != y.ID || x.Shape != y.Shape || !sameBits(x.Mesh, y.Mesh) || !x.Paint != !y.Paint ||
          (x.Paint && *x.Paint != *y.Paint)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto items = tarvo::mesh::Read3MF(bytes);
  auto byExpat = tarvo::mesh::read3MFByExpat(bytes);
  if (bool(items) != bool(byExpat)) __builtin_trap();
  if (!items && items.error().text() != byExpat.error().text()) __builtin_trap();
  if (items && !sameItems(*items, *byExpat)) __builtin_trap();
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
      (void)m.Info();  // run for faults only
      n += m.Triangles.size();
    }
    auto joined = tarvo::mesh::LoadNamed("x.3mf", bytes);
    if (!joined || joined->Triangles.size() != n) __builtin_trap();
  }
  return 0;
}
