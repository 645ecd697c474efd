#pragma once

#include <cstdint>
#include <span>

namespace corvane::dsp {

// Silences what it takes for background before the detector sees it: opens at
// once on any sample above -35 dBFS, reaches full gain within the attack time,
// and once the envelope has fallen below -40 dBFS waits the hold time before
// fading out over the release time along a raised-cosine curve.
class LevelGate {
 public:
  static constexpr float kOpenThreshold = 0.017782794f;   // -35 dB
  static constexpr float kCloseThreshold = 0.01f;         // -40 dB
  static constexpr float kReleaseMs = 400.0f;
  static constexpr float kAttackMs = 6.0f;
  static constexpr float kHoldMs = 100.0f;

  LevelGate() = default;

  // Derives the per-sample steps for `sample_rate` and closes the gate.
  void initialize(uint32_t sample_rate);
  void process(std::span<float> hop);
  void reset();

  bool is_open() const { return open_; }
  float gain_position() const { return gain_; }

 private:
  float release_step_ = 0.0f;
  float attack_step_ = 0.0f;
  float ms_per_sample_ = 0.0f;
  float envelope_decay_ = 0.0f;
  float gain_ = 0.0f;
  float envelope_ = 0.0f;
  float hold_ms_ = 0.0f;
  bool open_ = false;
};

}  // namespace corvane::dsp
