#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "enhancer/enhancer.h"
#include "enhancer/wrapper/sdk_wrapper.h"

namespace corvane::enhancer {

// The message of every call on an enhancer whose lock an earlier call
// poisoned.
inline constexpr const char* kPoisonedLockMessage =
    "The Enhancer's lock is poisoned: an earlier call failed while holding it";

// An internal failure inside a locked call left the enhancer's state in
// doubt; every later processing call is refused with this.
class PoisonedLockError : public std::runtime_error {
 public:
  PoisonedLockError() : std::runtime_error(kPoisonedLockMessage) {}
};

// One processor bound to one audio stream. Every processing call holds the
// lock for its whole duration, so calls from several threads are serialised.
// An internal failure (thrown) while the lock is held poisons it for good;
// refusals returned as errors do not.
class ProcessingEnhancer final : public Enhancer {
 public:
  // Creates a processor on `model`, initialises it for the settings and
  // applies the present VAD settings; the first refusal ends construction.
  static wrapper::SdkResult<std::unique_ptr<ProcessingEnhancer>> make(
      const EnhancerSettings& settings, const wrapper::Model& model);

  Result<void> process(NativeAudioBufferMut frame) override;
  Result<bool> process_with_vad(NativeAudioBufferMut frame) override;
  Result<void> process_planar(std::span<const NativeAudioBufferMut> channels) override;

 private:
  ProcessingEnhancer(wrapper::Processor processor, wrapper::VadContext vad)
      : vad_(std::move(vad)), processor_(std::move(processor)) {}

  // Runs `body` under the lock, refusing a poisoned one and poisoning it when
  // `body` throws.
  template <class Body>
  auto locked(Body&& body);

  // Members are destroyed bottom-up: the lock, then the processor, then the
  // VAD context.
  wrapper::VadContext vad_;
  wrapper::Processor processor_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace corvane::enhancer
