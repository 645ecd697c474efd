#include "base/cpu.h"

#include <atomic>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace corvane {
namespace {

#if defined(__aarch64__)
// Advanced SIMD is part of every AArch64 core the kernel runs on, but it is
// asked for like the x86 features so the choice is made the same way.
Isa probe() { return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0 ? Isa::Neon : Isa::Portable; }
#elif defined(__x86_64__) || defined(__i386__)
Isa probe() {
  __builtin_cpu_init();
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
#elif defined(__wasm_simd128__)
// A WebAssembly module either uses SIMD128 or not; the engine validates it as
// a whole, so a module built with it always has it.
Isa probe() { return Isa::WasmSimd128; }
#else
Isa probe() { return Isa::Portable; }
#endif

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

bool isa_supported(Isa isa) {
  const Isa detected = detected_isa();
  switch (isa) {
    case Isa::Portable: return true;
    case Isa::Avx2: return detected == Isa::Avx2 || detected == Isa::Avx512;
    case Isa::Avx512: return detected == Isa::Avx512;
    case Isa::Neon: return detected == Isa::Neon;
    case Isa::WasmSimd128: return detected == Isa::WasmSimd128;
  }
  return false;
}

bool force_isa(Isa isa) {
  if (!isa_supported(isa)) return false;
  forced.store(static_cast<int>(isa), std::memory_order_relaxed);
  return true;
}

void clear_forced_isa() { forced.store(-1, std::memory_order_relaxed); }

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable: return "portable";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
    case Isa::Neon: return "neon";
    case Isa::WasmSimd128: return "wasm-simd128";
  }
  return "?";
}

}  // namespace corvane
