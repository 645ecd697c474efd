/*
 * Builds a full network definition with storage for its weights, starting from hyper-parameters
 * alone. build_definition copies the skeleton, lets shape_network give the tensors their shapes
 * and lengths, allocates one float block for the sum of the lengths, and then walks the tensors
 * again to set their data pointers and fill them. Roles come from assign_roles as a parallel list,
 * which must have the same order as for_each_tensor. The embedded_model functions supply ids and
 * hyper-parameters for three fixed layouts, and seeded_filler supplies repeatable values.
 */
#include "model/definition_builder.h"

#include <numeric>
#include <random>
#include <vector>

#include "base/panic.h"

namespace corvane::model {

namespace {

// First pass: records get views with shapes but no data; the second pass
// hands out storage in definition order.
TensorView shaped(std::initializer_list<uint64_t> dims) {
  // Dimensions are right-aligned in the four slots and strides are dense, last dimension fastest:
  // {2, 3, 4, 5} gets strides 60, 20, 5, 1 and len 120. The rank check has to come before slot is
  // computed, since 4 - rank would wrap for a rank above 4.
  TensorView v;
  v.rank = dims.size();
  CVN_CHECK(v.rank >= 1 && v.rank <= 4, "tensor of rank %zu", dims.size());
  size_t slot = 4 - v.rank;
  for (uint64_t d : dims) v.shape[slot++] = d;
  uint64_t stride = 1;
  for (int s = 3; s >= 0; --s) {
    v.strides[s] = stride;
    stride *= v.shape[s];
  }
  v.len = stride;
  return v;
}

// Computes tensor shapes from the hyper-parameters. It keeps a reference to the same DfNetParams
// that shape_network is filling, which works because shape_network writes tensor fields only.
class NetworkShaper {
 public:
  explicit NetworkShaper(const DfNetParams& hp) : hp_(hp) {
    CVN_CHECK(hp.linear_groups >= 1 && hp.linear_groups <= kMaxLinearGroups,
              "linear groups %lu outside 1..8", static_cast<unsigned long>(hp.linear_groups));
  }

  Conv2dNormActParams conv_norm_act(uint64_t in, uint64_t out, std::array<uint64_t, 2> k) {
    // When separable, the convolution is split into gcd(in, out) groups: 64 to 64 channels with
    // kernel {1, 3} gives a weight of {64, 3} plus a {64, 64} pointwise one. From 1 channel the
    // gcd is 1, so it stays an ordinary convolution without a pointwise part; a {1, 1} kernel gets
    // none either.
    const uint64_t groups = hp_.separable ? std::gcd(in, out) : 1;
    const bool pointwise = hp_.separable && groups > 1 && !(k[0] == 1 && k[1] == 1);
    Conv2dNormActParams c;
    c.conv.weight = shaped({out, in / groups * k[0] * k[1]});
    if (pointwise) c.pointwise = Conv2dParams{shaped({out, out}), std::nullopt};
    c.norm = norm(out);
    return c;
  }

  // Produces twice the input channels. With 64 channels and kernel {1, 3}, separable gives {64, 3}
  // and a {128, 64} pointwise weight, otherwise one {128, 192} weight; the norm has 128 entries in
  // both cases.
  Conv2dNormActPixelShuffleParams pixel_shuffle(uint64_t channels) {
    const auto& k = hp_.kernel;
    Conv2dNormActPixelShuffleParams c;
    if (hp_.separable) {
      c.conv.weight = shaped({channels, k[0] * k[1]});
      c.pointwise = Conv2dParams{shaped({2 * channels, channels}), std::nullopt};
    } else {
      c.conv.weight = shaped({2 * channels, channels * k[0] * k[1]});
    }
    c.norm = norm(2 * channels);
    return c;
  }

  GroupedLinearParams grouped_linear(uint64_t in, uint64_t out) {
    const uint64_t g = hp_.linear_groups;
    GroupedLinearParams p;
    p.groups = g;
    for (uint64_t i = 0; i < g; ++i) {
      // Each group maps its own slice, so 256 to 256 in 8 groups is eight {32, 32} weights with 32
      // biases each. in and out must be multiples of g, as the divisions drop a remainder.
      p.group[i] = LinearParams{shaped({in / g, out / g}), shaped({out / g})};
    }
    return p;
  }

  SqueezedGruParams squeezed_gru(uint64_t in, uint64_t hidden, uint64_t layers,
                                 std::optional<uint64_t> linear_out) {
    CVN_CHECK(layers <= kMaxGruLayers, "%lu GRU layers", static_cast<unsigned long>(layers));
    SqueezedGruParams s;
    s.linear_in = grouped_linear(in, hidden);
    s.gru.num_layers = layers;
    for (uint64_t i = 0; i < layers; ++i) {
      // linear_in has already brought the input to hidden, so both weights have the same shape;
      // the factor 3 covers the GRU's reset, update and candidate parts.
      s.gru.layers[i] = GruLayerParams{shaped({hidden, 3 * hidden}), shaped({hidden, 3 * hidden}),
                                       shaped({3 * hidden}), shaped({3 * hidden})};
    }
    if (linear_out) s.linear_out = grouped_linear(hidden, *linear_out);
    return s;
  }

