/*
 * Turns a window of K complex spectra per stream into one filtered output frame, and builds the
 * network for it from a model's records. DfNet::assemble runs DfNetAssembler, which checks the
 * hyper-parameters first and then each weight's shape as the layers are made; the first mismatch
 * is thrown as a Refusal and returned as text. DfNet::forward scales the window, takes band and
 * low-bin features from it, encodes both into one embedding and decodes that into band gains and
 * filter coefficients. The GRUs carry state between calls, so a stream's windows must arrive in
 * order and keep their row unless move_stream or reset_stream is used.
 */
#include "nerva/custom_layers/deep_filter_net.h"

#include <cstring>
#include <numeric>
#include <sstream>

#include "base/panic.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

// A refusal during assembly; caught by assemble() and returned as its message.
struct Refusal {
  std::string message;
};

[[noreturn]] void refuse(std::string message) { throw Refusal{std::move(message)}; }

// Two sizes 16 and 48 give "[16, 48]"; an empty shape gives "[]".
std::string shape_text(std::span<const uint64_t> shape) {
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
  s << "]";
  return s.str();
}

// A borrowed engine tensor over a weight of the file, refused unless it is a
// well-formed view of exactly the expected shape.
Tensor weight(const model::TensorView& view, std::initializer_list<uint64_t> expected, const std::string& name) {
  const std::span<const uint64_t> want(expected.begin(), expected.size());
  // Sizes sit at the end of the four-slot shape array, so a rank 2 view starts at slot 2. The rank
  // is capped at 4 because this span is also printed for malformed views, where a larger rank
  // would step outside the array.
  const std::span<const uint64_t> got(view.shape.data() + 4 - std::min<uint64_t>(view.rank, 4),
                                      std::min<uint64_t>(view.rank, 4));
  // The rank is compared before std::equal, which takes its length from `got` alone and would
  // otherwise read past the end of `want`.
  if (!model::is_well_formed(view) || view.rank != want.size() || !std::equal(got.begin(), got.end(), want.begin())) {
    refuse("Weight " + name + " has shape " + shape_text(got) + ", expected " + shape_text(want));
  }
  // The const is dropped only to fit borrowed(); the weights belong to the model and must be
  // treated as read-only. Strides are passed on because a view need not be contiguous.
  return Tensor::borrowed(const_cast<float*>(view.data), view.len, view.rank, view.shape, view.strides);
}

// An absent weight becomes a default Tensor; one that is present must still have the exact shape.
Tensor optional_weight(const model::OptionalTensor& view, std::initializer_list<uint64_t> expected,
                       const std::string& name) {
  return view ? weight(*view, expected, name) : Tensor();
}

Activation activation_of(model::Activation a) {
  switch (a) {
    case model::Activation::ReLU: return Activation::ReLU;
    case model::Activation::Sigmoid: return Activation::Sigmoid;
    case model::Activation::Tanh: return Activation::Tanh;
    case model::Activation::Linear: return Activation::Linear;
  }
  // Reached only by a value outside the enumerators, which is treated as Linear.
  return Activation::Linear;
}

// All four vectors must hold exactly `channels` values. The braces evaluate from left to right, so
// the first wrong one in this order is the one reported.
BatchNorm2dParams norm_params(const model::BatchNorm2dParams& n, uint64_t channels, const std::string& name) {
  return {weight(n.scale, {channels}, name + ".norm.scale"), weight(n.shift, {channels}, name + ".norm.shift"),
          weight(n.running_mean, {channels}, name + ".norm.running_mean"),
          weight(n.running_var, {channels}, name + ".norm.running_var")};
}

}  // namespace

// Builds every layer of the network from the definition's records.
class DfNetAssembler {
 public:
  DfNetAssembler(const model::DfNetParams& p, uint64_t num_bins, const model::Bf16Weights* bf16,
                 Bf16Panels* panels)
      : p_(p), bins_(num_bins), bf16_(bf16), panels_(panels) {}

