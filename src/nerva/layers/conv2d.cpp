/*
 * Turns a 2-D convolution into matrix products or direct depthwise loops, picked once from the
 * channel and group counts when the layer is built. The constructor also settles contiguous
 * weights and a full-length bias, so a forward pass only reads layer state. A batch is run item by
 * item through the 3-D path, which allocates the output, runs the chosen kernels and hands back
 * [Cout, OH, OW]. For the products, im2col lays the input out so that a row of weights times a
 * column gives one output value. Bias, scale and shift, then ReLU go in as an epilogue per output
 * channel.
 */
#include "nerva/layers/conv2d.h"

#include <algorithm>
#include <cstring>

#include "base/panic.h"
#include "nerva/kernels.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

using ull = unsigned long long;

// With such a kernel each output value reads the input value at its own position, so OH = H, OW =
// W and the column matrix would equal the input value for value.
bool is_plain_1x1(const uint64_t kernel[2], const uint64_t stride[2], const uint64_t padding[2],
                  const uint64_t dilation[2]) {
  return kernel[0] == 1 && kernel[1] == 1 && dilation[0] == 1 && dilation[1] == 1 && stride[0] == 1 &&
         stride[1] == 1 && padding[0] == 0 && padding[1] == 0;
}

bool is_plain_1x1(const Conv2dConfig& c) { return is_plain_1x1(c.kernel, c.stride, c.padding, c.dilation); }

// From this many output planes per input plane, a depthwise convolution that
// the row loops do not serve runs as one product per input channel: its
// register tiles then cover several output planes at once.
constexpr uint64_t kMinProductOutputs = 4;

}  // namespace

// The divisibility check comes first because the divisions by groups below, and in forward3d, rely
// on leaving no remainder.
Conv2d::Conv2d(const Conv2dParams& params, const Conv2dConfig& config)
    : weight_(params.weight.view()), config_(config) {
  CVN_CHECK(config.groups > 0 && config.in_channels % config.groups == 0 &&
                config.out_channels % config.groups == 0,
            "Conv2d: %llu groups do not divide %llu -> %llu channels", static_cast<ull>(config.groups),
            static_cast<ull>(config.in_channels), static_cast<ull>(config.out_channels));
  // One group is tested first, so a layer with a single input channel runs as Dense although it
  // also meets the depthwise test. With 4 inputs, 4 groups give Depthwise and 2 groups give
  // Grouped.
  if (config.groups == 1) {
    mode_ = Mode::Dense;
  } else if (config.groups == config.in_channels && config.out_channels % config.groups == 0) {
    mode_ = Mode::Depthwise;
  } else {
    mode_ = Mode::Grouped;
  }
  // Weights per output channel: 8 inputs in 2 groups with a 1x3 kernel give 4 * 1 * 3 = 12. Output
  // o then owns the run that starts at o * depth.
  const uint64_t depth = config.in_channels / config.groups * config.kernel[0] * config.kernel[1];
  CVN_CHECK(weight_.numel() == config.out_channels * depth, "Conv2d: weight has %llu values, expected %llu x %llu",
            static_cast<ull>(weight_.numel()), static_cast<ull>(config.out_channels), static_cast<ull>(depth));
  // The kernels read rows of weights in place: a strided view is packed once, here.
  if (!weight_.is_contiguous()) {
    Tensor packed = Tensor::owned({config.out_channels, depth});
    ops::copy_from(packed, params.weight);
    // From here weight_ owns its values. When the weights were contiguous it stays a view, and the
    // storage behind params must outlive the layer.
    weight_ = std::move(packed);
  }
  // A bias shorter than the channels adds nothing past its end.
  if (params.bias.present()) {
    // Sized to the output channels whatever the length given, so kernels can index it by output
    // channel without a bound of their own; values past out_channels are ignored.
    bias_.assign(config.out_channels, 0.0f);
    const uint64_t n = std::min(config.out_channels, params.bias.len());
    for (uint64_t o = 0; o < n; ++o) bias_[o] = params.bias.data()[o];
  }
  // Kernel height 1 with no vertical stride or padding means that an output row depends on the
  // input row of the same index, which is why the row loops are given no output height.
  row_depthwise_ = mode_ == Mode::Depthwise && config.kernel[0] == 1 && config.stride[0] == 1 &&
                   config.padding[0] == 0 && config.dilation[0] == 1 && config.dilation[1] == 1 &&
                   row_depthwise_fits(config.kernel[1], config.stride[1], config.padding[1]);
}

