// Compiles the shared convolution loops, 4 lanes wide, into namespace neon.
#define CVN_CONV_NAMESPACE neon
#define CVN_CONV_WIDTH 4
#define CVN_CONV_ISA Isa::Neon
#include "nerva/conv_kernels_impl.inc"
