// Kernels for 64-bit ARM with Advanced SIMD (NEON), chosen at run time like the
// x86 ones. The layer loops (activations, gates, normalisation, depthwise
// convolution) are the shared vector source of kernels_impl.inc compiled for
// 128-bit NEON vectors. The products, where a hop spends most of its time, are
// written here with NEON intrinsics: AArch64 has 32 vector registers, so a
// batch-1 row keeps 64 columns of c in registers for the whole sum over k;
// four values of a share one vector and feed the multiply-adds by lane; and
// bfloat16 weights widen with one shift-left-long per four values.
#define CVN_KERNEL_NAMESPACE neon_loops
#define CVN_VECTOR_WIDTH 4
#define CVN_KERNEL_ISA Isa::Neon
#include "nerva/kernels_impl.inc"

#include <arm_neon.h>

namespace corvane::nerva::neon {
namespace {

// Loads of NV consecutive vectors of b (float or bfloat16), widened to float.
template <int NV>
inline void load_row(const float* p, float32x4_t* v) {
  int i = 0;
  for (; i + 4 <= NV; i += 4) {
    const float32x4x4_t q = vld1q_f32_x4(p + 4 * i);
    v[i] = q.val[0];
    v[i + 1] = q.val[1];
    v[i + 2] = q.val[2];
    v[i + 3] = q.val[3];
  }
  for (; i < NV; ++i) v[i] = vld1q_f32(p + 4 * i);
}

// A bfloat16 is the high half of the float it stands for: shifting the
// zero-extended half up by 16 is exact, so both kinds give the same products.
template <int NV>
inline void load_row(const uint16_t* p, float32x4_t* v) {
  int i = 0;
  for (; i + 4 <= NV; i += 4) {
    const uint16x8x2_t q = vld1q_u16_x2(p + 4 * i);
    v[i] = vreinterpretq_f32_u32(vshll_n_u16(vget_low_u16(q.val[0]), 16));
    v[i + 1] = vreinterpretq_f32_u32(vshll_high_n_u16(q.val[0], 16));
    v[i + 2] = vreinterpretq_f32_u32(vshll_n_u16(vget_low_u16(q.val[1]), 16));
    v[i + 3] = vreinterpretq_f32_u32(vshll_high_n_u16(q.val[1], 16));
  }
  for (; i < NV; ++i) v[i] = vreinterpretq_f32_u32(vshll_n_u16(vld1_u16(p + 4 * i), 16));
}

inline float widen(float x) { return x; }
inline float widen(uint16_t x) {
  const uint32_t bits = uint32_t(x) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// a[kk .. kk + 4) of one row as one vector.
template <bool kAContiguous>
inline float32x4_t load_a4(const float* a, int64_t col) {
  if constexpr (kAContiguous) {
    return vld1q_f32(a);
  } else {
    const float lanes[4] = {a[0], a[col], a[2 * col], a[3 * col]};
    return vld1q_f32(lanes);
  }
}

// c[0..MR, 0..NV*4) = a[0..MR, :] . b[:, 0..NV*4) with the tile of c in
// registers for the whole sum over k (ascending k, one fused multiply-add
// per step), stored once. Four k at a time: each row's four values of a sit
// in one register and the multiply-adds take them by lane.
template <int MR, int NV, bool kAContiguous, typename B>
void tile(uint64_t k, const float* a, MatrixStrides as, const B* b, int64_t b_row, float* c, int64_t c_row) {
  float32x4_t acc[MR][NV];
  for (int r = 0; r < MR; ++r) {
    for (int v = 0; v < NV; ++v) acc[r][v] = vdupq_n_f32(0.0f);
  }
  uint64_t kk = 0;
  for (; kk + 4 <= k; kk += 4) {
    float32x4_t av[MR];
    for (int r = 0; r < MR; ++r) av[r] = load_a4<kAContiguous>(a + r * as.row + kk * as.col, as.col);
    const B* bk = b + kk * b_row;
    float32x4_t bv[NV];
    load_row<NV>(bk, bv);
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NV; ++v) acc[r][v] = vfmaq_laneq_f32(acc[r][v], bv[v], av[r], 0);
    }
    load_row<NV>(bk + b_row, bv);
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NV; ++v) acc[r][v] = vfmaq_laneq_f32(acc[r][v], bv[v], av[r], 1);
    }
    load_row<NV>(bk + 2 * b_row, bv);
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NV; ++v) acc[r][v] = vfmaq_laneq_f32(acc[r][v], bv[v], av[r], 2);
    }
    load_row<NV>(bk + 3 * b_row, bv);
    for (int r = 0; r < MR; ++r) {
      for (int v = 0; v < NV; ++v) acc[r][v] = vfmaq_laneq_f32(acc[r][v], bv[v], av[r], 3);
    }
  }
  for (; kk < k; ++kk) {
    float32x4_t bv[NV];
    load_row<NV>(b + kk * b_row, bv);
    for (int r = 0; r < MR; ++r) {
      const float s = a[r * as.row + kk * as.col];
      for (int v = 0; v < NV; ++v) acc[r][v] = vfmaq_n_f32(acc[r][v], bv[v], s);
    }
  }
  for (int r = 0; r < MR; ++r) {
    for (int v = 0; v < NV; ++v) vst1q_f32(c + r * c_row + 4 * v, acc[r][v]);
  }
}

