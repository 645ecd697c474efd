// The kernels of a WebAssembly module built with SIMD128. The generic vector
// code at four lanes maps one to one onto v128 and serves every kernel; the
// batch-1 products (one row of activations times a weight matrix, where every
// weight is read once per hop) get their own loop: a run of up to 32 columns
// of c stays in registers for the whole sum over k, so each row of b is read
// in 128-byte runs and c is written once, and bfloat16 weights are widened
// with one shuffle against zero.
#define CVN_KERNEL_NAMESPACE wasm_simd_generic
#define CVN_VECTOR_WIDTH 4
#define CVN_KERNEL_ISA Isa::WasmSimd128
#include "nerva/kernels_impl.inc"

#include <wasm_simd128.h>

namespace corvane::nerva::wasm_simd {
namespace {

inline v128_t load_row(const float* p) { return wasm_v128_load(p); }

// Eight bfloat16 values into two float vectors: each 16-bit value becomes the
// high half of a 32-bit lane whose low half is zero.
inline void load_row_pair(const uint16_t* p, v128_t& low, v128_t& high) {
  const v128_t raw = wasm_v128_load(p);
  const v128_t zero = wasm_i16x8_splat(0);
  low = wasm_i16x8_shuffle(zero, raw, 0, 8, 1, 9, 2, 10, 3, 11);
  high = wasm_i16x8_shuffle(zero, raw, 4, 12, 5, 13, 6, 14, 7, 15);
}

// c[0, 0 .. 4 NV) = sum over kk of a[kk] b[kk, 0 .. 4 NV), summed in order of
// kk as the generic kernels do, so both give the same values.
template <int NV, typename B>
void batch1_tile(uint64_t k, const float* a, int64_t a_col, const B* b, int64_t b_row, float* c) {
  v128_t acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = wasm_f32x4_splat(0.0f);
  for (uint64_t kk = 0; kk < k; ++kk) {
    const v128_t s = wasm_f32x4_splat(a[kk * a_col]);
    const B* row = b + kk * b_row;
    if constexpr (sizeof(B) == 2) {
      static_assert(NV % 2 == 0, "bfloat16 rows are widened eight at a time");
      for (int v = 0; v < NV; v += 2) {
        v128_t low, high;
        load_row_pair(row + 4 * v, low, high);
        acc[v] = wasm_f32x4_add(acc[v], wasm_f32x4_mul(low, s));
        acc[v + 1] = wasm_f32x4_add(acc[v + 1], wasm_f32x4_mul(high, s));
      }
    } else {
      for (int v = 0; v < NV; ++v) acc[v] = wasm_f32x4_add(acc[v], wasm_f32x4_mul(load_row(row + 4 * v), s));
    }
  }
  for (int v = 0; v < NV; ++v) wasm_v128_store(c + 4 * v, acc[v]);
}

template <typename B, typename Generic>
void batch1(uint64_t n, uint64_t k, const float* a, MatrixStrides as, const B* b, int64_t b_row, float* c,
            int64_t c_row, Generic generic) {
  uint64_t j = 0;
  for (; j + 32 <= n; j += 32) batch1_tile<8>(k, a, as.col, b + j, b_row, c + j);
  if (j + 16 <= n) {
    batch1_tile<4>(k, a, as.col, b + j, b_row, c + j);
    j += 16;
  }
  if (j + 8 <= n) {
    batch1_tile<2>(k, a, as.col, b + j, b_row, c + j);
    j += 8;
  }
  // Fewer than eight columns left: the generic kernel's tails.
  if (j < n) generic(1, n - j, k, a, as, b + j, b_row, c + j, c_row);
}

void gemm_rows(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const float* b, int64_t b_row,
               float* c, int64_t c_row) {
  if (m != 1) return wasm_simd_generic::kKernels.gemm_rows(m, n, k, a, as, b, b_row, c, c_row);
  batch1(n, k, a, as, b, b_row, c, c_row, wasm_simd_generic::kKernels.gemm_rows);
}

void gemm_rows_bf16(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const uint16_t* b,
                    int64_t b_row, float* c, int64_t c_row) {
  if (m != 1) return wasm_simd_generic::kKernels.gemm_rows_bf16(m, n, k, a, as, b, b_row, c, c_row);
  batch1(n, k, a, as, b, b_row, c, c_row, wasm_simd_generic::kKernels.gemm_rows_bf16);
}

constexpr Kernels with_batch1(Kernels k) {
  k.gemm_rows = gemm_rows;
  k.gemm_rows_bf16 = gemm_rows_bf16;
  return k;
}

}  // namespace

extern const Kernels kKernels;
const Kernels kKernels = with_batch1(wasm_simd_generic::kKernels);

}  // namespace corvane::nerva::wasm_simd
