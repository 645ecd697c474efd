#pragma once

#include "nerva/arena.h"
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

// 2-D convolution, [C, H, W] or [N, C, H, W] -> [Cout, OH, OW] / [N, Cout, OH, OW].
// Dense (one GEMM over im2col columns), grouped (one GEMM per group) or
// depthwise (direct loops for the 1x1, 1x3 and 3x3 kernels the network uses).
class Conv2d {
 public:
  enum class Mode { Dense, Depthwise, Grouped };

  Conv2d(const Conv2dParams& params, const Conv2dConfig& config);
  Tensor forward(Arenas& arenas, Tensor input) const;

  Mode mode() const { return mode_; }
  const Conv2dConfig& config() const { return config_; }
  uint64_t output_height(uint64_t h) const;
  uint64_t output_width(uint64_t w) const;

 private:
  Tensor forward3d(Arenas& arenas, Tensor input) const;
  void depthwise(const Tensor& input, Tensor& out, uint64_t oh, uint64_t ow) const;

  Tensor weight_;
  Tensor bias_;
  Conv2dConfig config_;
  Mode mode_;
};

// Column matrix [C * kh * kw, OH * OW] of a [C, H, W] input (consumed).
Tensor im2col(Arenas& arenas, Tensor input, const uint64_t kernel[2], const uint64_t stride[2],
              const uint64_t padding[2], const uint64_t dilation[2], uint64_t oh, uint64_t ow);

}  // namespace corvane::nerva
