/*
 * Checks the short-time Fourier transform from its geometry up to full signal reconstruction. The
 * early tests pin down hop lengths, windows and bin weights; later ones push signals through
 * analyse and synthesise with round_trip and expect them back one hop late. Both calls carry state
 * from hop to hop, so hops must be fed in time order, and a comparison needs its own Stft objects
 * or a reset. Comparisons usually skip the first two output hops, where the zeros before the
 * signal still have an effect. The last tests cover wrong lengths and heap use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "support/allocation_counter.h"
#include "base/panic.h"
#include "dsp/rounding.h"
#include "dsp/stft.h"
#include "dsp/windows.h"

namespace corvane::dsp {
namespace {

using ::testing::HasSubstr;
using Bins = std::vector<std::complex<float>>;

// Describes the model's spectrum, not the caller's. The bins run from 0 Hz to Nyquist inclusive,
// so 161 bins at 16000 Hz are spaced 16000 / 320 = 50 Hz apart, and 481 bins at 48000 Hz also give
// 50 Hz.
struct Geometry {
  uint32_t native_rate;
  uint32_t num_bins;
};
constexpr Geometry kModel16k{16000, 161};
constexpr Geometry kModel48k{48000, 481};

// 2.5 and 220.5 are exact in float, so they really test the tie rule: rounding to even would give
// 2 and 220. Negative values and NaN become 0 and huge ones UINT64_MAX, because a plain cast of
// such floats to an integer is undefined.
TEST(Nearest, RoundsHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(nearest(2.5f), 3u);
  EXPECT_EQ(nearest(2.49f), 2u);
  EXPECT_EQ(nearest(220.5f), 221u);
  EXPECT_EQ(nearest(-0.4f), 0u);
  EXPECT_EQ(nearest(-7.0f), 0u);
  EXPECT_EQ(nearest(std::nanf("")), 0u);
  EXPECT_EQ(nearest(std::numeric_limits<float>::infinity()), UINT64_MAX);
  EXPECT_EQ(nearest(1e30f), UINT64_MAX);
}

// The hop is rate x (bins - 1) / native rate, rounded to whole samples. For example, 44100 x 480 /
// 48000 = 441, while 22050 x 160 / 16000 = 220.5 becomes 221.
TEST(Stft, HopAndFftLengthPutTheBinsOnTheModelsBins) {
  const struct {
    Geometry model;
    uint32_t rate;
    uint64_t hop;
  } cases[] = {
      {kModel48k, 48000, 480}, {kModel48k, 16000, 160}, {kModel48k, 44100, 441},
      {kModel16k, 48000, 480}, {kModel16k, 8000, 80},   {kModel16k, 22050, 221},
      {kModel48k, 22050, 221}, {kModel48k, 47900, 479}, {kModel16k, 192000, 1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(stft_hop(c.rate, c.model.native_rate, c.model.num_bins), c.hop);
    const Stft stft(c.rate, c.model.native_rate, c.model.num_bins);
    EXPECT_EQ(stft.hop(), c.hop);
    EXPECT_EQ(stft.fft_length(), 2 * c.hop);
    EXPECT_EQ(stft.delay(), c.hop);
    // Bin k sits at k x rate / N Hz, the model's at k x native / (2 (bins - 1));
    // they differ only by the rounding of the hop to whole samples.
    const double model_spacing =
        static_cast<double>(c.model.native_rate) / (2.0 * (c.model.num_bins - 1));
    // Rounding moves the hop by at most half a sample, a relative error of 0.5 / hop; 0.501 adds a
    // little slack for floating point. At 22050 Hz the spacing is 22050 / 442 = 49.887 Hz against
    // 50, just within the bound of 0.1134.
    EXPECT_NEAR(static_cast<double>(c.rate) / (2.0 * c.hop), model_spacing,
                model_spacing * 0.501 / static_cast<double>(c.hop));
  }
}

// Each output sample is the second half of one frame added to the first half of the next, and each
// half has been multiplied by both windows. These two products must therefore sum to one at every
// offset j, or the output would ripple once per hop.
TEST(Stft, SynthesisWindowMakesOverlapAddExact) {
  for (const uint32_t rate : {8000u, 44100u, 47900u, 192000u}) {
    const Stft stft(rate, 48000, 481);
    const auto a = stft.analysis_window();
    const auto s = stft.synthesis_window();
    const uint64_t h = stft.hop();
    EXPECT_EQ(a[0], 0.0f);
    // The peak falls exactly on sample h because the window is periodic over 2h samples; a
    // symmetric window of even length would have no sample at its peak.
    EXPECT_NEAR(a[h], 1.0f, 1e-7);
    for (uint64_t j = 0; j < h; ++j) {
      ASSERT_NEAR(a[j] * s[j] + a[j + h] * s[j + h], 1.0f, 1e-6) << rate << " at " << j;
    }
  }
}

TEST(Stft, BinWeightsFadeOutTheTopOfEachBand) {
  struct Expect {
    // last_one is the last bin with weight 1 and first_zero the first with weight 0. The bins
    // strictly between them must fall at every step.
    uint64_t last_one, first_zero;
  };
  auto check = [](std::span<const float> w, Expect e) {
    for (uint64_t i = 0; i < w.size(); ++i) {
      if (i <= e.last_one) {
        ASSERT_EQ(w[i], 1.0f) << i;
      } else if (i < e.first_zero) {
        ASSERT_GT(w[i], 0.0f) << i;
        ASSERT_LT(w[i], 1.0f) << i;
        ASSERT_LT(w[i], w[i - 1]) << i;
      } else {
        ASSERT_EQ(w[i], 0.0f) << i;
      }
    }
  };
  {  // 48 kHz model at 48 kHz: cutoff 480, half-width 24, both sets alike.
    const Stft stft(48000, 48000, 481);
    check(stft.analysis_weights(), {456, 480});
    check(stft.synthesis_weights(), {456, 480});
  }
  {  // 16 kHz model at 48 kHz: the model's Nyquist is bin 160, half-width 8.
    // The fade spans the cutoff plus and minus the half-width, here 160 - 8 = 152 to 160 + 8 =
    // 168. At the top of the caller's spectrum it has to end at the last bin instead, hence 456 to
    // 480.
    const Stft stft(48000, 16000, 161);
    check(stft.analysis_weights(), {152, 168});
    check(stft.synthesis_weights(), {456, 480});
  }
  {  // Small cutoffs get the minimum half-width of 4.
    // The half-width is a twentieth of the cutoff, so 100 gives 5 and 80 gives 4. A cutoff of 60
    // would give 3 and is raised to the minimum.
    EXPECT_EQ(transition_half_width(60), 4u);
    EXPECT_EQ(transition_half_width(80), 4u);
    EXPECT_EQ(transition_half_width(100), 5u);
    const Stft stft(8000, 16000, 161);  // hop 80, model cutoff clamps to 80
    check(stft.analysis_weights(), {76, 80});
  }
  {  // A cutoff closer to 0 than its half-width keeps bin 0 at full weight.
    // The lower edge would be 2 - 4, below zero, so the fade starts at bin 0 and ends at 2 + 4 =
    // 6.
    const std::vector<float> w = bin_weights(11, 2, 4);
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_LT(w[1], 1.0f);
    EXPECT_EQ(w[6], 0.0f);
  }
}

// A sum of sinusoids on exact bins of the FFT: every full frame of it is
// periodic, so the Hann-windowed frame occupies bins k-1 .. k+1 only, all of
// them below the transitions, and must come back unchanged.
struct BinTones {
  std::vector<uint64_t> bins;
  std::vector<double> amplitude, phase;
  uint64_t n;

  // The fixed seed makes each run repeatable. A bin may be drawn twice; its tones then simply add
  // up.
  BinTones(uint64_t fft_length, uint64_t highest_bin, uint32_t seed) : n(fft_length) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint64_t> bin(0, highest_bin);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 12; ++i) {
      bins.push_back(bin(rng));
      amplitude.push_back(0.05 + 0.1 * unit(rng));
      phase.push_back(2.0 * std::numbers::pi * unit(rng));
    }
  }
  float at(uint64_t t) const {
    double v = 0.0;
    for (size_t i = 0; i < bins.size(); ++i) {
      // Reducing bin x t modulo n first changes nothing, since each tone repeats after n samples,
      // but it keeps the cosine's argument small and so accurate for large t.
      v += amplitude[i] * std::cos(2.0 * std::numbers::pi * static_cast<double>((bins[i] * t) % n) /
                                       static_cast<double>(n) +
                                   phase[i]);
    }
    return static_cast<float>(v);
  }
};

// Runs `hops` hops of `signal` through analyse, an unchanged spectrum and
// synthesise; returns the concatenated output.
template <class Signal>
std::vector<float> round_trip(Stft& stft, const Signal& signal, uint64_t hops) {
  const uint64_t h = stft.hop();
  std::vector<float> in(h), out(h), all;
  Bins spectrum(stft.num_bins());
  for (uint64_t j = 0; j < hops; ++j) {
    // The signal is indexed by absolute time, so it runs on without a break across hop borders.
    for (uint64_t i = 0; i < h; ++i) in[i] = signal(j * h + i);
    stft.analyse(in, spectrum);
    stft.synthesise(spectrum, out);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

struct RateCase {
  Geometry model;
  uint32_t rate;
};

class StftIdentity : public ::testing::TestWithParam<RateCase> {};

TEST_P(StftIdentity, UnchangedSpectrumReconstructsTheInputOneHopLate) {
  const RateCase p = GetParam();
  Stft stft(p.rate, p.model.native_rate, p.model.num_bins);
  const uint64_t h = stft.hop();
  // Returns the last bin of the leading run of full weights. It has no bounds check and relies on
  // the weights dropping below 1 before the end of the span.
  const auto lowest_fade = [](std::span<const float> w) {
    uint64_t i = 0;
    while (w[i + 1] == 1.0f) ++i;
    return i;
  };
  const uint64_t passband =
      std::min(lowest_fade(stft.analysis_weights()), lowest_fade(stft.synthesis_weights()));
  // The Hann window spreads a tone to the next bin up, which must still have full weight. If the
  // last full bin is 456, the highest tone sits at 455 and reaches 456.
  const BinTones tones(stft.fft_length(), passband - 1, p.rate);
  const uint64_t hops = 8;
  const std::vector<float> out = round_trip(stft, [&](uint64_t t) { return tones.at(t); }, hops);
  // The first two output hops still see the zeros before the signal started.
  for (uint64_t t = 2 * h; t < hops * h; ++t) {
    ASSERT_NEAR(out[t], tones.at(t - h), 2e-6) << "sample " << t;
  }
}

// Two models times fourteen rates. Some rates give no whole-sample hop, such as 12345 Hz, where
// 123.45 becomes 123, and identity has to hold there too.
std::vector<RateCase> rate_cases() {
  std::vector<RateCase> cases;
  for (const Geometry model : {kModel16k, kModel48k}) {
    for (const uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u,
                                88200u, 96000u, 192000u, 47900u, 12345u, 100003u}) {
      cases.push_back({model, rate});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, StftIdentity, ::testing::ValuesIn(rate_cases()),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           // Test names must be unique and may not contain spaces or punctuation,
                           // so a case reads like model16k_at_44100.
                           std::string name = "model";
                           name += std::to_string(info.param.model.native_rate / 1000);
                           name += "k_at_";
                           name += std::to_string(info.param.rate);
                           return name;
                         });

TEST(Stft, ConstantInputComesBackFromTheThirdHop) {
  Stft stft(48000, 48000, 481);
  // Frame 0 is half zeros and half ones, and that step spreads into the faded bins. Output hop 1
  // still overlaps frame 0; hop 2 uses only frames 1 and 2, which are constant throughout.
  const std::vector<float> out = round_trip(stft, [](uint64_t) { return 1.0f; }, 6);
  for (uint64_t t = 2 * 480; t < out.size(); ++t) ASSERT_NEAR(out[t], 1.0f, 1e-6) << t;
}

TEST(Stft, AnalysisMatchesTheWeightedWindowedDft) {
  // 16 kHz model at 48 kHz: the 161 lowest bins of a 960-point spectrum.
  Stft stft(48000, 16000, 161);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> history(960), hop(480);
  Bins bins(161);
  // Two hops fill the 960-sample history and the third pushes the oldest out, so the comparison
  // also proves that a frame is the previous hop followed by the new one.
  for (int j = 0; j < 3; ++j) {
    for (float& x : hop) x = dist(rng);
    std::copy(history.begin() + 480, history.end(), history.begin());
    std::copy(hop.begin(), hop.end(), history.begin() + 480);
    stft.analyse(hop, bins);
  }
  const auto window = stft.analysis_window();
  const auto weights = stft.analysis_weights();
  for (uint64_t k = 0; k < 161; ++k) {
    std::complex<double> sum;
    for (uint64_t n = 0; n < 960; ++n) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * n) % 960) / 960.0;
      sum += static_cast<double>(history[n] * window[n]) * std::polar(1.0, angle);
    }
    // The weights come from the Stft itself, so this checks that they are applied, not their
    // shape. They matter from bin 153 up, where the fade has begun.
    sum *= weights[k];
    ASSERT_NEAR(bins[k].real(), sum.real(), 1e-4) << k;
    ASSERT_NEAR(bins[k].imag(), sum.imag(), 1e-4) << k;
  }
}

TEST(Stft, ModelBelowTheCallersBandDropsTheTopOfTheSpectrum) {
  // 16 kHz model at 48 kHz: a 4 kHz tone (bin 80) passes, a 12 kHz tone
  // (bin 240) has no bin to travel in and comes out as silence.
  for (const auto& [bin, passes] : {std::pair<uint64_t, bool>{80, true}, {240, false}}) {
    Stft stft(48000, 16000, 161);
    auto tone = [bin = bin](uint64_t t) {
      return static_cast<float>(
          0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>((bin * t) % 960) / 960.0));
    };
    const std::vector<float> out = round_trip(stft, tone, 6);
    // The onset of even the 12 kHz tone is broadband and leaks into the low bins, so silence can
    // be expected only once the frames are full.
    for (uint64_t t = 960; t < out.size(); ++t) {
      ASSERT_NEAR(out[t], passes ? tone(t - 480) : 0.0f, 2e-6) << "bin " << bin << " at " << t;
    }
  }
}

TEST(Stft, ModelAboveTheCallersBandSeesZerosAndItsTopBinsAreIgnored) {
  // 48 kHz model at 16 kHz: 161 bins of signal, then 320 of 0 + 0i.
  Stft analysis(16000, 48000, 481);
  // Each synthesis needs its own object, because the overlap kept from the previous hop would
  // otherwise mix the two outputs.
  Stft clean(16000, 48000, 481), noisy(16000, 48000, 481);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> hop(160), out_clean(160), out_noisy(160);
  Bins bins(481);
  for (int j = 0; j < 4; ++j) {
    for (float& x : hop) x = dist(rng);
    // Stale non-zero values show that analyse writes the zeros above bin 160 itself instead of
    // leaving those bins alone.
    std::fill(bins.begin(), bins.end(), std::complex<float>{9.0f, 9.0f});
    analysis.analyse(hop, bins);
    EXPECT_NE(bins[100], std::complex<float>{});
    for (uint64_t k = 161; k < 481; ++k) ASSERT_EQ(bins[k], std::complex<float>{}) << k;

    // Whatever the network leaves above the caller's Nyquist has no effect.
    clean.synthesise(bins, out_clean);
    for (uint64_t k = 161; k < 481; ++k) bins[k] = {dist(rng), dist(rng)};
    noisy.synthesise(bins, out_noisy);
    // Exact equality, since the ignored bins must not enter the arithmetic at all.
    ASSERT_EQ(out_clean, out_noisy);
  }
}

TEST(Stft, ResetStartsOverFromSilence) {
  // Rebuilt in place for a new rate, as a reconfiguration does.
  Stft used(48000, 48000, 481);
  used = Stft(44100, 48000, 481);
  Stft fresh(44100, 48000, 481);
  auto noise = [](uint64_t t) { return static_cast<float>((t * 7919) % 101) / 101.0f - 0.5f; };
  // Leaves old samples in both the input history and the overlap, so that reset has something to
  // clear.
  round_trip(used, noise, 5);
  used.reset();
  EXPECT_EQ(round_trip(used, noise, 4), round_trip(fresh, noise, 4));
}

TEST(Stft, LengthsAreCheckedAtTheDoor) {
  Stft stft(48000, 48000, 481);
  std::vector<float> hop(480), short_hop(479);
  Bins bins(481), few_bins(480);
  // In the last case one bin gives a hop of 8000 x 0 / 16000 = 0 and so an empty window, which
  // cannot be longer than the hop.
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { stft.analyse(short_hop, bins); }, "Wrong input length for STFT"},
      {[&] { stft.analyse(hop, few_bins); }, "Wrong output length for STFT"},
      {[&] { stft.synthesise(few_bins, hop); }, "Wrong input length for ISTFT"},
      {[&] { stft.synthesise(bins, short_hop); }, "Wrong output length for ISTFT"},
      {[&] { Stft degenerate(8000, 16000, 1); }, "assertion failed: hop_len < window.len()"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const Panic& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(Stft, AnalyseSynthesiseAndResetAllocateNothing) {
  // 47900 Hz gives an FFT length of 958 = 2 x 479, and 479 is prime; 48000 Hz gives 960, which has
  // only small factors.
  for (const uint32_t rate : {48000u, 47900u}) {  // an FFTW length and a chirp-z length
    Stft stft(rate, 48000, 481);
    std::vector<float> hop(stft.hop(), 0.25f), out(stft.hop());
    Bins bins(481);
    // Opened after the Stft and the buffers exist, so only the work per hop and the reset are
    // counted.
    testing::AllocationScope scope;
    for (int j = 0; j < 10; ++j) {
      stft.analyse(hop, bins);
      stft.synthesise(bins, out);
    }
    stft.reset();
    EXPECT_EQ(scope.allocations(), 0u) << rate;
  }
}

}  // namespace
}  // namespace corvane::dsp
