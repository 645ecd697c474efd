// The AVX-512 path's products, whose 16-lane code (register tiles, the
// even/odd bfloat16 split and its interleaving store) a machine without
// AVX-512 cannot run: the same source built for AVX2 must give exactly what
// the AVX2 kernels give, float and bfloat16, for the shapes of a hop and of
// streams in lockstep.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/cpu.h"
#include "nerva/kernels.h"

namespace corvane::nerva {
namespace wide16_on_avx2 { extern const Kernels kKernels; }
namespace {

struct Shape {
  uint64_t m, n, k;
};

TEST(WideKernels, ProductsEqualTheAvx2KernelsBitForBit) {
  if (!isa_supported(Isa::Avx2)) GTEST_SKIP() << "CPU lacks avx2";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // 1 x 1536 and 1 x 501: every tile width of one row (16, 8, 4, 3/2/1
  // vectors of 16) and a tail; 2..8 rows: the lockstep tiles and strips.
  const Shape shapes[] = {{1, 1536, 64}, {1, 501, 37}, {1, 40, 5}, {2, 300, 31}, {3, 77, 12},
                          {8, 200, 33},  {5, 96, 20},  {16, 70, 9}, {64, 48, 30}, {64, 12, 30}, {27, 8, 16}};
  for (const Shape& s : shapes) {
    const uint64_t ld = s.n + 3;
    std::vector<float> a(s.m * s.k), b(s.k * ld);
    std::vector<uint16_t> halves(b.size());
    for (float& x : a) x = dist(rng);
    for (uint64_t i = 0; i < b.size(); ++i) {
      uint32_t bits;
      const float x = dist(rng);
      std::memcpy(&bits, &x, sizeof bits);
      halves[i] = uint16_t(bits >> 16);
      bits &= 0xffff0000u;
      std::memcpy(&b[i], &bits, sizeof bits);
    }
    const MatrixStrides as{int64_t(s.k), 1};
    for (bool bf16 : {false, true}) {
      std::vector<float> narrow(s.m * s.n, -7.0f), wide(s.m * s.n, 7.0f);
      if (bf16) {
        avx2::kKernels.gemm_rows_bf16(s.m, s.n, s.k, a.data(), as, halves.data(), int64_t(ld), narrow.data(),
                                      int64_t(s.n));
        wide16_on_avx2::kKernels.gemm_rows_bf16(s.m, s.n, s.k, a.data(), as, halves.data(), int64_t(ld),
                                                wide.data(), int64_t(s.n));
      } else {
        avx2::kKernels.gemm_rows(s.m, s.n, s.k, a.data(), as, b.data(), int64_t(ld), narrow.data(), int64_t(s.n));
        wide16_on_avx2::kKernels.gemm_rows(s.m, s.n, s.k, a.data(), as, b.data(), int64_t(ld), wide.data(),
                                           int64_t(s.n));
      }
      for (uint64_t i = 0; i < narrow.size(); ++i) {
        ASSERT_EQ(std::memcmp(&narrow[i], &wide[i], sizeof(float)), 0)
            << s.m << "x" << s.n << "x" << s.k << (bf16 ? " bf16" : " f32") << " element " << i;
      }
    }
  }
}

// The panel form (streams in lockstep) of the 16-lane source: tiles of four
// panels, one vector each, instead of AVX2's one panel as an even/odd pair;
// the same sums. Columns left after the four-panel tiles: one, two or three
// panels, whole or ragged.
TEST(WideKernels, PanelProductsEqualTheAvx2KernelsBitForBit) {
  if (!isa_supported(Isa::Avx2)) GTEST_SKIP() << "CPU lacks avx2";
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const Shape shapes[] = {{2, 300, 31}, {3, 77, 12}, {8, 200, 33}, {5, 9, 20},
                          {16, 70, 9},  {4, 96, 7},  {6, 90, 11},  {7, 112, 5}};
  for (const Shape& s : shapes) {
    std::vector<float> a(s.m * s.k);
    for (float& x : a) x = dist(rng);
    std::vector<uint16_t> rows(s.k * s.n);
    for (uint16_t& h : rows) {
      const float x = dist(rng);
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      h = uint16_t(bits >> 16);
    }
    std::vector<uint16_t> panels(bf16_panels_size(s.k, s.n));
    pack_bf16_panels(rows.data(), s.k, s.n, int64_t(s.n), panels.data());
    const MatrixStrides as{int64_t(s.k), 1};
    std::vector<float> narrow(s.m * s.n, -7.0f), wide(s.m * s.n, 7.0f);
    avx2::kKernels.gemm_panels_bf16(s.m, s.n, s.k, a.data(), as, panels.data(), narrow.data(), int64_t(s.n));
    wide16_on_avx2::kKernels.gemm_panels_bf16(s.m, s.n, s.k, a.data(), as, panels.data(), wide.data(),
                                              int64_t(s.n));
    for (uint64_t i = 0; i < narrow.size(); ++i) {
      ASSERT_EQ(std::memcmp(&narrow[i], &wide[i], sizeof(float)), 0)
          << s.m << "x" << s.n << "x" << s.k << " element " << i;
    }
  }
}

}  // namespace
}  // namespace corvane::nerva
