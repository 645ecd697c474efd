/*
 * Multiplies strided float matrices and repacks bfloat16 weights into column panels. sgemm picks a
 * row kernel, a dot-product kernel or a plain loop from the strides alone.
 */
#include "nerva/gemm.h"

#include <algorithm>
#include <utility>

#include "nerva/kernels.h"

namespace corvane::nerva {

void sgemm(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as,
           const float* b, MatrixStrides bs, float* c, MatrixStrides cs) {
  if (m == 0 || n == 0) return;
  // A destination laid out by columns is the transposed product: c' = b' . a'.
  if (cs.col != 1 && cs.row == 1) {
    // Swapping sizes, operands and strides transposes the product without moving data, and leaves
    // cs.col at 1 as the row kernel needs.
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
    // Handles the remaining layouts; with k of 0 it writes zeros.
    for (uint64_t i = 0; i < m; ++i) {
      for (uint64_t j = 0; j < n; ++j) {
        float sum = 0.0f;
        for (uint64_t q = 0; q < k; ++q) sum += a[i * as.row + q * as.col] * b[q * bs.row + j * bs.col];
        c[i * cs.row + j * cs.col] = sum;
      }
    }
  }
}

uint64_t bf16_panels_size(uint64_t k, uint64_t n) {
  // Rounds the columns up to whole panels: n = 20 and k = 3 give 32 * 3 = 96.
  return (n + kBf16PanelColumns - 1) / kBf16PanelColumns * kBf16PanelColumns * k;
}

void pack_bf16_panels(const uint16_t* rows, uint64_t k, uint64_t n, int64_t row, uint16_t* panels) {
  for (uint64_t j = 0; j < n; j += kBf16PanelColumns) {
    const uint64_t width = std::min(kBf16PanelColumns, n - j);
    uint16_t* panel = panels + j * k;
    for (uint64_t kk = 0; kk < k; ++kk) {
      uint16_t* dst = panel + kk * kBf16PanelColumns;
      std::copy_n(rows + kk * row + j, width, dst);
      // Kernels may read the full panel width, so the unused columns must hold defined values.
      std::fill(dst + width, dst + kBf16PanelColumns, uint16_t{0});
    }
  }
}

}  // namespace corvane::nerva
