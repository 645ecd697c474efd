#pragma once

#include <vector>

#include "bindings/codec.h"
#include "enhancer/enhancer.h"

// The encodings of the records, enum and error of the exported interface.
namespace corvane::bindings {

enhancer::EnhancerModel read_enhancer_model(Reader& in);
enhancer::VadSettings read_vad_settings(Reader& in);
enhancer::EnhancerSettings read_enhancer_settings(Reader& in);
enhancer::NativeAudioBufferMut read_audio_buffer(Reader& in);
std::vector<enhancer::NativeAudioBufferMut> read_audio_buffers(Reader& in);

void write_enhancer_error(Writer& out, const enhancer::EnhancerError& error);

}  // namespace corvane::bindings
