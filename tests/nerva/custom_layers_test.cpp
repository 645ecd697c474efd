/*
 * Checks the layers that are built from simpler ones: grouped linear projections, a GRU between
 * two projections, and convolution blocks with norm, activation or channel interleaving. Where it
 * can, a test builds the same result from plain layers or from sums in double precision and
 * compares the two; otherwise it changes part of an input or repeats a call and looks at which
 * outputs move. The fixture makes random parameters, which stay in local variables while the
 * layers built from them run.
 */
#include <gmock/gmock.h>

#include "base/panic.h"
#include "layer_fixture.h"
#include "nerva/custom_layers/conv2d_norm_act.h"
#include "nerva/custom_layers/grouped_linear.h"
#include "nerva/custom_layers/squeezed_gru.h"
#include "nerva/layers/linear.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

using testing::LayerTest;

class CompositeLayers : public LayerTest {
 protected:
  // Splits an in x out projection into equal blocks, each with its own weight and bias. The
  // divisions are integer ones, so groups must divide both sizes: 8 groups of 2048 to 512 give
  // weights of 256 x 64.
  std::vector<LinearParams> random_groups(uint64_t groups, uint64_t in, uint64_t out) {
    std::vector<LinearParams> g;
    for (uint64_t i = 0; i < groups; ++i) g.push_back({random({in / groups, out / groups}), random({out / groups})});
    return g;
  }
  // The pointers lead into the vector's own storage, so g must neither be resized nor destroyed
  // while they are in use. The tests bind g to a named local for this reason.
  static std::vector<const LinearParams*> pointers(const std::vector<LinearParams>& g) {
    std::vector<const LinearParams*> p;
    for (const auto& x : g) p.push_back(&x);
    return p;
  }
  // Random values can be negative or near zero, but a variance goes under a square root and then
  // divides. Taking the magnitude and adding 0.5 keeps each running_var at 0.5 or more.
  BatchNorm2dParams random_norm(uint64_t c) {
    BatchNorm2dParams n{random({c}), random({c}), random({c}), random({c})};
    for (uint64_t i = 0; i < c; ++i) n.running_var.data()[i] = std::fabs(n.running_var.data()[i]) + 0.5f;
    return n;
  }
};

TEST_P(CompositeLayers, GroupedLinearSingleGroupIsLinear) {
  const auto groups = random_groups(1, 24, 10);
  const GroupedLinear grouped(pointers(groups), 24, 10);
  const Linear plain(groups[0], 24, 10);
  Tensor x = random({2, 3, 24});
  EXPECT_EQ(values(grouped.forward(arenas(), x.view())), values(plain.forward(arenas(), x.view())));
}

// With 8 groups, inputs 256g to 256g+255 may reach only outputs 64g to 64g+63. For g = 3, raising
// inputs 768 to 1023 must change outputs 192 to 255 and leave the other 448 exactly as they were.
TEST_P(CompositeLayers, GroupedLinearIsBlockDiagonal) {
  const auto groups = random_groups(8, 2048, 512);
  const GroupedLinear layer(pointers(groups), 2048, 512);
  Tensor x = random({1, 2048});
  const Tensor base = layer.forward(arenas(), x.view());
  const auto before = values(base);
  for (uint64_t g : {0, 3, 7}) {
    // A new copy is needed on each pass because forward receives it by move, and x itself has to
    // stay as it was when the base was computed.
    Tensor bumped = Tensor::owned({1, 2048});
    ops::copy_from(bumped, x);
    for (uint64_t i = 256 * g; i < 256 * g + 256; ++i) bumped.data()[i] += 1.0f;
    const auto after = values(layer.forward(arenas(), std::move(bumped)));
    for (uint64_t j = 0; j < 512; ++j) {
      const bool inside = j / 64 == g;
      EXPECT_EQ(after[j] != before[j], inside) << "group " << g << " output " << j;
    }
  }
  // An input of four dimensions must end in a Panic with this exact text; reaching FAIL means that
  // forward returned normally.
  try {
    layer.forward(arenas(), random({1, 1, 1, 2048}));
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "4-dimensional inputs are not supported");
  }
}

