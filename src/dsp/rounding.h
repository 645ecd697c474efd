#pragma once

#include <cstdint>

namespace corvane::dsp {

// Every derived size and hop count goes through this: round half away from
// zero, then saturate into an unsigned count (negative and NaN give 0), so a
// size never wraps around however odd the inputs.
uint64_t nearest(float x);

}  // namespace corvane::dsp
