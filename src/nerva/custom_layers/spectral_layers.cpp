/*
 * Turns spectra into band features, decodes band gains and deep-filter coefficients from an
 * embedding, and applies both to spectra. Both decoders run a recurrent core first and then add
 * convolved encoder features, so their calls must follow stream time. The feature, mask and filter
 * steps keep no state between calls. Large intermediates come from the stack arena, while the
 * features and the filtered frame are allocated in the heap arena.
 */
#include "nerva/custom_layers/spectral_layers.h"

#include <cmath>

#include "base/panic.h"
#include "nerva/ops.h"

namespace corvane::nerva {

ErbFeatures::ErbFeatures(const Tensor& filterbank) : filterbank_(filterbank.view()) {}

Tensor ErbFeatures::forward(Arenas& arenas, const Tensor& spectrum) const {
  const uint64_t batch = spectrum.dim(0), bins = spectrum.dim(2), frames = spectrum.dim(3);
  const uint64_t bands = filterbank_.dim(1);
  CVN_CHECK(filterbank_.dim(0) == bins, "band filterbank covers %llu bins, spectrum has %llu",
            static_cast<unsigned long long>(filterbank_.dim(0)), static_cast<unsigned long long>(bins));
  CVN_CHECK(spectrum.rank() == 4 && spectrum.dim(1) == 2, "band features need a [B, 2, bins, frames] spectrum");
  // One row of power per stream and frame, pooled by one product.
  const uint64_t rows = batch * frames;
  Tensor power = arenas.stack().allocate({rows, bins});
  if (spectrum.check_extent()) {
    const Dims& stride = spectrum.stride_slots();
    for (uint64_t b = 0; b < batch; ++b) {
      // Reads go through the tensor's own strides, so the spectrum may be a view into a larger
      // buffer.
      const float* re = spectrum.data() + b * stride[0];
      const float* im = re + stride[1];
      for (uint64_t w = 0; w < frames; ++w)
        for (uint64_t f = 0; f < bins; ++f) {
          const uint64_t at = f * stride[2] + w * stride[3];
          // Rows run through the frames of one stream before the next. With 3 frames, stream 1 at
          // frame 2 fills row 5.
          power.data()[(b * frames + w) * bins + f] = re[at] * re[at] + im[at] * im[at];
        }
    }
  }
  Tensor bands_out = arenas.heap().allocate_tensor({batch, 1, frames, bands});
  // Borrows the result's storage under a two-dimensional shape, so the product lands in place.
  Tensor flat = Tensor::borrowed(bands_out.data(), {rows, bands});
  ops::matmul(power, filterbank_, flat);
  // The small offset keeps the logarithm finite for a silent band: zero power gives 10 * -10 / 40
  // = -2.5, and a power of 1 gives about 0.
  for (uint64_t i = 0; i < rows * bands; ++i) bands_out.data()[i] = 10.0f * std::log10(bands_out.data()[i] + 1e-10f) / 40.0f;
  return bands_out;
}

ErbDecoder::ErbDecoder(ErbDecoderLayers layers, uint64_t channels, uint64_t erb_bands)
    : layers_(std::move(layers)), erb_bands_(erb_bands) {}

Tensor ErbDecoder::forward(Arenas& arenas, Tensor embedding, const Tensor& e0, const Tensor& e1,
                           const Tensor& e2, const Tensor& e3) {
  CVN_CHECK(e3.rank() == 4, "Unexpected input shape");
  Tensor x = layers_.gru->forward(arenas, std::move(embedding));  // [B, T, E/4 * C]
  const int64_t batch = static_cast<int64_t>(x.dim(0)), time = static_cast<int64_t>(x.dim(1));
  // The recurrent output holds the channels of one band position side by side. With 32 bands there
  // are 8 positions, and the channel count follows from the remaining width.
  x = ops::reshape(std::move(x), {batch, time, int64_t(erb_bands_ / 4), -1});  // [B, T, E/4, C]
  auto skip = [&](const Conv2dNormAct& path, const Tensor& e, Tensor&& up_input) {
    // path(e) + x with x in [1, C, T, bands] layout.
    Tensor p = path.forward(arenas, e.view());
    // The sum reuses the path's output, and the other operand is released before the next stage
    // allocates.
    ops::add_assign(p, up_input);
    up_input.release();
    return p;
  };
  Tensor channels_first = ops::permute(x, {0, 3, 1, 2}, arenas.stack());  // [B, C, T, E/4]
  x.release();
  // Works from the deepest encoder output to the shallowest: e3 joins the recurrent output, then
  // each stage's result joins the next skip input. The order must match the encoder's, since the
  // addends have to agree in shape.
  Tensor y = layers_.up3->forward(arenas, skip(*layers_.path3, e3, std::move(channels_first)));
  y = layers_.up2->forward(arenas, skip(*layers_.path2, e2, std::move(y)));
  y = layers_.up1->forward(arenas, skip(*layers_.path1, e1, std::move(y)));
  return layers_.out->forward(arenas, skip(*layers_.path0, e0, std::move(y)));
}

ErbMask::ErbMask(const Tensor& inverse) : inverse_(inverse.view()) {}

void ErbMask::apply(Arenas& arenas, Tensor mask, Tensor& frame) const {
  const uint64_t bands = inverse_.dim(0), bins = inverse_.dim(1);
  const uint64_t batch = frame.dim(0);
  CVN_CHECK(mask.numel() == batch * bands && mask.is_contiguous(), "band mask does not match the inverse filterbank");
  CVN_CHECK(frame.numel() == batch * 2 * bins && frame.is_contiguous(),
            "spectrum frame does not match the inverse filterbank");
  float* g = mask.data();
  // The floor acts on bands before they are spread, so a bin's gain is a weighted sum of floored
  // values.
  for (uint64_t b = 0; b < batch * bands; ++b) {
    if (g[b] < kMinGain) g[b] = kMinGain;  // NaN compares false and stays
  }
  Tensor gains = arenas.stack().allocate({batch, bins});
  ops::matmul(Tensor::borrowed(g, {batch, bands}), inverse_, gains);
  // Both planes of a bin are scaled by the same real gain, which keeps the ratio of real to
  // imaginary part. The imaginary plane of stream 1 starts at 3 * bins.
  for (uint64_t b = 0; b < batch; ++b)
    for (uint64_t p = 0; p < 2; ++p)
      for (uint64_t f = 0; f < bins; ++f) frame.data()[(b * 2 + p) * bins + f] *= gains.data()[b * bins + f];
  gains.release();
  mask.release();
}

DfDecoder::DfDecoder(std::unique_ptr<SqueezedGru> gru, std::unique_ptr<Conv2dNormAct> path,
                     std::unique_ptr<GroupedLinear> out, uint64_t df_bins, uint64_t taps2, DfActivation activation)
    : gru_(std::move(gru)), path_(std::move(path)), out_(std::move(out)), df_bins_(df_bins), taps2_(taps2),
      activation_(activation) {}

Tensor DfDecoder::forward(Arenas& arenas, Tensor embedding, const Tensor& c0) {
  Tensor c = gru_->forward(arenas, std::move(embedding));
  CVN_CHECK(c.rank() == 3, "Unexpected input shape [rank %llu]", static_cast<unsigned long long>(c.rank()));
  Tensor p = path_->forward(arenas, c0.view());  // [B, 2K, 1, D]
  Tensor y = out_->forward(arenas, std::move(c));  // [B, 1, D * 2K]
  // Bounds the recurrent branch alone. The path is added afterwards, so 0.9 + 0.4 can still give a
  // coefficient of 1.3.
  if (activation_ == DfActivation::Tanh) ops::tanh(y);
  y = ops::reshape(std::move(y), {int64_t(p.dim(0)), 1, int64_t(df_bins_), int64_t(taps2_)});
  // y += p read channels-last: p[b, ch, 0, d] adds to y[b, 0, d, ch].
  const Tensor p_last = ops::permute_view(p, {0, 2, 3, 1});
  ops::add_assign(y, p_last);
  return y;
}

namespace {

// Filters one stream, each bin over its own taps; plane, row and slot are the window's strides. A
// coefficient 1 + 2i on a value 3 + 4i adds 3 - 8 = -5 to the real sum and 4 + 6 = 10 to the
// imaginary one.
void filter_one(const float* coef, const float* x, uint64_t plane, uint64_t row, uint64_t slot, uint64_t bins,
                uint64_t taps, float* out_re) {
  float* out_im = out_re + bins;
  for (uint64_t d = 0; d < bins; ++d) {
    float re = 0.0f, im = 0.0f;
    for (uint64_t k = 0; k < taps; ++k) {
      // Coefficients are interleaved pairs, bin by bin. With 5 taps, bin 2 and tap 1 use pair 11,
      // at floats 22 and 23.
      const float c_re = coef[(d * taps + k) * 2], c_im = coef[(d * taps + k) * 2 + 1];
      const float x_re = x[d * row + k * slot], x_im = x[plane + d * row + k * slot];
      re += c_re * x_re - c_im * x_im;
      im += c_re * x_im + c_im * x_re;
    }
    out_re[d] = re;
    out_im[d] = im;
  }
}

}  // namespace

Tensor complex_spectrogram_filter(Arenas& arenas, const Tensor& coefficients, const Tensor& window) {
  const uint64_t batch = window.dim(0), bins = window.dim(2), taps = window.dim(3);
  CVN_CHECK(coefficients.numel() == batch * bins * 2 * taps && coefficients.is_contiguous(),
            "filter coefficients do not match the spectrum window");
  Tensor out = arenas.heap().allocate_tensor({batch, 2, bins, 1});
  const uint64_t item = window.stride(0), plane = window.stride(1), row = window.stride(2), slot = window.stride(3);
  // The left side is the highest index filter_one reads. For one stream, 2 bins and 5 packed taps
  // it is 5 + 4 + 10 = 19, so 20 floats suffice.
  CVN_CHECK((batch - 1) * item + (bins - 1) * row + (taps - 1) * slot + plane < window.len(),
            "spectrum window too short");
  for (uint64_t b = 0; b < batch; ++b) {
    filter_one(coefficients.data() + b * bins * 2 * taps, window.data() + b * item, plane, row, slot, bins, taps,
               out.data() + b * 2 * bins);
  }
  return out;
}


}  // namespace corvane::nerva
