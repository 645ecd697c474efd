/*
 * Applies a per-channel scale and shift, folded once in the constructor, to a [N, C, H, W] batch.
 * The forward pass settles on a dense buffer to overwrite, then hands the batch items one by one
 * to a kernel.
 */
#include "nerva/layers/batch_norm_2d.h"

#include <algorithm>
#include <cmath>

#include "base/panic.h"
#include "nerva/kernels.h"
#include "nerva/ops.h"

namespace corvane::nerva {

BatchNorm2d::BatchNorm2d(const BatchNorm2dParams& p, float epsilon) {
  // The shortest of the four tensors sets the channel count, which keeps the reads below in range;
  // forward() then checks that count against its input.
  const uint64_t channels = std::min({p.gamma.numel(), p.beta.numel(), p.running_mean.numel(),
                                      p.running_var.numel()});
  scale_.resize(channels);
  shift_.resize(channels);
  for (uint64_t ch = 0; ch < channels; ++ch) {
    const float var = p.running_var.data()[p.running_var.offset_of({0, 0, 0, ch})];
    const float gamma = p.gamma.data()[p.gamma.offset_of({0, 0, 0, ch})];
    const float beta = p.beta.data()[p.beta.offset_of({0, 0, 0, ch})];
    const float mean = p.running_mean.data()[p.running_mean.offset_of({0, 0, 0, ch})];
    scale_[ch] = (1.0f / std::sqrt(var + epsilon)) * gamma;
    // With var + epsilon = 4, gamma 2, mean 3 and beta 1, scale is 1 and shift is -2, so the mean
    // 3 maps to beta 1.
    shift_[ch] = beta - mean * scale_[ch];
  }
}

Tensor BatchNorm2d::forward(Arenas& arenas, Tensor input, bool then_relu) const {
  CVN_CHECK(input.rank() == 4, "BatchNorm2d needs a 4-D input");
  const uint64_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
  CVN_CHECK(scale_.size() >= c, "BatchNorm2d parameters cover fewer than %llu channels",
            static_cast<unsigned long long>(c));
  // A contiguous input that this layer owns is normalised in place: it is
  // consumed anyway, and the result has the same shape.
  const bool in_place = input.is_contiguous() && input.storage() != Storage::Borrowed;
  Tensor out = in_place ? std::move(input) : arenas.heap().allocate_tensor({n, c, h, w});
  // The kernel overwrites a dense block, so borrowed memory and strided layouts are copied first.
  if (!in_place) ops::copy_from(out, input);
  input.release();
  const Kernels& kern = kernels();
  for (uint64_t b = 0; b < n; ++b)
    kern.channel_affine(out.data() + b * c * h * w, c, h * w, scale_.data(), shift_.data(), then_relu);
  return out;
}

}  // namespace corvane::nerva
