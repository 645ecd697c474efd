#include "nerva/conv_kernels.h"

namespace corvane::nerva {

const ConvKernels& conv_kernels_for(Isa isa) {
  // As kernels_for: only the current architecture's paths are built.
  switch (isa) {
#if defined(__x86_64__) || defined(__i386__)
    case Isa::Avx512: return avx512::kConvKernels;
    case Isa::Avx2: return avx2::kConvKernels;
#elif defined(__aarch64__)
    case Isa::Neon: return neon::kConvKernels;
#elif defined(__wasm_simd128__)
    case Isa::WasmSimd128: return wasm_simd::kConvKernels;
#endif
    default: break;
  }
  return portable::kConvKernels;
}

}  // namespace corvane::nerva
