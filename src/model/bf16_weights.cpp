/*
 * Makes a bfloat16 copy of a model file's data region and maps float pointers into that region to
 * the matching place in the copy; region_ serves only for address arithmetic.
 */
#include "model/bf16_weights.h"

#include <cstring>

namespace corvane::model {

Bf16Weights::Bf16Weights(const float* region, uint64_t count)
    : region_(region), count_(count), halves_(new uint16_t[count]) {}

std::optional<Bf16Weights> Bf16Weights::of(const ParsedModelFile& file) {
  if (file.file_data == nullptr || file.data_region_offset >= file.file_len) return std::nullopt;
  const uint8_t* bytes = file.file_data + file.data_region_offset;
  const uint64_t count = (file.file_len - file.data_region_offset) / sizeof(float);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, bytes + i * sizeof bits, sizeof bits);
    // 1.0f is 0x3f800000 and passes, while 0.1f is 0x3dcccccd and ends the scan before anything is
    // allocated.
    if ((bits & 0xffffu) != 0) return std::nullopt;
  }
  Bf16Weights weights(reinterpret_cast<const float*>(bytes), count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, bytes + i * sizeof bits, sizeof bits);
    weights.halves_[i] = static_cast<uint16_t>(bits >> 16);
  }
  return weights;
}

const uint16_t* Bf16Weights::find(const float* data, uint64_t count) const {
  const auto at = reinterpret_cast<uintptr_t>(data), begin = reinterpret_cast<uintptr_t>(region_);
  if (at < begin || (at - begin) % sizeof(float) != 0) return nullptr;
  const uint64_t first = (at - begin) / sizeof(float);
  // Subtracting avoids an overflow in first + count: with count_ 12 and first 10, a count of 5
  // exceeds 2 and gives null.
  if (first > count_ || count > count_ - first) return nullptr;
  return halves_.get() + first;
}

}  // namespace corvane::model
