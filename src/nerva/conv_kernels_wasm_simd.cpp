// Compiles the shared convolution loops, 4 lanes wide, into namespace wasm_simd.
#define CVN_CONV_NAMESPACE wasm_simd
#define CVN_CONV_WIDTH 4
#define CVN_CONV_ISA Isa::WasmSimd128
#include "nerva/conv_kernels_impl.inc"
