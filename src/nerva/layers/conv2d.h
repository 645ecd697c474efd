#pragma once

#include <vector>

#include "nerva/arena.h"
#include "nerva/conv_kernels.h"
#include "nerva/layers/params.h"

namespace corvane::nerva {

struct Conv2dConfig {
  uint64_t in_channels = 1;
  uint64_t out_channels = 1;
  uint64_t groups = 1;
  uint64_t padding[2] = {0, 0};   // height, width
  uint64_t dilation[2] = {1, 1};
  uint64_t stride[2] = {1, 1};
  uint64_t kernel[2] = {1, 1};
};

// A folded batch norm (y = x * scale[o] + shift[o]) and a ReLU, in that
// order, that a convolution applies to its output before storing it.
struct ConvOutputMap {
  const float* scale = nullptr;  // with shift, one per output channel; null: none
  const float* shift = nullptr;
  bool relu = false;
};

// 2-D convolution, [C, H, W] or [N, C, H, W] -> [Cout, OH, OW] / [N, Cout, OH, OW].
// Dense (one product over the im2col columns; a plain 1x1 kernel reads the
// input itself), grouped (one product per group) or depthwise (row loops for
// the 1x1 and 1x3 kernels the network uses, one product per input channel
// where each feeds several outputs, plane loops for the rest).
class Conv2d {
 public:
  enum class Mode { Dense, Depthwise, Grouped };

  Conv2d(const Conv2dParams& params, const Conv2dConfig& config);
  // `then` is applied to every output value after the bias.
  Tensor forward(Arenas& arenas, Tensor input, const ConvOutputMap& then = {}) const;

  Mode mode() const { return mode_; }
  const Conv2dConfig& config() const { return config_; }
  uint64_t output_height(uint64_t h) const;
  uint64_t output_width(uint64_t w) const;

 private:
  Tensor forward3d(Arenas& arenas, Tensor input, const ConvOutputMap& then) const;
  void depthwise(const Tensor& input, Tensor& out, uint64_t oh, uint64_t ow, const ChannelEpilogue& e) const;

  Tensor weight_;             // contiguous [Cout, Cin / groups * kh * kw]
  std::vector<float> bias_;   // one per output channel (zeros past a shorter bias), or empty
  Conv2dConfig config_;
  Mode mode_;
  bool row_depthwise_ = false;  // the kernel and padding suit the row loops
};

// Column matrix [C * kh * kw, OH * OW] of a [C, H, W] input (consumed).
Tensor im2col(Arenas& arenas, Tensor input, const uint64_t kernel[2], const uint64_t stride[2],
              const uint64_t padding[2], const uint64_t dilation[2], uint64_t oh, uint64_t ow);

}  // namespace corvane::nerva