TEST_P(CompositeLayers, SqueezedGruCarriesStateUntilReset) {
  const auto in = random_groups(4, 32, 16);
  const auto out = random_groups(2, 16, 8);
  GruParams gru;
  // The 48 columns are three sets of 16, one for each of the GRU's two gates and its candidate
  // state, at a hidden size of 16. Just layer 0 is filled, since the layer count passed below is
  // 1.
  gru.layers[0] = GruLayerParams{random({16, 48}), random({16, 48}), random({48}), random({48})};
  SqueezedGru layer(GroupedLinear(pointers(in), 32, 16), gru, 1, GroupedLinear(pointers(out), 16, 8));
  Tensor x = random({1, 1, 32});
  const auto first = values(layer.forward(arenas(), x.view()));
  const auto second = values(layer.forward(arenas(), x.view()));
  // Both calls get the same input, so a difference can come only from the state kept between them.
  // After the reset the first result must return exactly.
  EXPECT_NE(first, second);
  for (float v : first) EXPECT_GE(v, 0.0f);  // ReLU after the output projection
  layer.reset();
  EXPECT_EQ(values(layer.forward(arenas(), x.view())), first);

  // Without recurrent layers the projections alone run.
  SqueezedGru plain(GroupedLinear(pointers(in), 32, 16), GruParams{}, 0, std::nullopt);
  // The last dimension is 16, the input projection's width, because there is no output projection
  // to bring it down to 8.
  EXPECT_THAT(plain.forward(arenas(), x.view()).shape(), ::testing::ElementsAre(1, 1, 16));
}

TEST_P(CompositeLayers, ConvBlockGroupingRules) {
  // In these cases the group count is the greatest common divisor of the channel counts: 128 and
  // 10 give 2, 64 and 32 give 32. A pointwise convolution follows only where there is more than
  // one group and the kernel is larger than 1 x 1.
  struct Case {
    uint64_t cin, cout, kt, kf, groups;
    bool pointwise;
  } cases[] = {{1, 128, 3, 3, 1, false}, {128, 128, 1, 1, 128, false}, {128, 10, 1, 1, 2, false},
               {64, 64, 1, 3, 64, true}, {64, 32, 2, 3, 32, true}};
  for (const Case& c : cases) {
    Conv2dNormActConfig cfg;
    cfg.in_channels = c.cin;
    cfg.out_channels = c.cout;
    cfg.kernel_time = c.kt;
    cfg.kernel_freq = c.kf;
    cfg.separable = true;
    EXPECT_EQ(cfg.groups(), c.groups);
    EXPECT_EQ(cfg.uses_pointwise(), c.pointwise);
  }
}

