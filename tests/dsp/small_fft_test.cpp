// The project's own FFT (used where FFTW is not built) against FFTW's
// RealFft and against the definition.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/panic.h"
#include "dsp/fft.h"
#include "dsp/small_fft.h"
#include "support/allocation_counter.h"

namespace corvane::dsp {
namespace {

std::vector<float> noise(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

template <typename A, typename B>
double relative_rms(const A& got, const B& want, uint64_t n) {
  double err = 0.0, ref = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    err += std::norm(std::complex<double>(got[i]) - std::complex<double>(want[i]));
    ref += std::norm(std::complex<double>(want[i]));
  }
  return std::sqrt(err / ref);
}

// Each radix (4, 2 and the generic odd butterfly up to 31) and mixes of
// them against a double-precision DFT.
TEST(SmallComplexFft, MatchesTheDefinitionForEveryRadix) {
  for (const uint64_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 12u, 31u, 60u, 64u, 77u, 480u, 2u * 3 * 5 * 7 * 11, 1024u}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<std::complex<float>> x(n), y(n), back(n);
    for (auto& v : x) v = {dist(rng), dist(rng)};
    SmallComplexFft fft(n);
    fft.forward(x.data(), y.data());
    std::vector<std::complex<double>> want(n);
    for (uint64_t k = 0; k < n; ++k) {
      for (uint64_t i = 0; i < n; ++i) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * i) % n) / static_cast<double>(n);
        want[k] += std::complex<double>(x[i]) * std::complex<double>(std::cos(angle), std::sin(angle));
      }
    }
    EXPECT_LT(relative_rms(y, want, n), 2e-6);
    fft.inverse(y.data(), back.data());
    for (auto& v : back) v /= static_cast<float>(n);
    EXPECT_LT(relative_rms(back, x, n), 2e-6);
  }
  EXPECT_FALSE(SmallComplexFft::supported(37));
  EXPECT_FALSE(SmallComplexFft::supported(2 * 479));
  EXPECT_TRUE(SmallComplexFft::supported(441));
}

// Lengths across the STFT's range (hops of 80 to 1920 samples: a stride
// through it, and the lengths of the common rates 44.1, 48 and 96 kHz and
// 16 kHz), through the direct path and the chirp-z path alike, give FFTW's
// spectrum and FFTW's inverse, and the transforms do not touch the heap.
TEST(SmallRealFft, MatchesFftwAcrossStftLengthsWithoutAllocating) {
  std::vector<uint64_t> lengths = {320, 882, 960, 1920};
  for (uint64_t n = 160; n <= 3840; n += 22) lengths.push_back(n);
  for (const uint64_t n : lengths) {
    SmallRealFft own(n);
    RealFft fftw(n);
    ASSERT_EQ(own.uses_chirp_z(), RealFft::needs_chirp_z(n)) << "length " << n;
    const std::vector<float> x = noise(n, static_cast<uint32_t>(n));
    std::copy(x.begin(), x.end(), fftw.time().begin());
    fftw.forward();
    std::vector<std::complex<float>> spectrum(n / 2 + 1);
    std::vector<float> back(n);
    {
      testing::AllocationScope scope;
      own.forward(x.data(), spectrum.data());
      ASSERT_EQ(scope.allocations(), 0u) << "length " << n;
    }
    ASSERT_LT(relative_rms(spectrum, fftw.spectrum(), n / 2 + 1), 5e-6) << "length " << n;

    // Junk in the imaginary parts of DC and Nyquist must be ignored, as FFTW does.
    spectrum[0].imag(0.75f);
    spectrum[n / 2].imag(-0.5f);
    {
      testing::AllocationScope scope;
      own.inverse(spectrum.data(), back.data());
      ASSERT_EQ(scope.allocations(), 0u) << "length " << n;
    }
    fftw.inverse();
    ASSERT_LT(relative_rms(back, fftw.time(), n), 5e-6) << "length " << n;
    for (float& v : back) v /= static_cast<float>(n);
    ASSERT_LT(relative_rms(back, x, n), 5e-6) << "length " << n;
  }
}

TEST(SmallRealFft, RefusesOddLengths) {
  for (const uint64_t n : {0u, 1u, 161u}) {
    try {
      SmallRealFft fft(n);
      ADD_FAILURE() << "length " << n << " accepted";
    } catch (const Panic& e) {
      EXPECT_NE(std::string(e.what()).find("must be even"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane::dsp
