#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/cpu.h"
#include "nerva/arena.h"
#include "nerva/gemm.h"
#include "nerva/kernels.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

struct Layout {
  bool a_transposed;  // a stored as [k, m]
  bool b_transposed;  // b stored as [n, k]
  bool c_transposed;  // c stored as [n, m]
  uint64_t pad;       // extra columns in every stored row (a slice of a wider matrix)
};

struct Shape {
  uint64_t m, n, k;
};

// A matrix stored with the given orientation and row padding, filled with
// random values; returns the strides that address it as rows x cols.
MatrixStrides fill(std::vector<float>& storage, uint64_t rows, uint64_t cols, bool transposed,
                   uint64_t pad, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const uint64_t outer = transposed ? cols : rows;
  const uint64_t inner = (transposed ? rows : cols) + pad;
  storage.assign(outer * inner + 1, 0.0f);
  for (float& x : storage) x = dist(rng);
  const auto ld = static_cast<int64_t>(inner);
  return transposed ? MatrixStrides{1, ld} : MatrixStrides{ld, 1};
}

class GemmTest : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (!force_isa(GetParam())) GTEST_SKIP() << "CPU lacks " << isa_name(GetParam());
  }
  void TearDown() override { clear_forced_isa(); }
};

TEST_P(GemmTest, MatchesDirectSumForEveryLayout) {
  std::mt19937 rng(42);
  // 1 x 501: a batch-1 row whose columns take every register-tile width the
  // kernels have (16, 8, 4 and 3 or 2 vectors) and a scalar tail.
  const Shape shapes[] = {{1, 1, 1},   {1, 1536, 512}, {1, 96, 64}, {3, 17, 9},  {10, 96, 64},  {5, 33, 70},
                          {128, 96, 128}, {7, 5, 0},   {4, 64, 3},  {2, 300, 31}, {1, 501, 37},
                          // Streams in lockstep: a few rows, column strips with a ragged last one.
                          {8, 200, 33},   {6, 45, 20},  {3, 77, 12}, {16, 40, 9},
                          // 1x1 convolutions over a few bins: 8-row tiles of one vector, rows left over.
                          {64, 8, 64},    {29, 13, 9}};
  for (const Shape& s : shapes) {
    for (int bits = 0; bits < 8; ++bits) {
      for (uint64_t pad : {0, 3}) {
        const Layout l{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, pad};
        std::vector<float> a, b, c;
        const MatrixStrides as = fill(a, s.m, s.k, l.a_transposed, pad, rng);
        const MatrixStrides bs = fill(b, s.k, s.n, l.b_transposed, pad, rng);
        const MatrixStrides cs = fill(c, s.m, s.n, l.c_transposed, pad, rng);
        std::vector<float> before = c;
        sgemm(s.m, s.n, s.k, a.data(), as, b.data(), bs, c.data(), cs);
        for (uint64_t i = 0; i < s.m; ++i) {
          for (uint64_t j = 0; j < s.n; ++j) {
            double want = 0.0;
            for (uint64_t q = 0; q < s.k; ++q)
              want += double(a[i * as.row + q * as.col]) * b[q * bs.row + j * bs.col];
            const float got = c[i * cs.row + j * cs.col];
            ASSERT_NEAR(got, want, 1e-5 * (1.0 + std::sqrt(double(s.k))))
                << s.m << "x" << s.n << "x" << s.k << " layout " << bits << " pad " << pad;
            before[i * cs.row + j * cs.col] = got;
          }
        }
        // Nothing outside the destination's elements is touched.
        ASSERT_EQ(before, c);
      }
    }
  }
}

TEST_P(GemmTest, MatmulAcceptsAColumnSliceOperand) {
  auto arenas = Arenas::create(0, 1 << 16, 1 << 16).arenas;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Tensor wide = Tensor::owned({6, 20});
  Tensor b = Tensor::owned({8, 5});
  for (float& x : std::span(wide.data(), wide.len())) x = dist(rng);
  for (float& x : std::span(b.data(), b.len())) x = dist(rng);
  const Tensor a = ops::slice(wide, {ops::Range{0, ops::kToEnd}, ops::Range{4, 12}});
  ASSERT_EQ(a.stride(0), 20u);
  const Tensor packed = ops::contiguous(a, arenas->stack());
  Tensor out1 = Tensor::owned({6, 5});
  Tensor out2 = Tensor::owned({6, 5});
  ops::matmul(a, b, out1);
  ops::matmul(packed, b, out2);
  for (uint64_t i = 0; i < 30; ++i) EXPECT_FLOAT_EQ(out1.data()[i], out2.data()[i]);
}

