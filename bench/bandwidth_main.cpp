#include <benchmark/benchmark.h>

#include <cstdio>

#include "bandwidth.h"

// The main of the benchmarks that compare with the read bandwidth: prints it
// first so every figure of the run can be read against it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("single-core read bandwidth: %.1f GB/s\n", measure_read_bandwidth() * 1e-9);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