  // The hyper-parameter check has to come first: the unsigned subtractions and the divisions by
  // the group count below rely on it. Layers are then made in data flow order, with every size
  // derived from C, E, D, K and H, so that each layer's output fits the next one's input.
  std::unique_ptr<DfNet> build() {
    check_hyper_parameters();
    auto net = std::unique_ptr<DfNet>(new DfNet());
    const uint64_t C = p_.channels, E = p_.erb_bands, D = p_.df_bins, K = p_.df_order, H = p_.embedding_size;
    net->num_bins_ = bins_;
    net->erb_bands_ = E;
    net->df_bins_ = D;
    net->df_order_ = K;
    net->channels_ = C;
    // For a hop of 480 and an fft size of 960 this is 960 / 921600, or 1/960. Both sizes are
    // positive, so forward() can divide by it at the end.
    net->wnorm_ = (2.0f * float(p_.hop_size)) / (float(p_.fft_size) * float(p_.fft_size));
    // Index of the frame being produced, df_lookahead frames behind the newest. K = 5 with a
    // lookahead of 2 gives frame 2 of 0..4.
    net->current_ = K - p_.df_lookahead - 1;
    // One past the newest frame the input convolutions see. As conv_lookahead is at most
    // df_lookahead, it never exceeds K: with K = 5 and both lookaheads 2 it is 2 + 1 + 2 = 5.
    net->feature_end_ = net->current_ + 1 + p_.conv_lookahead;
    // The range is exactly one input kernel long, so those convolutions, which have no time
    // padding, produce a single frame. A kernel of 3 frames ending at 5 starts at 2.
    net->feature_start_ = net->feature_end_ - p_.input_kernel[0];

    net->erb_features_ = std::make_unique<ErbFeatures>(weight(p_.erb_filterbank, {bins_, E}, "erb_filterbank"));
    net->erb_conv0_ = conv(p_.erb_conv0, "erb_conv0", p_.input_kernel, 1, C, 1, Activation::ReLU, p_.conv_lookahead, false);
    net->erb_conv1_ = conv(p_.erb_conv1, "erb_conv1", p_.kernel, C, C, 2);
    net->erb_conv2_ = conv(p_.erb_conv2, "erb_conv2", p_.kernel, C, C, 2);
    net->erb_conv3_ = conv(p_.erb_conv3, "erb_conv3", p_.kernel, C, C, 1);
    // Two input planes, real and imaginary. When separable with an even C this has two groups and
    // so needs pointwise weights, whereas erb_conv0 with its single input channel does not.
    net->df_conv0_ = conv(p_.df_conv0, "df_conv0", p_.input_kernel, 2, C, 1, Activation::ReLU, p_.conv_lookahead, false);
    net->df_conv1_ = conv(p_.df_conv1, "df_conv1", p_.kernel, C, C, 2);
    // One stride-2 convolution leaves D / 2 bins and two leave E / 4 bands. This layer brings the
    // spectrum branch to the band branch's size: with C = 16, D = 96 and E = 32, 768 values become
    // 128, and the joined encoder input is 256 wide.
    net->df_embedding_ = grouped(p_.df_embedding, "df_embedding", C * D / 2, C * E / 4);
    net->encoder_gru_ = squeezed(p_.encoder_gru, "encoder_gru", 2 * C * E / 4, H, p_.encoder_gru_layers, 0);

    ErbDecoderLayers erb;
    // Only this GRU gets an output projection, back to the C * E / 4 values of the encoder's last
    // band layer; the other two pass 0 for none.
    erb.gru = squeezed(p_.erb_gru, "erb_gru", H, H, p_.erb_gru_layers, C * E / 4);
    erb.path3 = conv(p_.erb_path3, "erb_path3", {1, 1}, C, C, 1);
    erb.up3 = conv(p_.erb_up3, "erb_up3", p_.kernel, C, C, 1);
    erb.path2 = conv(p_.erb_path2, "erb_path2", {1, 1}, C, C, 1);
    erb.up2 = shuffle(p_.erb_up2, "erb_up2");
    erb.path1 = conv(p_.erb_path1, "erb_path1", {1, 1}, C, C, 1);
    erb.up1 = shuffle(p_.erb_up1, "erb_up1");
    erb.path0 = conv(p_.erb_path0, "erb_path0", {1, 1}, C, C, 1);
    // A single output channel makes the group count 1, so this is a plain convolution even in a
    // separable network.
    erb.out = conv(p_.erb_out, "erb_out", p_.kernel, C, 1, 1, activation_of(p_.mask_activation));
    net->erb_decoder_ = std::make_unique<ErbDecoder>(std::move(erb), C, E);

    // Each of the D low bins gets K complex taps, hence 2 * K values per bin from both the skip
    // path and the output layer.
    net->df_decoder_ = std::make_unique<DfDecoder>(
        squeezed(p_.df_gru, "df_gru", H, H, p_.df_gru_layers, 0), conv(p_.df_path, "df_path", {1, 1}, C, 2 * K, 1),
        grouped(p_.df_out, "df_out", H, D * 2 * K), D, 2 * K,
        p_.df_activation == model::Activation::Tanh ? DfActivation::Tanh : DfActivation::Linear);
    net->erb_mask_ = std::make_unique<ErbMask>(weight(p_.erb_inverse, {E, bins_}, "erb_inverse"));
    return net;
  }

