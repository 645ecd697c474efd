/*
 * Chooses the instruction-set level: a forced level if one is stored, otherwise the result of a
 * CPU probe that runs once.
 */
#include "base/cpu.h"

#include <atomic>

namespace corvane {
namespace {

Isa probe() {
  __builtin_cpu_init();
  // One missing feature, say avx512vl, drops the CPU to the AVX2 test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("fma")) {
    return Isa::Avx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return Isa::Avx2;
  }
  return Isa::Portable;
}

// Negative means nothing is forced; otherwise an Isa value.
std::atomic<int> forced{-1};

}  // namespace

Isa detected_isa() {
  static const Isa isa = probe();
  return isa;
}

Isa active_isa() {
  const int f = forced.load(std::memory_order_relaxed);
  return f < 0 ? detected_isa() : static_cast<Isa>(f);
}

bool force_isa(Isa isa) {
  // Needs Isa values ordered by capability: with Avx2 detected, Avx512 (2 > 1) is refused and any
  // earlier forced level stays.
  if (static_cast<int>(isa) > static_cast<int>(detected_isa())) return false;
  forced.store(static_cast<int>(isa), std::memory_order_relaxed);
  return true;
}

void clear_forced_isa() { forced.store(-1, std::memory_order_relaxed); }

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable: return "portable";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "?";
}

}  // namespace corvane
