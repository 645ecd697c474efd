/*
 * Checks the linear, GRU, convolution and batch norm layers against plain scalar sums, under each
 * instruction set the fixture can force. Weights and inputs are mostly random, and the expected
 * values come from the same parameter tensors the layer was built from. Inputs are usually moved
 * into forward, so a test that needs their values copies them out first. Small pinned cases with
 * results that can be worked by hand stand beside the random ones.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "base/panic.h"
#include "layer_fixture.h"
#include "nerva/layers/batch_norm_2d.h"
#include "nerva/layers/conv2d.h"
#include "nerva/layers/gru.h"
#include "nerva/layers/linear.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

using testing::LayerTest;

class StandardLayers : public LayerTest {};

TEST_P(StandardLayers, LinearOverRanksAndStridedInput) {
  LinearParams p{random({4, 3}), random({3})};
  const Linear linear(p, 4, 3);
  Tensor x = random({2, 4});
  const std::vector<float> xs = values(x);
  Tensor y = linear.forward(arenas(), std::move(x));
  ASSERT_THAT(y.shape(), ::testing::ElementsAre(2, 3));
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < 3; ++j) {
      // Weights are laid out input by output: y[r][j] = bias[j] + the sum over i of x[r][i] * w[i
      // * 3 + j].
      float want = p.bias.data()[j];
      for (int i = 0; i < 4; ++i) want += xs[r * 4 + i] * p.weight.data()[i * 3 + j];
      EXPECT_NEAR(y.data()[r * 3 + j], want, 1e-6);
    }
  // With a rank 4 input only the last axis changes, from 4 to 3; the leading axes pass through.
  Tensor y4 = linear.forward(arenas(), random({1, 2, 5, 4}));
  EXPECT_THAT(y4.shape(), ::testing::ElementsAre(1, 2, 5, 3));

  // A permuted (strided) 3-D input gives the same result as its contiguous copy.
  Tensor base = random({2, 4, 5});
  // Axes are numbered from the front, so the fourth entry just maps to itself for this rank 3
  // tensor. Packed strides of 20, 5, 1 become 20, 1, 5, which makes the last axis step over
  // storage.
  const Tensor permuted = ops::permute_view(base, {0, 2, 1, 3});  // [2, 5, 4]
  Tensor packed = Tensor::owned({2, 5, 4});
  ops::copy_from(packed, permuted);
  Tensor a = linear.forward(arenas(), permuted.view());
  Tensor b = linear.forward(arenas(), std::move(packed));
  // The comparison is exact: both layouts must give equal floats, not merely close ones.
  EXPECT_EQ(values(a), values(b));
}

// Direct single-step GRU in double precision.
void reference_gru_step(const std::vector<float>& x, std::vector<double>& h, const GruLayerParams& p) {
  // Each weight row holds 3 * H columns: the reset gate r first, then the update gate z, then the
  // candidate n. The input and hidden products are kept apart, each with its own bias, because r
  // scales only the hidden part of the candidate.
  const size_t H = h.size(), in = x.size();
  std::vector<double> gi(3 * H), gh(3 * H);
  for (size_t j = 0; j < 3 * H; ++j) {
    gi[j] = p.bias_ih.data()[j];
    gh[j] = p.bias_hh.data()[j];
    for (size_t i = 0; i < in; ++i) gi[j] += x[i] * double(p.weight_ih.data()[i * 3 * H + j]);
    for (size_t i = 0; i < H; ++i) gh[j] += h[i] * p.weight_hh.data()[i * 3 * H + j];
  }
  // h can be overwritten in place because gh was already summed from the old state. The reset gate
  // multiplies the finished hidden product, bias included, rather than h before the product; z
  // near 1 keeps the old state.
  for (size_t i = 0; i < H; ++i) {
    const double r = 1 / (1 + std::exp(-(gi[i] + gh[i])));
    const double z = 1 / (1 + std::exp(-(gi[H + i] + gh[H + i])));
    const double n = std::tanh(gi[2 * H + i] + r * gh[2 * H + i]);
    h[i] = z * h[i] + (1 - z) * n;
  }
}

TEST_P(StandardLayers, GruMatchesReferenceAndStreamsFrameByFrame) {
  const uint64_t in = 12, H = 20, T = 6;
  GruParams params;
  for (int l = 0; l < 2; ++l) {
    // The first layer reads the 12 input features and the second reads the 20 hidden values of the
    // first, so the input weights are 12 x 60 and then 20 x 60.
    params.layers[l] = GruLayerParams{random({l == 0 ? in : H, 3 * H}, 0.4f), random({H, 3 * H}, 0.4f),
                                      random({3 * H}, 0.4f), random({3 * H}, 0.4f)};
  }
  Gru whole(params, 2, H);
  Gru streamed(params, 2, H);
  Tensor seq = random({1, T, in});
  const std::vector<float> xs = values(seq);
  Tensor out = whole.forward(arenas(), seq.view());
  ASSERT_THAT(out.shape(), ::testing::ElementsAre(1, T, H));

  std::vector<double> h0(H, 0.0), h1(H, 0.0);
  for (uint64_t t = 0; t < T; ++t) {
    // The second layer takes the first layer's state after this frame's update, so the two calls
    // must stay in this order.
    reference_gru_step({xs.begin() + t * in, xs.begin() + (t + 1) * in}, h0, *params.layers[0]);
    reference_gru_step(std::vector<float>(h0.begin(), h0.end()), h1, *params.layers[1]);
    // The streamed layer gets one frame per call and must carry its state between calls to match
    // the whole sequence.
    Tensor one = streamed.forward(arenas(), ops::slice(seq, {{0, 1}, {int64_t(t), int64_t(t + 1)}, {}}));
    for (uint64_t i = 0; i < H; ++i) {
      EXPECT_NEAR(out.data()[t * H + i], h1[i], 2e-6);
      EXPECT_NEAR(one.data()[i], out.data()[t * H + i], 2e-6);
    }
  }
  // The final states of the two ways of feeding must be exactly equal, while the outputs above
  // have a tolerance.
  EXPECT_EQ(values(whole.state()), values(streamed.state()));
  whole.reset();
  for (float v : values(whole.state())) EXPECT_EQ(v, 0.0f);
}

TEST_P(StandardLayers, GruPinnedValues) {
  // Zero weights: r = z = 0.5, n = 0, so h halves.
  const uint64_t H = 3;
  Tensor state = Tensor::owned({1, H});
  for (uint64_t i = 0; i < H; ++i) state.data()[i] = float(i + 1);
  GruLayerParams zero{Tensor::owned({2, 3 * H}), Tensor::owned({H, 3 * H}), Tensor::owned({3 * H}),
                      Tensor::owned({3 * H})};
  // step writes the new state over the tensor it is given. The weights are never filled in, so the
  // expected halving relies on owned tensors starting at zero.
  Gru::step(arenas(), Tensor::owned({1, 2}), state, zero);
  EXPECT_THAT(values(state), ::testing::ElementsAre(0.5f, 1.0f, 1.5f));

  // H = 1, candidate weight 1, x = 1, h = 0: h = 0.5 * tanh(1).
  GruLayerParams one{Tensor::owned({1, 3}), Tensor::owned({1, 3}), Tensor::owned({3}), Tensor::owned({3})};
  // With H = 1 the three columns are r, z and n, so index 2 is the candidate's weight. Both gates
  // stay at 0.5, giving 0.5 * 0 + 0.5 * tanh(1), about 0.3808.
  one.weight_ih.data()[2] = 1.0f;
  Tensor x = Tensor::owned({1, 1});
  x.data()[0] = 1.0f;
  Tensor h = Tensor::owned({1, 1});
  Gru::step(arenas(), x, h, one);
  EXPECT_NEAR(h.data()[0], 0.5f * std::tanh(1.0f), 1e-7);
}

TEST_P(StandardLayers, GruBatchedInputMatchesEachRowAlone) {
  const uint64_t in = 5, H = 7, T = 3;
  GruParams params;
  params.layers[0] = GruLayerParams{random({in, 3 * H}), random({H, 3 * H}), random({3 * H}), random({3 * H})};
  Gru batched(params, 1, H);
  Tensor x = random({2, T, in});
  Tensor both = batched.forward(arenas(), x.view());
  for (uint64_t b = 0; b < 2; ++b) {
    // A new layer for each row starts from a clean state; reusing one would carry row 0's state
    // into row 1, which the batched run keeps separate.
    Gru single(params, 1, H);
    Tensor row = single.forward(arenas(), ops::slice(x, {{int64_t(b), int64_t(b + 1)}, {}, {}}));
    for (uint64_t i = 0; i < T * H; ++i) EXPECT_NEAR(row.data()[i], both.data()[b * T * H + i], 1e-6);
  }
}

// The cases below fill these fields by position, so their order matters. {3, 5, 1, 1, 3, 1, 2, 0,
// 1, 2, 32} is 3 to 5 channels in one group, a 1 x 3 kernel, stride 1 by 2, padding 0 by 1 and a 2
// x 32 input. The group count must divide both channel counts.
struct ConvCase {
  uint64_t cin, cout, groups, kh, kw, sh, sw, ph, pw, h, w;
};

// out[o, y, x] = sum over the group's channels and taps, positions outside read as 0.
std::vector<double> reference_conv(const std::vector<float>& in, const std::vector<float>& wt,
                                   const std::vector<float>& bias, const ConvCase& c, uint64_t oh, uint64_t ow) {
  std::vector<double> out(c.cout * oh * ow);
  const uint64_t gin = c.cin / c.groups, gout = c.cout / c.groups;
  for (uint64_t o = 0; o < c.cout; ++o)
    for (uint64_t y = 0; y < oh; ++y)
      for (uint64_t x = 0; x < ow; ++x) {
        double s = bias[o];
        for (uint64_t ci = 0; ci < gin; ++ci)
          for (uint64_t i = 0; i < c.kh; ++i)
            for (uint64_t j = 0; j < c.kw; ++j) {
              // The subtraction is signed because a tap in the top or left padding has a negative
              // position; unsigned arithmetic would wrap around.
              const int64_t iy = int64_t(y * c.sh + i) - int64_t(c.ph);
              const int64_t ix = int64_t(x * c.sw + j) - int64_t(c.pw);
              if (iy < 0 || ix < 0 || iy >= int64_t(c.h) || ix >= int64_t(c.w)) continue;
              // The output's group picks the block of input channels. With 4 to 6 channels in 2
              // groups, gin is 2 and gout is 3, so output 4 is in group 1 and reads channels 2 and
              // 3.
              const uint64_t ch = (o / gout) * gin + ci;
              s += double(wt[((o * gin + ci) * c.kh + i) * c.kw + j]) * in[(ch * c.h + iy) * c.w + ix];
            }
        out[(o * oh + y) * ow + x] = s;
      }
  return out;
}

TEST_P(StandardLayers, ConvolutionModesMatchTheDirectSum) {
  const ConvCase cases[] = {
      // dense
      {3, 5, 1, 1, 1, 1, 1, 0, 0, 4, 6}, {3, 5, 1, 1, 3, 1, 2, 0, 1, 2, 32}, {2, 4, 1, 3, 3, 1, 1, 1, 1, 5, 7},
      {2, 4, 1, 2, 3, 1, 2, 0, 1, 3, 9}, {1, 6, 1, 3, 3, 2, 2, 0, 0, 7, 7},
      // grouped
      {4, 6, 2, 1, 3, 1, 1, 0, 1, 2, 8}, {6, 4, 2, 3, 3, 1, 2, 1, 1, 4, 10}, {4, 8, 4, 1, 1, 1, 1, 0, 0, 3, 5},
      {6, 9, 3, 2, 3, 1, 1, 0, 0, 3, 6},
      // depthwise (per channel multiplier 1 and 2)
      {4, 4, 4, 1, 1, 1, 1, 0, 0, 2, 8}, {4, 4, 4, 1, 1, 1, 2, 0, 0, 2, 8}, {4, 4, 4, 1, 3, 1, 2, 0, 1, 3, 96},
      {3, 6, 3, 3, 3, 1, 1, 1, 1, 4, 5}, {3, 3, 3, 2, 3, 1, 1, 0, 1, 3, 6}, {2, 2, 2, 3, 3, 2, 2, 1, 1, 6, 6},
      {4, 4, 4, 1, 3, 1, 1, 0, 0, 1, 5},
      // four and eight outputs per input channel: one product per channel
      {2, 8, 2, 3, 3, 1, 1, 0, 1, 3, 24}, {2, 16, 2, 2, 3, 1, 2, 1, 1, 4, 10},
      // stride 2 on odd widths: the vector loads must stop before the row's end
      {2, 4, 2, 1, 3, 1, 2, 0, 1, 2, 67}, {2, 2, 2, 1, 5, 1, 2, 0, 0, 1, 41},
      // rows of 8 to 24 outputs (half- and quarter-width vectors), padding wider than the row
      {3, 3, 3, 2, 3, 1, 1, 1, 1, 3, 24}, {2, 2, 2, 1, 3, 1, 1, 0, 1, 1, 12}, {2, 2, 2, 1, 5, 1, 1, 0, 4, 1, 3},
      // no column padding and whole vectors inside the row: rows read in place
      {3, 3, 3, 2, 3, 1, 1, 0, 0, 2, 18}, {2, 2, 2, 3, 1, 1, 1, 1, 0, 4, 16},
      // stride 3, and planes too wide for the zero-bordered copy, take the per-tap loops
      {2, 2, 2, 1, 3, 1, 3, 0, 1, 2, 20}, {2, 4, 2, 3, 3, 1, 2, 1, 1, 3, 1500},
      // a kernel too long for the direct loops runs as a grouped product
      {2, 2, 2, 1, 33, 1, 1, 0, 16, 1, 40},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " g" << c.groups << " k" << c.kh << "x"
                                      << c.kw << " s" << c.sh << "," << c.sw << " p" << c.ph << "," << c.pw);
    Conv2dConfig cfg;
    cfg.in_channels = c.cin;
    cfg.out_channels = c.cout;
    cfg.groups = c.groups;
    cfg.kernel[0] = c.kh;
    cfg.kernel[1] = c.kw;
    cfg.stride[0] = c.sh;
    cfg.stride[1] = c.sw;
    cfg.padding[0] = c.ph;
    cfg.padding[1] = c.pw;
    // Each output channel has one flat row of weights, ordered by group input channel, kernel row
    // and kernel column, as reference_conv indexes it.
    Conv2dParams p{random({c.cout, c.cin / c.groups * c.kh * c.kw}), random({c.cout})};
    const Conv2d conv(p, cfg);
    Tensor x = random({1, c.cin, c.h, c.w});
    // The reference must be computed before forward, which consumes x.
    const auto want = reference_conv(values(x), values(p.weight), values(p.bias), c, conv.output_height(c.h),
                                     conv.output_width(c.w));
    Tensor y = conv.forward(arenas(), std::move(x));
    // A wrong shape ends the test here, before got is used to index want.
    ASSERT_THAT(y.shape(), ::testing::ElementsAre(1, c.cout, conv.output_height(c.h), conv.output_width(c.w)));
    const auto got = values(y);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
  }
}

TEST_P(StandardLayers, ConvolutionShapesAndCentreTap) {
  Conv2dConfig cfg;
  cfg.kernel[0] = cfg.kernel[1] = 3;
  cfg.padding[0] = cfg.padding[1] = 1;
  Conv2dParams p{random({1, 9}), random({1})};
  Tensor x = Tensor::owned({1, 1, 1});
  x.data()[0] = 2.0f;
  Tensor y = Conv2d(p, cfg).forward(arenas(), std::move(x));
  // With padding 1 around a single value, only the middle tap of the 3 x 3 kernel, index 1 * 3 + 1
  // = 4, lands on the input. The input has rank 3, without a batch axis.
  EXPECT_FLOAT_EQ(y.data()[0], p.weight.data()[4] * 2.0f + p.bias.data()[0]);

  Conv2dConfig strided;
  strided.kernel[1] = 3;
  strided.stride[1] = 2;
  strided.padding[1] = 1;
  // An empty tensor stands for no bias. The width is (32 + 2 - 3) / 2 + 1 = 16 with integer
  // division, and 96 gives 95 / 2 + 1 = 48.
  Conv2dParams q{random({1, 3}), Tensor()};
  EXPECT_EQ(Conv2d(q, strided).output_width(32), 16u);
  EXPECT_EQ(Conv2d(q, strided).output_width(96), 48u);
  // A rank 1 input must be refused with a Panic.
  EXPECT_THROW(Conv2d(q, strided).forward(arenas(), random({4})), Panic);
}

TEST_P(StandardLayers, BatchNormPinnedExample) {
  BatchNorm2dParams p{Tensor::owned({1}), Tensor::owned({1}), Tensor::owned({1}), Tensor::owned({1})};
  p.gamma.data()[0] = 2.0f;
  p.beta.data()[0] = 1.0f;
  p.running_mean.data()[0] = 0.5f;
  p.running_var.data()[0] = 3.0f;
  const BatchNorm2d norm(p, 1e-5f);
  // Normalising and then scaling folds into one multiply and one add: s = gamma / sqrt(var + eps),
  // about 1.1547, and the offset is beta - mean * s, about 0.4226. An input equal to the mean,
  // 0.5, therefore comes out as beta, 1.
  const float s = 2.0f / std::sqrt(3.00001f);
  // Two items of 3 x 7 values: whole vectors and a tail, owned (normalised in
  // place) and borrowed (copied), with and without the fused ReLU.
  for (const bool borrowed : {false, true}) {
    for (const bool then_relu : {false, true}) {
      Tensor x = random({2, 1, 3, 7}, 4.0f);
      // A NaN must pass through the plain path but become 0 under the fused ReLU, so it is checked
      // apart from the numeric comparison.
      x.data()[5] = std::nanf("");
      // The copy is needed because an owned x is moved away and normalised in place.
      const auto xs = values(x);
      Tensor y = norm.forward(arenas(), borrowed ? Tensor::borrowed(x.data(), {2, 1, 3, 7}) : std::move(x),
                              then_relu);
      ASSERT_EQ(values(y).size(), xs.size());
      for (size_t i = 0; i < xs.size(); ++i) {
        const float expected = xs[i] * s + (1.0f - 0.5f * s);
        if (i == 5) {
          if (then_relu) EXPECT_EQ(y.data()[i], 0.0f);
          else EXPECT_TRUE(std::isnan(y.data()[i]));
        } else {
          EXPECT_NEAR(y.data()[i], then_relu ? std::max(expected, 0.0f) : expected, 1e-5)
              << "value " << i << (borrowed ? " borrowed" : " owned") << (then_relu ? " relu" : "");
        }
      }
      // Only the borrowed case can look at x again; in the other case it has been moved from.
      if (borrowed) {
        EXPECT_NEAR(x.data()[0], xs[0], 0.0f) << "a borrowed input is left as it was";
      }
    }
  }
}

CVN_INSTANTIATE_FOR_ALL_ISAS(StandardLayers);

}  // namespace
}  // namespace corvane::nerva
