// The 16-lane kernels (the AVX-512 path's source) compiled for AVX2, so that
// their lane logic runs, and is tested, on machines without AVX-512.
#define CVN_KERNEL_NAMESPACE wide16_on_avx2
#define CVN_VECTOR_WIDTH 16
#define CVN_KERNEL_ISA Isa::Avx2
#include "nerva/kernels_impl.inc"
