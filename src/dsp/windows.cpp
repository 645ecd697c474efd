/*
 * Builds the float tables for overlapped spectral processing: an analysis window, the synthesis
 * window derived from it for a given hop, and per-bin weights that fade out the top of a band. The
 * functions keep no state.
 */
#include "dsp/windows.h"

#include <algorithm>
#include <cmath>

#include "base/panic.h"
#include "dsp/rounding.h"

namespace corvane::dsp {
namespace {
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
}  // namespace

std::vector<float> hann_window(uint64_t length) {
  std::vector<float> window(length);
  const float n_total = static_cast<float>(length);
  for (uint64_t n = 0; n < length; ++n) {
    // Dividing by the length, not length - 1, makes the window periodic: length 4 gives 0, 0.5, 1,
    // 0.5.
    window[n] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(n) / n_total);
  }
  return window;
}

std::vector<float> wola_synthesis_window(const std::vector<float>& analysis, uint64_t hop) {
  const uint64_t length = analysis.size();
  CVN_CHECK(hop > 0 && hop <= length, "synthesis window: hop %lu for length %lu",
            static_cast<unsigned long>(hop), static_cast<unsigned long>(length));
  // Rounded up so that a partial last frame counts too; the n < length test below skips its
  // missing tail.
  const uint64_t frames = (length + hop - 1) / hop;
  std::vector<float> norm(hop, 0.0f);
  for (uint64_t j = 0; j < hop; ++j) {
    for (uint64_t k = 0; k < frames; ++k) {
      const uint64_t n = j + k * hop;
      if (n < length) norm[j] += analysis[n] * analysis[n];
    }
  }
  std::vector<float> synthesis(length);
  // For the length-4 Hann window and hop 2, norm is {1, 0.5} and the result 0, 1, 1, 1; the
  // products of both windows then add up to 1 at each offset.
  for (uint64_t n = 0; n < length; ++n) synthesis[n] = analysis[n] / norm[n % hop];
  return synthesis;
}

std::vector<float> bin_weights(uint64_t length, uint64_t cutoff, uint64_t half_width) {
  CVN_CHECK(length > 0, "bin weights for no bins");
  // Clamped because the unsigned subtraction would wrap for a cutoff below half_width.
  const uint64_t start = half_width > cutoff ? 0 : cutoff - half_width;
  const uint64_t end = std::min(cutoff + half_width, length - 1);
  std::vector<float> weights(length);
  for (uint64_t i = 0; i < length; ++i) {
    if (i <= start) {
      weights[i] = 1.0f;
    } else if (i < end) {
      // Here start < i < end, so the divisor is at least 2. With start 3 and end 7, bin 5 gets
      // 0.5.
      const float phase = kPi * static_cast<float>(i - start) / static_cast<float>(end - start);
      weights[i] = 0.5f * (1.0f + std::cos(phase));
    } else {
      weights[i] = 0.0f;
    }
  }
  return weights;
}

uint64_t transition_half_width(uint64_t cutoff) {
  // A cutoff of 200 gives 10 bins, while 40 would give 2 and is raised to 4.
  return std::max<uint64_t>(nearest(0.05f * static_cast<float>(cutoff)), 4);
}

}  // namespace corvane::dsp
