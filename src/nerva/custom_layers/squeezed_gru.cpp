/*
 * Chains projection, recurrent layers and optional projection, handing each tensor on by move;
 * only the recurrent part carries state between calls.
 */
#include "nerva/custom_layers/squeezed_gru.h"

#include "nerva/ops.h"

namespace corvane::nerva {

// The recurrent input width is read from the member linear_in_, which must therefore be declared
// before gru_.
SqueezedGru::SqueezedGru(GroupedLinear linear_in, const GruParams& gru, uint64_t num_layers,
                         std::optional<GroupedLinear> linear_out, bool relu)
    : linear_in_(std::move(linear_in)),
      gru_(gru, num_layers, linear_in_.out_features()),
      linear_out_(std::move(linear_out)),
      relu_(relu) {}

Tensor SqueezedGru::forward(Arenas& arenas, Tensor input) {
  Tensor x = linear_in_.forward(arenas, std::move(input));
  if (relu_) ops::relu(x);
  if (gru_.num_layers() > 0) x = gru_.forward(arenas, std::move(x));
  if (!linear_out_) return x;
  Tensor y = linear_out_->forward(arenas, std::move(x));
  if (relu_) ops::relu(y);
  return y;
}

}  // namespace corvane::nerva