 private:
  void check_hyper_parameters() {
    if (p_.upsampling == model::UpsampleConv::Transposed) {
      refuse("not implemented: Transposed upsampling convolution not supported yet");
    }
    if (p_.df_activation != model::Activation::Tanh && p_.df_activation != model::Activation::Linear) {
      refuse("The deep-filter decoder supports only Tanh or Linear output activations");
    }
    // Must precede the consistency test, whose remainders by G would divide by zero for 0 groups.
    if (p_.linear_groups < 1 || p_.linear_groups > 8) {
      refuse("linear_groups must be between 1 and 8, got " + std::to_string(p_.linear_groups));
    }
    // Bounds the index into the layer records in squeezed(). Zero layers are accepted.
    for (uint64_t layers : {p_.encoder_gru_layers, p_.erb_gru_layers, p_.df_gru_layers}) {
      if (layers > 2) refuse("At most 2 GRU layers are supported, got " + std::to_string(layers));
    }
    const uint64_t C = p_.channels, E = p_.erb_bands, D = p_.df_bins, K = p_.df_order, G = p_.linear_groups;
    // The order matters, since && stops at the first failure: df_lookahead < K is tested before K
    // - df_lookahead is formed, which would wrap otherwise. E must divide by 4 for its two
    // halvings and D by 2 for its one, and odd frequency kernels keep widths unchanged under kf /
    // 2 padding. Each grouped layer's sizes must split evenly over G. An fft size of 960 needs 481
    // bins.
    const bool consistent =
        p_.fft_size > 0 && p_.hop_size > 0 && C > 0 && E > 0 && D > 0 && K > 0 && p_.embedding_size > 0 &&
        p_.df_lookahead < K && p_.conv_lookahead <= p_.df_lookahead &&
        p_.input_kernel[0] >= 1 && p_.input_kernel[1] >= 1 && p_.kernel[0] >= 1 && p_.kernel[1] >= 1 &&
        p_.input_kernel[0] <= K - p_.df_lookahead + p_.conv_lookahead &&
        p_.kernel[1] % 2 == 1 && p_.input_kernel[1] % 2 == 1 && E % 4 == 0 && D % 2 == 0 && D <= bins_ &&
        (C * D / 2) % G == 0 && (C * E / 4) % G == 0 && (2 * C * E / 4) % G == 0 && p_.embedding_size % G == 0 &&
        (D * 2 * K) % G == 0 && p_.fft_size / 2 + 1 == bins_;
    if (!consistent) refuse("The network's hyper-parameters are inconsistent");
  }

