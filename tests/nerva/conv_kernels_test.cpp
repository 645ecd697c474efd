// The convolutions' direct kernels on every instruction-set path the CPU has,
// against sums in double precision: every strip width and row remainder of
// the products, every padding edge of the row convolutions, each step of the
// epilogue, and the general depthwise kernel they replace.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "layer_fixture.h"
#include "nerva/conv_kernels.h"
#include "nerva/kernels.h"

namespace corvane::nerva {
namespace {

using testing::LayerTest;

class ConvKernelsTest : public LayerTest {
 protected:
  std::vector<float> random_values(uint64_t n, float scale = 1.0f) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng_);
    return v;
  }
};

// The epilogues a convolution can carry; `channels` values of each part.
struct Epilogues {
  std::vector<float> bias, scale, shift;
  ChannelEpilogue of(int kind) const {
    switch (kind) {
      case 0: return {};
      case 1: return {bias.data(), nullptr, nullptr, false};
      case 2: return {nullptr, scale.data(), shift.data(), false};
      case 3: return {nullptr, nullptr, nullptr, true};
      default: return {bias.data(), scale.data(), shift.data(), true};
    }
  }
};
constexpr int kEpilogueKinds = 5;

double finish(double v, const ChannelEpilogue& e, uint64_t o) {
  if (e.bias) v += e.bias[o];
  if (e.scale) v = v * e.scale[o] + e.shift[o];
  if (e.relu) v = v > 0 ? v : 0.0;  // NaN fails the comparison: 0
  return v;
}

TEST_P(ConvKernelsTest, ProductMatchesTheDirectSum) {
  struct Shape {
    uint64_t rows, columns, depth;
  };
  // Columns: 1 to 12 vectors of 8 (the network's 8, 16, 48 and 96 bins among
  // them) and tails short of a vector of 16, 8 and 4; rows: each remainder of
  // the tiles; depth 1 and odd depths around the four-step unrolling.
  const Shape shapes[] = {{64, 96, 64}, {13, 48, 7},  {7, 16, 9},  {12, 8, 64}, {130, 8, 3}, {5, 24, 33},
                          {3, 40, 5},   {1, 32, 384}, {9, 100, 6}, {6, 13, 11}, {2, 4, 1},   {11, 3, 2},
                          {1, 1, 1},    {4, 200, 17}, {5, 56, 4},  {10, 72, 2}};
  for (const Shape& s : shapes) {
    const auto w = random_values(s.rows * s.depth), in = random_values(s.depth * s.columns);
    const Epilogues parts{random_values(s.rows), random_values(s.rows, 2.0f), random_values(s.rows)};
    for (int kind = 0; kind < kEpilogueKinds; ++kind) {
      SCOPED_TRACE(::testing::Message() << s.rows << " x " << s.columns << " x " << s.depth << " epilogue " << kind);
      const ChannelEpilogue e = parts.of(kind);
      std::vector<float> out(s.rows * s.columns + 1, 7.0f);
      conv_kernels().product(s.rows, s.columns, s.depth, w.data(), in.data(), out.data(), e);
      for (uint64_t o = 0; o < s.rows; ++o)
        for (uint64_t x = 0; x < s.columns; ++x) {
          double sum = 0;
          for (uint64_t i = 0; i < s.depth; ++i) sum += double(w[o * s.depth + i]) * in[i * s.columns + x];
          ASSERT_NEAR(out[o * s.columns + x], finish(sum, e, o), 1e-4 * (1 + std::sqrt(double(s.depth))))
              << "row " << o << " column " << x;
        }
      EXPECT_EQ(out.back(), 7.0f) << "wrote past the output";
    }
  }
}

TEST_P(ConvKernelsTest, ReluTurnsNanToZeroAndKeepsTheOtherColumns) {
  // A NaN input poisons its column's sums; the ReLU makes them 0 as the
  // engine's relu does, and the column beside it keeps its values.
  const uint64_t rows = 5, columns = 16, depth = 3;
  const auto w = random_values(rows * depth);
  auto in = random_values(depth * columns);
  in[1 * columns + 9] = std::nanf("");
  std::vector<float> out(rows * columns), plain(rows * columns);
  conv_kernels().product(rows, columns, depth, w.data(), in.data(), out.data(), {nullptr, nullptr, nullptr, true});
  conv_kernels().product(rows, columns, depth, w.data(), in.data(), plain.data(), {});
  for (uint64_t o = 0; o < rows; ++o) {
    EXPECT_TRUE(std::isnan(plain[o * columns + 9]));
    EXPECT_EQ(out[o * columns + 9], 0.0f);
    EXPECT_EQ(out[o * columns + 8], std::max(0.0f, plain[o * columns + 8]));
  }
}

