#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane::nerva {

// Bfloat16 weight matrices repacked in column panels (pack_bf16_panels in
// gemm.h) for products with several rows of activations. Made once, when a
// network that runs streams in lockstep is assembled, and owned here: the
// networks keep pointers into it, so it must outlive them.
class Bf16Panels {
 public:
  // The panels of `rows`, a contiguous bfloat16 matrix [k, n].
  const uint16_t* add(const uint16_t* rows, uint64_t k, uint64_t n);
  uint64_t bytes() const { return elements_ * sizeof(uint16_t); }

 private:
  std::vector<std::unique_ptr<uint16_t[]>> matrices_;
  uint64_t elements_ = 0;
};

}  // namespace corvane::nerva
