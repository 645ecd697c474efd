#pragma once

#include <cstdint>

namespace corvane::nerva {

// Strides of a row-major-or-not matrix operand: element (i, j) is at
// data[i * row + j * col].
struct MatrixStrides {
  int64_t row;
  int64_t col;
};

// c = a . b with a [m, k], b [k, n], c [m, n]; c is overwritten and never read.
// Any row and column stride for every operand. Runs on the calling thread,
// allocates nothing, touches no process-wide state.
void sgemm(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as,
           const float* b, MatrixStrides bs, float* c, MatrixStrides cs);

// A bfloat16 weight matrix [k, n] repacked for products with several rows of
// activations (streams run in lockstep): panels of kBf16PanelColumns columns,
// panel p holding columns p * kBf16PanelColumns onwards of every row, row after
// row, and the last panel padded with zeros. A column panel is then one
// contiguous run that the row tiles read in order, instead of a short piece of
// every weight row spread over the whole matrix.
inline constexpr uint64_t kBf16PanelColumns = 16;
// Elements of the panels of a [k, n] matrix.
uint64_t bf16_panels_size(uint64_t k, uint64_t n);
// rows: [k, n] with row stride `row`; panels: bf16_panels_size(k, n) elements.
void pack_bf16_panels(const uint16_t* rows, uint64_t k, uint64_t n, int64_t row, uint16_t* panels);

}  // namespace corvane::nerva
