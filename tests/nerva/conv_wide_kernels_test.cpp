// The AVX-512 path's convolution kernels, which a machine without AVX-512
// cannot run: the same source built for AVX2 at 16 lanes must give exactly
// what the AVX2 kernels give (every value is summed in the same order at any
// width), for the network's shapes and the tails short of 16 and 8 lanes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/cpu.h"
#include "nerva/conv_kernels.h"

namespace corvane::nerva {
namespace wide16_on_avx2 { extern const ConvKernels kConvKernels; }
namespace {

void expect_same_bits(const std::vector<float>& narrow, const std::vector<float>& wide, const char* what) {
  ASSERT_EQ(narrow.size(), wide.size());
  for (size_t i = 0; i < narrow.size(); ++i)
    ASSERT_EQ(std::memcmp(&narrow[i], &wide[i], sizeof(float)), 0) << what << " element " << i;
}

TEST(WideConvKernels, EqualTheAvx2KernelsBitForBit) {
  if (!isa_supported(Isa::Avx2)) GTEST_SKIP() << "CPU lacks avx2";
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto random = [&](uint64_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
  };
  const std::vector<float> bias = random(256), scale = random(256), shift = random(256);
  const ChannelEpilogue e{bias.data(), scale.data(), shift.data(), true};

  struct Product {
    uint64_t rows, columns, depth;
  };
  for (const Product& s : {Product{64, 96, 64}, Product{128, 48, 128}, Product{128, 8, 64}, Product{13, 16, 9},
                           Product{5, 36, 7}, Product{3, 100, 5}}) {
    const auto w = random(s.rows * s.depth), in = random(s.depth * s.columns);
    std::vector<float> narrow(s.rows * s.columns), wide(narrow.size());
    avx2::kConvKernels.product(s.rows, s.columns, s.depth, w.data(), in.data(), narrow.data(), e);
    wide16_on_avx2::kConvKernels.product(s.rows, s.columns, s.depth, w.data(), in.data(), wide.data(), e);
    expect_same_bits(narrow, wide, "product");
  }

  for (const RowDepthwiseShape& s : {RowDepthwiseShape{1, 8, 8, 3, 1}, RowDepthwiseShape{1, 32, 32, 3, 1},
                                     RowDepthwiseShape{1, 96, 48, 3, 2}, RowDepthwiseShape{2, 16, 8, 3, 2},
                                     RowDepthwiseShape{1, 24, 24, 3, 1}, RowDepthwiseShape{1, 32, 32, 1, 1}}) {
    const uint64_t channels = 6;
    const auto in = random(channels * s.rows * s.width), taps = random(channels * s.kernel_width);
    std::vector<float> narrow(channels * s.rows * s.out_width), wide(narrow.size());
    avx2::kConvKernels.row_depthwise(in.data(), taps.data(), narrow.data(), s, channels, 1, e);
    wide16_on_avx2::kConvKernels.row_depthwise(in.data(), taps.data(), wide.data(), s, channels, 1, e);
    expect_same_bits(narrow, wide, "row depthwise");
  }
}

}  // namespace
}  // namespace corvane::nerva
