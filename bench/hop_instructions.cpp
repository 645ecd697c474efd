// Runs N hops of one model file through the processor on one kernel path, for
// counting instructions per hop under an instruction counter (an emulator's
// or a profiler's): the difference between two runs with different N is the
// cost of the hops alone, without loading, set-up and exit.
//
//   hop_instructions MODEL_FILE portable|avx2|avx512|neon HOPS
//
// Mono at the model's own rate, 10 ms frames of a speech-like signal (a
// gliding harmonic source in syllable bursts) plus noise, seeded.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/cpu.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

using namespace corvane;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL_FILE portable|avx2|avx512|neon HOPS\n", argv[0]);
    return 2;
  }
  Isa isa = Isa::Portable;
  bool known = false;
  for (Isa candidate : {Isa::Portable, Isa::Avx2, Isa::Avx512, Isa::Neon}) {
    if (std::strcmp(argv[2], isa_name(candidate)) == 0) {
      isa = candidate;
      known = true;
    }
  }
  if (!known || !force_isa(isa)) {
    std::fprintf(stderr, "kernel path %s is not available on this CPU\n", argv[2]);
    return 1;
  }
  const long hops = std::strtol(argv[3], nullptr, 10);

  sdk::Model* model = nullptr;
  sdk::Processor* processor = nullptr;
  uint32_t rate = 0;
  if (sdk::model_create_from_file(&model, argv[1]) != 0 || sdk::model_get_optimal_sample_rate(model, &rate) != 0 ||
      sdk::processor_create(&processor, model) != 0 ||
      sdk::processor_initialize(processor, rate, 1, rate / 100, false) != 0) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  // One second of signal, made before the hops and looped, so that making
  // it costs the same in every run and drops out of the difference.
  const uint32_t frame = rate / 100;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> signal(100 * frame);
  double phase = 0.0;
  for (uint32_t i = 0; i < signal.size(); ++i) {
    const double t = double(i) / rate;
    phase += 2 * M_PI * (130 + 40 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    const double burst = std::pow(std::max(0.0, std::sin(2 * M_PI * 2.5 * t)), 2.0);
    double voice = 0.0;
    for (int h = 1; h <= 10; ++h) voice += std::sin(h * phase) / h;
    signal[i] = float(0.1 * burst * voice) + noise(rng);
  }
  std::vector<float> samples(frame);
  for (long hop = 0; hop < hops; ++hop) {
    std::memcpy(samples.data(), signal.data() + (hop % 100) * frame, frame * sizeof(float));
    if (sdk::processor_process_interleaved(processor, samples.data(), 1, frame) != 0) {
      std::fprintf(stderr, "processing failed at hop %ld\n", hop);
      return 1;
    }
  }
  double energy = 0.0;
  for (float x : samples) energy += double(x) * x;
  std::printf("%s %s %ld hops at %u Hz, last frame energy %.6g\n", argv[1], isa_name(isa), hops, rate, energy);
  sdk::processor_destroy(processor);
  sdk::model_destroy(model);
  return 0;
}
