/*
 * Multiplies feature rows by a block-diagonal matrix, one product per group. The constructor
 * collects each group's weight forms and bias into parallel vectors, all indexed by group number.
 * forward then aims each product at its own column range of one shared input and one shared output
 * buffer, so the groups need neither splitting nor joining. The bfloat16 and panel pointers are
 * stored as they come, so their storage must outlive the layer.
 */
#include "nerva/custom_layers/grouped_linear.h"

#include "base/panic.h"
#include "nerva/kernels.h"
#include "nerva/ops.h"

namespace corvane::nerva {

GroupedLinear::GroupedLinear(const std::vector<const LinearParams*>& groups, uint64_t in_features,
                             uint64_t out_features)
    : in_(in_features), out_(out_features) {
  CVN_CHECK(!groups.empty() && in_features % groups.size() == 0 && out_features % groups.size() == 0,
            "GroupedLinear: %zu groups do not divide %llu -> %llu features", groups.size(),
            static_cast<unsigned long long>(in_features), static_cast<unsigned long long>(out_features));
  for (const LinearParams* p : groups) {
    weights_.push_back(p->weight.view());
    weights_bf16_.push_back(p->weight_bf16);
    weights_panels_.push_back(p->weight_panels);
    // An absent bias still gets an empty entry, which keeps index g on the same group in all four
    // vectors.
    biases_.push_back(p->bias.present() ? p->bias.view() : Tensor());
  }
}

Tensor GroupedLinear::forward(Arenas& arenas, Tensor input) const {
  const uint64_t rank = input.rank();
  CVN_CHECK(rank == 2 || rank == 3, "%llu-dimensional inputs are not supported",
            static_cast<unsigned long long>(rank));
  CVN_CHECK(input.dim(rank - 1) == in_, "GroupedLinear: input has %llu features, layer takes %llu",
            static_cast<unsigned long long>(input.dim(rank - 1)), static_cast<unsigned long long>(in_));
  Tensor packed;
  const Tensor* source = &input;
  if (!input.is_contiguous()) {
    packed = ops::contiguous(input, arenas.stack());
    source = &packed;
  }
  const uint64_t rows = source->numel() / in_;
  const uint64_t g_in = in_ / groups(), g_out = out_ / groups();
  Tensor out = arenas.heap().allocate_tensor({rows, out_});
  // Each group's product lands straight in its column block of the result,
  // which is the concatenation of the groups' outputs in group order.
  const Kernels& k = kernels();
  for (uint64_t g = 0; g < groups(); ++g) {
    // The start moves by g * g_in while the row stride stays in_. With 8 features in 2 groups,
    // group 1 reads columns 4 to 7 of every row.
    const Tensor x = Tensor::borrowed(source->data() + g * g_in, source->len() - g * g_in, 2,
                                      {1, 1, rows, g_in}, {rows * in_, rows * in_, in_, 1});
    Tensor y = Tensor::borrowed(out.data() + g * g_out, out.len() - g * g_out, 2, {1, 1, rows, g_out},
                                {rows * out_, rows * out_, out_, 1});
    ops::matmul(x, weights_[g], weights_bf16_[g], weights_panels_[g], y);
    if (biases_[g].present()) {
      CVN_CHECK(biases_[g].numel() == g_out, "GroupedLinear: bias of group %llu has the wrong size",
                static_cast<unsigned long long>(g));
      // Added row by row because the rows of y lie out_ apart; one longer run would spill into the
      // next group's columns.
      for (uint64_t r = 0; r < rows; ++r) k.add(y.data() + r * out_, biases_[g].data(), g_out);
    }
  }
  if (rank == 3) {
    out = ops::reshape(std::move(out), {int64_t(input.dim(0)), int64_t(input.dim(1)), int64_t(out_)});
  }
  packed.release();
  input.release();
  return out;
}

}  // namespace corvane::nerva
