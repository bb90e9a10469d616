#include "platform/memory_return.hpp"

#include <cstdlib>  // names the C library (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velto::platform {

void make_freed_memory_returnable() {
#if defined(__GLIBC__)
  // The largest block served from the heaps, as high as the allocator would
  // raise it itself (larger ones are mapped on their own and unmapped when
  // freed), so that the heaps serve what they served before.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The free end of a heap kept past this goes back to the system when a
  // block is freed: the allocator's own value, no longer raised.
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

}  // namespace velto::platform
