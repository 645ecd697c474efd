// The convolutions' direct kernels against the general path they replace, at
// the network's shapes, in one run: the product through the general GEMM then
// the norm and ReLU in a pass of their own, against the direct product with
// them in its stores; the plane-by-plane depthwise kernel then the norm pass,
// against the row kernel. Thread CPU time, the two ways alternated round by
// round; prints the median of direct / general over the rounds and its range.
//
//   conv_kernels_bench [--rounds=9] [--repeats=2000] [--kernels=portable|avx2|avx512|neon]
//
// The kernels default to the best path the CPU has.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nerva/conv_kernels.h"
#include "nerva/kernels.h"

using namespace corvane;
using namespace corvane::nerva;

namespace {

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

std::vector<float> random_values(std::mt19937& rng, uint64_t n) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

struct Case {
  std::string name;
  std::function<void()> general, direct;
};

double seconds_of(const std::function<void()>& run, int repeats) {
  const double start = thread_seconds();
  for (int i = 0; i < repeats; ++i) run();
  return thread_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9, repeats = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--repeats=", 10) == 0) {
      repeats = std::atoi(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--kernels=", 10) == 0) {
      bool chosen = false;
      for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512, Isa::Neon}) {
        if (std::strcmp(argv[i] + 10, isa_name(isa)) == 0) chosen = force_isa(isa);
      }
      if (!chosen) {
        std::fprintf(stderr, "kernel path %s is not available on this CPU\n", argv[i] + 10);
        return 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--repeats=N] [--kernels=PATH]\n", argv[0]);
      return 2;
    }
  }
  if (rounds < 1 || repeats < 1) {
    std::fprintf(stderr, "--rounds and --repeats must be at least 1\n");
    return 2;
  }
  std::mt19937 rng(3);
  // Buffers live as long as the cases that capture them.
  std::vector<std::vector<float>> keep;
  auto buffer = [&](uint64_t n) -> float* {
    keep.push_back(random_values(rng, n));
    return keep.back().data();
  };
  std::vector<Case> cases;
  for (const uint64_t c : {128u, 64u}) {
    const std::string net = c == 128 ? "large" : "small";
    // Pointwise products: out channels x bins, depth c.
    for (auto [out, bins] : {std::pair{c, 96u}, std::pair{c, 48u}, std::pair{c, 16u}, std::pair{c, 8u},
                             std::pair{2 * c, 16u}, std::pair{2 * c, 8u}}) {
      float* w = buffer(out * c);
      float* in = buffer(c * bins);
      float* out_values = buffer(out * bins);
      float* scale = buffer(out);
      float* shift = buffer(out);
      const uint64_t m = out, n = bins, k = c;
      cases.push_back({net + " pointwise " + std::to_string(m) + "x" + std::to_string(k) + " over " +
                           std::to_string(n) + " bins",
                       [=] {
                         const Kernels& kern = kernels();
                         kern.gemm_rows(m, n, k, w, {int64_t(k), 1}, in, int64_t(n), out_values, int64_t(n));
                         kern.channel_affine(out_values, m, n, scale, shift, true);
                       },
                       [=] { conv_kernels().product(m, n, k, w, in, out_values, {nullptr, scale, shift, true}); }});
    }
    // Depthwise rows: 1 x 3 at stride 2 and 1, and 1 x 1.
    struct Row {
      uint64_t kw, stride, width;
    };
    for (const Row r : {Row{3, 2, 96}, Row{3, 2, 32}, Row{3, 2, 16}, Row{3, 1, 8}, Row{3, 1, 16}, Row{1, 1, 32}}) {
      const uint64_t ow = r.stride == 2 ? r.width / 2 : r.width;
      float* in = buffer(c * r.width);
      float* taps = buffer(c * r.kw);
      float* out_values = buffer(c * ow);
      float* scale = buffer(c);
      float* shift = buffer(c);
      const DepthwiseShape general{1, r.width, 1, ow, 1, r.kw, 1, r.stride, 0, r.kw / 2, 1, 1};
      const RowDepthwiseShape row{1, r.width, ow, r.kw, r.stride};
      cases.push_back({net + " depthwise 1x" + std::to_string(r.kw) + " stride " + std::to_string(r.stride) +
                           " over " + std::to_string(r.width) + " bins",
                       [=] {
                         const Kernels& kern = kernels();
                         kern.depthwise(in, taps, out_values, general, c, 1);
                         kern.channel_affine(out_values, c, ow, scale, shift, true);
                       },
                       [=] { conv_kernels().row_depthwise(in, taps, out_values, row, c, 1, {nullptr, scale, shift, true}); }});
    }
  }

  std::printf("kernels: %s; %d rounds of %d calls each way, thread CPU time\n\n", isa_name(active_isa()), rounds,
              repeats);
  std::printf("| shape | general, us per call | direct, us per call | direct / general (range) |\n|---|---|---|---|\n");
  for (const Case& c : cases) {
    std::vector<double> ratios, general_us, direct_us;
    for (int round = 0; round < rounds; ++round) {
      const double g = seconds_of(c.general, repeats);
      const double d = seconds_of(c.direct, repeats);
      ratios.push_back(d / g);
      general_us.push_back(1e6 * g / repeats);
      direct_us.push_back(1e6 * d / repeats);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("| %s | %.3f | %.3f | **%.2f** (%.2f-%.2f) |\n", c.name.c_str(), median(general_us),
                median(direct_us), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  return 0;
}
