#pragma once

#include <cstdint>

#include "base/cpu.h"

namespace corvane::nerva {

// What follows a convolution's sums on output channel o, in this order:
// + bias[o], then * scale[o] + shift[o] (a folded batch norm), then max(., 0)
// (NaN becomes 0 as in relu). A null pointer skips its step; scale and shift
// come together.
struct ChannelEpilogue {
  const float* bias = nullptr;
  const float* scale = nullptr;
  const float* shift = nullptr;
  bool relu = false;

  // The same steps for the output channels from `first` on (one group's).
  ChannelEpilogue from(uint64_t first) const {
    return {bias ? bias + first : nullptr, scale ? scale + first : nullptr, shift ? shift + first : nullptr,
            relu};
  }
};

// A depthwise convolution that runs along rows only: kernel 1 x 1 (stride 1,
// no padding) or 1 x 3 (stride 1 or 2, one zero column of padding on each
// side), dilation 1. Each input plane is `rows` rows of `width` values and
// feeds `per_channel` output planes of `rows` rows of `out_width` values.
struct RowDepthwiseShape {
  uint64_t rows, width, out_width;
  uint64_t kernel_width, stride;
};

// Whether the row kernel serves a 1 x kernel_width kernel with this stride and
// column padding (dilation 1); the callers check it once, at construction, and
// the width at the door. (The input layers' 3 x 3 kernels over three frames
// stay with the general depthwise kernel: one output row from three, where
// the row loops measured slower.)
// Output rows must be whole 4-lane vectors, and a stride-2 row reads exactly
// two input values per output (an even width).
inline bool row_depthwise_fits(uint64_t kernel_width, uint64_t stride, uint64_t padding) {
  return (kernel_width == 1 && stride == 1 && padding == 0) ||
         (kernel_width == 3 && padding == 1 && (stride == 1 || stride == 2));
}
inline bool row_depthwise_fits_width(uint64_t width, uint64_t stride) {
  return width > 0 && (stride == 1 ? width % 4 == 0 : width % 8 == 0);
}

// The convolutions' own loops for the network's fixed small shapes, compiled
// once per instruction set (conv_kernels_impl.inc) and picked at run time like
// the other kernels. Shapes are checked by the callers.
struct ConvKernels {
  Isa isa;
  // out[o, x] = epilogue(sum over i, in order, of w[o, i] * in[i, x]) for a
  // [rows, depth] weight and a [depth, columns] input, all rows contiguous: a
  // 1x1 convolution over one plane, or any convolution over its column matrix.
  void (*product)(uint64_t rows, uint64_t columns, uint64_t depth, const float* w, const float* in, float* out,
                  const ChannelEpilogue& epilogue);
  // The depthwise convolution of `channels` planes (see RowDepthwiseShape);
  // taps [channels * per_channel, kernel_width], epilogue per output plane.
  void (*row_depthwise)(const float* in, const float* taps, float* out, const RowDepthwiseShape& shape,
                        uint64_t channels, uint64_t per_channel, const ChannelEpilogue& epilogue);
};

const ConvKernels& conv_kernels_for(Isa isa);
inline const ConvKernels& conv_kernels() { return conv_kernels_for(active_isa()); }

namespace portable { extern const ConvKernels kConvKernels; }
namespace avx2 { extern const ConvKernels kConvKernels; }
namespace avx512 { extern const ConvKernels kConvKernels; }
namespace neon { extern const ConvKernels kConvKernels; }
namespace wasm_simd { extern const ConvKernels kConvKernels; }

}  // namespace corvane::nerva
