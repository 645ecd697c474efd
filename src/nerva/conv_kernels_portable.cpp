// Compiles the shared convolution loops, 4 lanes wide, into namespace portable.
#define CVN_CONV_NAMESPACE portable
#define CVN_CONV_WIDTH 4
#define CVN_CONV_ISA Isa::Portable
#include "nerva/conv_kernels_impl.inc"
