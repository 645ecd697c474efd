#pragma once

#include <vector>

#include "nerva/arena.h"
#include "nerva/layers/params.h"

namespace corvane::nerva {

// Inference-mode batch normalisation over the channel axis of [N, C, H, W]:
// y = x * scale + shift with scale = gamma / sqrt(var + eps), shift = beta - mean * scale.
class BatchNorm2d {
 public:
  // Folds the four parameter tensors into one scale and shift per channel
  // here, once: they are constant, and a hop would otherwise recompute a
  // square root and four strided reads per channel.
  BatchNorm2d(const BatchNorm2dParams& params, float epsilon);
  // `then_relu` applies max(., 0) in the same pass: the encoder and decoder
  // convolutions all follow the norm with a ReLU.
  Tensor forward(Arenas& arenas, Tensor input, bool then_relu = false) const;

  // The folded parameters, for a convolution that applies them as it stores.
  uint64_t channels() const { return scale_.size(); }
  const float* scale() const { return scale_.data(); }
  const float* shift() const { return shift_.data(); }

 private:
  std::vector<float> scale_, shift_;
};

}  // namespace corvane::nerva
