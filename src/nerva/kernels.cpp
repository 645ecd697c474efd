/*
 * Maps an instruction set to its kernel table, using the portable one as fallback.
 */
#include "nerva/kernels.h"

namespace corvane::nerva {

const Kernels& kernels_for(Isa isa) {
  switch (isa) {
    case Isa::Avx512: return avx512::kKernels;
    case Isa::Avx2: return avx2::kKernels;
    case Isa::Portable: break;
  }
  return portable::kKernels;
}

}  // namespace corvane::nerva
