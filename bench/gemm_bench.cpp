// Compares GEMM candidates on the product shapes of a streaming hop.
// Weights cycle through a pool larger than the last-level cache, as they do
// when many streams run, so the m = 1 products measure weight streaming.
//
// Candidates: our kernels (each instruction set), BLIS and OpenBLAS (loaded
// with dlopen so their identical BLAS symbols do not clash; both forced to one
// thread), Eigen (header only).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bandwidth.h"
#include "base/cpu.h"
#include "nerva/gemm.h"

#ifdef CORVANE_HAVE_EIGEN
#include <Eigen/Core>
#endif

namespace {

using corvane::Isa;
using corvane::nerva::MatrixStrides;

struct Problem {
  int64_t m, n, k;
  bool b_transposed;  // b stored [n, k] (row stride 1)
};

constexpr size_t kPoolBytes = size_t{256} << 20;

struct Operands {
  std::vector<float> a, c;
  std::vector<std::vector<float>> b_pool;  // distinct copies of b, cycled
  size_t next = 0;

  explicit Operands(const Problem& p) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    a.resize(p.m * p.k);
    c.resize(p.m * p.n);
    for (float& x : a) x = d(rng);
    const size_t b_bytes = sizeof(float) * p.k * p.n;
    const size_t copies = std::max<size_t>(1, std::min<size_t>(256, kPoolBytes / b_bytes));
    b_pool.resize(copies, std::vector<float>(p.k * p.n));
    for (auto& b : b_pool)
      for (float& x : b) x = d(rng);
  }
  const float* b() {
    const float* p = b_pool[next].data();
    next = (next + 1) % b_pool.size();
    return p;
  }
};

MatrixStrides b_strides(const Problem& p) {
  return p.b_transposed ? MatrixStrides{1, p.k} : MatrixStrides{p.n, 1};
}

void report(benchmark::State& state, const Problem& p) {
  const double flops = 2.0 * p.m * p.n * p.k;
  const double bytes = 4.0 * (p.m * p.k + p.k * p.n + p.m * p.n);
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["of_read_bw"] = benchmark::Counter(bytes / measure_read_bandwidth(),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void ours(benchmark::State& state, Problem p, Isa isa) {
  if (!corvane::force_isa(isa)) {
    state.SkipWithError("CPU lacks this instruction set");
    return;
  }
  Operands ops(p);
  for (auto _ : state) {
    corvane::nerva::sgemm(p.m, p.n, p.k, ops.a.data(), {p.k, 1}, ops.b(), b_strides(p), ops.c.data(),
                          {p.n, 1});
    benchmark::DoNotOptimize(ops.c.data());
  }
  corvane::clear_forced_isa();
  report(state, p);
}

// BLIS's typed API takes general strides for every operand.
using BliSgemm = void (*)(int, int, int64_t, int64_t, int64_t, const float*, const float*, int64_t,
                          int64_t, const float*, int64_t, int64_t, const float*, float*, int64_t,
                          int64_t);
// CBLAS takes one leading dimension per operand (a unit stride is implied).
using CblasSgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int,
                            float, float*, int);

void* open_library(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void blis(benchmark::State& state, Problem p) {
  static void* lib = open_library("libblis.so.4");
  if (lib == nullptr) return state.SkipWithError("libblis not found");
  static auto gemm = reinterpret_cast<BliSgemm>(dlsym(lib, "bli_sgemm"));
  static auto set_threads = reinterpret_cast<void (*)(int64_t)>(dlsym(lib, "bli_thread_set_num_threads"));
  if (set_threads) set_threads(1);
  Operands ops(p);
  const float one = 1.0f, zero = 0.0f;
  const MatrixStrides bs = b_strides(p);
  for (auto _ : state) {
    gemm(0, 0, p.m, p.n, p.k, &one, ops.a.data(), p.k, 1, ops.b(), bs.row, bs.col, &zero,
         ops.c.data(), p.n, 1);
    benchmark::DoNotOptimize(ops.c.data());
  }
  report(state, p);
}

void openblas(benchmark::State& state, Problem p) {
  static void* lib = open_library("libopenblas.so.0");
  if (lib == nullptr) return state.SkipWithError("libopenblas not found");
  static auto gemm = reinterpret_cast<CblasSgemm>(dlsym(lib, "cblas_sgemm"));
  static auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(lib, "openblas_set_num_threads"));
  if (set_threads) set_threads(1);
  Operands ops(p);
  constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;
  for (auto _ : state) {
    gemm(kRowMajor, kNoTrans, p.b_transposed ? kTrans : kNoTrans, p.m, p.n, p.k, 1.0f, ops.a.data(),
         p.k, ops.b(), p.b_transposed ? p.k : p.n, 0.0f, ops.c.data(), p.n);
    benchmark::DoNotOptimize(ops.c.data());
  }
  report(state, p);
}

#ifdef CORVANE_HAVE_EIGEN
void eigen(benchmark::State& state, Problem p) {
  using Strided = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Operands ops(p);
  const MatrixStrides bs = b_strides(p);
  for (auto _ : state) {
    Eigen::Map<const Mat, 0, Strided> a(ops.a.data(), p.m, p.k, Strided(p.k, 1));
    Eigen::Map<const Mat, 0, Strided> b(ops.b(), p.k, p.n, Strided(bs.row, bs.col));
    Eigen::Map<Mat, 0, Strided> c(ops.c.data(), p.m, p.n, Strided(p.n, 1));
    c.noalias() = a * b;
    benchmark::DoNotOptimize(ops.c.data());
  }
  report(state, p);
}
#endif

const Problem kProblems[] = {
    {1, 1536, 512, false},  // GRU input/hidden projection, 3H = 1536
    {1, 128, 768, false},   // one group of a grouped linear layer
    {128, 96, 128, false},  // dense convolution over a frame's bins
    {10, 96, 64, false},    // small convolution
    {1, 1536, 512, true},   // the same GRU product with b stored transposed
};

int register_all() {
  for (const Problem& p : kProblems) {
    char name[96];
    std::snprintf(name, sizeof name, "%lldx%lld*%lldx%lld%s", (long long)p.m, (long long)p.k,
                  (long long)p.k, (long long)p.n, p.b_transposed ? "T" : "");
    for (Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
      benchmark::RegisterBenchmark((std::string("ours_") + corvane::isa_name(isa) + "/" + name).c_str(),
                                   ours, p, isa);
    }
    benchmark::RegisterBenchmark((std::string("blis/") + name).c_str(), blis, p);
    benchmark::RegisterBenchmark((std::string("openblas/") + name).c_str(), openblas, p);
#ifdef CORVANE_HAVE_EIGEN
    benchmark::RegisterBenchmark((std::string("eigen/") + name).c_str(), eigen, p);
#endif
  }
  return 0;
}

const int registered = register_all();

}  // namespace
