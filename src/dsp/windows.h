#pragma once

#include <cstdint>
#include <vector>

namespace corvane::dsp {

// Periodic Hann window: a[n] = 0.5 - 0.5 cos(2 pi n / length).
std::vector<float> hann_window(uint64_t length);

// The synthesis window that makes weighted overlap-add with `analysis` and
// this hop reconstruct the input exactly: s[n] = a[n] / sum_k a[n mod hop + k hop]^2.
std::vector<float> wola_synthesis_window(const std::vector<float>& analysis, uint64_t hop);

// One weight per bin (length values): 1 up to cutoff - half_width, a
// raised-cosine fall to 0 at min(cutoff + half_width, length - 1), 0 above.
std::vector<float> bin_weights(uint64_t length, uint64_t cutoff, uint64_t half_width);

// The half-width of the bin-weight transition around `cutoff`: 5 % of it,
// never less than 4 bins.
uint64_t transition_half_width(uint64_t cutoff);

}  // namespace corvane::dsp
