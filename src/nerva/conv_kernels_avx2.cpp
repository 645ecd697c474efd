// Compiles the shared convolution loops, 8 lanes wide, into namespace avx2.
#define CVN_CONV_NAMESPACE avx2
#define CVN_CONV_WIDTH 8
#define CVN_CONV_ISA Isa::Avx2
#include "nerva/conv_kernels_impl.inc"
