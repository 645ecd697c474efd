#include "dsp/rounding.h"

#include <cmath>
#include <limits>

namespace corvane::dsp {

uint64_t nearest(float x) {
  const float r = std::round(x);
  if (!(r > 0.0f)) return 0;  // negative, zero and NaN
  // 2^64 is exactly representable; anything at or above it saturates.
  if (r >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

}  // namespace corvane::dsp