// The dilated kernel spans dilation * (kernel - 1) + 1 rows, and the division drops a last step
// that would not fit. With h = 5, padding 1, kernel 3, stride 2 and dilation 1: (5 + 2 - 2 - 1) /
// 2 + 1 = 3.
uint64_t Conv2d::output_height(uint64_t h) const {
  const Conv2dConfig& c = config_;
  return (h + 2 * c.padding[0] - c.dilation[0] * (c.kernel[0] - 1) - 1) / c.stride[0] + 1;
}

uint64_t Conv2d::output_width(uint64_t w) const {
  const Conv2dConfig& c = config_;
  return (w + 2 * c.padding[1] - c.dilation[1] * (c.kernel[1] - 1) - 1) / c.stride[1] + 1;
}

// Consumes its input. The items are borrowed views into that input, so it is released after the
// last one has been read.
Tensor Conv2d::forward(Arenas& arenas, Tensor input, const ConvOutputMap& then) const {
  if (input.rank() == 3) return forward3d(arenas, std::move(input), then);
  CVN_CHECK(input.rank() == 4, "Conv2D only works for 3D and 4D inputs");
  CVN_CHECK(input.is_contiguous(), "Conv2D input must be contiguous");
  const uint64_t batch = input.dim(0);
  const uint64_t c = input.dim(1), h = input.dim(2), w = input.dim(3);
  const uint64_t plane = c * h * w;
  if (batch == 1) {
    // One item: the 3-D result already has the 4-D layout.
    Tensor out = forward3d(arenas, Tensor::borrowed(input.data(), {c, h, w}), then);
    input.release();
    return ops::unsqueeze(std::move(out));
  }
  const uint64_t oh = output_height(h), ow = output_width(w);
  Tensor out = arenas.heap().allocate_tensor({batch, config_.out_channels, oh, ow});
  const uint64_t out_plane = config_.out_channels * oh * ow;
  // Each item's result is copied into its place in the batch output; the size check guards the
  // copy against a result that differs from the planned plane.
  for (uint64_t n = 0; n < batch; ++n) {
    Tensor item = forward3d(arenas, Tensor::borrowed(input.data() + n * plane, {c, h, w}), then);
    CVN_CHECK(item.numel() == out_plane, "Conv2D produced an unexpected item size");
    std::memcpy(out.data() + n * out_plane, item.data(), out_plane * sizeof(float));
  }
  input.release();
  return out;
}

// The mode decides which kernel fills `out`, and each path must apply the epilogue exactly once:
// the products and row loops take it as an argument, the plane loops have it added in depthwise.
Tensor Conv2d::forward3d(Arenas& arenas, Tensor input, const ConvOutputMap& then) const {
  const Conv2dConfig& cfg = config_;
  CVN_CHECK(input.is_contiguous(), "Conv2D input must be contiguous");
  const uint64_t c = input.dim(0), h = input.dim(1), w = input.dim(2);
  CVN_CHECK(c == cfg.in_channels, "Conv2D: input has %llu channels, layer takes %llu",
            static_cast<ull>(c), static_cast<ull>(cfg.in_channels));
  const uint64_t oh = output_height(h), ow = output_width(w);
  const uint64_t cout = cfg.out_channels;
  // Held as a matrix with one row per output channel, the shape the products write; the reshape at
  // the end restores height and width without changing the order of values.
  Tensor out = arenas.heap().allocate_tensor({cout, oh * ow});
  const ChannelEpilogue epilogue{bias_.empty() ? nullptr : bias_.data(), then.scale, then.shift, then.relu};
  const ConvKernels& kern = conv_kernels();
  // Per group of `g_in` input channels, its `g_out` outputs as one product
  // with the group's own column matrix.
  auto group_products = [&](uint64_t groups, uint64_t g_in, uint64_t g_out) {
    // With 4 inputs, 8 outputs and 2 groups, g_in is 2 and g_out is 4. Group 1 then reads from
    // input plane 2, and its weights, output rows and epilogue all start at output channel 4.
    const uint64_t depth = g_in * cfg.kernel[0] * cfg.kernel[1];
    for (uint64_t g = 0; g < groups; ++g) {
      Tensor cols = im2col(arenas, Tensor::borrowed(input.data() + g * g_in * h * w, {g_in, h, w}), cfg.kernel,
                           cfg.stride, cfg.padding, cfg.dilation, oh, ow);
      const uint64_t first = g * g_out;
      kern.product(g_out, oh * ow, depth, weight_.data() + first * depth, cols.data(),
                   out.data() + first * oh * ow, epilogue.from(first));
    }
  };

  switch (mode_) {
    case Mode::Dense: {
      const uint64_t depth = c * cfg.kernel[0] * cfg.kernel[1];
      if (is_plain_1x1(cfg)) {
        // The column matrix of a plain 1x1 kernel is the input itself.
        kern.product(cout, h * w, c, weight_.data(), input.data(), out.data(), epilogue);
        break;
      }
      Tensor cols = im2col(arenas, input.view(), cfg.kernel, cfg.stride, cfg.padding, cfg.dilation, oh, ow);
      kern.product(cout, oh * ow, depth, weight_.data(), cols.data(), out.data(), epilogue);
      break;
    }
    case Mode::Grouped:
      group_products(cfg.groups, c / cfg.groups, cout / cfg.groups);
      break;
    case Mode::Depthwise:
      // With 2 inputs and 16 outputs each input feeds 8, so the product runs; with 4 outputs each
      // feeds 2 and the direct loops run. A kernel suited to the row loops skips this whatever the
      // ratio.
      if (!row_depthwise_ && cout / c >= kMinProductOutputs) {
        // Many outputs per input channel (the spectrum input layer: 2 -> C):
        // per channel, a product of its taps with its column matrix.
        group_products(c, 1, cout / c);
        break;
      }
      depthwise(input, out, oh, ow, epilogue);
      break;
  }
  // Released after the switch, since the plain 1x1 product and the depthwise loops read the input
  // in place.
  input.release();
  return ops::reshape(std::move(out), {int64_t(cout), int64_t(oh), int64_t(ow)});
}