TEST_P(CompositeLayers, ConvBlockTimePaddingAndStrides) {
  Conv2dNormActConfig cfg;
  cfg.in_channels = 2;
  cfg.out_channels = 4;
  cfg.kernel_time = 3;
  cfg.kernel_freq = 3;
  cfg.pad_time = false;
  // Each of the 4 outputs has 2 x 3 x 3 = 18 weights, stored as one flat row: input channels, then
  // kernel time, then kernel frequency.
  Conv2dParams conv{random({4, 2 * 9}), Tensor()};
  const auto norm = random_norm(4);
  const Conv2dNormAct no_pad(cfg, conv, nullptr, &norm);
  // Three frames under a kernel of three leave one frame without time padding, while the 8 bins
  // remain because frequency is still padded.
  EXPECT_THAT(no_pad.forward(arenas(), random({1, 2, 3, 8})).shape(), ::testing::ElementsAre(1, 4, 1, 8));

  // With time padding and lookahead 1 the output keeps every frame, and the
  // first frame sees one future frame: changing frame 2 leaves frame 0 alone.
  cfg.pad_time = true;
  cfg.lookahead = 1;
  // A ReLU could hide a change by clamping both results to 0; the linear activation lets any
  // difference in frame 0 show.
  cfg.activation = Activation::Linear;
  const Conv2dNormAct padded(cfg, conv, nullptr, &norm);
  Tensor x = random({1, 2, 3, 8});
  const auto a = values(padded.forward(arenas(), x.view()));
  for (uint64_t c = 0; c < 2; ++c)
    for (uint64_t f = 0; f < 8; ++f) x.data()[(c * 3 + 2) * 8 + f] += 1.0f;
  const auto b = values(padded.forward(arenas(), x.view()));
  for (uint64_t o = 0; o < 4; ++o)
    for (uint64_t f = 0; f < 8; ++f) EXPECT_EQ(a[(o * 3 + 0) * 8 + f], b[(o * 3 + 0) * 8 + f]);

  Conv2dNormActConfig strided;
  strided.in_channels = 1;
  strided.out_channels = 4;
  strided.kernel_freq = 3;
  strided.freq_stride = 2;
  Conv2dParams sconv{random({4, 3}), Tensor()};
  const Conv2dNormAct down(strided, sconv, nullptr, nullptr);
  // One bin of padding on each side gives (32 + 2 - 3) / 2 + 1 = 16 bins, rounding the division
  // down; 96 bins give 48 the same way.
  EXPECT_THAT(down.forward(arenas(), random({1, 1, 1, 32})).shape(), ::testing::ElementsAre(1, 4, 1, 16));
  EXPECT_THAT(down.forward(arenas(), random({1, 1, 1, 96})).shape(), ::testing::ElementsAre(1, 4, 1, 48));
}

TEST_P(CompositeLayers, ConvBlockAppliesNormAndActivationAsTheSeparateLayersDo) {
  // The norm and the ReLU go into the last convolution's stores: the block
  // must give what its layers give one after the other, value for value, for
  // every kind of convolution the network has.
  struct Case {
    // The bin count and stride also decide which depthwise kernel fits: 12 bins at stride 2 give 6
    // outputs, which are not whole vectors of 4.
    uint64_t cin, cout, kt, kf, stride, frames, bins;
    bool norm, bias;
    Activation activation;
  } cases[] = {
      {8, 8, 1, 3, 2, 1, 32, true, false, Activation::ReLU},      // depthwise 1x3 + pointwise
      {8, 8, 1, 3, 1, 1, 8, true, true, Activation::ReLU},        // stride 1, biases
      {8, 8, 1, 1, 1, 1, 16, true, false, Activation::ReLU},      // depthwise 1x1, no pointwise
      {1, 8, 3, 3, 1, 3, 32, true, true, Activation::ReLU},       // dense input layer over 3 frames
      {2, 8, 3, 3, 1, 3, 24, true, false, Activation::ReLU},      // 2 groups, then pointwise
      {8, 1, 1, 3, 1, 1, 32, false, true, Activation::Sigmoid},   // dense 8 -> 1, no norm
      {8, 8, 1, 3, 2, 1, 16, true, false, Activation::Tanh},      // norm without ReLU
      {8, 8, 1, 3, 2, 1, 12, false, false, Activation::ReLU},     // odd half-width: general depthwise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cin << "->" << c.cout << " k" << c.kt << "x" << c.kf << " s" << c.stride
                                      << " over " << c.bins);
    Conv2dNormActConfig cfg;
    cfg.in_channels = c.cin;
    cfg.out_channels = c.cout;
    cfg.kernel_time = c.kt;
    cfg.kernel_freq = c.kf;
    cfg.freq_stride = c.stride;
    cfg.pad_time = false;
    cfg.separable = true;
    cfg.activation = c.activation;
    const uint64_t g = cfg.groups();
    // The row length follows the group count: 2 to 8 channels with a 3 x 3 kernel has 2 groups and
    // 9 weights per output, while 8 to 1 has one group and 24.
    Conv2dParams conv{random({c.cout, c.cin / g * c.kt * c.kf}), c.bias ? random({c.cout}) : Tensor()};
    Conv2dParams pointwise{random({c.cout, c.cout}), c.bias ? random({c.cout}) : Tensor()};
    const auto norm = random_norm(c.cout);
    const Conv2dNormAct block(cfg, conv, cfg.uses_pointwise() ? &pointwise : nullptr, c.norm ? &norm : nullptr);

    Conv2dConfig first;
    first.in_channels = c.cin;
    first.out_channels = c.cout;
    first.groups = g;
    first.kernel[0] = c.kt;
    first.kernel[1] = c.kf;
    first.stride[1] = c.stride;
    // Half the kernel width matches the block's own frequency padding: 1 for a width of 3, 0 for a
    // width of 1. Time stays unpadded here, as pad_time is false above.
    first.padding[1] = c.kf / 2;
    Conv2dConfig second;
    second.in_channels = second.out_channels = c.cout;
    Tensor x = random({1, c.cin, c.frames, c.bins}, 3.0f);
    Tensor want = Conv2d(conv, first).forward(arenas(), x.view());
    if (cfg.uses_pointwise()) want = Conv2d(pointwise, second).forward(arenas(), std::move(want));
    if (c.norm) want = BatchNorm2d(norm, 1e-5f).forward(arenas(), std::move(want));
    apply_activation(c.activation, want);
    const Tensor got = block.forward(arenas(), x.view());
    ASSERT_EQ(got.shape().size(), 4u);
    EXPECT_EQ(values(got), values(want));
  }
}

