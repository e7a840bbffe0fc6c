#include "heap_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {
std::atomic<uint64_t> allocations{0};

void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace scn::measure {
uint64_t HeapAllocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace scn::measure

// The replacements. The executable exports them, so every shared object of the
// process binds to them; free and the rest stay the C library's own, which
// serve the same allocator.
#define SCN_INTERPOSE __attribute__((visibility("default")))

extern "C" {

SCN_INTERPOSE void *malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

SCN_INTERPOSE void *calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

SCN_INTERPOSE void *realloc(void *block, size_t size) {
  if (size != 0) Count();
  return __libc_realloc(block, size);
}

SCN_INTERPOSE void *memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

SCN_INTERPOSE void *aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

SCN_INTERPOSE int posix_memalign(void **block, size_t alignment, size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void *p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *block = p;
  return 0;
}

}  // extern "C"