// The last n < 4 columns, summed in the same order with the same fused steps.
template <int MR, typename B>
void tail_columns(uint64_t n, uint64_t k, const float* a, MatrixStrides as, const B* b, int64_t b_row, float* c,
                  int64_t c_row) {
  for (int r = 0; r < MR; ++r) {
    for (uint64_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (uint64_t kk = 0; kk < k; ++kk) sum = std::fma(widen(b[kk * b_row + j]), a[r * as.row + kk * as.col], sum);
      c[r * c_row + j] = sum;
    }
  }
}

// MR rows of c across all n columns: tiles of kWide vectors, then 8 and 4
// where kWide is wider, then 3, 2 or 1, then the last columns one by one.
template <int MR, int kWide, bool kAContiguous, typename B>
void rows(uint64_t n, uint64_t k, const float* a, MatrixStrides as, const B* b, int64_t b_row, float* c,
          int64_t c_row) {
  uint64_t j = 0;
  for (; j + 4 * kWide <= n; j += 4 * kWide) tile<MR, kWide, kAContiguous>(k, a, as, b + j, b_row, c + j, c_row);
  if constexpr (kWide > 8) {
    if (j + 32 <= n) {
      tile<MR, 8, kAContiguous>(k, a, as, b + j, b_row, c + j, c_row);
      j += 32;
    }
  }
  if constexpr (kWide > 4) {
    if (j + 16 <= n) {
      tile<MR, 4, kAContiguous>(k, a, as, b + j, b_row, c + j, c_row);
      j += 16;
    }
  }
  switch ((n - j) / 4) {
    case 3: tile<MR, 3, kAContiguous>(k, a, as, b + j, b_row, c + j, c_row); j += 12; break;
    case 2: tile<MR, 2, kAContiguous>(k, a, as, b + j, b_row, c + j, c_row); j += 8; break;
    case 1: tile<MR, 1, kAContiguous>(k, a, as, b + j, b_row, c + j, c_row); j += 4; break;
    default: break;
  }
  if (j < n) tail_columns<MR>(n - j, k, a, as, b + j, b_row, c + j, c_row);
}

// One row of a (the batch-1 products, every weight read once per hop): 16
// accumulators of c plus the vectors of b in flight fit the 32 registers, and
// b is read in 256-byte runs down its rows (128 bytes as bfloat16). With
// several rows of a (convolutions: output channels x bins) b is small and
// reused, and 4 x 4 tiles (16 accumulators, 4 vectors of a, 4 of b) save the
// traffic of c.
template <bool kAContiguous, typename B>
void products(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const B* b, int64_t b_row,
              float* c, int64_t c_row) {
  if (m == 1) {
    rows<1, 16, kAContiguous>(n, k, a, as, b, b_row, c, c_row);
    return;
  }
  uint64_t i = 0;
  for (; i + 4 <= m; i += 4) rows<4, 4, kAContiguous>(n, k, a + i * as.row, as, b, b_row, c + i * c_row, c_row);
  const float* ai = a + i * as.row;
  float* ci = c + i * c_row;
  switch (m - i) {
    case 3: rows<3, 4, kAContiguous>(n, k, ai, as, b, b_row, ci, c_row); break;
    case 2: rows<2, 4, kAContiguous>(n, k, ai, as, b, b_row, ci, c_row); break;
    case 1: rows<1, 4, kAContiguous>(n, k, ai, as, b, b_row, ci, c_row); break;
    default: break;
  }
}

template <typename B>
void products_of(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const B* b, int64_t b_row,
                 float* c, int64_t c_row) {
  if (as.col == 1)
    products<true>(m, n, k, a, as, b, b_row, c, c_row);
  else
    products<false>(m, n, k, a, as, b, b_row, c, c_row);
}

void gemm_rows(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const float* b, int64_t b_row,
               float* c, int64_t c_row) {
  products_of(m, n, k, a, as, b, b_row, c, c_row);
}

void gemm_rows_bf16(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const uint16_t* b,
                    int64_t b_row, float* c, int64_t c_row) {
  products_of(m, n, k, a, as, b, b_row, c, c_row);
}

