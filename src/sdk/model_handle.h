#pragma once

// The SDK's handle on a loaded model file: C-style functions over an opaque
// handle, results through out-pointers, an i32 status (see status.h). Internal
// to the library; nothing here is exported. Nothing unwinds out of these
// functions: running out of memory while creating a model ends the process.

#include <cstdint>
#include <memory>

#include "model/loaded_model.h"

namespace corvane::sdk {

struct Model;

// `data` must stay valid and unchanged until the handle and every processor
// made from it are released; it is never copied.
int32_t model_create_from_buffer(Model** out, const uint8_t* data, uint64_t len) noexcept;
// Maps the file read-only; the mapping lives as long as the loaded model.
int32_t model_create_from_file(Model** out, const char* path) noexcept;
void model_destroy(Model* model) noexcept;
// The identifier, NUL-terminated, valid as long as the handle; null for null.
const char* model_get_id(const Model* model) noexcept;
int32_t model_get_optimal_sample_rate(const Model* model, uint32_t* out) noexcept;
// Frames of one model hop at `sample_rate`.
int32_t model_get_optimal_num_frames(const Model* model, uint32_t sample_rate,
                                     uint64_t* out) noexcept;

// The shared loaded model, for processors and runners that keep it alive
// beyond the handle. Null for a null handle.
std::shared_ptr<const model::LoadedModel> model_shared(const Model* model);

// f32 x rounded half away from zero (by adding 0.49999997 with x's sign and
// truncating) and converted to u64 with saturation: negative and NaN give 0.
uint64_t round_to_u64(float x);

// The frame count of one hop of a model with `num_bins` bins at its native
// rate, at `sample_rate`, computed in single precision.
uint64_t hop_frames(uint32_t num_bins, uint32_t native_sample_rate, uint32_t sample_rate);

}  // namespace corvane::sdk
