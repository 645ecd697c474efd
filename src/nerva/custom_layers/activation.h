#pragma once

#include "nerva/tensor.h"

namespace corvane::nerva {

enum class Activation { ReLU, Sigmoid, Tanh, Linear };

// Applies the activation in place.
void apply_activation(Activation activation, Tensor& t);

}  // namespace corvane::nerva