void Conv2d::depthwise(const Tensor& input, Tensor& out, uint64_t oh, uint64_t ow, const ChannelEpilogue& e) const {
  const Conv2dConfig& cfg = config_;
  const uint64_t c = input.dim(0), h = input.dim(1), w = input.dim(2);
  const uint64_t per_channel = cfg.out_channels / c;
  const uint64_t kh = cfg.kernel[0], kw = cfg.kernel[1];
  // Each output channel reads one input channel: direct loops, no column matrix.
  if (row_depthwise_ && row_depthwise_fits_width(w, cfg.stride[1])) {
    // No output height is passed: it equals h here, as the constructor has established.
    const RowDepthwiseShape shape{h, w, ow, kw, cfg.stride[1]};
    conv_kernels().row_depthwise(input.data(), weight_.data(), out.data(), shape, c, per_channel, e);
    return;
  }
  // Also the fallback for a row kernel whose input width the row loops do not accept, so the full
  // geometry is passed rather than assuming height 1.
  const DepthwiseShape shape{h,  w,  oh, ow, kh, kw, cfg.stride[0], cfg.stride[1], cfg.padding[0],
                             cfg.padding[1], cfg.dilation[0], cfg.dilation[1]};
  const Kernels& kern = kernels();
  kern.depthwise(input.data(), weight_.data(), out.data(), shape, c, per_channel);
  // The plane loops store plain sums: the epilogue follows in passes of its own.
  const uint64_t plane = oh * ow;
  // The order is fixed: scale must act on the sum with the bias included, and ReLU on the scaled
  // and shifted value.
  if (e.bias) {
    for (uint64_t o = 0; o < cfg.out_channels; ++o) {
      float* row = out.data() + o * plane;
      for (uint64_t p = 0; p < plane; ++p) row[p] += e.bias[o];
    }
  }
  // channel_affine takes the ReLU flag along with scale and shift, so the separate ReLU pass is
  // for outputs without a norm.
  if (e.scale) {
    kern.channel_affine(out.data(), cfg.out_channels, plane, e.scale, e.shift, e.relu);
  } else if (e.relu) {
    kern.relu(out.data(), cfg.out_channels * plane);
  }
}

