#pragma once

#include <cstdint>
#include <optional>

#include "nerva/tensor.h"

// Weight records of the layers: borrowed, read-only views into a model's
// bytes (or owned tensors in tests). An absent tensor is an optional weight
// that is not there. A weight matrix may also come as bfloat16: the high
// halves of its floats, set only when the floats are exactly those values, so
// products read half the bytes and give the same result; and, for networks
// that run streams in lockstep, as bfloat16 panels (gemm.h) that products of
// several rows read instead.
namespace corvane::nerva {

struct LinearParams {
  Tensor weight;  // [in, out]
  Tensor bias;    // [out] or absent
  const uint16_t* weight_bf16 = nullptr;
  const uint16_t* weight_panels = nullptr;
};

// Column blocks of the 3H axis: reset gate r, update gate z, candidate n.
struct GruLayerParams {
  Tensor weight_ih;  // [in, 3H]
  Tensor weight_hh;  // [H, 3H]
  Tensor bias_ih;    // [3H] or absent
  Tensor bias_hh;    // [3H] or absent
  const uint16_t* weight_ih_bf16 = nullptr;
  const uint16_t* weight_hh_bf16 = nullptr;
  const uint16_t* weight_ih_panels = nullptr;
  const uint16_t* weight_hh_panels = nullptr;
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
