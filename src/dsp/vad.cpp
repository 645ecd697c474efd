/*
 * Judges a signal hop by hop from its energy, a sum of squares not divided by the hop length.
 * Durations in seconds become hop counts in configure, and step uses them to walk a ring of
 * activity flags and a run counter that persist between calls.
 */
#include "dsp/vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/panic.h"
#include "dsp/rounding.h"

namespace corvane::dsp {

void VoiceActivityDetector::configure(const VadSettings& settings, uint64_t hop,
                                      uint32_t sample_rate) {
  CVN_CHECK(hop > 0 && sample_rate > 0, "detector needs a hop and a sample rate");
  const float rate = static_cast<float>(sample_rate);
  const float hop_len = static_cast<float>(hop);
  // A 0.05 s hold at 48000 Hz with 480-sample hops gives 5 hops, so window is 6 and required_ is
  // 3. The cap keeps window within the kHistory flags.
  const uint64_t hold_hops = nearest(settings.speech_hold_duration * rate / hop_len);
  const uint64_t window = std::min<uint64_t>(hold_hops, kHistory - 1) + 1;
  const uint64_t min_run = nearest(settings.minimum_speech_duration * rate / hop_len);
  const float threshold = std::pow(10.0f, -settings.sensitivity);

  // The threshold is compared by its bits, so an unchanged NaN does not count as a change and
  // reset the state on every call.
  const bool changed = window != window_ || min_run != min_run_ ||
                       std::memcmp(&threshold, &threshold_, sizeof threshold) != 0;
  window_ = window;
  required_ = std::max<uint64_t>(window / 2, 1);
  min_run_ = min_run;
  threshold_ = threshold;
  hop_ = hop;
  sample_rate_ = sample_rate;
  // A changed window would leave stale flags beyond it and a changed run or
  // threshold would judge new hops by old standards.
  if (changed) reset();
}

void VoiceActivityDetector::reset() {
  position_ = 0;
  run_ = 0;
  history_.fill(0);
}

bool VoiceActivityDetector::step(std::span<const float> hop) {
  position_ = (position_ + 1) % window_;
  float energy = -0.0f;
  for (const float x : hop) energy += x * x;
  const bool active = energy > threshold_;
  history_[position_] = active ? 1 : 0;
  if (active) {
    run_ = run_ == UINT64_MAX ? run_ : run_ + 1;
    decision_ = run_ >= min_run_;
  } else {
    run_ = 0;
    uint64_t count = 0;
    // Summing the whole array counts just the ring: step writes only below window_, and a changed
    // window clears the rest.
    for (const uint8_t flag : history_) count += flag;
    decision_ = count >= required_;
  }
  return decision_;
}

}  // namespace corvane::dsp
