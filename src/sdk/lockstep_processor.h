#pragma once

// Many streams of one model, processed in lockstep: every call takes one hop
// (10 ms) of every open stream, runs the hops through the single-stream
// processor's enhancement pipeline, one pipeline per stream, and sends all
// their spectra through the network together, so each weight is read once
// per hop for all streams. Each stream keeps its own state; its output is
// what a processor of its own, initialized for frames of one hop, gives.
//
// Streams open in free slots and close at any time; the others carry on
// undisturbed. Slots are stable numbers 0 .. capacity - 1.
//
// Internal to the library, like sdk/processor.h: nothing here is exported
// from the shared library. Status codes are those of sdk/status.h. Used by one
// thread at a time; processing allocates nothing and takes no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/vad.h"
#include "sdk/model_handle.h"
#include "sdk/status.h"

namespace corvane::sdk {

class LockstepProcessor {
 public:
  struct StreamSettings {
    uint32_t sample_rate = 48000;
    uint16_t num_channels = 1;
    std::optional<float> level;  // enhancement level 0.0 to 1.0; the model's default when absent
    float voice_gain = 1.0f;     // 0.1 to 4.0
    dsp::VadSettings vad;
  };

  // 1 for a null pointer, 2 for a capacity of 0 or above kMaxCapacity,
  // ModelInvalid (100) for a model without a usable network. The processor
  // keeps its own panel copy of the model's bfloat16 weights (runner/lockstep_runner.h).
  static int32_t create(std::unique_ptr<LockstepProcessor>* out, const Model* model, uint32_t capacity) noexcept;
  ~LockstepProcessor();

  static constexpr uint32_t kMaxCapacity = 64;

  uint32_t capacity() const;
  uint32_t open_streams() const;
  // A stream in the lowest free slot. 4 for an unsupported rate or channel
  // count, 2 for a level, voice gain or detector setting out of range (the
  // ranges of a processor's contexts), 5 when every slot is taken.
  int32_t open(const StreamSettings& settings, uint32_t* slot) noexcept;
  // 2 for a slot that is not open.
  int32_t close(uint32_t slot) noexcept;
  // Samples per channel of the stream's frames (one hop), and samples by
  // which its output trails its input; 0 for a slot that is not open.
  uint64_t frame_length(uint32_t slot) const;
  uint64_t output_delay(uint32_t slot) const;
  // Samples of one frame of the stream, all channels; 0 for a slot that is not open.
  uint64_t frame_samples(uint32_t slot) const;

  // frames[s] holds one interleaved frame of every open slot s (the entries
  // of other slots are not read), enhanced in place; speech[s], when speech
  // is not null, gets the detector's decision for the frame of slot s.
  // 1 for a null frame of an open slot (nothing is processed then);
  // 7 for an internal failure, after which every frame is 0.0 and the
  // processor refuses further calls.
  int32_t process(float* const* frames, bool* speech) noexcept;

 private:
  struct State;
  explicit LockstepProcessor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::sdk
