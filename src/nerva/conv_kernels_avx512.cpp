// Compiles the shared convolution loops, 16 lanes wide, into namespace avx512.
#define CVN_CONV_NAMESPACE avx512
#define CVN_CONV_WIDTH 16
#define CVN_CONV_ISA Isa::Avx512
#include "nerva/conv_kernels_impl.inc"
