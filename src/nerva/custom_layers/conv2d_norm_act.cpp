/*
 * Runs a convolution, an optional 1x1 convolution, a batch norm and an activation as one layer,
 * with a variant that also doubles the frequency axis. The constructors turn the configuration
 * into convolutions and put the norm's scale and shift and the ReLU flag into then_. Each forward
 * hands then_ to whichever convolution runs last, so the norm needs no pass of its own.
 */
#include "nerva/custom_layers/conv2d_norm_act.h"

#include <numeric>

#include "base/panic.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

constexpr float kNormEpsilon = 1e-5f;

Conv2d pointwise_conv(const Conv2dParams& params, uint64_t in, uint64_t out) {
  Conv2dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  return Conv2d(params, c);
}

}  // namespace

// A separable 2 -> 16 layer gets 2 groups; 1 -> 16 gets 1, which is an ordinary convolution.
uint64_t Conv2dNormActConfig::groups() const { return separable ? std::gcd(in_channels, out_channels) : 1; }

// A grouped convolution keeps its groups apart, so a 1x1 one has to mix them afterwards; with a
// single group there is nothing left to mix.
bool Conv2dNormActConfig::uses_pointwise() const {
  return separable && groups() > 1 && !(kernel_time == 1 && kernel_freq == 1);
}

Conv2dNormAct::Conv2dNormAct(const Conv2dNormActConfig& config, const Conv2dParams& conv,
                             const Conv2dParams* pointwise, const BatchNorm2dParams* norm)
    : config_(config),
      conv_(conv, [&] {
        Conv2dConfig c;
        c.in_channels = config.in_channels;
        c.out_channels = config.out_channels;
        c.groups = config.groups();
        c.kernel[0] = config.kernel_time;
        c.kernel[1] = config.kernel_freq;
        c.stride[1] = config.freq_stride;
        // Half an odd kernel keeps the width at stride 1 and halves an even width at stride 2:
        // kernel 3 pads 1, and 32 bins become (32 + 2 - 3) / 2 + 1 = 16.
        c.padding[1] = config.pad_freq ? config.kernel_freq / 2 : 0;
        return c;
      }()) {
  CVN_CHECK((pointwise != nullptr) == config.uses_pointwise(), "Conv2dNormAct: pointwise weights %s",
            pointwise ? "given but not used" : "missing");
  // Keeps the unsigned kernel_time - 1 - lookahead in forward() from wrapping when time padding is
  // on.
  CVN_CHECK(config.kernel_time >= 1 + config.lookahead || !config.pad_time,
            "Conv2dNormAct: lookahead exceeds the kernel");
  if (pointwise) pointwise_.emplace(pointwise_conv(*pointwise, config.out_channels, config.out_channels));
  if (norm) {
    norm_.emplace(*norm, kNormEpsilon);
    // The output map is applied per output channel, so the norm may cover more channels than that
    // but not fewer.
    CVN_CHECK(norm_->channels() >= config.out_channels, "Conv2dNormAct: the norm covers %llu of %llu channels",
              static_cast<unsigned long long>(norm_->channels()),
              static_cast<unsigned long long>(config.out_channels));
    then_.scale = norm_->scale();
    then_.shift = norm_->shift();
  }
  then_.relu = config.activation == Activation::ReLU;
}

Tensor Conv2dNormAct::forward(Arenas& arenas, Tensor input) const {
  // Kernel 3 with lookahead 1 pads one frame on each side, so the number of frames is unchanged.
  const uint64_t before = config_.kernel_time - 1 - config_.lookahead;
  const uint64_t after = config_.lookahead;
  Tensor x;
  if (config_.pad_time && (before != 0 || after != 0)) {
    x = ops::pad(input, {0, 0, before, after}, arenas.stack());
    input.release();
  } else {
    x = std::move(input);
  }
  // The norm and a ReLU go into the last convolution's stores; other activations follow.
  Tensor y = conv_.forward(arenas, std::move(x), pointwise_ ? ConvOutputMap{} : then_);
  // With a pointwise stage the first convolution got an empty map, so the norm is applied once,
  // after the channels are mixed.
  if (pointwise_) y = pointwise_->forward(arenas, std::move(y), then_);
  if (config_.activation != Activation::ReLU) apply_activation(config_.activation, y);
  return y;
}

