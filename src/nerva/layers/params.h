#pragma once

#include <optional>

#include "nerva/tensor.h"

// Weight records of the layers: borrowed, read-only views into a model's
// bytes (or owned tensors in tests). An absent tensor is an optional weight
// that is not there.
namespace corvane::nerva {

struct LinearParams {
  Tensor weight;  // [in, out]
  Tensor bias;    // [out] or absent
};

// Column blocks of the 3H axis: reset gate r, update gate z, candidate n.
struct GruLayerParams {
  Tensor weight_ih;  // [in, 3H]
  Tensor weight_hh;  // [H, 3H]
  Tensor bias_ih;    // [3H] or absent
  Tensor bias_hh;    // [3H] or absent
};

struct GruParams {
  std::optional<GruLayerParams> layers[2];
};

struct Conv2dParams {
  Tensor weight;  // [out, in / groups * kh * kw]
  Tensor bias;    // [out] or absent
};

struct BatchNorm2dParams {
  Tensor gamma, beta, running_mean, running_var;  // [C] each
};

}  // namespace corvane::nerva
