// One hop through the STFT and back, as the pipeline runs it per 10 ms.
#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "dsp/stft.h"

namespace {

void BM_StftHop(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto native = static_cast<uint32_t>(state.range(1));
  const uint32_t bins = native == 48000 ? 481 : 161;
  corvane::dsp::Stft stft(rate, native, bins);
  std::vector<float> hop(stft.hop()), out(stft.hop());
  for (size_t i = 0; i < hop.size(); ++i) hop[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
  std::vector<std::complex<float>> spectrum(bins);
  for (auto _ : state) {
    stft.analyse(hop, spectrum);
    stft.synthesise(spectrum, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["fft_length"] = static_cast<double>(stft.fft_length());
}

// 48 kHz model: its native rate, a rate with odd factors (882 = 2 3^2 7^2) and
// one whose length needs the chirp-z path (958 = 2 x 479); 16 kHz model at
// its native rate and at 48 kHz.
BENCHMARK(BM_StftHop)
    ->Args({48000, 48000})
    ->Args({44100, 48000})
    ->Args({47900, 48000})
    ->Args({16000, 16000})
    ->Args({48000, 16000})
    ->Args({192000, 48000});

}  // namespace
