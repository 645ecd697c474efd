#pragma once

#include <cstdint>

#include "base/cpu.h"
#include "nerva/gemm.h"

namespace corvane::nerva {

// The hot loops, compiled once per instruction set (kernels_impl.inc) and
// picked at run time. Bookkeeping and shape checks live with the callers.
struct Kernels {
  Isa isa;
  void (*add)(float* a, const float* b, uint64_t n);
  void (*relu)(float* x, uint64_t n);
  void (*sigmoid)(float* x, uint64_t n);
  void (*tanh)(float* x, uint64_t n);
  // c = a . b where b and c have column stride 1 (rows of b streamed in order).
  void (*gemm_rows)(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as,
                    const float* b, int64_t b_row, float* c, int64_t c_row);
  // c = a . b where a has column stride 1 and b row stride 1 (dot products along k).
  void (*gemm_dots)(uint64_t m, uint64_t n, uint64_t k, const float* a, int64_t a_row,
                    const float* b, int64_t b_col, float* c, MatrixStrides cs);
};

const Kernels& kernels_for(Isa isa);
inline const Kernels& kernels() { return kernels_for(active_isa()); }

namespace portable { extern const Kernels kKernels; }
namespace avx2 { extern const Kernels kKernels; }
namespace avx512 { extern const Kernels kKernels; }

}  // namespace corvane::nerva
