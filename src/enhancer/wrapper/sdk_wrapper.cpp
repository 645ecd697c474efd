/*
 * Puts C++ ownership and error values around the SDK's C-style calls. A processor is created on a
 * model, must be initialised before it processes samples, and can hand out voice activity
 * contexts; each of these objects owns one handle, which its deleter gives back. Most calls pass
 * their status through check_status and return an SdkResult, while creating or querying a voice
 * activity context treats a nonzero status as an internal failure. initialize records the channel
 * count that both processing calls later test their input against.
 */
#include "enhancer/wrapper/sdk_wrapper.h"

#include <array>

#include "base/panic.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

namespace corvane::enhancer::wrapper {

namespace {

// A handle-creating call that reported success must have written a handle.
template <class Handle>
Handle* require_handle(Handle* handle, const char* operation) {
  CVN_CHECK(handle != nullptr, "%s reported success without a handle", operation);
  return handle;
}

}  // namespace

// unique_ptr skips its deleter when it is empty, so a moved-from wrapper makes no destroy call.
void Model::Release::operator()(sdk::Model* model) const { sdk::model_destroy(model); }
void Processor::Release::operator()(sdk::Processor* processor) const {
  sdk::processor_destroy(processor);
}
void VadContext::Release::operator()(sdk::VadContext* context) const {
  sdk::vad_context_destroy(context);
}

SdkResult<Model> Model::from_bytes(std::span<const uint8_t> bytes) {
  sdk::Model* handle = nullptr;
  const SdkResult<void> status =
      check_status(sdk::model_create_from_buffer(&handle, bytes.data(), bytes.size()),
                   "model_create_from_buffer");
  if (!status.ok()) return status.error();
  // Ownership starts here; a failed create returns above without building a wrapper, so nothing is
  // destroyed for it.
  return Model(require_handle(handle, "model_create_from_buffer"));
}

SdkResult<Processor> Processor::create(const Model& model) {
  sdk::Processor* handle = nullptr;
  const SdkResult<void> status =
      check_status(sdk::processor_create(&handle, model.handle()), "processor_create");
  if (!status.ok()) return status.error();
  return Processor(require_handle(handle, "processor_create"));
}

SdkResult<void> Processor::initialize(uint32_t sample_rate, uint16_t num_channels,
                                      uint64_t num_frames, bool allow_variable_frames) {
  const SdkResult<void> status =
      check_status(sdk::processor_initialize(handle_.get(), sample_rate, num_channels, num_frames,
                                             allow_variable_frames),
                   "processor_initialize");
  // Only a success changes what the checks before processing rely on; after
  // a refusal the processor itself answers ModelNotInitialized.
  if (status.ok()) {
    initialized_ = true;
    num_channels_ = num_channels;
  }
  return status;
}

SdkResult<void> Processor::process_interleaved(std::span<float> samples) {
  if (!initialized_) return SdkError::of(SdkError::Kind::ModelNotInitialized);
  // Refused here rather than by the processor: a length that is not a whole
  // number of frames would be rounded down there and the frame zeroed.
  if (samples.size() % num_channels_ != 0) return SdkError::of(SdkError::Kind::AudioConfigMismatch);
  // The call takes frames, not samples: 960 samples on 2 channels are passed as 480 frames.
  return check_status(
      sdk::processor_process_interleaved(handle_.get(), samples.data(), num_channels_,
                                         samples.size() / num_channels_),
      "processor_process_interleaved");
}

SdkResult<void> Processor::process_planar(std::span<const std::span<float>> channels) {
  if (!initialized_) return SdkError::of(SdkError::Kind::ModelNotInitialized);
  if (channels.size() != num_channels_) return SdkError::of(SdkError::Kind::AudioConfigMismatch);
  // initialize records counts above 16 as well, so the limit is enforced here, before the loop
  // below writes one pointer per channel into the fixed array.
  if (num_channels_ > kMaxPlanarChannels) {
    return SdkError::of(SdkError::Kind::AudioConfigUnsupported);
  }
  std::array<float*, kMaxPlanarChannels> pointers{};
  const size_t frames = channels.front().size();
  for (size_t c = 0; c < channels.size(); ++c) {
    // A single frame count is passed for all channels, so a view shorter than the first would be
    // overrun.
    if (channels[c].size() != frames) return SdkError::of(SdkError::Kind::AudioConfigMismatch);
    pointers[c] = channels[c].data();
  }
  return check_status(
      sdk::processor_process_planar(handle_.get(), pointers.data(), num_channels_, frames),
      "processor_process_planar");
}

VadContext Processor::vad_context() {
  sdk::VadContext* handle = nullptr;
  const int32_t status = sdk::vad_context_create(&handle, handle_.get());
  CVN_CHECK(status == 0, "assertion failed: vad_context_create returned status %d", status);
  return VadContext(require_handle(handle, "vad_context_create"));
}

SdkResult<void> VadContext::set_parameter(VadParameter parameter, float value) {
  // The cast relies on VadParameter having the same values as the SDK's own enumeration.
  return check_status(sdk::vad_context_set_parameter(
                          handle_.get(), static_cast<sdk::VadParameter>(parameter), value),
                      "vad_context_set_parameter");
}

bool VadContext::is_speech_detected() const {
  bool detected = false;
  const int32_t status = sdk::vad_context_is_speech_detected(handle_.get(), &detected);
  CVN_CHECK(status == 0, "assertion failed: vad_context_is_speech_detected returned status %d",
            status);
  return detected;
}

}  // namespace corvane::enhancer::wrapper
