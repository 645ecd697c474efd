/*
 * Runs host audio through one SDK processor and translates the outcome into the enhancer's own
 * result types. Construction creates and initialises the processor and then sets up its VAD
 * context, stopping at the first refusal. Each processing call then goes through locked, which
 * keeps two kinds of failure apart: a refusal is returned and leaves the enhancer usable, while an
 * exception marks it as poisoned for later calls.
 */
#include "enhancer/processing_enhancer.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::enhancer {

namespace {

using wrapper::SdkError;
using wrapper::SdkResult;
using wrapper::VadParameter;

// Only the message text crosses over; the SDK kind and status code are dropped, since
// EnhancerError has the single kind Model.
EnhancerError to_enhancer_error(const SdkError& error) {
  return EnhancerError::model(error.message());
}

Result<void> to_result(const SdkResult<void>& done) {
  if (!done.ok()) return to_enhancer_error(done.error());
  return {};
}

}  // namespace

SdkResult<std::unique_ptr<ProcessingEnhancer>> ProcessingEnhancer::make(
    const EnhancerSettings& settings, const wrapper::Model& model) {
  auto created = wrapper::Processor::create(model);
  if (!created.ok()) return created.error();
  wrapper::Processor processor = std::move(created).take();

  // The processor judges every value; variable frame counts are never
  // allowed, so each call must carry exactly samples_per_channel frames.
  const SdkResult<void> initialized =
      processor.initialize(settings.sample_rate, settings.num_channels,
                           settings.samples_per_channel, /*allow_variable_frames=*/false);
  if (!initialized.ok()) return initialized.error();

  wrapper::VadContext vad = processor.vad_context();
  const std::pair<VadParameter, std::optional<float>> vad_settings[] = {
      {VadParameter::SpeechHoldDuration, settings.vad.speech_hold_duration},
      {VadParameter::Sensitivity, settings.vad.sensitivity},
      {VadParameter::MinimumSpeechDuration, settings.vad.minimum_speech_duration},
  };
  for (const auto& [parameter, value] : vad_settings) {
    // An absent setting is skipped rather than sent as some value, which leaves the detector's own
    // default in place.
    if (!value) continue;
    const SdkResult<void> applied = vad.set_parameter(parameter, *value);
    if (!applied.ok()) return applied.error();
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ProcessingEnhancer>(
      new ProcessingEnhancer(std::move(processor), std::move(vad)));
}

template <class Body>
auto ProcessingEnhancer::locked(Body&& body) {
  // The guard outlives the catch block, so poisoned_ is read and written only with the mutex held,
  // and a waiting thread sees the flag as soon as it gets the lock.
  std::lock_guard guard(mutex_);
  if (poisoned_) throw PoisonedLockError();
  try {
    return body();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

Result<void> ProcessingEnhancer::process(NativeAudioBufferMut frame) {
  // sample_view runs inside the locked body, so a null frame address throws there and poisons the
  // enhancer, unlike a refusal from the processor.
  return locked([&] { return to_result(processor_.process_interleaved(sample_view(frame))); });
}

Result<bool> ProcessingEnhancer::process_with_vad(NativeAudioBufferMut frame) {
  // The return type is spelled out because the body returns an EnhancerError in one place and a
  // bool in the other, which deduction would reject.
  return locked([&]() -> Result<bool> {
    const SdkResult<void> done = processor_.process_interleaved(sample_view(frame));
    if (!done.ok()) return to_enhancer_error(done.error());
    // Read under the same lock, so the decision is that of this frame.
    return vad_.is_speech_detected();
  });
}

Result<void> ProcessingEnhancer::process_planar(std::span<const NativeAudioBufferMut> channels) {
  return locked([&] {
    // More views than a planar frame can have are refused by the wrapper
    // anyway; only that refusal pays for a heap list.
    std::array<std::span<float>, wrapper::kMaxPlanarChannels> fixed;
    std::vector<std::span<float>> many;
    if (channels.size() > fixed.size()) many.resize(channels.size());
    // An empty many means that the fixed array is large enough, also for zero channels, where the
    // view has length 0. Both backing stores are locals of this body, so the views last until
    // process_planar returns.
    const std::span<std::span<float>> views =
        many.empty() ? std::span(fixed).first(channels.size()) : std::span(many);
    for (size_t c = 0; c < channels.size(); ++c) views[c] = sample_view(channels[c]);
    return to_result(processor_.process_planar(views));
  });
}

}  // namespace corvane::enhancer
