/*
 * Maps each activation to the operation that overwrites the tensor; Linear is the identity and
 * leaves it untouched.
 */
#include "nerva/custom_layers/activation.h"

#include "nerva/ops.h"

namespace corvane::nerva {

void apply_activation(Activation activation, Tensor& t) {
  switch (activation) {
    case Activation::ReLU: ops::relu(t); break;
    case Activation::Sigmoid: ops::sigmoid(t); break;
    case Activation::Tanh: ops::tanh(t); break;
    case Activation::Linear: break;
  }
}

}  // namespace corvane::nerva