 private:
  static BatchNorm2dParams norm(uint64_t channels) {
    return {shaped({channels}), shaped({channels}), shaped({channels}), shaped({channels})};
  }

  const DfNetParams& hp_;
};

// Derives the layer widths from the hyper-parameters. For WrenS (C 64, E 32, D 96, H 256)
// df_embedding maps 3072 values to 512, encoder_gru takes 1024 and df_out yields 960.
void shape_network(DfNetParams& n, uint64_t num_bins) {
  NetworkShaper s(n);
  const uint64_t C = n.channels, E = n.erb_bands, D = n.df_bins, H = n.embedding_size;
  const uint64_t K2 = 2 * n.df_order;
  const auto ki = n.input_kernel, k = n.kernel;
  const std::array<uint64_t, 2> one{1, 1};
  n.erb_filterbank = shaped({num_bins, E});
  n.erb_conv0 = s.conv_norm_act(1, C, ki);
  n.erb_conv1 = s.conv_norm_act(C, C, k);
  n.erb_conv2 = s.conv_norm_act(C, C, k);
  n.erb_conv3 = s.conv_norm_act(C, C, k);
  n.df_conv0 = s.conv_norm_act(2, C, ki);
  n.df_conv1 = s.conv_norm_act(C, C, k);
  n.df_embedding = s.grouped_linear(C * D / 2, C * E / 4);
  n.encoder_gru = s.squeezed_gru(2 * C * E / 4, H, n.encoder_gru_layers, std::nullopt);
  n.erb_gru = s.squeezed_gru(H, H, n.erb_gru_layers, C * E / 4);
  n.erb_path3 = s.conv_norm_act(C, C, one);
  n.erb_up3 = s.conv_norm_act(C, C, k);
  n.erb_path2 = s.conv_norm_act(C, C, one);
  n.erb_up2 = s.pixel_shuffle(C);
  n.erb_path1 = s.conv_norm_act(C, C, one);
  n.erb_up1 = s.pixel_shuffle(C);
  n.erb_path0 = s.conv_norm_act(C, C, one);
  n.erb_out = s.conv_norm_act(C, 1, k);
  n.df_gru = s.squeezed_gru(H, H, n.df_gru_layers, std::nullopt);
  n.df_path = s.conv_norm_act(C, K2, one);
  n.df_out = s.grouped_linear(H, D * K2);
  n.erb_inverse = shaped({E, num_bins});
}

// Roles by position inside the records, matching the walk order of
// for_each_tensor: norms are the only four-tensor groups, so the roles are
// assigned while the records are walked rather than by index.
void assign_roles(const DfNetParams& n, std::vector<WeightRole>& roles) {
  auto conv = [&](const Conv2dParams& c) {
    roles.push_back(WeightRole::Weight);
    if (c.bias) roles.push_back(WeightRole::Bias);
  };
  auto norm = [&](const BatchNorm2dParams&) {
    roles.insert(roles.end(), {WeightRole::NormScale, WeightRole::NormShift, WeightRole::NormMean,
                               WeightRole::NormVariance});
  };
  auto cna = [&](const Conv2dNormActParams& c) {
    conv(c.conv);
    if (c.pointwise) conv(*c.pointwise);
    if (c.norm) norm(*c.norm);
  };
  auto ps = [&](const Conv2dNormActPixelShuffleParams& c) {
    conv(c.conv);
    if (c.pointwise) conv(*c.pointwise);
    norm(c.norm);
  };
  auto gl = [&](const GroupedLinearParams& g) {
    for (const auto& e : g.group) {
      if (!e) continue;
      roles.push_back(WeightRole::Weight);
      if (e->bias) roles.push_back(WeightRole::Bias);
    }
  };
  auto gru = [&](const SqueezedGruParams& s) {
    gl(s.linear_in);
    for (const auto& l : s.gru.layers) {
      if (!l) continue;
      roles.insert(roles.end(), {WeightRole::Weight, WeightRole::Weight});
      if (l->bias_ih) roles.push_back(WeightRole::Bias);
      if (l->bias_hh) roles.push_back(WeightRole::Bias);
    }
    if (s.linear_out) gl(*s.linear_out);
  };
  // From here the calls must name the members in the order in which for_each_tensor visits them;
  // build_definition compares only the totals. shape_network must have run before, because
  // optional members that are still empty push no role.
  roles.push_back(WeightRole::Weight);
  cna(n.erb_conv0);
  cna(n.erb_conv1);
  cna(n.erb_conv2);
  cna(n.erb_conv3);
  cna(n.df_conv0);
  cna(n.df_conv1);
  gl(n.df_embedding);
  gru(n.encoder_gru);
  gru(n.erb_gru);
  cna(n.erb_path3);
  cna(n.erb_up3);
  cna(n.erb_path2);
  ps(n.erb_up2);
  cna(n.erb_path1);
  ps(n.erb_up1);
  cna(n.erb_path0);
  cna(n.erb_out);
  gru(n.df_gru);
  cna(n.df_path);
  gl(n.df_out);
  roles.push_back(WeightRole::Weight);
}

}  // namespace

WeightFiller seeded_filler(uint64_t seed) {
  // std::function needs a copyable target; the shared pointer makes copies of the filler advance
  // one generator instead of each repeating the same sequence.
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<float> elements, WeightRole role) {
    float lo = -0.1f, hi = 0.1f;
    if (role == WeightRole::NormScale) lo = 0.9f, hi = 1.1f;
    if (role == WeightRole::NormVariance) lo = 0.5f, hi = 1.5f;
    std::uniform_real_distribution<float> dist(lo, hi);
    for (float& x : elements) x = dist(*rng);
  };
}

