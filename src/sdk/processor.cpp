#include "sdk/processor.h"

// Placeholder bodies so that dependents can build against the interface; the
// processing state follows in the next commits.

namespace corvane::sdk {

namespace {
constexpr int32_t kNotYet = code(Status::Internal);
}

int32_t processor_create(Processor** out, const Model* model) noexcept {
  return !out || !model ? code(Status::NullPointer) : kNotYet;
}
void processor_destroy(Processor*) noexcept {}
int32_t processor_initialize(Processor* p, uint32_t, uint16_t, uint64_t, bool) noexcept {
  return !p ? code(Status::NullPointer) : kNotYet;
}
int32_t processor_process_interleaved(Processor* p, float* s, uint16_t, uint64_t) noexcept {
  return !p || !s ? code(Status::NullPointer) : kNotYet;
}
int32_t processor_process_planar(Processor* p, float* const* c, uint16_t, uint64_t) noexcept {
  return !p || !c ? code(Status::NullPointer) : kNotYet;
}
int32_t processor_process_sequential(Processor* p, float* s, uint16_t, uint64_t) noexcept {
  return !p || !s ? code(Status::NullPointer) : kNotYet;
}
int32_t processor_context_create(ProcessorContext** out, Processor* p) noexcept {
  return !out || !p ? code(Status::NullPointer) : kNotYet;
}
void processor_context_destroy(ProcessorContext*) noexcept {}
int32_t processor_context_reset(ProcessorContext* c) noexcept {
  return !c ? code(Status::NullPointer) : kNotYet;
}
int32_t processor_context_set_parameter(ProcessorContext* c, ProcessorParameter, float) noexcept {
  return !c ? code(Status::NullPointer) : kNotYet;
}
int32_t processor_context_get_parameter(const ProcessorContext* c, ProcessorParameter,
                                        float* out) noexcept {
  return !c || !out ? code(Status::NullPointer) : kNotYet;
}
int32_t processor_context_get_output_delay(const ProcessorContext* c, uint64_t* out) noexcept {
  return !c || !out ? code(Status::NullPointer) : kNotYet;
}
int32_t vad_context_create(VadContext** out, Processor* p) noexcept {
  return !out || !p ? code(Status::NullPointer) : kNotYet;
}
void vad_context_destroy(VadContext*) noexcept {}
int32_t vad_context_set_parameter(VadContext* c, VadParameter, float) noexcept {
  return !c ? code(Status::NullPointer) : kNotYet;
}
int32_t vad_context_get_parameter(const VadContext* c, VadParameter, float* out) noexcept {
  return !c || !out ? code(Status::NullPointer) : kNotYet;
}
int32_t vad_context_is_speech_detected(const VadContext* c, bool* out) noexcept {
  return !c || !out ? code(Status::NullPointer) : kNotYet;
}
const char* get_sdk_version() noexcept { return "0.13.0"; }

}  // namespace corvane::sdk
