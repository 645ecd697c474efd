#pragma once

#include "nerva/arena.h"
#include "nerva/layers/params.h"

namespace corvane::nerva {

// Inference-mode batch normalisation over the channel axis of [N, C, H, W]:
// y = x * scale + shift with scale = gamma / sqrt(var + eps), shift = beta - mean * scale.
class BatchNorm2d {
 public:
  BatchNorm2d(const BatchNorm2dParams& params, float epsilon);
  Tensor forward(Arenas& arenas, Tensor input) const;

 private:
  Tensor gamma_, beta_, mean_, var_;
  float epsilon_;
};

}  // namespace corvane::nerva
