/*
 * Decodes settings and audio buffer descriptions from a Reader and encodes errors into a Writer.
 * The larger readers are built from the smaller ones. The order of the calls is the byte layout,
 * so swapping two reads changes the format.
 */
#include "bindings/records.h"

#include <algorithm>
#include <optional>
#include <string>

namespace corvane::bindings {
namespace {

std::optional<float> read_optional_f32(Reader& in) {
  // Without the tag no float is read, so the next field starts right after it.
  if (!in.option_tag()) return std::nullopt;
  return in.f32();
}

}  // namespace

enhancer::EnhancerModel read_enhancer_model(Reader& in) {
  const int32_t value = in.i32();
  // Checked before the cast: 0 or 4 throws, and only 1 to 3 reach the enum.
  if (value < 1 || value > 3) {
    throw DecodeError("Invalid EnhancerModel enum value: " + std::to_string(value));
  }
  return static_cast<enhancer::EnhancerModel>(value);
}

enhancer::VadSettings read_vad_settings(Reader& in) {
  enhancer::VadSettings vad;
  vad.speech_hold_duration = read_optional_f32(in);
  vad.sensitivity = read_optional_f32(in);
  vad.minimum_speech_duration = read_optional_f32(in);
  return vad;
}

enhancer::EnhancerSettings read_enhancer_settings(Reader& in) {
  enhancer::EnhancerSettings settings;
  settings.sample_rate = in.u32();
  settings.num_channels = in.u16();
  settings.samples_per_channel = in.u32();
  settings.model = read_enhancer_model(in);
  settings.vad = read_vad_settings(in);
  return settings;
}

enhancer::NativeAudioBufferMut read_audio_buffer(Reader& in) {
  enhancer::NativeAudioBufferMut buffer;
  buffer.ptr = in.u64();
  buffer.len = in.u64();
  return buffer;
}

// One buffer takes two u64 values, 16 bytes, so a count of 1000 with 40 bytes left reserves 2
// entries.
std::vector<enhancer::NativeAudioBufferMut> read_audio_buffers(Reader& in) {
  const uint32_t count = in.count();
  std::vector<enhancer::NativeAudioBufferMut> buffers;
  // The count comes from the host: never reserve more than the bytes can hold.
  buffers.reserve(std::min<size_t>(count, in.remaining() / 16));
  for (uint32_t i = 0; i < count; ++i) buffers.push_back(read_audio_buffer(in));
  return buffers;
}

void write_enhancer_error(Writer& out, const enhancer::EnhancerError& error) {
  out.i32(static_cast<int32_t>(error.kind()));
  out.string(error.message());
}

}  // namespace corvane::bindings
