#include "internal/mesh/big.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvo::mesh::big {

void advise(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t huge = uintptr_t(2) << 20;
  if (bytes < 2 * huge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
  // Only advice: where the kernel declines, the memory works as before.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;  // unused without madvise
  (void)bytes;  // unused without madvise
#endif
}

}  // namespace tarvo::mesh::big