// A row of the result holds one kernel tap (ch, i, j) and a column one output position, matching
// the order of the weights. For a 3x3 kernel, tap (1, 2, 0) is row (1 * 3 + 2) * 3 + 0 = 15.
Tensor im2col(Arenas& arenas, Tensor input, const uint64_t kernel[2], const uint64_t stride[2],
              const uint64_t padding[2], const uint64_t dilation[2], uint64_t oh, uint64_t ow) {
  CVN_CHECK(input.rank() == 3, "im2col needs a 3-D input");
  const uint64_t c = input.dim(0);
  const uint64_t kh = kernel[0], kw = kernel[1];
  const bool plain_1x1 = is_plain_1x1(kernel, stride, padding, dilation);
  // Allocated before any padded copy, so that the scratch lies above it and can be given back
  // while cols lives on.
  Tensor cols = arenas.stack().allocate({c * kh * kw, oh * ow});
  if (plain_1x1) {
    CVN_CHECK(input.numel() == cols.numel(), "im2col: 1x1 column matrix size mismatch");
    ops::copy_from(cols, input);
    input.release();
    return cols;
  }
  if (stride[0] == 1 && stride[1] == 1 && dilation[0] == 1 && dilation[1] == 1) {
    // Unit strides (the input layers): every row of cols is a shifted run of
    // one input row, copied whole, with the padding written as zeros in place
    // of a padded copy of the input.
    const uint64_t h = input.dim(1), w = input.dim(2);
    CVN_CHECK(oh + kh - 1 <= h + 2 * padding[0] && ow + kw - 1 <= w + 2 * padding[1],
              "im2col: %llux%llu outputs read outside the padded input", static_cast<ull>(oh), static_cast<ull>(ow));
    const float* src = input.data();
    float* dst = cols.data();
    for (uint64_t ch = 0; ch < c; ++ch) {
      for (uint64_t i = 0; i < kh; ++i) {
        for (uint64_t j = 0; j < kw; ++j) {
          float* row = dst + ((ch * kh + i) * kw + j) * oh * ow;
          const int64_t offset = int64_t(j) - int64_t(padding[1]);  // output column x reads column x + offset
          // Output columns [lo, hi) fall inside the input row, the rest are padding. For w = ow =
          // 4 and padding 1, j = 0 gives offset -1 and the range [1, 4), reading columns 0 to 2; j
          // = 2 gives offset 1 and [0, 3), leaving the last column zero.
          const uint64_t lo = uint64_t(std::clamp<int64_t>(-offset, 0, int64_t(ow)));
          // The lower bound is lo, so a tap lying wholly in the padding yields an empty run and hi
          // - lo cannot wrap.
          const uint64_t hi = uint64_t(std::clamp<int64_t>(int64_t(w) - offset, int64_t(lo), int64_t(ow)));
          for (uint64_t y = 0; y < oh; ++y) {
            float* out = row + y * ow;
            // Signed, because rows in the top padding come out negative: y = 0, i = 0 with padding
            // 1 gives -1 and a row of zeros.
            const int64_t iy = int64_t(y + i) - int64_t(padding[0]);
            if (iy < 0 || iy >= int64_t(h)) {
              std::memset(out, 0, ow * sizeof(float));
              continue;
            }
            const float* in_row = src + (ch * h + uint64_t(iy)) * w;
            std::memset(out, 0, lo * sizeof(float));
            std::memcpy(out + lo, in_row + int64_t(lo) + offset, (hi - lo) * sizeof(float));
            std::memset(out + hi, 0, (ow - hi) * sizeof(float));
          }
        }
      }
    }
    input.release();
    return cols;
  }
  Tensor padded;
  const Tensor* source = &input;
  // Without padding, source stays on the input and no copy is made. The amounts are listed width
  // first, then height.
  if (padding[0] != 0 || padding[1] != 0) {
    padded = ops::pad(input, {padding[1], padding[1], padding[0], padding[0]}, arenas.stack());
    source = &padded;
  }
  const uint64_t ph = source->dim(1), pw = source->dim(2);
  const float* src = source->data();
  float* dst = cols.data();
  for (uint64_t ch = 0; ch < c; ++ch) {
    for (uint64_t i = 0; i < kh; ++i) {
      for (uint64_t j = 0; j < kw; ++j) {
        float* row = dst + ((ch * kh + i) * kw + j) * oh * ow;
        for (uint64_t y = 0; y < oh; ++y) {
          // Stride moves between outputs and dilation between taps: y = 1, i = 2 with stride 2 and
          // dilation 1 reads padded row 4.
          const uint64_t sy = y * stride[0] + i * dilation[0];
          CVN_CHECK(sy < ph, "im2col: row %llu outside the padded input", static_cast<ull>(sy));
          const float* src_row = src + (ch * ph + sy) * pw + j * dilation[1];
          // The last output column reads furthest right, so this one test covers the whole inner
          // loop.
          CVN_CHECK((ow - 1) * stride[1] + j * dilation[1] < pw, "im2col: column outside the padded input");
          for (uint64_t x = 0; x < ow; ++x) row[y * ow + x] = src_row[x * stride[1]];
        }
      }
    }
  }
  // The padded copy sits above cols on the stack: release it first so both return.
  padded.release();
  input.release();
  return cols;
}

}  // namespace corvane::nerva
