#pragma once

#include "nerva/arena.h"
#include "nerva/layers/params.h"

namespace corvane::nerva {

// y = x . weight + bias over the last axis. Inputs [N, in], [B, T, in] or
// [A, B, T, in]; a 2-D input may be any strided view (no copy is made).
class Linear {
 public:
  Linear(const LinearParams& params, uint64_t in_features, uint64_t out_features);
  Tensor forward(Arenas& arenas, Tensor input) const;
  uint64_t in_features() const { return in_; }
  uint64_t out_features() const { return out_; }

 private:
  Tensor weight_;
  Tensor bias_;
  const uint16_t* weight_bf16_;    // null where only floats exist
  const uint16_t* weight_panels_;  // null unless assembled for streams in lockstep
  uint64_t in_;
  uint64_t out_;
};

// Adds bias[i] to element i of every consecutive chunk of the bias's size.
void add_bias_chunks(Tensor& out, const Tensor& bias);

}  // namespace corvane::nerva
