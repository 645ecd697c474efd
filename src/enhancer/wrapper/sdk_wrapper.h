#pragma once

// Owning, typed objects over the SDK's C-style model and processor handles.
// Each releases its handle when dropped, turns every status into an SdkError
// and checks, before calling the processor, the two facts it keeps itself:
// whether the processor was initialised and with how many channels. Outcomes
// a correct SDK never produces (a null-pointer status, success without a
// handle) are internal failures and are thrown as corvane::Panic.

#include <cstdint>
#include <memory>
#include <span>

#include "enhancer/wrapper/sdk_error.h"

namespace corvane::sdk {
struct Model;
struct Processor;
struct VadContext;
}  // namespace corvane::sdk

namespace corvane::enhancer::wrapper {

// The most channels a planar frame can have.
inline constexpr uint16_t kMaxPlanarChannels = 16;

// Voice activity parameters by the SDK's indices.
enum class VadParameter : uint32_t {
  SpeechHoldDuration = 0,
  Sensitivity = 1,
  MinimumSpeechDuration = 2,
};

// A loaded model file. The bytes it was made from must stay valid and
// unchanged for as long as the model or any processor made on it lives; they
// are never copied. Immutable, so any number of threads may make processors
// on it at once.
class Model {
 public:
  static SdkResult<Model> from_bytes(std::span<const uint8_t> bytes);

  Model(Model&&) noexcept = default;
  Model& operator=(Model&&) noexcept = default;

  const sdk::Model* handle() const { return handle_.get(); }

 private:
  struct Release {
    void operator()(sdk::Model* model) const;
  };
  explicit Model(sdk::Model* handle) : handle_(handle) {}

  std::unique_ptr<sdk::Model, Release> handle_;
};

class VadContext;

// One processor on a model. Used by one thread at a time.
class Processor {
 public:
  static SdkResult<Processor> create(const Model& model);

  Processor(Processor&&) noexcept = default;
  Processor& operator=(Processor&&) noexcept = default;

  SdkResult<void> initialize(uint32_t sample_rate, uint16_t num_channels, uint64_t num_frames,
                             bool allow_variable_frames);

  // Interleaved samples, the recorded channel count per frame.
  SdkResult<void> process_interleaved(std::span<float> samples);
  // One view per channel, all of the same length.
  SdkResult<void> process_planar(std::span<const std::span<float>> channels);

  // The processor's voice activity context; fails only on a broken SDK.
  VadContext vad_context();

  bool initialized() const { return initialized_; }
  uint16_t num_channels() const { return num_channels_; }

 private:
  struct Release {
    void operator()(sdk::Processor* processor) const;
  };
  explicit Processor(sdk::Processor* handle) : handle_(handle) {}

  std::unique_ptr<sdk::Processor, Release> handle_;
  bool initialized_ = false;
  uint16_t num_channels_ = 0;
};

// The voice activity side of a processor. The SDK keeps what it needs alive,
// so it may outlive the Processor object it came from.
class VadContext {
 public:
  VadContext(VadContext&&) noexcept = default;
  VadContext& operator=(VadContext&&) noexcept = default;

  SdkResult<void> set_parameter(VadParameter parameter, float value);
  // The detector's decision after the last processed frame.
  bool is_speech_detected() const;

 private:
  friend class Processor;
  struct Release {
    void operator()(sdk::VadContext* context) const;
  };
  explicit VadContext(sdk::VadContext* handle) : handle_(handle) {}

  std::unique_ptr<sdk::VadContext, Release> handle_;
};

}  // namespace corvane::enhancer::wrapper
