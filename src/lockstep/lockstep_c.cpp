// The C interface of include/corvane_lockstep.h over the SDK's lockstep
// processor and the embedded model catalogue.
#include "corvane_lockstep.h"

#include <memory>
#include <vector>

#include "enhancer/catalogue.h"
#include "sdk/lockstep_processor.h"

#define CORVANE_LOCKSTEP_EXPORT extern "C" __attribute__((visibility("default")))

// Owns the processor behind the C handle. corvane_lockstep_create hands a handle out only after
// the processor was created, so the other functions check the handle for null but not the
// processor.
struct CorvaneLockstep {
  std::unique_ptr<corvane::sdk::LockstepProcessor> processor;
};

namespace {

using corvane::sdk::LockstepProcessor;

}  // namespace

CORVANE_LOCKSTEP_EXPORT int32_t corvane_lockstep_create(CorvaneLockstep** out, int32_t model, uint32_t capacity) {
  if (!out) return CORVANE_LOCKSTEP_NULL_POINTER;
  // The number is cast straight to EnhancerModel below, so both enumerations must number the
  // models alike, with these two as the lowest and highest.
  if (model < CORVANE_LOCKSTEP_PLOVER_L || model > CORVANE_LOCKSTEP_WREN_L) return CORVANE_LOCKSTEP_OUT_OF_RANGE;
  // No exception may unwind into a C caller, so one thrown while getting the model or allocating
  // the handle becomes a status.
  try {
    const corvane::enhancer::wrapper::Model& loaded =
        corvane::enhancer::catalogue_slot(static_cast<corvane::enhancer::EnhancerModel>(model)).model();
    auto handle = std::make_unique<CorvaneLockstep>();
    const int32_t status = LockstepProcessor::create(&handle->processor, loaded.handle(), capacity);
    // On failure the unique_ptr frees the half-made handle and *out keeps its old value.
    if (status != 0) return status;
    *out = handle.release();
    return CORVANE_LOCKSTEP_OK;
  } catch (...) {
    return CORVANE_LOCKSTEP_INTERNAL;
  }
}

CORVANE_LOCKSTEP_EXPORT void corvane_lockstep_destroy(CorvaneLockstep* lockstep) { delete lockstep; }

CORVANE_LOCKSTEP_EXPORT int32_t corvane_lockstep_open(CorvaneLockstep* lockstep, const CorvaneLockstepStream* stream,
                                                      uint32_t* slot) {
  if (!lockstep || !stream || !slot) return CORVANE_LOCKSTEP_NULL_POINTER;
  LockstepProcessor::StreamSettings settings;
  settings.sample_rate = stream->sample_rate;
  settings.num_channels = stream->channels;
  // A negative value keeps the default; NaN is not negative and is refused
  // by the range checks.
  if (!(stream->level < 0.0f)) settings.level = stream->level;
  if (!(stream->voice_gain < 0.0f)) settings.voice_gain = stream->voice_gain;
  if (!(stream->speech_hold_duration < 0.0f)) settings.vad.speech_hold_duration = stream->speech_hold_duration;
  if (!(stream->sensitivity < 0.0f)) settings.vad.sensitivity = stream->sensitivity;
  if (!(stream->minimum_speech_duration < 0.0f)) {
    settings.vad.minimum_speech_duration = stream->minimum_speech_duration;
  }
  return lockstep->processor->open(settings, slot);
}

CORVANE_LOCKSTEP_EXPORT int32_t corvane_lockstep_close(CorvaneLockstep* lockstep, uint32_t slot) {
  if (!lockstep) return CORVANE_LOCKSTEP_NULL_POINTER;
  return lockstep->processor->close(slot);
}

CORVANE_LOCKSTEP_EXPORT uint64_t corvane_lockstep_frame_length(const CorvaneLockstep* lockstep, uint32_t slot) {
  return lockstep ? lockstep->processor->frame_length(slot) : 0;
}

CORVANE_LOCKSTEP_EXPORT uint64_t corvane_lockstep_output_delay(const CorvaneLockstep* lockstep, uint32_t slot) {
  return lockstep ? lockstep->processor->output_delay(slot) : 0;
}

CORVANE_LOCKSTEP_EXPORT int32_t corvane_lockstep_process(CorvaneLockstep* lockstep, float* const* frames,
                                                         uint8_t* speech) {
  if (!lockstep) return CORVANE_LOCKSTEP_NULL_POINTER;
  // Read before processing because it bounds the copy into speech, which needs one byte per slot,
  // open or not.
  const uint32_t capacity = lockstep->processor->capacity();
  // The processor writes bool per slot; C callers get bytes.
  bool decisions[LockstepProcessor::kMaxCapacity] = {};
  const int32_t status = lockstep->processor->process(frames, speech ? decisions : nullptr);
  // After a failed call the speech bytes stay as the caller left them.
  if (speech && status == CORVANE_LOCKSTEP_OK) {
    for (uint32_t s = 0; s < capacity; ++s) {
      // A slot with frame length 0 is skipped, so its byte keeps the caller's value instead of
      // becoming 0.
      if (lockstep->processor->frame_length(s) != 0) speech[s] = decisions[s] ? 1 : 0;
    }
  }
  return status;
}

CORVANE_LOCKSTEP_EXPORT int32_t corvane_lockstep_process_hops(CorvaneLockstep* lockstep, float* const* frames,
                                                              uint32_t hops, uint8_t* speech) {
  if (!lockstep || !frames) return CORVANE_LOCKSTEP_NULL_POINTER;
  const uint32_t capacity = lockstep->processor->capacity();
  // A private copy of the slot pointers moves forward hop by hop, leaving the caller's array
  // unchanged.
  float* at[LockstepProcessor::kMaxCapacity] = {};
  uint64_t samples[LockstepProcessor::kMaxCapacity] = {};
  for (uint32_t s = 0; s < capacity; ++s) {
    at[s] = frames[s];
    samples[s] = lockstep->processor->frame_samples(s);
  }
  for (uint32_t i = 0; i < hops; ++i) {
    // Decisions are laid out hop after hop, capacity bytes each: with capacity 8, slot 3 of hop 2
    // lands at speech[19]. The product is taken in 64 bits so that it can't wrap.
    const int32_t status = corvane_lockstep_process(lockstep, at, speech ? speech + uint64_t(i) * capacity : nullptr);
    // The first failing hop ends the run. Decisions of earlier hops stay written, and the status
    // doesn't tell how many hops succeeded.
    if (status != CORVANE_LOCKSTEP_OK) return status;
    for (uint32_t s = 0; s < capacity; ++s) {
      // A null entry stays null for every hop; others advance by their own slot's sample count,
      // since streams may differ in frame size.
      if (at[s]) at[s] += samples[s];
    }
  }
  return CORVANE_LOCKSTEP_OK;
}
