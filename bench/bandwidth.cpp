/*
 * Times AVX2 sums over a 512 MiB buffer on the calling thread and returns the fastest of five
 * passes. The result stays in a static, so later calls return it at once.
 */
#include "bandwidth.h"

#include <immintrin.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

// Four separate sums keep the adds from waiting on one another. p must be 32-byte aligned, and
// elements past the last multiple of 32 are left out.
__attribute__((target("avx2"))) float sum_avx2(const float* p, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (size_t i = 0; i + 32 <= n; i += 32) {
    s0 = _mm256_add_ps(s0, _mm256_load_ps(p + i));
    s1 = _mm256_add_ps(s1, _mm256_load_ps(p + i + 8));
    s2 = _mm256_add_ps(s2, _mm256_load_ps(p + i + 16));
    s3 = _mm256_add_ps(s3, _mm256_load_ps(p + i + 24));
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  float out[8];
  _mm256_storeu_ps(out, s);
  return out[0] + out[1] + out[2] + out[3] + out[4] + out[5] + out[6] + out[7];
}

}  // namespace

double measure_read_bandwidth() {
  static double cached = 0.0;
  if (cached > 0.0) return cached;
  const size_t bytes = size_t{512} << 20;
  auto* buffer = static_cast<float*>(std::aligned_alloc(64, bytes));
  // Writing the buffer first gives it real pages, so no pass pays for page faults.
  std::memset(buffer, 1, bytes);
  const size_t n = bytes / sizeof(float);
  volatile float sink = 0.0f;
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + sum_avx2(buffer, n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (bytes / s > best) best = bytes / s;
  }
  std::free(buffer);
  cached = best;
  return best;
}
