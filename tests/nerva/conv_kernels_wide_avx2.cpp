// The 16-lane convolution kernels (the AVX-512 path's source) compiled for
// AVX2, so that their lane logic runs, and is tested, on machines without AVX-512.
#define CVN_CONV_NAMESPACE wide16_on_avx2
#define CVN_CONV_WIDTH 16
#define CVN_CONV_ISA Isa::Avx2
#include "nerva/conv_kernels_impl.inc"