  // Translates one record into a Conv2dNormAct. The frequency axis is always padded; only the two
  // input convolutions turn time padding off, since they consume whole frames of the window.
  std::unique_ptr<Conv2dNormAct> conv(const model::Conv2dNormActParams& rec, const std::string& name,
                                      std::array<uint64_t, 2> kernel, uint64_t in, uint64_t out, uint64_t stride,
                                      Activation act = Activation::ReLU, uint64_t lookahead = 0,
                                      bool pad_time = true) {
    Conv2dNormActConfig cfg;
    cfg.kernel_time = kernel[0];
    cfg.kernel_freq = kernel[1];
    cfg.in_channels = in;
    cfg.out_channels = out;
    cfg.lookahead = lookahead;
    cfg.freq_stride = stride;
    cfg.pad_time = pad_time;
    cfg.pad_freq = true;
    cfg.separable = p_.separable;
    cfg.activation = act;
    // Taken from the same config the layer will use, so the shape checked here matches its
    // grouping. For 16 -> 16 channels and a 1 x 3 kernel the weight is [16, 3] when separable and
    // [16, 48] otherwise.
    const uint64_t g = cfg.groups();
    Conv2dParams conv_params{weight(rec.conv.weight, {out, in / g * kernel[0] * kernel[1]}, name + ".conv.weight"),
                             optional_weight(rec.conv.bias, {out}, name + ".conv.bias")};
    std::optional<Conv2dParams> pointwise;
    if (cfg.uses_pointwise()) {
      // Refused here so that the caller gets a message instead of the constructor's failed check.
      // Pointwise weights in a record that needs none are ignored.
      if (!rec.pointwise) refuse("Conv2dNormAct is configured with a separable layer but no weights were provided");
      pointwise = Conv2dParams{weight(rec.pointwise->weight, {out, out}, name + ".pointwise.weight"),
                               optional_weight(rec.pointwise->bias, {out}, name + ".pointwise.bias")};
    }
    std::optional<BatchNorm2dParams> norm;
    if (rec.norm) norm = norm_params(*rec.norm, out, name);
    return std::make_unique<Conv2dNormAct>(cfg, conv_params, pointwise ? &*pointwise : nullptr,
                                           norm ? &*norm : nullptr);
  }

  // Here separable alone decides on the pointwise stage, and the norm is required. With C = 16 and
  // a 1 x 3 kernel the weights are [16, 3] and [32, 16] when separable, else a single [32, 48].
  std::unique_ptr<Conv2dNormActPixelShuffle> shuffle(const model::Conv2dNormActPixelShuffleParams& rec,
                                                     const std::string& name) {
    const uint64_t C = p_.channels, kt = p_.kernel[0], kf = p_.kernel[1];
    const bool sep = p_.separable;
    Conv2dParams conv_params{
        weight(rec.conv.weight, {sep ? C : 2 * C, sep ? kt * kf : C * kt * kf}, name + ".conv.weight"),
        optional_weight(rec.conv.bias, {sep ? C : 2 * C}, name + ".conv.bias")};
    std::optional<Conv2dParams> pointwise;
    if (sep) {
      if (!rec.pointwise) {
        refuse("Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided");
      }
      pointwise = Conv2dParams{weight(rec.pointwise->weight, {2 * C, C}, name + ".pointwise.weight"),
                               optional_weight(rec.pointwise->bias, {2 * C}, name + ".pointwise.bias")};
    }
    const BatchNorm2dParams norm = norm_params(rec.norm, 2 * C, name);
    return std::make_unique<Conv2dNormActPixelShuffle>(C, kt, kf, sep, conv_params, pointwise ? &*pointwise : nullptr,
                                                       norm);
  }

