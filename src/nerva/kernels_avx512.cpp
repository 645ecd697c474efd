// Builds the shared kernel source with 16-float vectors in namespace avx512.
#define CVN_KERNEL_NAMESPACE avx512
#define CVN_VECTOR_WIDTH 16
#define CVN_KERNEL_ISA Isa::Avx512
#include "nerva/kernels_impl.inc"
