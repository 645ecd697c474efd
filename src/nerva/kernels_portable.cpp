// Builds the shared kernel code as the portable variant, width 4.
#define CVN_KERNEL_NAMESPACE portable
#define CVN_VECTOR_WIDTH 4
#define CVN_KERNEL_ISA Isa::Portable
#include "nerva/kernels_impl.inc"