// Weights held as bfloat16 (the high halves of floats that have nothing in
// their low halves) must give exactly the float product: same kernel order,
// exact widening. Row strides with padding, every tail width, several rows.
TEST_P(GemmTest, Bfloat16RowsGiveTheFloatProductBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const Shape shapes[] = {{1, 1536, 512}, {1, 96, 64}, {1, 5, 3},  {3, 17, 9},
                          {5, 33, 70},    {2, 300, 31}, {1, 0, 4}, {1, 501, 37},
                          {8, 200, 33},   {7, 45, 20},  {3, 77, 12}};
  for (const Shape& s : shapes) {
    for (uint64_t pad : {0, 5}) {
      const uint64_t ld = s.n + pad;
      Tensor a = Tensor::owned({s.m, s.k});
      Tensor b = Tensor::owned({s.k, ld});
      std::vector<uint16_t> halves(b.len());
      for (float& x : std::span(a.data(), a.len())) x = dist(rng);
      for (uint64_t i = 0; i < b.len(); ++i) {
        uint32_t bits;
        const float x = dist(rng);
        std::memcpy(&bits, &x, sizeof bits);
        halves[i] = uint16_t(bits >> 16);
        bits &= 0xffff0000u;
        std::memcpy(b.data() + i, &bits, sizeof bits);
      }
      const Tensor b_view = ops::slice(b, {ops::Range{0, ops::kToEnd}, ops::Range{0, int64_t(s.n)}});
      Tensor from_floats = Tensor::owned({s.m, s.n});
      Tensor from_halves = Tensor::owned({s.m, s.n});
      ops::matmul(a, b_view, from_floats);
      ops::matmul(a, b_view, halves.data(), from_halves);
      for (uint64_t i = 0; i < from_floats.len(); ++i) {
        ASSERT_EQ(std::memcmp(from_floats.data() + i, from_halves.data() + i, sizeof(float)), 0)
            << s.m << "x" << s.n << "x" << s.k << " pad " << pad << " element " << i;
      }
    }
  }
}

// The panel form of the bfloat16 weights, which streams in lockstep read,
// must give what the row form gives, bit for bit, for every row count (whole
// groups of four and each remainder), a ragged or lone last panel, a strided
// left operand and a destination wider than the product, whose extra columns
// stay untouched.
TEST_P(GemmTest, Bfloat16PanelsGiveTheRowProductBitForBit) {
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const Shape shapes[] = {{2, 16, 5},   {3, 7, 9},    {4, 48, 33},  {5, 33, 20}, {6, 120, 17},
                          {7, 1, 3},    {8, 200, 31}, {9, 64, 64},  {8, 0, 4},   {2, 17, 0},
                          {16, 768, 13}};
  const Kernels& kern = kernels();
  for (const Shape& s : shapes) {
    const uint64_t a_pad = 3, c_pad = 5;
    std::vector<float> a(s.m * (s.k + a_pad));
    for (float& x : a) x = dist(rng);
    std::vector<uint16_t> rows(s.k * s.n);
    for (uint16_t& h : rows) {
      const float x = dist(rng);
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      h = uint16_t(bits >> 16);
    }
    std::vector<uint16_t> panels(bf16_panels_size(s.k, s.n), 0xffff);
    pack_bf16_panels(rows.data(), s.k, s.n, int64_t(s.n), panels.data());
    const MatrixStrides as{int64_t(s.k + a_pad), 1};
    const int64_t c_row = int64_t(s.n + c_pad);
    std::vector<float> from_rows(s.m * c_row, 3.0f), from_panels(s.m * c_row, 3.0f);
    kern.gemm_rows_bf16(s.m, s.n, s.k, a.data(), as, rows.data(), int64_t(s.n), from_rows.data(), c_row);
    kern.gemm_panels_bf16(s.m, s.n, s.k, a.data(), as, panels.data(), from_panels.data(), c_row);
    for (uint64_t i = 0; i < from_rows.size(); ++i) {
      ASSERT_EQ(std::memcmp(&from_rows[i], &from_panels[i], sizeof(float)), 0)
          << s.m << "x" << s.n << "x" << s.k << " element " << i;
      if (i % c_row >= s.n) {
        ASSERT_EQ(from_panels[i], 3.0f) << "wrote past the product's columns";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, GemmTest, ::testing::Values(Isa::Portable, Isa::Avx2, Isa::Avx512, Isa::Neon),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

}  // namespace
}  // namespace corvane::nerva
