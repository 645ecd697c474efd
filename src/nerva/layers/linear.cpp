/*
 * Applies a dense layer over the last axis. Input of rank 3 or 4 is folded to [rows, in],
 * multiplied into a heap tensor, given its bias row by row, then reshaped back to its leading
 * axes. A rank-2 input goes to the product as a strided view. The layer keeps borrowed views of
 * the weights, so their bytes must outlive it.
 */
#include "nerva/layers/linear.h"

#include <algorithm>

#include "base/panic.h"
#include "nerva/kernels.h"
#include "nerva/ops.h"

namespace corvane::nerva {

Linear::Linear(const LinearParams& params, uint64_t in_features, uint64_t out_features)
    : weight_(params.weight.view()), bias_(params.bias.present() ? params.bias.view() : Tensor()),
      weight_bf16_(params.weight_bf16), weight_panels_(params.weight_panels), in_(in_features), out_(out_features) {}

void add_bias_chunks(Tensor& out, const Tensor& bias) {
  const uint64_t n = bias.numel();
  CVN_CHECK(n != 0, "chunk size must be non-zero");
  CVN_CHECK(out.is_contiguous(), "bias target must be contiguous");
  const uint64_t used = std::min(n, bias.len());
  const Kernels& k = kernels();
  // With 3 biases and 6 outputs the chunks start at 0 and 3; a tail shorter than n is left alone.
  for (uint64_t start = 0; start + n <= out.len(); start += n) k.add(out.data() + start, bias.data(), used);
}

Tensor Linear::forward(Arenas& arenas, Tensor input) const {
  const uint64_t rank = input.rank();
  Tensor packed;  // contiguous copy of a strided 3-D/4-D input
  Tensor left;
  if (rank == 2) {
    left = input.view();
  } else if (rank == 3 || rank == 4) {
    const Tensor* source = &input;
    if (!input.is_contiguous()) {
      packed = ops::contiguous(input, arenas.stack());
      source = &packed;
    }
    // For instance [2, 5, in] becomes [10, in].
    left = ops::reshape(source->view(), {-1, static_cast<int64_t>(in_)});
  } else {
    panic("Linear: %llu-dimensional input", static_cast<unsigned long long>(rank));
  }
  CVN_CHECK(left.dim(1) == in_, "Linear: input has %llu features, layer takes %llu",
            static_cast<unsigned long long>(left.dim(1)), static_cast<unsigned long long>(in_));
  Tensor out = arenas.heap().allocate_tensor({left.dim(0), out_});
  ops::matmul(left, weight_, weight_bf16_, weight_panels_, out);
  if (bias_.present()) add_bias_chunks(out, bias_);
  if (rank >= 3) {
    std::array<int64_t, 4> dims{};
    for (uint64_t i = 0; i + 1 < rank; ++i) dims[i] = static_cast<int64_t>(input.dim(i));
    dims[rank - 1] = static_cast<int64_t>(out_);
    out = ops::reshape(std::move(out), std::span<const int64_t>(dims.data(), rank));
  }
  // Both are held until here because left only borrows their elements.
  packed.release();
  input.release();
  return out;
}

}  // namespace corvane::nerva
