/*
 * Packs each added matrix into its own heap array, so pointers returned earlier survive growth of
 * the vector.
 */
#include "nerva/bf16_panels.h"

#include "nerva/gemm.h"

namespace corvane::nerva {

const uint16_t* Bf16Panels::add(const uint16_t* rows, uint64_t k, uint64_t n) {
  const uint64_t size = bf16_panels_size(k, n);
  auto& panels = matrices_.emplace_back(new uint16_t[size]);
  pack_bf16_panels(rows, k, n, int64_t(n), panels.get());
  elements_ += size;
  return panels.get();
}

}  // namespace corvane::nerva
