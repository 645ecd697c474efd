/*
 * Counts heap allocations per thread by replacing the C and C++ allocation functions, which note
 * the call and then go straight to glibc's own entry points. Nothing is added while the thread has
 * no live counter. Each counter remembers the running total at its construction and reports the
 * difference, so the total is never reset. Sanitizer builds compile the replacements out and
 * report the counter as unavailable.
 */
#include "support/alloc_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CVN_COUNT_ALLOCATIONS 0
#else
#define CVN_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local uint64_t allocations = 0;
// A depth rather than a flag, so an inner counter that ends does not stop an outer one on the same
// thread.
thread_local int active = 0;
inline void note() {
  if (active > 0) ++allocations;
}
}  // namespace

namespace corvane::testing {

AllocationCounter::AllocationCounter() : start_(allocations) { ++active; }
// Must run on the thread that constructed the object, because the depth it lowers is thread-local.
AllocationCounter::~AllocationCounter() { --active; }
uint64_t AllocationCounter::count() const { return allocations - start_; }
bool AllocationCounter::available() { return CVN_COUNT_ALLOCATIONS != 0; }

}  // namespace corvane::testing

#if CVN_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  note();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  note();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  note();
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}

void* operator new(size_t n) {
  note();
  // A zero-size new must still return a non-null pointer, so it asks for one byte.
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  note();
  if (void* p = __libc_memalign(static_cast<size_t>(a), n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
#endif