  // Splits a linear layer into G independent blocks, each mapping in / G inputs to out / G
  // outputs. For 768 -> 128 with 8 groups every weight is [96, 16], inputs first.
  std::unique_ptr<GroupedLinear> grouped(const model::GroupedLinearParams& rec, const std::string& name,
                                         uint64_t in, uint64_t out) {
    const uint64_t G = p_.linear_groups;
    std::vector<LinearParams> groups;
    for (uint64_t g = 0; g < G; ++g) {
      if (!rec.group[g]) refuse("Item should exist");
      const std::string gname = name + ".group" + std::to_string(g);
      // Braced initialisers are evaluated in order, so weight() has refused a wrong shape before
      // panels_of() packs the data using those sizes.
      groups.push_back({weight(rec.group[g]->weight, {in / G, out / G}, gname + ".weight"),
                        optional_weight(rec.group[g]->bias, {out / G}, gname + ".bias"),
                        bf16_copy(rec.group[g]->weight), panels_of(rec.group[g]->weight, in / G, out / G)});
    }
    std::vector<const LinearParams*> ptrs;
    // Addresses are taken only once the vector is complete, because a push_back could move its
    // elements.
    for (const auto& g : groups) ptrs.push_back(&g);
    return std::make_unique<GroupedLinear>(ptrs, in, out);
  }

  // Grouped projection from `in` to `hidden`, then the GRU layers, then a projection to
  // `linear_out` values unless that is 0. Every GRU layer takes `hidden` inputs, as it follows
  // either the projection or another layer of the same size.
  std::unique_ptr<SqueezedGru> squeezed(const model::SqueezedGruParams& rec, const std::string& name, uint64_t in,
                                        uint64_t hidden, uint64_t layers, uint64_t linear_out) {
    auto linear_in = grouped(rec.linear_in, name + ".linear_in", in, hidden);
    GruParams gru;
    for (uint64_t l = 0; l < layers; ++l) {
      const auto& layer = rec.gru.layers[l];
      if (!layer) refuse("GruParams missing layer parameters");
      if (!layer->bias_ih) refuse("GRU layer was configured with bias but no input-hidden bias was provided");
      if (!layer->bias_hh) refuse("GRU layer was configured with bias but no hidden-hidden bias was provided");
      const std::string lname = name + ".layer" + std::to_string(l);
      // The factor 3 covers the GRU's reset, update and candidate parts, held side by side in one
      // matrix. As in grouped(), the shape checks run before the packing further down the list.
      gru.layers[l] = GruLayerParams{weight(layer->weight_ih, {hidden, 3 * hidden}, lname + ".weight_ih"),
                                     weight(layer->weight_hh, {hidden, 3 * hidden}, lname + ".weight_hh"),
                                     weight(*layer->bias_ih, {3 * hidden}, lname + ".bias_ih"),
                                     weight(*layer->bias_hh, {3 * hidden}, lname + ".bias_hh"),
                                     bf16_copy(layer->weight_ih), bf16_copy(layer->weight_hh),
                                     panels_of(layer->weight_ih, hidden, 3 * hidden),
                                     panels_of(layer->weight_hh, hidden, 3 * hidden)};
    }
    std::optional<GroupedLinear> out;
    if (linear_out > 0) {
      if (!rec.linear_out) refuse("No weights provided for output GroupedLinear layer");
      out.emplace(std::move(*grouped(*rec.linear_out, name + ".linear_out", hidden, linear_out)));
    }
    return std::make_unique<SqueezedGru>(std::move(*linear_in), gru, layers, std::move(out));
  }

  // Null when no bfloat16 table was given or the table has no entry for this weight.
  const uint16_t* bf16_copy(const model::TensorView& view) const {
    return bf16_ ? bf16_->find(view.data, view.len) : nullptr;
  }

  // Shapes are checked (weight()) before this is asked for.
  const uint16_t* panels_of(const model::TensorView& view, uint64_t k, uint64_t n) const {
    const uint16_t* rows = bf16_copy(view);
    // Panels are packed from the bfloat16 copy, so without one there are none. Each call packs and
    // stores a new matrix in panels_, so ask once per weight.
    return panels_ && rows ? panels_->add(rows, k, n) : nullptr;
  }

  const model::DfNetParams& p_;
  uint64_t bins_;
  const model::Bf16Weights* bf16_;
  Bf16Panels* panels_;
};

// Only a Refusal becomes a message; other exceptions pass through. Layers built before a refusal
// are destroyed as the stack unwinds.
DfNet::AssemblyResult DfNet::assemble(const model::DfNetParams& params, uint64_t num_bins,
                                      const model::Bf16Weights* bf16, Bf16Panels* panels) {
  try {
    return DfNetAssembler(params, num_bins, bf16, panels).build();
  } catch (const Refusal& r) {
    return r.message;
  }
}

