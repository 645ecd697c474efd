#pragma once

#include <optional>

#include "nerva/custom_layers/activation.h"
#include "nerva/layers/batch_norm_2d.h"
#include "nerva/layers/conv2d.h"

namespace corvane::nerva {

struct Conv2dNormActConfig {
  uint64_t kernel_time = 1;
  uint64_t kernel_freq = 1;
  uint64_t in_channels = 1;
  uint64_t out_channels = 1;
  uint64_t lookahead = 0;
  uint64_t freq_stride = 1;
  bool pad_time = true;
  bool pad_freq = true;
  bool separable = false;
  Activation activation = Activation::ReLU;

  // gcd(in, out) when separable, else 1.
  uint64_t groups() const;
  // A 1x1 pointwise convolution follows exactly when separable, grouped and not 1x1.
  bool uses_pointwise() const;
};

// [B, Cin, T, F] -> time padding (kt-1-la before, la after), convolution with
// frequency padding kf/2, optional pointwise 1x1, optional batch norm, activation.
class Conv2dNormAct {
 public:
  // `pointwise` must be given exactly when config.uses_pointwise(); `norm` may be null.
  Conv2dNormAct(const Conv2dNormActConfig& config, const Conv2dParams& conv, const Conv2dParams* pointwise,
                const BatchNorm2dParams* norm);
  Tensor forward(Arenas& arenas, Tensor input) const;
  const Conv2dNormActConfig& config() const { return config_; }

 private:
  Conv2dNormActConfig config_;
  Conv2d conv_;
  std::optional<Conv2d> pointwise_;
  std::optional<BatchNorm2d> norm_;
  ConvOutputMap then_;  // the norm and a ReLU, applied by the last convolution
};

// [B, C, T, F] -> [B, C, T, 2F]: padded convolution to 2C channels (depthwise
// plus pointwise when separable), batch norm, ReLU, then a pixel shuffle that
// interleaves channel c and channel C + c along frequency.
class Conv2dNormActPixelShuffle {
 public:
  Conv2dNormActPixelShuffle(uint64_t channels, uint64_t kernel_time, uint64_t kernel_freq, bool separable,
                            const Conv2dParams& conv, const Conv2dParams* pointwise,
                            const BatchNorm2dParams& norm);
  Tensor forward(Arenas& arenas, Tensor input) const;

 private:
  uint64_t channels_;
  uint64_t kernel_time_;
  uint64_t kernel_freq_;
  bool pad_in_conv_;  // no time padding: the convolution pads the frequency axis itself
  Conv2d conv_;
  std::optional<Conv2d> pointwise_;
  BatchNorm2d norm_;
  ConvOutputMap then_;
};

}  // namespace corvane::nerva