TEST_P(ConvKernelsTest, RowDepthwiseMatchesTheDirectSumAndTheGeneralKernel) {
  struct Case {
    uint64_t kernel_width, stride, width, rows, channels, per_channel;
  };
  // Stride 1: rows of one vector of 4, 8 or 16 (both padding lanes in one
  // vector), of several (the edges in different vectors) and of a vector and
  // a half. Stride 2: 8 to 96 inputs. The 1 x 1 kernel scales each plane.
  const Case cases[] = {{3, 1, 8, 1, 6, 1},  {3, 1, 4, 2, 3, 1},  {3, 1, 16, 1, 5, 2}, {3, 1, 32, 1, 4, 1},
                        {3, 1, 96, 1, 3, 1}, {3, 1, 24, 3, 2, 1}, {3, 1, 12, 1, 2, 3}, {3, 2, 8, 1, 4, 1},
                        {3, 2, 16, 2, 3, 1}, {3, 2, 32, 1, 5, 2}, {3, 2, 96, 1, 2, 1}, {3, 2, 40, 1, 2, 1},
                        {1, 1, 8, 1, 4, 1},  {1, 1, 32, 2, 3, 2}, {1, 1, 20, 1, 2, 1}};
  for (const Case& c : cases) {
    ASSERT_TRUE(row_depthwise_fits(c.kernel_width, c.stride, c.kernel_width / 2));
    ASSERT_TRUE(row_depthwise_fits_width(c.width, c.stride));
    const uint64_t pad = c.kernel_width / 2, out_width = (c.width + 2 * pad - c.kernel_width) / c.stride + 1;
    const uint64_t planes = c.channels * c.per_channel;
    const auto in = random_values(c.channels * c.rows * c.width);
    const auto taps = random_values(planes * c.kernel_width);
    const Epilogues parts{random_values(planes), random_values(planes, 2.0f), random_values(planes)};
    const RowDepthwiseShape shape{c.rows, c.width, out_width, c.kernel_width, c.stride};
    for (int kind = 0; kind < kEpilogueKinds; ++kind) {
      SCOPED_TRACE(::testing::Message() << "1x" << c.kernel_width << " stride " << c.stride << " width " << c.width
                                        << " x" << c.per_channel << " epilogue " << kind);
      const ChannelEpilogue e = parts.of(kind);
      std::vector<float> out(planes * c.rows * out_width + 1, 7.0f);
      conv_kernels().row_depthwise(in.data(), taps.data(), out.data(), shape, c.channels, c.per_channel, e);
      for (uint64_t o = 0; o < planes; ++o)
        for (uint64_t r = 0; r < c.rows; ++r)
          for (uint64_t x = 0; x < out_width; ++x) {
            double sum = 0;
            for (uint64_t j = 0; j < c.kernel_width; ++j) {
              const int64_t ix = int64_t(x * c.stride + j) - int64_t(pad);
              if (ix < 0 || ix >= int64_t(c.width)) continue;
              sum += double(taps[o * c.kernel_width + j]) * in[((o / c.per_channel) * c.rows + r) * c.width + ix];
            }
            ASSERT_NEAR(out[(o * c.rows + r) * out_width + x], finish(sum, e, o), 1e-5)
                << "plane " << o << " row " << r << " column " << x;
          }
      EXPECT_EQ(out.back(), 7.0f) << "wrote past the output";
      if (kind != 0) continue;
      // Without an epilogue: what the general depthwise kernel gives, value for value.
      const DepthwiseShape general{c.rows, c.width, c.rows, out_width, 1, c.kernel_width, 1, c.stride, 0, pad, 1, 1};
      std::vector<float> want(planes * c.rows * out_width);
      kernels().depthwise(in.data(), taps.data(), want.data(), general, c.channels, c.per_channel);
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(out[i], want[i]) << i;
    }
  }
}

TEST(RowDepthwiseFits, KernelsStridesPaddingAndWidths) {
  EXPECT_TRUE(row_depthwise_fits(3, 1, 1));
  EXPECT_TRUE(row_depthwise_fits(3, 2, 1));
  EXPECT_TRUE(row_depthwise_fits(1, 1, 0));
  EXPECT_FALSE(row_depthwise_fits(3, 1, 0));  // a valid convolution reads no padding column
  EXPECT_FALSE(row_depthwise_fits(3, 3, 1));
  EXPECT_FALSE(row_depthwise_fits(1, 2, 0));
  EXPECT_FALSE(row_depthwise_fits(5, 1, 2));
  EXPECT_TRUE(row_depthwise_fits_width(4, 1));
  EXPECT_FALSE(row_depthwise_fits_width(6, 1));  // not whole vectors of 4
  EXPECT_TRUE(row_depthwise_fits_width(8, 2));
  EXPECT_FALSE(row_depthwise_fits_width(12, 2));  // 6 outputs
  EXPECT_FALSE(row_depthwise_fits_width(0, 1));
}

CVN_INSTANTIATE_FOR_ALL_ISAS(ConvKernelsTest);

}  // namespace
}  // namespace corvane::nerva
