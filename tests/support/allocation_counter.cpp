/*
 * Keeps one process-wide total of heap allocations, raised by replacements of operator new and,
 * outside sanitizer builds, of the C allocation functions too. The operators go through the
 * ordinary C functions, while the C replacements forward to glibc's internal entry points. Callers
 * never reset the total; they read it twice and subtract, so allocations by other threads in
 * between are included.
 */
#include "support/allocation_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// The whole suite is built with hidden visibility; these replacements must be
// visible to the shared libraries too (FFTW, libstdc++), or their allocations
// would go around the counter.
#define CORVANE_EXPORTED __attribute__((visibility("default")))

namespace {
// Relaxed increments are enough: only the number matters, and no other data is published through
// it. The constant initializer makes it usable by allocations that run before main.
std::atomic<uint64_t> g_allocations{0};

void* counted(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhaustion here, so a zero size becomes
  // one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* counted_aligned(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: size 100 with alignment 64 gives 163 / 64 * 64 = 128.
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

CORVANE_EXPORTED void* operator new(std::size_t size) { return counted(size); }
CORVANE_EXPORTED void* operator new[](std::size_t size) { return counted(size); }
// The exception from counted() has to be turned into null here; letting it leave a noexcept
// function would terminate the process.
CORVANE_EXPORTED void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
CORVANE_EXPORTED void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
CORVANE_EXPORTED void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
CORVANE_EXPORTED void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_aligned(size, align);
}
CORVANE_EXPORTED void operator delete(void* p) noexcept { std::free(p); }
CORVANE_EXPORTED void operator delete[](void* p) noexcept { std::free(p); }
CORVANE_EXPORTED void operator delete(void* p, std::size_t) noexcept { std::free(p); }
CORVANE_EXPORTED void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Memory from aligned_alloc is released by plain free, so the aligned forms need no separate path.
CORVANE_EXPORTED void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
CORVANE_EXPORTED void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
CORVANE_EXPORTED void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
CORVANE_EXPORTED void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_COUNT_C_ALLOCATIONS 0
#else
#define CORVANE_COUNT_C_ALLOCATIONS 1
// glibc's own entry points, so the C allocation functions can be counted for
// every library in the process (FFTW allocates through malloc and memalign).
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

CORVANE_EXPORTED void* malloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Calling malloc by its public name here would re-enter this replacement without end.
  return __libc_malloc(size);
}
CORVANE_EXPORTED void* calloc(std::size_t count, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
CORVANE_EXPORTED void* realloc(void* p, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
CORVANE_EXPORTED void* memalign(std::size_t align, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
CORVANE_EXPORTED void* aligned_alloc(std::size_t align, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
CORVANE_EXPORTED int posix_memalign(void** out, std::size_t align, std::size_t size) {
  // Refuses an alignment that is not a power of two and a multiple of the pointer size, before
  // anything is counted. With 8-byte pointers, 4 fails the first test, and 24 passes it but fails
  // the second because 24 & 23 is 16.
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(align, size);
  // The error is the return value, and the caller's pointer is left untouched.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace corvane::testing {
uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
bool counts_c_allocations() { return CORVANE_COUNT_C_ALLOCATIONS != 0; }
}  // namespace corvane::testing
