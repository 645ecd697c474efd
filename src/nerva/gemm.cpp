/*
 * Picks a kernel by which strides equal 1, after turning column-ordered outputs into row-ordered
 * ones.
 */
#include "nerva/gemm.h"

#include <utility>

#include "nerva/kernels.h"

namespace corvane::nerva {

void sgemm(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as,
           const float* b, MatrixStrides bs, float* c, MatrixStrides cs) {
  if (m == 0 || n == 0) return;
  // A destination laid out by columns is the transposed product: c' = b' . a'.
  if (cs.col != 1 && cs.row == 1) {
    // A 2 x 3 result with strides {1, 2} becomes a 3 x 2 result with {2, 1}, over the same memory.
    std::swap(m, n);
    std::swap(a, b);
    std::swap(as, bs);
    std::swap(as.row, as.col);
    std::swap(bs.row, bs.col);
    std::swap(cs.row, cs.col);
  }
  const Kernels& kern = kernels();
  if (bs.col == 1 && cs.col == 1) {
    kern.gemm_rows(m, n, k, a, as, b, bs.row, c, cs.row);
  } else if (as.col == 1 && bs.row == 1) {
    kern.gemm_dots(m, n, k, a, as.row, b, bs.col, c, cs);
  } else {
    // Handles the remaining layouts; with k = 0 it writes zeros.
    for (uint64_t i = 0; i < m; ++i) {
      for (uint64_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (uint64_t q = 0; q < k; ++q) sum += a[i * as.row + q * as.col] * b[q * bs.row + j * bs.col];
        c[i * cs.row + j * cs.col] = sum;
      }
    }
  }
}

}  // namespace corvane::nerva
