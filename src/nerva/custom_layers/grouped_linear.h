#pragma once

#include <vector>

#include "nerva/arena.h"
#include "nerva/layers/params.h"

namespace corvane::nerva {

// Block-diagonal linear map: input features g*in/G .. (g+1)*in/G - 1 feed only
// output features g*out/G .. (g+1)*out/G - 1, through group g's own weight.
class GroupedLinear {
 public:
  // `groups` holds one LinearParams per group (weight [in/G, out/G], bias [out/G] or absent).
  GroupedLinear(const std::vector<const LinearParams*>& groups, uint64_t in_features, uint64_t out_features);
  // [N, in] -> [N, out] or [B, T, in] -> [B, T, out].
  Tensor forward(Arenas& arenas, Tensor input) const;

  uint64_t groups() const { return weights_.size(); }
  uint64_t in_features() const { return in_; }
  uint64_t out_features() const { return out_; }

 private:
  std::vector<Tensor> weights_;
  std::vector<const uint16_t*> weights_bf16_;    // per group, null where only floats exist
  std::vector<const uint16_t*> weights_panels_;  // per group, null unless assembled for lockstep
  std::vector<Tensor> biases_;
  uint64_t in_;
  uint64_t out_;
};

}  // namespace corvane::nerva