std::string embedded_model_id(EmbeddedModel which) {
  switch (which) {
    case EmbeddedModel::PloverL:
      return "plover-l-16khz-dtv5nvgu-v20";
    case EmbeddedModel::WrenL:
      return "wren-l-48khz-7n1r44ri-v23";
    case EmbeddedModel::WrenS:
      return "wren-s-48khz-kg8kp9qm-v52";
  }
  panic("unknown embedded model %d", static_cast<int>(which));
}

ModelDefinition embedded_model_skeleton(EmbeddedModel which) {
  ModelDefinition d;
  DfNetParams n;
  n.erb_bands = 32;
  n.df_bins = 96;
  n.df_order = 5;
  n.df_lookahead = 2;
  n.conv_lookahead = 2;
  n.input_kernel = {3, 3};
  n.kernel = {1, 3};
  n.separable = true;
  n.upsampling = UpsampleConv::PixelShuffle;
  n.encoder_gru_layers = 1;
  n.erb_gru_layers = 2;
  n.df_gru_layers = 2;
  n.linear_groups = 8;
  n.mask_activation = Activation::Sigmoid;
  n.df_activation = Activation::Tanh;
  d.lookahead_hops = 2;
  // num_bins is fft_size / 2 + 1 (320 gives 161, 960 gives 481), and the hop is 10 ms at either
  // rate. shape_network sizes the filterbanks by num_bins, so it has to change together with
  // fft_size.
  if (which == EmbeddedModel::PloverL) {
    d.network.kind = ModelNetworkKind::DfNet;
    d.native_sample_rate = 16000;
    d.num_bins = 161;
    n.fft_size = 320;
    n.hop_size = 160;
    d.default_level = 0.6f;
  } else {
    d.network.kind = ModelNetworkKind::DfNetAlt;
    d.native_sample_rate = 48000;
    d.num_bins = 481;
    n.fft_size = 960;
    n.hop_size = 480;
  }
  if (which == EmbeddedModel::WrenS) {
    n.channels = 64;
    n.embedding_size = 256;
    d.state_bytes = 5120;
    d.stack_arena_bytes = 75712;
    d.heap_arena_bytes = 90496;
  } else {
    n.channels = 128;
    n.embedding_size = 512;
    d.state_bytes = 10240;
    d.stack_arena_bytes = which == EmbeddedModel::PloverL ? 80832 : 108992;
    d.heap_arena_bytes = 180608;
  }
  d.network.params = n;
  return d;
}

BuiltDefinition build_definition(std::string model_id, const ModelDefinition& skeleton,
                                 const WeightFiller& fill) {
  CVN_CHECK(skeleton.network.kind != ModelNetworkKind::None && skeleton.network.params,
            "a definition without a network has no tensors to build");
  BuiltDefinition built;
  built.model_id = std::move(model_id);
  built.definition = skeleton;
  DfNetParams& net = *built.definition.network.params;
  shape_network(net, skeleton.num_bins);

  uint64_t total = 0;
  for_each_tensor(net, [&](const TensorView& t) { total += t.len; });
  // Sized in one go, because growing the block later would leave earlier views dangling.
  // make_unique zeroes it, so an empty fill leaves all weights at 0.
  built.storage = std::make_unique<float[]>(total);
  built.storage_len = total;
  std::vector<WeightRole> roles;
  assign_roles(net, roles);

  uint64_t offset = 0;
  size_t index = 0;
  for_each_tensor_mut(net, [&](TensorView& t) {
    // Checked before roles is indexed; the check after the walk catches the opposite case of
    // leftover roles.
    CVN_CHECK(index < roles.size(), "tensor without a role");
    float* data = built.storage.get() + offset;
    t.data = data;
    if (fill) fill({data, t.len}, roles[index]);
    offset += t.len;
    ++index;
  });
  CVN_CHECK(index == roles.size(), "%zu tensors but %zu roles", index, roles.size());
  built.tensor_count = index;
  return built;
}

}  // namespace corvane::model
