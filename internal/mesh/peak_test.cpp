// Replaces the global operator new and delete of the test program with ones that
// keep the bytes in use and their highest point.
#include "internal/mesh/peak_test.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Shared by all threads of the test program, hence atomic.
std::atomic<int64_t> live{0}, high{0};

void taken(void* p) {
  // fetch_add returns the total before the addition, so the size is added once more. The usable
  // size, not the requested one, is counted because given can ask for the same figure again when
  // the block is freed.
  int64_t now = live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
  int64_t h = high.load();
  // A failed exchange reloads h, so the loop ends once another thread has stored a higher peak.
  while (now > h && !high.compare_exchange_weak(h, now)) {
  }
}

void given(void* p) {
  if (p) live.fetch_sub(int64_t(malloc_usable_size(p)));
}

}  // namespace

void* operator new(size_t n) {
  // A request for zero bytes must still yield a non-null pointer, so one byte is taken.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  taken(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p) taken(p);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  given(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace tarvo::mesh::testing {

// Resets the shared high mark, so Peaks must not overlap: an inner one would wipe the outer one's
// reading.
Peak::Peak() : base_(live.load()) { high.store(base_); }
Peak::~Peak() = default;
int64_t Peak::bytes() const { return high.load() - base_; }

}  // namespace tarvo::mesh::testing
