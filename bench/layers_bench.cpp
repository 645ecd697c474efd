// Per-layer cost of one hop at the sizes of the large (C = 128, H = 512) and
// small (C = 64, H = 256) networks, random weights, single thread.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nerva/arena.h"
#include "nerva/custom_layers/conv2d_norm_act.h"
#include "nerva/custom_layers/grouped_linear.h"
#include "nerva/custom_layers/squeezed_gru.h"

namespace {

using namespace corvane::nerva;

// The generator starts from a fixed seed, so a case gets the same weights on each run as long as
// it asks for them in the same order.
struct Weights {
  std::mt19937 rng{5};
  std::vector<Tensor> keep;
  Tensor make(std::initializer_list<uint64_t> shape, float scale = 0.05f) {
    Tensor t = Tensor::owned(shape);
    std::uniform_real_distribution<float> d(-scale, scale);
    for (uint64_t i = 0; i < t.len(); ++i) t.data()[i] = d(rng);
    return t;
  }
  // Splits an in x out layer into g blocks, each with a weight of (in / g) x (out / g) and a
  // vector of out / g. With g = 8, in = 6144 and out = 1024 a block is 768 x 128. The divisions
  // truncate, so in and out must be multiples of g.
  std::vector<LinearParams> groups(uint64_t g, uint64_t in, uint64_t out) {
    std::vector<LinearParams> v;
    for (uint64_t i = 0; i < g; ++i) v.push_back({make({in / g, out / g}), make({out / g})});
    return v;
  }
  BatchNorm2dParams norm(uint64_t c) {
    BatchNorm2dParams n{make({c}), make({c}), make({c}), make({c})};
    // make() draws around zero, but a variance must not be negative because normalising takes its
    // square root, so the random values are replaced by 1.
    for (uint64_t i = 0; i < c; ++i) n.running_var.data()[i] = 1.0f;
    return n;
  }
};

// The pointers refer to the elements of g itself: g must outlive whatever uses them and must not
// grow meanwhile.
std::vector<const LinearParams*> ptrs(const std::vector<LinearParams>& g) {
  std::vector<const LinearParams*> p;
  for (const auto& x : g) p.push_back(&x);
  return p;
}

std::unique_ptr<Arenas> arenas() { return Arenas::create(1 << 16, 1 << 20, 1 << 20).arenas; }

// Weights, layer, arenas and input are built before the loop, so that the timed part is forward()
// alone.
void grouped_linear(benchmark::State& state, uint64_t in, uint64_t out) {
  Weights w;
  const auto g = w.groups(8, in, out);
  const GroupedLinear layer(ptrs(g), in, out);
  auto a = arenas();
  Tensor x = w.make({1, 1, in});
  for (auto _ : state) benchmark::DoNotOptimize(layer.forward(*a, x.view()).data());
}

// out = 0 stands for a GRU without an output layer.
void squeezed_gru(benchmark::State& state, uint64_t in, uint64_t hidden, uint64_t layers, uint64_t out) {
  Weights w;
  const auto lin = w.groups(8, in, hidden);
  // With out = 0 the groups are still built, 8 / 8 = 1 output each, but are not passed to the
  // layer.
  const auto lout = w.groups(8, hidden, out ? out : 8);
  GruParams gru;
  // Just the first `layers` entries are filled. The weights are hidden x 3 * hidden, 512 x 1536
  // for the large network.
  for (uint64_t l = 0; l < layers; ++l)
    gru.layers[l] = GruLayerParams{w.make({hidden, 3 * hidden}), w.make({hidden, 3 * hidden}), w.make({3 * hidden}),
                                   w.make({3 * hidden})};
  std::optional<GroupedLinear> linear_out;
  if (out) linear_out.emplace(ptrs(lout), hidden, out);
  SqueezedGru layer(GroupedLinear(ptrs(lin), in, hidden), gru, layers, std::move(linear_out));
  auto a = arenas();
  Tensor x = w.make({1, 1, in});
  for (auto _ : state) benchmark::DoNotOptimize(layer.forward(*a, x.view()).data());
}

void conv_block(benchmark::State& state, uint64_t cin, uint64_t cout, uint64_t kt, uint64_t kf, uint64_t stride,
                uint64_t frames, uint64_t bins) {
  Weights w;
  Conv2dNormActConfig cfg;
  cfg.in_channels = cin;
  cfg.out_channels = cout;
  cfg.kernel_time = kt;
  cfg.kernel_freq = kf;
  cfg.freq_stride = stride;
  cfg.separable = true;
  // With kt = 3 the cases pass 3 input frames, as many as the kernel spans, and time padding is
  // off.
  cfg.pad_time = kt > 1 ? false : true;
  // groups() is asked after the fields above are set. With one group, 2 input channels and a 3 x 3
  // kernel, an output channel has 2 * 3 * 3 = 18 weights.
  Conv2dParams conv{w.make({cout, cin / cfg.groups() * kt * kf}), Tensor()};
  Conv2dParams pw{w.make({cout, cout}), Tensor()};
  const auto norm = w.norm(cout);
  const Conv2dNormAct layer(cfg, conv, cfg.uses_pointwise() ? &pw : nullptr, &norm);
  auto a = arenas();
  Tensor x = w.make({1, cin, frames, bins});
  for (auto _ : state) benchmark::DoNotOptimize(layer.forward(*a, x.view()).data());
}

// The pointwise weights widen c channels to 2 * c, so the norm needs 2 * c entries too.
void pixel_shuffle(benchmark::State& state, uint64_t c, uint64_t bins) {
  Weights w;
  Conv2dParams conv{w.make({c, 3}), Tensor()};
  Conv2dParams pw{w.make({2 * c, c}), Tensor()};
  const auto norm = w.norm(2 * c);
  const Conv2dNormActPixelShuffle layer(c, 1, 3, true, conv, &pw, norm);
  auto a = arenas();
  Tensor x = w.make({1, c, 1, bins});
  for (auto _ : state) benchmark::DoNotOptimize(layer.forward(*a, x.view()).data());
}

int register_all() {
  // In both sizes h is 4 * c, so the layer shapes below scale together, except for fixed widths
  // such as 960.
  for (auto [name, c, h] : {std::tuple{"large", 128u, 512u}, std::tuple{"small", 64u, 256u}}) {
    const std::string n = name;
    benchmark::RegisterBenchmark((n + "/df_embedding").c_str(), grouped_linear, c * 48, c * 8);
    benchmark::RegisterBenchmark((n + "/df_out").c_str(), grouped_linear, h, 960);
    benchmark::RegisterBenchmark((n + "/encoder_gru").c_str(), squeezed_gru, c * 16, h, 1, 0);
    benchmark::RegisterBenchmark((n + "/erb_gru").c_str(), squeezed_gru, h, h, 2, c * 8);
    benchmark::RegisterBenchmark((n + "/df_gru").c_str(), squeezed_gru, h, h, 2, 0);
    benchmark::RegisterBenchmark((n + "/erb_conv0").c_str(), conv_block, 1, c, 3, 3, 1, 3, 32);
    benchmark::RegisterBenchmark((n + "/erb_conv1").c_str(), conv_block, c, c, 1, 3, 2, 1, 32);
    benchmark::RegisterBenchmark((n + "/df_conv0").c_str(), conv_block, 2, c, 3, 3, 1, 3, 96);
    benchmark::RegisterBenchmark((n + "/df_conv1").c_str(), conv_block, c, c, 1, 3, 2, 1, 96);
    benchmark::RegisterBenchmark((n + "/erb_path").c_str(), conv_block, c, c, 1, 1, 1, 1, 8);
    benchmark::RegisterBenchmark((n + "/erb_up").c_str(), pixel_shuffle, c, 8);
  }
  return 0;
}

// Initialising this constant registers the cases before main() starts to run them.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
