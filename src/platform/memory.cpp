#include "platform/memory.hpp"

#include <malloc.h>

namespace platform {

void bound_heap_retention() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace platform
