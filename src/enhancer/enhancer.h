#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane::enhancer {

// Which embedded model an enhancer runs; the numbers are those a host sends.
enum class EnhancerModel : int32_t {
  PloverL = 1,  // large model for 16 kHz audio
  WrenS = 2,    // small model for 48 kHz audio
  WrenL = 3,    // large model for 48 kHz audio
};

// Voice activity detector settings; an absent value keeps the detector's own default.
struct VadSettings {
  std::optional<float> speech_hold_duration;
  std::optional<float> sensitivity;
  std::optional<float> minimum_speech_duration;
};

struct EnhancerSettings {
  uint32_t sample_rate = 0;
  uint16_t num_channels = 0;
  uint32_t samples_per_channel = 0;
  EnhancerModel model = EnhancerModel::PloverL;
  VadSettings vad;
};

// Audio memory owned by the host: `len` 32-bit floats at address `ptr`, valid
// for the duration of one call only.
struct NativeAudioBufferMut {
  uint64_t ptr = 0;
  uint64_t len = 0;
};

// The one refusal an enhancer reports to its caller: the processor or the
// model did not accept the settings or the frame. Everything else that goes
// wrong is an internal failure and travels as an exception (see below).
class EnhancerError {
 public:
  enum class Kind : int32_t { Model = 1 };

  // `cause` is the message of the SDK refusal that caused it.
  static EnhancerError model(std::string_view cause) {
    std::string text = "Model error: ";
    text.append(cause);
    return EnhancerError(Kind::Model, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  EnhancerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// A value or an EnhancerError. Creating a successful result allocates nothing.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(EnhancerError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const EnhancerError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, EnhancerError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(EnhancerError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const EnhancerError& error() const { return *error_; }

 private:
  std::optional<EnhancerError> error_;
};

// Internal failures (a null sample pointer, a poisoned lock, a broken
// invariant) are thrown; the exported boundary turns any exception into an
// internal-failure status carrying what() as the message.
class ForeignInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The samples a host buffer describes. A null address is an internal failure;
// nothing else about the pointer can be checked here.
inline std::span<float> sample_view(NativeAudioBufferMut buffer) {
  if (buffer.ptr == 0) throw ForeignInputError("Foreign language passed a null pointer");
  return {reinterpret_cast<float*>(static_cast<uintptr_t>(buffer.ptr)),
          static_cast<size_t>(buffer.len)};
}

// One audio stream: enhances host frames in place, one 10 ms frame per call.
// The methods may be called from several threads at once; an implementation
// serialises them on one lock of its own.
class Enhancer {
 public:
  virtual ~Enhancer() = default;

  // Builds an enhancer for the settings, or returns the processor's refusal.
  static Result<std::unique_ptr<Enhancer>> create(const EnhancerSettings& settings);

  // One interleaved frame of num_channels x samples_per_channel samples.
  virtual Result<void> process(NativeAudioBufferMut frame) = 0;
  // As process, then whether the enhanced frame holds speech.
  virtual Result<bool> process_with_vad(NativeAudioBufferMut frame) = 0;
  // One buffer per channel, in channel order, samples_per_channel samples each.
  virtual Result<void> process_planar(std::span<const NativeAudioBufferMut> channels) = 0;
};

}  // namespace corvane::enhancer
