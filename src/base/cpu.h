#pragma once

namespace corvane {

// Instruction-set levels the hot kernels are compiled for: the portable
// baseline everywhere, AVX2 and AVX-512 on x86-64, NEON (Advanced SIMD) on
// 64-bit ARM, SIMD128 in WebAssembly builds that enable it.
enum class Isa { Portable = 0, Avx2 = 1, Avx512 = 2, Neon = 3, WasmSimd128 = 4 };

// The best level this CPU supports (cpuid on x86-64, the kernel's hwcaps on
// 64-bit ARM; read once).
Isa detected_isa();

// Whether kernels for `isa` are built in and this CPU runs them.
bool isa_supported(Isa isa);

// The level kernels dispatch to: the detected one unless a test or benchmark
// forced a lower one. Forcing a level the CPU lacks is refused (returns false).
Isa active_isa();
bool force_isa(Isa isa);
void clear_forced_isa();

const char* isa_name(Isa isa);

}  // namespace corvane
