#include "nerva/layers/batch_norm_2d.h"

#include <cmath>

#include "base/panic.h"

namespace corvane::nerva {

BatchNorm2d::BatchNorm2d(const BatchNorm2dParams& p, float epsilon)
    : gamma_(p.gamma.view()), beta_(p.beta.view()), mean_(p.running_mean.view()),
      var_(p.running_var.view()), epsilon_(epsilon) {}

Tensor BatchNorm2d::forward(Arenas& arenas, Tensor input) const {
  CVN_CHECK(input.rank() == 4, "BatchNorm2d needs a 4-D input");
  const uint64_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
  CVN_CHECK(gamma_.numel() >= c && beta_.numel() >= c && mean_.numel() >= c && var_.numel() >= c,
            "BatchNorm2d parameters cover fewer than %llu channels", static_cast<unsigned long long>(c));
  // A contiguous input that this layer owns is normalised in place: it is
  // consumed anyway, and the result has the same shape.
  const bool in_place = input.is_contiguous() && input.storage() != Storage::Borrowed;
  Tensor out = in_place ? std::move(input) : arenas.heap().allocate_tensor({n, c, h, w});
  for (uint64_t ch = 0; ch < c; ++ch) {
    const float scale = (1.0f / std::sqrt(var_.data()[var_.offset_of({0, 0, 0, ch})] + epsilon_)) *
                        gamma_.data()[gamma_.offset_of({0, 0, 0, ch})];
    const float shift = beta_.data()[beta_.offset_of({0, 0, 0, ch})] -
                        mean_.data()[mean_.offset_of({0, 0, 0, ch})] * scale;
    for (uint64_t b = 0; b < n; ++b) {
      float* dst = out.data() + (b * c + ch) * h * w;
      if (in_place) {
        for (uint64_t i = 0; i < h * w; ++i) dst[i] = dst[i] * scale + shift;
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
