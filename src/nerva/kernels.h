#pragma once

#include <cstdint>

#include "base/cpu.h"
#include "nerva/gemm.h"

namespace corvane::nerva {

// Geometry of one depthwise plane: [h, w] in, [oh, ow] out, zero padding.
struct DepthwiseShape {
  uint64_t h, w, oh, ow;
  uint64_t kh, kw;
  uint64_t stride_h, stride_w;
  uint64_t pad_h, pad_w;
  uint64_t dilation_h, dilation_w;
};

// The hot loops, compiled once per instruction set (kernels_impl.inc) and
// picked at run time. Bookkeeping and shape checks live with the callers.
struct Kernels {
  Isa isa;
  void (*add)(float* a, const float* b, uint64_t n);
  void (*relu)(float* x, uint64_t n);
  void (*sigmoid)(float* x, uint64_t n);
  void (*tanh)(float* x, uint64_t n);
  // x[ch, i] = x[ch, i] * scale[ch] + shift[ch] over `channels` planes of
  // `plane` values, then max(., 0) when `then_relu` (NaN becomes 0 as in relu).
  void (*channel_affine)(float* x, uint64_t channels, uint64_t plane, const float* scale, const float* shift,
                         bool then_relu);
  // One GRU step's gate arithmetic for one row: gi, gh [3H] products (biases
  // added here when both are given), h [H] updated in place.
  void (*gru_gates)(const float* gi, const float* gh, const float* bias_ih, const float* bias_hh,
                    float* h, uint64_t hidden);
  // out[y, x] = sum over taps of taps[i, j] * in[y*sh + i*dh - ph, x*sw + j*dw - pw], for
  // `channels` contiguous input planes, each feeding `per_channel` output planes
  // (output plane o = ch * per_channel + k reads input plane ch and taps plane o).
  void (*depthwise)(const float* in, const float* taps, float* out, const DepthwiseShape& shape,
                    uint64_t channels, uint64_t per_channel);
  // c = a . b where b and c have column stride 1 (rows of b streamed in order).
  void (*gemm_rows)(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as,
                    const float* b, int64_t b_row, float* c, int64_t c_row);
  // The same with b held as bfloat16 (the high halves of its floats).
  void (*gemm_rows_bf16)(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as,
                         const uint16_t* b, int64_t b_row, float* c, int64_t c_row);
  // The same with b as bfloat16 panels (pack_bf16_panels in gemm.h), for
  // several rows of a; every column is summed over k in the same order as in
  // gemm_rows_bf16, so both give the same values.
  void (*gemm_panels_bf16)(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as,
                           const uint16_t* panels, float* c, int64_t c_row);
  // c = a . b where a has column stride 1 and b row stride 1 (dot products along k).
  void (*gemm_dots)(uint64_t m, uint64_t n, uint64_t k, const float* a, int64_t a_row,
                    const float* b, int64_t b_col, float* c, MatrixStrides cs);
};

const Kernels& kernels_for(Isa isa);
inline const Kernels& kernels() { return kernels_for(active_isa()); }

namespace portable { extern const Kernels kKernels; }
namespace avx2 { extern const Kernels kKernels; }
namespace avx512 { extern const Kernels kKernels; }
namespace neon { extern const Kernels kKernels; }
namespace wasm_simd { extern const Kernels kKernels; }

}  // namespace corvane::nerva
