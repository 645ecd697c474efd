#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace corvane::dsp {

// The detector's settings as the caller gives them: durations in seconds and
// an abstract sensitivity (the energy threshold is 10^-sensitivity).
struct VadSettings {
  float speech_hold_duration = 0.05f;
  float minimum_speech_duration = 0.0f;
  float sensitivity = 6.0f;
};

// Decides per hop whether the signal holds speech: a hop is active when its
// energy exceeds the threshold; speech is reported once an active run reaches
// min_run hops, and after the energy drops for as long as at least `required`
// of the last `window` hops were active.
class VoiceActivityDetector {
 public:
  static constexpr uint64_t kHistory = 21;

  VoiceActivityDetector() = default;

  // Derives window, required, min_run and threshold for hops of `hop` samples
  // at `sample_rate`. Hosts hand us one hop per call and we derive the values
  // anew at every call, so the running state (history, position, run) is kept
  // unless the derived window, minimum run or threshold change: hold and
  // minimum duration must work across calls.
  void configure(const VadSettings& settings, uint64_t hop, uint32_t sample_rate);
  // One hop; returns (and keeps) the decision.
  bool step(std::span<const float> hop);
  // Clears history, position and run; the last decision stays.
  void reset();

  bool decision() const { return decision_; }
  uint64_t window() const { return window_; }
  uint64_t required() const { return required_; }
  uint64_t min_run() const { return min_run_; }
  float threshold() const { return threshold_; }

 private:
  uint64_t position_ = 0;
  uint64_t window_ = 1;
  uint64_t min_run_ = 0;
  uint64_t required_ = 1;
  uint64_t run_ = 0;
  uint64_t hop_ = 0;
  uint32_t sample_rate_ = 0;
  float threshold_ = 1e-6f;
  std::array<uint8_t, kHistory> history_{};
  bool decision_ = false;
};

}  // namespace corvane::dsp
