#pragma once

namespace corvane {

// Instruction-set levels the hot kernels are compiled for.
enum class Isa { Portable = 0, Avx2 = 1, Avx512 = 2 };

// The best level this CPU supports (cpuid, read once).
Isa detected_isa();

// The level kernels dispatch to: the detected one unless a test or benchmark
// forced a lower one. Forcing a level the CPU lacks is refused (returns false).
Isa active_isa();
bool force_isa(Isa isa);
void clear_forced_isa();

const char* isa_name(Isa isa);

}  // namespace corvane
