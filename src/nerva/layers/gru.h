#pragma once

#include "nerva/arena.h"
#include "nerva/layers/params.h"

namespace corvane::nerva {

// Multi-layer gated recurrent unit, batch first, with its hidden state kept
// in the state region between calls:
//   r = sigmoid(W_ir x + b_ir + W_hr h + b_hr)
//   z = sigmoid(W_iz x + b_iz + W_hz h + b_hz)
//   n = tanh(W_in x + b_in + r * (W_hn h + b_hn))
//   h = z * h + (1 - z) * n
class Gru {
 public:
  // `params` must outlive the layer only for the weights' bytes: views are kept.
  Gru(const GruParams& params, uint64_t num_layers, uint64_t hidden);

  // [T, in] -> [T, H] or [B, T, in] -> [B, T, H]; the state advances.
  Tensor forward(Arenas& arenas, Tensor input);
  // One time step of one layer: x [B, in], h [B, H] updated in place.
  static void step(Arenas& arenas, const Tensor& x, Tensor& h, const GruLayerParams& layer);
  void reset();
  // One batch row of the state (one stream run in lockstep with others):
  // zeroed, or overwritten by another row. Nothing to do before the first run.
  void reset_row(uint64_t row);
  void move_row(uint64_t from, uint64_t to);

  uint64_t num_layers() const { return num_layers_; }
  uint64_t hidden() const { return hidden_; }
  const Tensor& state() const { return state_; }

 private:
  GruLayerParams layers_[2];
  bool present_[2] = {false, false};
  uint64_t num_layers_;
  uint64_t hidden_;
  Tensor state_;  // [L, H] or [L, B, H] in the state region, absent before the first run
  uint64_t state_rows_ = 1;  // B of the state; later inputs may have fewer rows
};

}  // namespace corvane::nerva
