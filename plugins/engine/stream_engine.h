#pragma once

// The library's processing for one plugin instance: a stream of any block
// size at the host's rate and channel count, the host's control values, the
// optional speech gate, and the latency the host must be told about.
//
// A processor is prepared for each of the three models when the engine is
// made, so that switching the Model control while the stream runs needs no
// allocation in the host's audio thread; process() and apply() allocate
// nothing and take no lock.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "controls.h"

namespace corvane::sdk {
struct Model;
struct Processor;
struct ProcessorContext;
struct VadContext;
}  // namespace corvane::sdk

namespace corvane::plugins {

// The model the Model control stands for at `sample_rate`: automatic picks,
// like corvane-enhance, the model whose native rate is nearer.
ModelChoice resolve_model(ModelChoice choice, uint32_t sample_rate);

// Mutes the output once the detector has reported no speech for longer than
// the hold time, and opens again on the first hop with speech. The gain moves
// linearly over a few milliseconds, so opening and closing never click.
class SpeechGateRamp {
 public:
  explicit SpeechGateRamp(uint32_t sample_rate);
  // One call's decision: `speech` for the hop(s) just processed, which cover
  // `frames` frames.
  void observe(bool speech, uint64_t frames, uint64_t hold_frames);
  // Scales `frames` interleaved frames of `channels` channels by the ramped gain.
  void apply(float* samples, uint16_t channels, uint64_t frames);
  void apply_planar(float* const* channels, uint16_t num_channels, uint64_t offset, uint64_t frames);
  void open();  // fully open at once (gate switched off, stream restarted)
  float gain() const { return gain_; }
  bool target_open() const { return target_ > 0.0f; }

 private:
  float next_gain();

  float step_;
  float gain_ = 1.0f;
  float target_ = 1.0f;
  uint64_t quiet_frames_ = 0;
};

class StreamEngine {
 public:
  // Prepares everything for a stream; throws std::runtime_error with a
  // message for the host's log when the library refuses the configuration.
  StreamEngine(uint32_t sample_rate, uint16_t num_channels);
  ~StreamEngine();
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  // Takes the controls for the next blocks; out-of-range values are clamped.
  void apply(const ControlValues& controls);

  // Enhances `frames` frames in place: interleaved, or one pointer per
  // channel (the engine's channel count of them). Any frame count.
  void process_interleaved(float* samples, uint64_t frames);
  void process_planar(float* const* channels, uint64_t frames);

  // Starts the stream over: buffered audio and model state are dropped.
  void reset();

  // Frames by which the output trails the input, for the model in use.
  uint64_t latency() const;
  ModelChoice model() const { return active_; }
  bool speech_detected() const;
  const SpeechGateRamp& gate() const { return gate_; }
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t num_channels() const { return num_channels_; }

 private:
  struct Slot;
  Slot& slot();
  const Slot& slot() const;
  template <class Chunk>
  void process_chunks(uint64_t frames, Chunk&& chunk);

  uint32_t sample_rate_;
  uint16_t num_channels_;
  std::array<std::unique_ptr<Slot>, 3> slots_;  // PloverL, WrenS, WrenL
  ModelChoice active_;
  bool gate_enabled_ = false;
  bool bypass_ = false;
  uint64_t gate_hold_frames_ = 0;
  SpeechGateRamp gate_;
};

}  // namespace corvane::plugins
