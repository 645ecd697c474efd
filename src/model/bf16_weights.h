#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "model/model_file.h"

namespace corvane::model {

// The data region of a model file again as bfloat16, for files whose every
// weight is a bfloat16 value (a float whose low 16 bits are zero). The copy
// then holds the same numbers in half the bytes, and products that stream
// weights from memory read it instead. Files with any other float get no copy.
class Bf16Weights {
 public:
  static std::optional<Bf16Weights> of(const ParsedModelFile& file);

  // The copy of `count` floats starting at `data`, or null when they are not
  // all inside the region.
  const uint16_t* find(const float* data, uint64_t count) const;

 private:
  Bf16Weights(const float* region, uint64_t count);

  const float* region_;
  uint64_t count_;
  std::unique_ptr<uint16_t[]> halves_;
};

}  // namespace corvane::model
