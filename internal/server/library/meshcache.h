// The server's one cache of parsed part meshes, keyed by the SHA-256 of the file's
// bytes alone. Bounded by a number of triangles, it drops first the mesh put in
// first: reading a mesh does not renew it, so a mesh read all day still goes when
// its turn comes. A mesh larger than the whole bound is never kept.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/mesh/mesh.h"

namespace tarvo::server {

class MeshCache {
 public:
  static constexpr int64_t kMaxTriangles = 2'000'000;

  explicit MeshCache(int64_t bound = kMaxTriangles) : bound_(bound) {}

  // The mesh kept under sha, or null. Shared and never changed by its readers.
  std::shared_ptr<const mesh::Mesh> get(std::string_view sha) const;
  // Keeps m under sha, dropping the oldest meshes until it fits. Nothing happens
  // when sha is kept already or m alone is over the bound.
  void put(std::string_view sha, std::shared_ptr<const mesh::Mesh> m);

  int64_t triangles() const;
  size_t size() const;

 private:
  const int64_t bound_;
  mutable base::Mutex mu_;  // held for one lookup or one insertion, never over a read of bytes
  std::map<std::string, std::shared_ptr<const mesh::Mesh>, std::less<>> byHash_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // oldest first
  int64_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvo::server