// Takes [B, 2, F, K], real and imaginary planes with frames on the last axis, and returns [B, 2,
// F, 1]. It advances the GRU states by one step, so call it once per new frame.
Tensor DfNet::forward(Arenas& arenas, const Tensor& window) {
  StackArena& stack = arenas.stack();
  const uint64_t F = num_bins_, K = df_order_, D = df_bins_;
  CVN_CHECK(window.rank() == 4 && window.dim(0) >= 1 && window.dim(1) == 2 && window.dim(2) == F &&
                window.dim(3) == K,
            "spectrum window does not match the network");
  // B streams run together: every tensor below carries them on its first
  // axis, and each product reads its weights once for all of them.
  const uint64_t B = window.dim(0);

  // 1. The normalised window; it stays on the heap for the filter and the current frame.
  Tensor x = arenas.heap().allocate_tensor({B, 2, F, K});
  // Flat indexing is valid only for contiguous data; another window is first copied into the
  // contiguous x and scaled there.
  if (window.is_contiguous()) {
    const float* src = window.data();
    float* dst = x.data();
    for (uint64_t i = 0; i < x.numel(); ++i) dst[i] = src[i] * wnorm_;
  } else {
    ops::copy_from(x, window);
    for (uint64_t i = 0; i < x.numel(); ++i) x.data()[i] *= wnorm_;
  }

  // 2.-4. Features of the frames the input convolutions see: the band
  // features read the frames through a view of the window, the spectrum
  // features are its lowest bins laid out by time.
  const int64_t s = int64_t(feature_start_), e = int64_t(feature_end_);
  const uint64_t W = uint64_t(e - s);
  Tensor band_features = erb_features_->forward(arenas, ops::slice(x, {{}, {}, {}, {s, e}}));  // [B, 1, W, E] heap
  Tensor spec_features = arenas.heap().allocate_tensor({B, 2, W, D});
  // Swaps the axes from [F, K] to [W, D] in every plane. With K = 5, D = 96 and feature_start_ =
  // 2, t = 1 and f = 3 read value 3 * 5 + 3 = 18 of the plane and write value 99.
  for (uint64_t plane = 0; plane < 2 * B; ++plane) {
    const float* src = x.data() + plane * F * K + feature_start_;
    float* dst = spec_features.data() + plane * W * D;
    for (uint64_t t = 0; t < W; ++t)
      for (uint64_t f = 0; f < D; ++f) dst[t * D + f] = src[f * K + t];
  }

  // 5. Encoder. The outputs of the band path and c0 feed the decoders' skips.
  Tensor e0 = erb_conv0_->forward(arenas, std::move(band_features));
  // Views are passed from here on so that e0 to e3 and c0 stay owned by this function for the
  // decoders.
  Tensor e1 = erb_conv1_->forward(arenas, e0.view());
  Tensor e2 = erb_conv2_->forward(arenas, e1.view());
  Tensor e3 = erb_conv3_->forward(arenas, e2.view());
  Tensor c0 = df_conv0_->forward(arenas, std::move(spec_features));
  Tensor c1 = df_conv1_->forward(arenas, c0.view());

  // 6.-8. Channels-last embeddings, concatenated band first, then the recurrent encoder.
  auto channels_last = [&](const Tensor& t) {  // [B, C, 1, X] -> [B, 1, X * C]
    // The copy below treats each stream as one C x X matrix, which holds only for contiguous data
    // with a single frame.
    CVN_CHECK(t.rank() == 4 && t.is_contiguous() && t.dim(0) == B && t.dim(2) == 1,
              "channels-last view of an unexpected tensor");
    const uint64_t C = t.dim(1), X = t.dim(3);
    Tensor p = stack.allocate({B, 1, X * C});
    for (uint64_t b = 0; b < B; ++b) {
      const Tensor from = Tensor::borrowed(t.data() + b * C * X, {C, X});
      Tensor to = Tensor::borrowed(p.data() + b * X * C, {X, C});
      // Two channels of three bins, a0 a1 a2 b0 b1 b2, become a0 b0 a1 b1 a2 b2.
      ops::transpose(from, to);
    }
    return p;
  };
  Tensor spec_emb;
  {
    Tensor flat = channels_last(c1);
    spec_emb = df_embedding_->forward(arenas, std::move(flat));
    ops::relu(spec_emb);
  }
  c1.release();
  Tensor band_emb = channels_last(e3);
  // The order is fixed by the encoder's trained input weights; swapping the parts would keep the
  // shape but feed them the wrong values.
  const Tensor* parts[] = {&band_emb, &spec_emb};
  Tensor joined = ops::concat_last(parts, arenas.heap());
  band_emb.release();
  spec_emb.release();
  Tensor emb = encoder_gru_->forward(arenas, std::move(joined));  // [B, 1, H]

  // 9.-10. Decoders; the band decoder works on its own copy of the embedding.
  Tensor emb_copy = arenas.heap().allocate_tensor({B, 1, emb.dim(2)});
  ops::copy_from(emb_copy, emb);
  // The skips are lent, not moved, and can be released once this decoder returns; c0 has to live
  // on for the other one.
  Tensor mask = erb_decoder_->forward(arenas, std::move(emb_copy), e0, e1, e2, e3);
  e3.release();
  e2.release();
  e1.release();
  e0.release();
  Tensor coefficients = df_decoder_->forward(arenas, std::move(emb), c0);
  c0.release();

  // 11.-12. Deep filter over the lowest bins, the rest of the current frame as it is.
  const Tensor low_window = ops::slice(x, {{}, {}, {0, int64_t(D)}, {}});
  Tensor filtered = complex_spectrogram_filter(arenas, coefficients, low_window);  // [B, 2, D, 1]
  coefficients.release();
  Tensor out = arenas.heap().allocate_tensor({B, 2, F, 1});
  const uint64_t c = current_;
  for (uint64_t b = 0; b < B; ++b) {
    const float* xb = x.data() + b * x.stride(0);
    for (uint64_t p = 0; p < 2; ++p) {
      float* row = out.data() + (b * 2 + p) * F;
      // Overwrites nothing: the filter covers bins below D and the loop below fills D to F - 1.
      std::memcpy(row, filtered.data() + (b * 2 + p) * D, D * sizeof(float));
      const float* plane = xb + p * F * K;
      // Copies the frame at current_, so the unfiltered bins belong to the same moment as the
      // filtered ones. With D = 96, K = 5 and c = 2 the first value read is 96 * 5 + 2 = 482.
      for (uint64_t f = D; f < F; ++f) row[f] = plane[f * K + c];
    }
  }
  filtered.release();
  x.release();

  // 13.-14. Band gains on every bin, then undo the input normalisation.
  erb_mask_->apply(arenas, std::move(mask), out);
  // The gains multiply the scaled spectrum, so dividing by the same factor restores the input's
  // level.
  for (uint64_t i = 0; i < out.numel(); ++i) out.data()[i] /= wnorm_;
  return out;
}

// Clears the state of all streams at once, for instance before unrelated audio.
void DfNet::reset() {
  encoder_gru_->reset();
  erb_decoder_->reset();
  df_decoder_->reset();
}

// Clears one batch row and leaves the other streams running. It must cover every GRU in the
// network, or a new stream would start with part of the previous one's state.
void DfNet::reset_stream(uint64_t row) {
  for (SqueezedGru* gru : {encoder_gru_.get(), &erb_decoder_->gru(), &df_decoder_->gru()}) gru->reset_row(row);
}

// Carries one stream's state to another row in all three GRUs together; the caller must then feed
// that stream's window in row `to`.
void DfNet::move_stream(uint64_t from, uint64_t to) {
  for (SqueezedGru* gru : {encoder_gru_.get(), &erb_decoder_->gru(), &df_decoder_->gru()}) gru->move_row(from, to);
}

}  // namespace corvane::nerva
