#include "nerva/layers/batch_norm_2d.h"

#include <algorithm>
#include <cmath>

#include "base/panic.h"

namespace corvane::nerva {

BatchNorm2d::BatchNorm2d(const BatchNorm2dParams& p, float epsilon) {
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
    shift_[ch] = beta - mean * scale_[ch];
  }
}

Tensor BatchNorm2d::forward(Arenas& arenas, Tensor input) const {
  CVN_CHECK(input.rank() == 4, "BatchNorm2d needs a 4-D input");
  const uint64_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
  CVN_CHECK(scale_.size() >= c, "BatchNorm2d parameters cover fewer than %llu channels",
            static_cast<unsigned long long>(c));
  // A contiguous input that this layer owns is normalised in place: it is
  // consumed anyway, and the result has the same shape.
  const bool contiguous = input.is_contiguous();
  const bool in_place = contiguous && input.storage() != Storage::Borrowed;
  Tensor out = in_place ? std::move(input) : arenas.heap().allocate_tensor({n, c, h, w});
  const uint64_t plane = h * w;
  for (uint64_t b = 0; b < n; ++b) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      const float scale = scale_[ch], shift = shift_[ch];
      float* dst = out.data() + (b * c + ch) * plane;
      if (in_place) {
        for (uint64_t i = 0; i < plane; ++i) dst[i] = dst[i] * scale + shift;
      } else if (contiguous) {
        const float* __restrict src = input.data() + (b * c + ch) * plane;
        for (uint64_t i = 0; i < plane; ++i) dst[i] = src[i] * scale + shift;
      } else {
        for (uint64_t y = 0; y < h; ++y)
          for (uint64_t x = 0; x < w; ++x)
            dst[y * w + x] = input.data()[input.offset_of({b, ch, y, x})] * scale + shift;
      }
    }
  }
  input.release();
  return out;
}

}  // namespace corvane::nerva
