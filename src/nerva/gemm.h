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

}  // namespace corvane::nerva
