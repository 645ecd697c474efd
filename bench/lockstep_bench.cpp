// Streams per core: one stream per processor against N streams in lockstep,
// measured in the same run, interleaved round by round so that the machine's
// load moves both alike. Time is the thread's CPU time (preemption by other
// work is not counted); streams per core in real time = audio seconds
// processed per CPU second.
//
//   lockstep_bench [--rounds=R] [--hops=H] [--streams=N] [--lockstep-only] [MODEL_FILE...]
//
// Without files, the shipped models in models/ (run from the project root).
// Each round runs H hops of: one processor (warm, one stream), N processors
// one after the other on this thread (N streams the way a server runs them
// today), and one lockstep processor of N streams. 48 kHz mono, 10 ms frames
// of a speech-like signal plus noise.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "sdk/lockstep_processor.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

using namespace corvane;

namespace {

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

std::vector<float> speechlike(uint32_t rate, uint32_t seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(size_t(rate) * seconds);
  double phase = 0.0;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / rate;
    phase += 2 * M_PI * (120 + 30 * seed + 40 * std::sin(2 * M_PI * 0.7 * t)) / rate;
    const double burst = std::pow(std::max(0.0, std::sin(2 * M_PI * 2.5 * t)), 2.0);
    double voice = 0.0;
    for (int h = 1; h <= 10; ++h) voice += std::sin(h * phase) / h;
    s[i] = float(0.1 * burst * voice) + noise(rng);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Figures {
  std::vector<double> single, sequential, lockstep;  // streams per core, one entry per round
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7, hops = 300;
  uint32_t n = 8;
  bool lockstep_only = false;  // for profiling the lockstep path alone
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::sscanf(argv[i], "--rounds=%d", &rounds) == 1 || std::sscanf(argv[i], "--hops=%d", &hops) == 1 ||
        std::sscanf(argv[i], "--streams=%u", &n) == 1) {
      continue;
    }
    if (std::strcmp(argv[i], "--lockstep-only") == 0) {
      lockstep_only = true;
      continue;
    }
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: %s [--rounds=R] [--hops=H] [--streams=N] [--lockstep-only] [MODEL_FILE...]\n", argv[0]);
      return 2;
    }
    files.push_back(argv[i]);
  }
  if (files.empty()) {
    for (const auto& e : std::filesystem::directory_iterator("models")) {
      if (e.path().extension() == ".cvm") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
  }
  if (files.empty()) {
    std::fprintf(stderr, "no model files given and none in ./models\n");
    return 2;
  }
  constexpr uint32_t kRate = 48000, kHop = 480;
  std::vector<std::vector<float>> signals;
  for (uint32_t s = 0; s < n; ++s) signals.push_back(speechlike(kRate, 3, s));
  const size_t signal_hops = signals[0].size() / kHop;

  std::printf("kernels %s, %u streams, %d rounds of %d hops, thread CPU time\n\n", isa_name(active_isa()), n, rounds,
              hops);
  std::printf("| model | one stream: streams per core | %u processors in turn | %u in lockstep | lockstep / one stream "
              "(median of rounds, range) |\n|---|---|---|---|---|\n", n, n);
  for (const std::string& file : files) {
    sdk::Model* model = nullptr;
    if (sdk::model_create_from_file(&model, file.c_str()) != 0) {
      std::fprintf(stderr, "cannot load %s\n", file.c_str());
      return 1;
    }
    std::vector<sdk::Processor*> processors(n);
    for (auto& p : processors) {
      if (sdk::processor_create(&p, model) != 0 || sdk::processor_initialize(p, kRate, 1, kHop, false) != 0) {
        std::fprintf(stderr, "cannot make a processor for %s\n", file.c_str());
        return 1;
      }
    }
    std::unique_ptr<sdk::LockstepProcessor> lockstep;
    if (sdk::LockstepProcessor::create(&lockstep, model, n) != 0) {
      std::fprintf(stderr, "cannot make a lockstep processor for %s\n", file.c_str());
      return 1;
    }
    for (uint32_t s = 0; s < n; ++s) {
      uint32_t slot = 0;
      sdk::LockstepProcessor::StreamSettings settings;
      settings.sample_rate = kRate;
      if (lockstep->open(settings, &slot) != 0) return 1;
    }
    std::vector<std::vector<float>> frames(n, std::vector<float>(kHop));
    std::vector<float*> pointers(n);
    for (uint32_t s = 0; s < n; ++s) pointers[s] = frames[s].data();
    size_t at = 0;
    auto load_frames = [&](uint32_t count) {
      for (uint32_t s = 0; s < count; ++s) std::memcpy(frames[s].data(), signals[s].data() + at * kHop, kHop * 4);
      at = (at + 1) % signal_hops;
    };
    Figures f;
    for (int r = -1; r < rounds; ++r) {  // round -1 warms everything up
      double t0 = thread_seconds();
      for (int h = 0; h < (lockstep_only ? 0 : hops); ++h) {
        load_frames(1);
        sdk::processor_process_interleaved(processors[0], frames[0].data(), 1, kHop);
      }
      double t1 = thread_seconds();
      for (int h = 0; h < (lockstep_only ? 0 : hops); ++h) {
        load_frames(n);
        for (uint32_t s = 0; s < n; ++s) sdk::processor_process_interleaved(processors[s], frames[s].data(), 1, kHop);
      }
      double t2 = thread_seconds();
      for (int h = 0; h < hops; ++h) {
        load_frames(n);
        lockstep->process(pointers.data(), nullptr);
      }
      double t3 = thread_seconds();
      if (r < 0 || lockstep_only) continue;
      const double audio = hops * 0.01;
      f.single.push_back(audio / (t1 - t0));
      f.sequential.push_back(n * audio / (t2 - t1));
      f.lockstep.push_back(n * audio / (t3 - t2));
    }
    if (lockstep_only) continue;
    std::vector<double> ratios;
    for (size_t i = 0; i < f.single.size(); ++i) ratios.push_back(f.lockstep[i] / f.single[i]);
    std::printf("| %s | %.1f (%.3f ms per hop) | %.1f | %.1f | **%.2f** (%.2f-%.2f) |\n",
                std::filesystem::path(file).stem().c_str(), median(f.single), 10.0 / median(f.single),
                median(f.sequential), median(f.lockstep), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::fflush(stdout);
    for (auto* p : processors) sdk::processor_destroy(p);
    sdk::model_destroy(model);
  }
  return 0;
}
