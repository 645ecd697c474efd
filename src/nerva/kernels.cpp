#include "nerva/kernels.h"

namespace corvane::nerva {

const Kernels& kernels_for(Isa isa) {
  // Only the current architecture's kernels are built (src/nerva/CMakeLists.txt);
  // the others are never chosen there (isa_supported).
  switch (isa) {
#if defined(__x86_64__) || defined(__i386__)
    case Isa::Avx512: return avx512::kKernels;
    case Isa::Avx2: return avx2::kKernels;
#elif defined(__aarch64__)
    case Isa::Neon: return neon::kKernels;
#elif defined(__wasm_simd128__)
    case Isa::WasmSimd128: return wasm_simd::kKernels;
#endif
    default: break;
  }
  return portable::kKernels;
}

}  // namespace corvane::nerva
