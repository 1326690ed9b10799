#include "zrstudio/base/memory.h"

#include <cstdlib>  // defines __GLIBC__ when the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zrstudio::memory {

namespace {
// Blocks from this size on get their own mapping. Smaller than one picture as Base64 and than
// a whole message; far above the replies, rows and texts the hot paths allocate.
constexpr int MMAP_FROM = 1 << 20;
// The free end of an arena beyond this goes back to the system at once.
constexpr int TRIM_FROM = 1 << 20;
}  // namespace

void configure_allocator() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, MMAP_FROM);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_FROM);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace zrstudio::memory
