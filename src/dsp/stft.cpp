/*
 * Turns hops of samples into spectra on the model's bin grid and back, using windows of two hops
 * that overlap by half. analyse() slides the new hop into the history, windows and transforms it;
 * synthesise() transforms back and adds the first half of the result to the tail left by the
 * previous call, so output trails input by one hop. Both directions work in the buffers of the
 * same fft_, and each is meant to run once per hop, analysis first.
 */
#include "dsp/stft.h"

#include <algorithm>
#include <cmath>

#include "base/panic.h"
#include "dsp/rounding.h"
#include "dsp/windows.h"

namespace corvane::dsp {

uint64_t stft_hop(uint32_t sample_rate, uint32_t native_sample_rate, uint32_t num_bins) {
  if (native_sample_rate == 0 || num_bins == 0) return 0;
  // The hop keeps the model's duration at any rate: 257 bins at 16000 Hz give 256 / 16000 = 16 ms,
  // which is 768 samples at 48000 Hz. Bin spacing therefore stays at 31.25 Hz, apart from rounding
  // of the hop.
  return nearest(static_cast<float>(num_bins - 1) / static_cast<float>(native_sample_rate) *
                 static_cast<float>(sample_rate));
}

namespace {

// The bin of the model's Nyquist frequency at the processing rate, at most the
// processing Nyquist bin.
uint64_t model_nyquist_bin(uint32_t sample_rate, uint32_t native_sample_rate, uint64_t hop) {
  const float bin = std::floor(static_cast<float>(native_sample_rate) *
                               static_cast<float>(2 * hop) /
                               (2.0f * static_cast<float>(sample_rate)));
  // For a 16000 Hz model and hop 768 at 48000 Hz the bin is 256; at 8000 Hz with hop 128 it would
  // also be 256 and is limited to 128.
  return std::min(nearest(bin), hop);
}

// A hop of 0 would leave the windows empty; the caller refuses such a
// configuration before it gets here.
uint64_t checked_fft_length(uint64_t hop) {
  CVN_CHECK(hop < 2 * hop, "assertion failed: hop_len < window.len()");
  CVN_CHECK(hop <= kMaxStftHop, "STFT hop %lu too large", static_cast<unsigned long>(hop));
  return 2 * hop;
}

}  // namespace

Stft::Stft(uint32_t sample_rate, uint32_t native_sample_rate, uint32_t num_bins)
    : sample_rate_(sample_rate),
      num_bins_(num_bins),
      hop_(stft_hop(sample_rate, native_sample_rate, num_bins)),
      scale_(1.0f / static_cast<float>(2 * hop_)),
      analysis_window_(hann_window(checked_fft_length(hop_))),
      synthesis_window_(wola_synthesis_window(analysis_window_, hop_)),
      history_(2 * hop_, 0.0f),
      overlap_(hop_, 0.0f),
      fft_(2 * hop_) {
  const uint64_t bins = hop_ + 1;
  const uint64_t model_cutoff = model_nyquist_bin(sample_rate, native_sample_rate, hop_);
  analysis_weights_ = bin_weights(bins, model_cutoff, transition_half_width(model_cutoff));
  synthesis_weights_ = bin_weights(bins, hop_, transition_half_width(hop_));
}

void Stft::reset() {
  // Both buffers carry sound across calls: history_ into the next spectrum, overlap_ into the next
  // output hop. Clearing just one would let old audio through.
  std::fill(history_.begin(), history_.end(), 0.0f);
  std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

void Stft::analyse(std::span<const float> input, std::span<std::complex<float>> output) {
  CVN_CHECK(input.size() == hop_, "Wrong input length for STFT");
  CVN_CHECK(output.size() == num_bins_, "Wrong output length for STFT");
  const uint64_t n = 2 * hop_;

  // The history always holds the last N samples.
  std::copy(history_.begin() + static_cast<std::ptrdiff_t>(hop_), history_.end(),
            history_.begin());
  std::copy(input.begin(), input.end(), history_.begin() + static_cast<std::ptrdiff_t>(hop_));

  float* time = fft_.time().data();
  // The window goes onto a copy because the newer half of history_ is needed unwindowed as the
  // older half of the next frame.
  for (uint64_t i = 0; i < n; ++i) time[i] = history_[i] * analysis_window_[i];
  fft_.forward();

  std::complex<float>* spectrum = fft_.spectrum().data();
  const uint64_t bins = hop_ + 1;
  for (uint64_t k = 0; k < bins; ++k) spectrum[k] *= analysis_weights_[k];

  const uint64_t kept = std::min<uint64_t>(bins, num_bins_);
  std::copy_n(spectrum, kept, output.begin());
  // When the processing rate is below the model's, the transform has too few bins: hop 128 yields
  // 129 of 257, and the other 128 are zeroed.
  std::fill(output.begin() + static_cast<std::ptrdiff_t>(kept), output.end(),
            std::complex<float>{});
}

void Stft::synthesise(std::span<const std::complex<float>> input, std::span<float> output) {
  CVN_CHECK(input.size() == num_bins_, "Wrong input length for ISTFT");
  CVN_CHECK(output.size() == hop_, "Wrong output length for ISTFT");
  const uint64_t n = 2 * hop_;
  const uint64_t bins = hop_ + 1;

  std::complex<float>* spectrum = fft_.spectrum().data();
  const uint64_t kept = std::min<uint64_t>(bins, num_bins_);
  std::copy_n(input.begin(), kept, spectrum);
  // Bins above the model's range may still hold values from the last transform, which would
  // otherwise leak into the output.
  std::fill(spectrum + kept, spectrum + bins, std::complex<float>{});
  for (uint64_t k = 0; k < bins; ++k) spectrum[k] *= synthesis_weights_[k];
  // A real signal has real DC and Nyquist bins.
  spectrum[0].imag(0.0f);
  spectrum[hop_].imag(0.0f);
  fft_.inverse();

  float* time = fft_.time().data();
  for (uint64_t i = 0; i < n; ++i) time[i] = time[i] * scale_ * synthesis_window_[i];
  for (uint64_t i = 0; i < hop_; ++i) overlap_[i] += time[i];
  std::copy_n(overlap_.begin(), hop_, output.begin());
  // The second half waits here for the next frame; this must follow the copy to output, since it
  // overwrites the finished hop.
  std::copy(time + hop_, time + n, overlap_.begin());
}

}  // namespace corvane::dsp
