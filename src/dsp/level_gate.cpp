/*
 * Scales each sample in place by a raised-cosine gain that follows the signal level. Loud samples
 * open the gate, a falling peak envelope closes it, and a hold timer delays the fade. State
 * carries over between hops, and initialize() must run first because the steps start at zero.
 */
#include "dsp/level_gate.h"

#include <algorithm>
#include <cmath>

#include "base/panic.h"

namespace corvane::dsp {
namespace {
constexpr float kPi = 3.1415927f;
constexpr float kOpenDb = -35.0f;
constexpr float kCloseDb = -40.0f;
}  // namespace

void LevelGate::initialize(uint32_t sample_rate) {
  CVN_CHECK(sample_rate > 0, "level gate needs a sample rate");
  const float fs = static_cast<float>(sample_rate);
  release_step_ = 1.0f / (kReleaseMs * 0.001f * fs);
  attack_step_ = 1.0f / (kAttackMs * 0.001f * fs);
  ms_per_sample_ = 1000.0f / fs;
  envelope_decay_ = (kOpenDb - kCloseDb) / (fs * 0.013333334f);
  reset();
}

void LevelGate::reset() {
  gain_ = 0.0f;
  envelope_ = 0.0f;
  hold_ms_ = 0.0f;
  open_ = false;
}

void LevelGate::process(std::span<float> hop) {
  for (float& x : hop) {
    const float level = std::fabs(x);
    if (!open_ && level > kOpenThreshold) open_ = true;
    envelope_ = std::fmax(envelope_, level) - envelope_decay_;
    if (open_ && envelope_ < kCloseThreshold) {
      open_ = false;
      hold_ms_ = ms_per_sample_;
      if (hold_ms_ > kHoldMs) gain_ = std::max(gain_ - release_step_, 0.0f);
    } else if (open_) {
      gain_ = std::min(gain_ + attack_step_, 1.0f);
    } else {
      hold_ms_ += ms_per_sample_;
      if (hold_ms_ > kHoldMs) gain_ = std::max(gain_ - release_step_, 0.0f);
    }
    // Position 0 gives factor 0, 0.5 gives 0.5 and 1 gives 1, with a flat slope at both ends so
    // that fades start and stop smoothly.
    x = x * (1.0f - std::cos(kPi * gain_)) * 0.5f;
  }
}

}  // namespace corvane::dsp