// Panels of 16 bfloat16 columns (gemm.h) for several rows of a: 4 x 4 tiles
// of the same form as the row products', so every column gets the same sum.
template <int MR, bool kAContiguous>
void panel_rows(uint64_t k, const float* a, MatrixStrides as, const uint16_t* panel, float* c, int64_t c_row,
                uint64_t columns) {
  constexpr uint64_t P = kBf16PanelColumns;
  static_assert(P == 16, "a panel is one 4 x 4 tile wide");
  if (columns == P) {
    tile<MR, 4, kAContiguous>(k, a, as, panel, int64_t(P), c, c_row);
    return;
  }
  float buffer[MR * P];
  tile<MR, 4, kAContiguous>(k, a, as, panel, int64_t(P), buffer, int64_t(P));
  for (int r = 0; r < MR; ++r) std::memcpy(c + r * c_row, buffer + r * P, columns * sizeof(float));
}

template <bool kAContiguous>
void panels_of(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const uint16_t* panels, float* c,
               int64_t c_row) {
  constexpr uint64_t P = kBf16PanelColumns;
  for (uint64_t j = 0; j < n; j += P) {
    const uint16_t* panel = panels + j * k;
    const uint64_t columns = std::min(P, n - j);
    uint64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      panel_rows<4, kAContiguous>(k, a + i * as.row, as, panel, c + i * c_row + j, c_row, columns);
    }
    const float* ai = a + i * as.row;
    float* ci = c + i * c_row + j;
    switch (m - i) {
      case 3: panel_rows<3, kAContiguous>(k, ai, as, panel, ci, c_row, columns); break;
      case 2: panel_rows<2, kAContiguous>(k, ai, as, panel, ci, c_row, columns); break;
      case 1: panel_rows<1, kAContiguous>(k, ai, as, panel, ci, c_row, columns); break;
      default: break;
    }
  }
}

void gemm_panels_bf16(uint64_t m, uint64_t n, uint64_t k, const float* a, MatrixStrides as, const uint16_t* panels,
                      float* c, int64_t c_row) {
  if (as.col == 1)
    panels_of<true>(m, n, k, a, as, panels, c, c_row);
  else
    panels_of<false>(m, n, k, a, as, panels, c, c_row);
}

// c[i, j] = dot(a[i, :], b[:, j]) with both runs contiguous along k: four
// columns of b share each load of a, two accumulators per column hide the
// multiply-add latency, and one across-vector add ends each sum.
void gemm_dots(uint64_t m, uint64_t n, uint64_t k, const float* a, int64_t a_row, const float* b, int64_t b_col,
               float* c, MatrixStrides cs) {
  for (uint64_t i = 0; i < m; ++i) {
    const float* ai = a + i * a_row;
    uint64_t j = 0;
    for (; j + 4 <= n; j += 4) {
      const float* bj[4] = {b + j * b_col, b + (j + 1) * b_col, b + (j + 2) * b_col, b + (j + 3) * b_col};
      float32x4_t s[4][2];
      for (auto& q : s) q[0] = q[1] = vdupq_n_f32(0.0f);
      uint64_t kk = 0;
      for (; kk + 8 <= k; kk += 8) {
        const float32x4_t a0 = vld1q_f32(ai + kk), a1 = vld1q_f32(ai + kk + 4);
        for (int q = 0; q < 4; ++q) {
          s[q][0] = vfmaq_f32(s[q][0], a0, vld1q_f32(bj[q] + kk));
          s[q][1] = vfmaq_f32(s[q][1], a1, vld1q_f32(bj[q] + kk + 4));
        }
      }
      for (; kk + 4 <= k; kk += 4) {
        const float32x4_t a0 = vld1q_f32(ai + kk);
        for (int q = 0; q < 4; ++q) s[q][0] = vfmaq_f32(s[q][0], a0, vld1q_f32(bj[q] + kk));
      }
      for (int q = 0; q < 4; ++q) {
        float t = vaddvq_f32(vaddq_f32(s[q][0], s[q][1]));
        for (uint64_t r = kk; r < k; ++r) t = std::fma(ai[r], bj[q][r], t);
        c[i * cs.row + (j + q) * cs.col] = t;
      }
    }
    for (; j < n; ++j) {
      const float* bj = b + j * b_col;
      float32x4_t s = vdupq_n_f32(0.0f);
      uint64_t kk = 0;
      for (; kk + 4 <= k; kk += 4) s = vfmaq_f32(s, vld1q_f32(ai + kk), vld1q_f32(bj + kk));
      float t = vaddvq_f32(s);
      for (; kk < k; ++kk) t = std::fma(ai[kk], bj[kk], t);
      c[i * cs.row + j * cs.col] = t;
    }
  }
}

}  // namespace

extern const Kernels kKernels;
const Kernels kKernels{Isa::Neon,
                       neon_loops::add,
                       neon_loops::relu,
                       neon_loops::sigmoid,
                       neon_loops::tanh,
                       neon_loops::channel_affine,
                       neon_loops::gru_gates,
                       neon_loops::depthwise,
                       gemm_rows,
                       gemm_rows_bf16,
                       gemm_panels_bf16,
                       gemm_dots};

}  // namespace corvane::nerva::neon
