#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/fft.h"

namespace corvane::dsp {

// The hop at `sample_rate` whose FFT bins fall on the model's bins:
// nearest((num_bins - 1) / native_sample_rate x sample_rate), in f32.
uint64_t stft_hop(uint32_t sample_rate, uint32_t native_sample_rate, uint32_t num_bins);

// The longest hop an Stft is built for; callers refuse configurations beyond it.
inline constexpr uint64_t kMaxStftHop = uint64_t{1} << 28;

// Streaming STFT with 50 % overlap that adapts the caller's sample rate to the
// model's without resampling: the FFT length 2 x hop makes the bin spacing at
// `sample_rate` equal to the model's, the model gets the lowest `num_bins`
// bins, the rest is dropped on analysis and zero on synthesis. An unchanged
// spectrum reconstructs the input delayed by one hop (apart from the bin
// weights that fade out the top of each band).
class Stft {
 public:
  Stft(uint32_t sample_rate, uint32_t native_sample_rate, uint32_t num_bins);

  // hop() samples in, num_bins() bins out.
  void analyse(std::span<const float> input, std::span<std::complex<float>> output);
  // num_bins() bins in, hop() samples out.
  void synthesise(std::span<const std::complex<float>> input, std::span<float> output);
  // Clears the input history and the overlap; windows, weights and plans stay.
  void reset();

  uint64_t hop() const { return hop_; }
  uint64_t delay() const { return hop_; }
  uint64_t fft_length() const { return 2 * hop_; }
  uint32_t num_bins() const { return num_bins_; }
  uint32_t sample_rate() const { return sample_rate_; }

  std::span<const float> analysis_window() const { return analysis_window_; }
  std::span<const float> synthesis_window() const { return synthesis_window_; }
  std::span<const float> analysis_weights() const { return analysis_weights_; }
  std::span<const float> synthesis_weights() const { return synthesis_weights_; }

 private:
  uint32_t sample_rate_;
  uint32_t num_bins_;
  uint64_t hop_;
  float scale_;
  std::vector<float> analysis_window_;
  std::vector<float> synthesis_window_;
  std::vector<float> analysis_weights_;
  std::vector<float> synthesis_weights_;
  std::vector<float> history_;
  std::vector<float> overlap_;
  RealFft fft_;
};

}  // namespace corvane::dsp
