#pragma once

// The SDK's processor handle: runs one loaded model on one audio stream, plus
// its two shareable side handles, the ProcessorContext (parameters, output
// delay, reset) and the VadContext (detector settings and decision).
//
// C-style functions over opaque handles: every function checks its pointer
// arguments first (status 1 when one is null, nothing else happens), returns
// an i32 status (sdk/status.h; 0 is success) and writes results through
// out-pointers. Internal to the library; nothing here is exported, and nothing
// unwinds out of these functions. Running out of memory while creating or
// initializing a processor ends the process.
//
// Threads: a processor is used by one thread at a time (the caller
// serialises). Context handles may be read and written from any thread at any
// time; every field is one atomic value, read once at the start of each
// processing call, so a change takes effect at the next call. Processing calls
// allocate nothing and take no lock.

#include <cstdint>

#include "sdk/model_handle.h"
#include "sdk/status.h"

namespace corvane::sdk {

struct Processor;
struct ProcessorContext;
struct VadContext;

// The most channels a planar call can pass.
inline constexpr uint16_t MAX_CHANNELS = 16;

enum class ProcessorParameter : uint32_t {
  Bypass = 0,            // 0.0 to 1.0; stored as value > 0.0, read back as 0.0 or 1.0
  EnhancementLevel = 1,  // 0.0 to 1.0
  VoiceGain = 2,         // 0.1 to 4.0, linear
};

enum class VadParameter : uint32_t {
  SpeechHoldDuration = 0,     // seconds, 0.0 to the context's maximum (20 hops once initialized)
  Sensitivity = 1,            // 1.0 to 15.0; the energy threshold is 10^-sensitivity
  MinimumSpeechDuration = 2,  // seconds, 0.0 to 1.0
};

// Builds the model's runner, both contexts and the processing state for the
// model's native configuration. The processor holds its own reference to the
// model, so the model handle may be destroyed afterwards. The new processor
// is not initialized. Returns 1 for a null pointer and ModelInvalid (100) for
// a model whose network cannot be assembled, that has no usable hop (none
// at all, or one longer than a second), whose own rate is outside
// 8000..192000 Hz or that asks for more than 256 MiB of working memory; the
// slot is written only on success.
int32_t processor_create(Processor** out, const Model* model) noexcept;
// Context handles still held stay valid and readable.
void processor_destroy(Processor* processor) noexcept;

// Configures the processor for a stream, discarding all buffered audio and
// model state; the context values stay. Returns 4 for a sample rate outside
// 8000..192000 Hz, no channels, no frames or a zero hop, leaving the processor
// not initialized.
int32_t processor_initialize(Processor* processor, uint32_t sample_rate, uint16_t num_channels,
                             uint64_t num_frames, bool allow_variable_frames) noexcept;

// Enhance `num_frames` frames per channel in place. The channel count passed is
// the caller's layout (interleave stride, pointer-array length, number of
// channel blocks); min(passed, configured) channels are processed. Returns 3
// before a successful initialization (buffer untouched), 5 when the frame
// count does not fit the configuration or the samples cannot be buffered or
// delivered (the whole buffer is then set to 0.0), 4 for a planar call with
// more than MAX_CHANNELS channels.
int32_t processor_process_interleaved(Processor* processor, float* samples, uint16_t num_channels,
                                      uint64_t num_frames) noexcept;
int32_t processor_process_planar(Processor* processor, float* const* channels,
                                 uint16_t num_channels, uint64_t num_frames) noexcept;
int32_t processor_process_sequential(Processor* processor, float* samples, uint16_t num_channels,
                                     uint64_t num_frames) noexcept;

// A new handle sharing the processor's ProcessorContext.
int32_t processor_context_create(ProcessorContext** out, Processor* processor) noexcept;
void processor_context_destroy(ProcessorContext* context) noexcept;
// Asks the next processing call to clear all buffered audio and model state.
int32_t processor_context_reset(ProcessorContext* context) noexcept;
// 2 for a value outside the parameter's range (or an unknown parameter), 8 for
// EnhancementLevel or VoiceGain while the parameters are fixed.
int32_t processor_context_set_parameter(ProcessorContext* context, ProcessorParameter parameter,
                                        float value) noexcept;
// 2 for an unknown parameter.
int32_t processor_context_get_parameter(const ProcessorContext* context,
                                        ProcessorParameter parameter, float* out) noexcept;
// Samples by which the processed signal trails the input.
int32_t processor_context_get_output_delay(const ProcessorContext* context, uint64_t* out) noexcept;

// A new handle sharing the processor's VadContext. Enables the detector: from
// then on every processing call runs the enhancement path, even at
// enhancement level 0.0 or with Bypass set.
int32_t vad_context_create(VadContext** out, Processor* processor) noexcept;
void vad_context_destroy(VadContext* context) noexcept;
// 2 for a value outside the parameter's range (or an unknown parameter).
int32_t vad_context_set_parameter(VadContext* context, VadParameter parameter,
                                  float value) noexcept;
// 2 for an unknown parameter.
int32_t vad_context_get_parameter(const VadContext* context, VadParameter parameter,
                                  float* out) noexcept;
// The detector's decision as of the last hop that went through the
// enhancement path.
int32_t vad_context_is_speech_detected(const VadContext* context, bool* out) noexcept;

// The SDK's version, a static NUL-terminated string.
const char* get_sdk_version() noexcept;

}  // namespace corvane::sdk