Conv2dNormActPixelShuffle::Conv2dNormActPixelShuffle(uint64_t channels, uint64_t kernel_time,
                                                     uint64_t kernel_freq, bool separable,
                                                     const Conv2dParams& conv, const Conv2dParams* pointwise,
                                                     const BatchNorm2dParams& norm)
    : channels_(channels),
      kernel_time_(kernel_time),
      kernel_freq_(kernel_freq),
      pad_in_conv_(kernel_time == 1),
      conv_(conv, [&] {
        Conv2dConfig c;
        c.in_channels = channels;
        // The shuffle needs 2C channels: a plain convolution makes them itself, a depthwise one
        // leaves that to the pointwise stage.
        c.out_channels = separable ? channels : 2 * channels;
        c.groups = separable ? channels : 1;
        c.kernel[0] = kernel_time;
        c.kernel[1] = kernel_freq;
        // The same zeros as a padded copy, without making the copy.
        if (kernel_time == 1) c.padding[1] = kernel_freq / 2;
        return c;
      }()),
      norm_(norm, kNormEpsilon) {
  CVN_CHECK(!separable || pointwise != nullptr, "Conv2dNormActPixelShuffle: pointwise weights missing");
  if (separable) pointwise_.emplace(pointwise_conv(*pointwise, channels, 2 * channels));
  CVN_CHECK(norm_.channels() >= 2 * channels, "Conv2dNormActPixelShuffle: the norm covers %llu of %llu channels",
            static_cast<unsigned long long>(norm_.channels()), static_cast<unsigned long long>(2 * channels));
  then_ = {norm_.scale(), norm_.shift(), true};
}

Tensor Conv2dNormActPixelShuffle::forward(Arenas& arenas, Tensor input) const {
  Tensor z;
  if (pad_in_conv_) {
    z = conv_.forward(arenas, std::move(input), pointwise_ ? ConvOutputMap{} : then_);
  } else {
    const uint64_t pf = kernel_freq_ / 2;
    // All time padding goes before the first frame, so an output frame depends on no later one.
    Tensor padded = ops::pad(input, {pf, pf, kernel_time_ - 1, 0}, arenas.stack());
    input.release();
    z = conv_.forward(arenas, std::move(padded), pointwise_ ? ConvOutputMap{} : then_);
  }
  if (pointwise_) z = pointwise_->forward(arenas, std::move(z), then_);
  // o[b, c, t, 2f + j] = z[b, j*C + c, t, f].
  const uint64_t b = z.dim(0), c2 = z.dim(1), t = z.dim(2), f = z.dim(3);
  const uint64_t c = c2 / 2;
  CVN_CHECK(c == channels_, "pixel shuffle: %llu channels, expected %llu", static_cast<unsigned long long>(c),
            static_cast<unsigned long long>(2 * channels_));
  Tensor out = arenas.heap().allocate_tensor({b, c, t, 2 * f});
  // Both halves of an output row in one pass: contiguous stores, which the
  // compiler turns into interleaving shuffles.
  for (uint64_t n = 0; n < b; ++n)
    for (uint64_t ch = 0; ch < c; ++ch)
      for (uint64_t tt = 0; tt < t; ++tt) {
        // Channel ch fills the even bins and channel c + ch the odd ones. With n = 0, c = 16, t =
        // 1, f = 8 and ch = 3, the sources start at 24 and 152 and the output row at 48.
        const float* even = z.data() + ((n * c2 + ch) * t + tt) * f;
        const float* odd = z.data() + ((n * c2 + c + ch) * t + tt) * f;
        float* dst = out.data() + ((n * c + ch) * t + tt) * 2 * f;
        for (uint64_t ff = 0; ff < f; ++ff) {
          dst[2 * ff] = even[ff];
          dst[2 * ff + 1] = odd[ff];
        }
      }
  return out;
}

}  // namespace corvane::nerva