TEST_P(CompositeLayers, PixelShuffleInterleavesChannelHalves) {
  const uint64_t C = 128;
  Conv2dParams depthwise{random({C, 3}), Tensor()};
  Conv2dParams pointwise{random({2 * C, C}, 0.2f), Tensor()};
  BatchNorm2dParams norm{Tensor::owned({2 * C}), Tensor::owned({2 * C}), Tensor::owned({2 * C}),
                         Tensor::owned({2 * C})};
  for (uint64_t i = 0; i < 2 * C; ++i) {
    norm.gamma.data()[i] = 1.0f;
    // An epsilon of 1e-5 added to this variance brings it back to about 1, so the division leaves
    // values unchanged.
    norm.running_var.data()[i] = 1.0f - 1e-5f;  // identity normalisation
  }
  const Conv2dNormActPixelShuffle up(C, 1, 3, true, depthwise, &pointwise, norm);
  Tensor x = random({1, C, 1, 8});
  Tensor y = up.forward(arenas(), x.view());
  ASSERT_THAT(y.shape(), ::testing::ElementsAre(1, C, 1, 16));

  // Reference: the depthwise conv, pointwise conv and ReLU computed directly.
  std::vector<double> depth(C * 8), point(2 * C * 8);
  for (uint64_t c = 0; c < C; ++c)
    for (int f = 0; f < 8; ++f)
      for (int j = 0; j < 3; ++j) {
        // Taps that fall outside the 8 bins are skipped, which equals zero padding: bin 0 has no
        // source for j = 0, and bin 7 none for j = 2.
        const int src = f + j - 1;
        if (src >= 0 && src < 8) depth[c * 8 + f] += double(depthwise.weight.data()[c * 3 + j]) * x.data()[c * 8 + src];
      }
  for (uint64_t o = 0; o < 2 * C; ++o)
    for (int f = 0; f < 8; ++f) {
      double s = 0;
      for (uint64_t c = 0; c < C; ++c) s += double(pointwise.weight.data()[o * C + c]) * depth[c * 8 + f];
      point[o * 8 + f] = std::max(0.0, s);
    }
  for (uint64_t c = 0; c < C; ++c)
    for (int f = 0; f < 8; ++f) {
      // Channel c of the first half fills the even bins and channel C + c the odd ones. For c = 5
      // and f = 3, bin 6 comes from channel 5 and bin 7 from channel 133. The tolerance covers
      // float sums against double ones.
      EXPECT_NEAR(y.data()[c * 16 + 2 * f], point[c * 8 + f], 1e-4);
      EXPECT_NEAR(y.data()[c * 16 + 2 * f + 1], point[(C + c) * 8 + f], 1e-4);
    }
}

CVN_INSTANTIATE_FOR_ALL_ISAS(CompositeLayers);

}  // namespace
}  // namespace corvane::nerva
