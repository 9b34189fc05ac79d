/*
 * Keeps parsed meshes in a map that answers lookups, beside a queue that decides which leaves next
 * and a running triangle total, all three changed together under one lock.
 */
#include "internal/server/library/meshcache.h"

namespace tarvo::server {

std::shared_ptr<const mesh::Mesh> MeshCache::get(std::string_view sha) const {
  base::MutexLock g(mu_);
  auto it = byHash_.find(sha);
  return it == byHash_.end() ? nullptr : it->second;
}

void MeshCache::put(std::string_view sha, std::shared_ptr<const mesh::Mesh> m) {
  if (!m) return;
  const auto n = static_cast<int64_t>(m->Triangles.size());
  base::MutexLock g(mu_);
  if (n > bound_ || byHash_.contains(sha)) return;
  // Holding 1,500,000 triangles with a bound of 2,000,000, a new mesh of 600,000 pushes out one of
  // 500,000 and leaves 1,600,000.
  while (n + total_ > bound_ && !order_.empty()) {
    auto it = byHash_.find(order_.front());
    if (it != byHash_.end()) {
      total_ -= static_cast<int64_t>(it->second->Triangles.size());
      byHash_.erase(it);
    }
    order_.pop_front();
  }
  byHash_.emplace(std::string(sha), std::move(m));
  order_.emplace_back(sha);
  total_ += n;
}

int64_t MeshCache::triangles() const {
  base::MutexLock g(mu_);
  return total_;
}

size_t MeshCache::size() const {
  base::MutexLock g(mu_);
  return byHash_.size();
}

}  // namespace tarvo::server
