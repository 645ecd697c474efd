#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif
#include <cstdint>

namespace corvane::sdk {

// Denormal arithmetic is orders of magnitude slower on x86 and only ever
// appears in decaying tails; flush it for the duration of a processing call
// and give the caller its own floating-point mode back afterwards.
class FlushDenormals {
 public:
#if defined(__x86_64__) || defined(__i386__)
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#elif defined(__aarch64__)
  // FPCR.FZ flushes denormal inputs and results of float and NEON arithmetic.
  static constexpr uint64_t kFlushToZero = uint64_t(1) << 24;
  FlushDenormals() : saved_(__builtin_aarch64_get_fpcr64()) { __builtin_aarch64_set_fpcr64(saved_ | kFlushToZero); }
  ~FlushDenormals() { __builtin_aarch64_set_fpcr64(saved_); }

 private:
  uint64_t saved_;
#endif
};

}  // namespace corvane::sdk
