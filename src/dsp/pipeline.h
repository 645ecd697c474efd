#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/block_tools.h"
#include "dsp/delay_line.h"
#include "dsp/level_gate.h"
#include "dsp/stft.h"
#include "dsp/vad.h"

namespace corvane::dsp {

// What the pipeline needs from the model: enhance one spectrum of the model's
// bins in place, and forget all history. Kept this small so that signal
// processing does not depend on the inference engine; the processor binds it
// to its model runner.
class SpectrumEnhancer {
 public:
  virtual void enhance(std::span<std::complex<float>> spectrum) = 0;
  virtual void reset() = 0;

 protected:
  ~SpectrumEnhancer() = default;
};

// mono[i] = mean over channels of block[c][i]; a plain copy for one channel.
void downmix(const PlanarBlock& block, std::span<float> mono);
// block[c][i] = mono[i] x level + block[c][i] x (1 - level); level 0.0 leaves
// the block exactly as it is.
void mix_into_channels(std::span<const float> mono, const PlanarBlock& block, float level);
// mono[i] x gain; a gain of 1.0 leaves the samples exactly as they are.
void apply_gain(std::span<float> mono, float gain);
// Replaces every NaN and infinity in the block by 0.0; true when there was
// one. Finite samples, denormals included, are left bit for bit.
bool zero_non_finite(const PlanarBlock& block);
// True when no sample of the block is NaN or infinite.
bool all_finite(const PlanarBlock& block);

// For models that declare a secondary mix: blends the enhanced mono hop with
// the delayed dry mono hop and fades the blend in and out by its own detector,
// which judges the enhanced hop with fixed settings. The fade is a one-pole
// ramp restarted every hop, so the gain never jumps.
class SpeechGate {
 public:
  SpeechGate(float secondary_mix, uint32_t sample_rate, uint64_t hop);

  // enhanced := (enhanced x P + dry x (1 - P)) x ramped gain, where the gain
  // heads for 1.0 while the detector reports speech in `enhanced`, else 0.0.
  void process(std::span<float> enhanced, std::span<const float> dry);
  // Closed: gain, target and countdown back to zero, detector history cleared.
  void reset();

  float gain() const { return gain_; }
  int32_t ramp_length() const { return ramp_length_; }

 private:
  float mix_;
  VoiceActivityDetector detector_;
  int32_t ramp_length_;
  float ramp_coefficient_;
  float gain_ = 0.0f;
  float target_ = 0.0f;
  int32_t countdown_ = 0;
};

// What one processing call applies to each of its hops.
struct HopSettings {
  float voice_gain = 1.0f;
  float level = 1.0f;  // 0.0 when bypassed
};

// The per-hop enhancement path: downmix, delay the dry hop, analyse, enhance,
// synthesise, feed the level gate and the detector a copy, optionally gate,
// apply the voice gain and mix back into every channel by the level. Every
// buffer is sized by the constructor or initialize(); the per-hop calls
// allocate nothing.
class EnhancementPipeline {
 public:
  // The state of a processor before it knows its stream: an STFT at the
  // model's own rate and a detector with default settings for its hop.
  EnhancementPipeline(SpectrumEnhancer& enhancer, uint32_t native_sample_rate, uint32_t num_bins);

  struct StreamConfig {
    uint32_t sample_rate = 0;
    uint16_t num_channels = 0;
    uint32_t lookahead_hops = 0;
    // Total delay of the processed signal: lookahead + frame latency + the
    // STFT's hop. Sizes the dry delay line.
    uint64_t output_delay = 0;
    std::optional<float> secondary_mix;
    VadSettings vad;
  };
  // Rebuilds everything for a stream (the hop must be at least 1 sample) and
  // clears all state, the enhancer's included.
  void initialize(const StreamConfig& config);

  // Derives the detector's values from this call's settings.
  void configure_detector(const VadSettings& settings);

  // The enhancement path for one planar hop, replaced in place by the output
  // hop. Returns the detector's decision on it.
  //
  // Hostile audio never reaches the output or the state: NaN and infinite
  // input samples are taken as 0.0 (on the dry path too), and after a hop that
  // held one the enhancement state starts over (reset_state()), so the stream
  // after a burst is enhanced as a fresh stream would be. Should the output
  // hop still hold a non-finite value (finite samples near the float range
  // overflowing, a model producing infinities), the hop comes out as 0.0 and
  // the state starts over as well; the detector then reports no speech.
  bool process_hop(const PlanarBlock& block, const HopSettings& settings);
  // process_hop in two halves, for streams whose spectra go through one
  // network together: begin_hop analyses the hop (the block then holds the
  // delayed dry hop) and gives the spectrum to enhance in place; finish_hop
  // takes it from there. The enhancer is not called between them.
  std::span<std::complex<float>> begin_hop(const PlanarBlock& block);
  bool finish_hop(const PlanarBlock& block, const HopSettings& settings);
  // The hop goes through the dry delay line only (NaN and infinities as 0.0).
  void pass_hop(const PlanarBlock& block) {
    zero_non_finite(block);
    delay_.process(block);
  }

  // Forgets the enhancer's history, the STFT's history and overlap, the level
  // gate, the detector and the speech gate; the delay line is left alone so
  // the dry signal continues without a gap.
  void reset_state();
  // The dry delay line back to its prefill.
  void reset_delay() { delay_.reset(); }

  // True while the enhancer has processed a hop since the last reset_state().
  bool was_enhancing() const { return was_enhancing_; }
  uint64_t hop() const { return stft_.hop(); }
  uint64_t stft_delay() const { return stft_.delay(); }
  const VoiceActivityDetector& detector() const { return detector_; }
  const DelayLine& delay_line() const { return delay_; }
  bool has_speech_gate() const { return speech_gate_.has_value(); }

 private:
  SpectrumEnhancer& enhancer_;
  uint32_t native_sample_rate_;
  uint32_t num_bins_;
  uint32_t sample_rate_;
  Stft stft_;
  DelayLine delay_;
  std::vector<float> enhanced_;  // A: the mono hop on its way through the model
  std::vector<float> scratch_;   // B: the detector's copy, then the dry mono hop
  std::vector<std::complex<float>> spectrum_;
  LevelGate level_gate_;
  VoiceActivityDetector detector_;
  std::optional<SpeechGate> speech_gate_;
  bool was_enhancing_ = false;
  bool hostile_input_ = false;  // the hop begun last held NaN or infinity
};

}  // namespace corvane::dsp
