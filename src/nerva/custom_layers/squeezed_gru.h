#pragma once

#include <optional>

#include "nerva/custom_layers/grouped_linear.h"
#include "nerva/layers/gru.h"

namespace corvane::nerva {

// Grouped projection in, recurrent core (0 to 2 layers), optional grouped
// projection out; ReLU after each projection. The hidden state persists
// between calls until reset.
class SqueezedGru {
 public:
  SqueezedGru(GroupedLinear linear_in, const GruParams& gru, uint64_t num_layers,
              std::optional<GroupedLinear> linear_out, bool relu = true);
  // [T, in] or [B, T, in] -> same leading axes, last axis hidden or linear out's width.
  Tensor forward(Arenas& arenas, Tensor input);
  void reset() { gru_.reset(); }
  void reset_row(uint64_t row) { gru_.reset_row(row); }
  void move_row(uint64_t from, uint64_t to) { gru_.move_row(from, to); }

  uint64_t hidden() const { return linear_in_.out_features(); }
  uint64_t num_layers() const { return gru_.num_layers(); }
  const Gru& gru() const { return gru_; }

 private:
  GroupedLinear linear_in_;
  Gru gru_;
  std::optional<GroupedLinear> linear_out_;
  bool relu_;
};

}  // namespace corvane::nerva
