// Builds the shared kernel source with 8-float vectors in namespace avx2.
#define CVN_KERNEL_NAMESPACE avx2
#define CVN_VECTOR_WIDTH 8
#define CVN_KERNEL_ISA Isa::Avx2
#include "nerva/kernels_impl.inc"
