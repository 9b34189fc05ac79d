// The mesh cache: bounded by triangles, oldest put in goes first, reads renew nothing.
#include "internal/server/library/meshcache.h"

#include <gtest/gtest.h>

namespace tarvo::server {
namespace {

std::shared_ptr<const mesh::Mesh> meshOf(int64_t n) {
  auto m = std::make_shared<mesh::Mesh>();
  m->Triangles.resize(static_cast<size_t>(n));
  return m;
}

TEST(MeshCache, DropsTheOldestUntilANewMeshFits) {
  MeshCache c;
  c.put("a", meshOf(500'000));
  c.put("b", meshOf(500'000));
  c.put("c", meshOf(500'000));
  ASSERT_EQ(c.triangles(), 1'500'000);
  // Read often, "a" was still the first put in.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.get("a"));
  c.put("d", meshOf(600'000));
  EXPECT_FALSE(c.get("a"));
  EXPECT_TRUE(c.get("b") && c.get("c") && c.get("d"));
  EXPECT_EQ(c.triangles(), 1'600'000);
}

TEST(MeshCache, NeverKeepsAMeshOverTheBound) {
  MeshCache c;
  c.put("a", meshOf(10));
  c.put("huge", meshOf(MeshCache::kMaxTriangles + 1));
  EXPECT_FALSE(c.get("huge"));
  EXPECT_TRUE(c.get("a"));
  EXPECT_EQ(c.triangles(), 10);
  // Exactly the bound fits once everything else is gone.
  c.put("full", meshOf(MeshCache::kMaxTriangles));
  EXPECT_TRUE(c.get("full"));
  EXPECT_FALSE(c.get("a"));
  EXPECT_EQ(c.size(), 1u);
  // A second put of a kept key changes nothing.
  c.put("full", meshOf(1));
  EXPECT_EQ(c.get("full")->Triangles.size(), size_t(MeshCache::kMaxTriangles));
}

}  // namespace
}  // namespace tarvo::server
