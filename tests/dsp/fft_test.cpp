#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <fftw3.h>

#include "support/allocation_counter.h"
#include "dsp/fft.h"

namespace corvane::dsp {
namespace {

std::vector<std::complex<double>> naive_dft(const std::vector<float>& x) {
  const uint64_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (uint64_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum;
    for (uint64_t i = 0; i < n; ++i) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * i) % n) /
                           static_cast<double>(n);
      sum += static_cast<double>(x[i]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

std::vector<float> noise(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// Lengths through FFTW directly and through the chirp-z path (2 x 479,
// 2 x 997, 2 x 37, 2 x 19 x 101) agree with the definition.
TEST(RealFft, ForwardMatchesTheDefinitionAndInverseUndoesItTimesN) {
  for (const uint64_t n : {2u, 160u, 442u, 882u, 960u, 74u, 958u, 1994u, 3838u}) {
    SCOPED_TRACE(n);
    RealFft fft(n);
    const std::vector<float> x = noise(n, static_cast<uint32_t>(n));
    std::copy(x.begin(), x.end(), fft.time().begin());
    fft.forward();
    const auto expected = naive_dft(x);
    double err = 0.0, ref = 0.0;
    for (uint64_t k = 0; k <= n / 2; ++k) {
      err += std::norm(std::complex<double>(fft.spectrum()[k]) - expected[k]);
      ref += std::norm(expected[k]);
    }
    EXPECT_LT(std::sqrt(err / ref), 2e-6);

    fft.inverse();
    double worst = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
      worst = std::max(worst, std::abs(fft.time()[i] / static_cast<double>(n) - x[i]));
    }
    EXPECT_LT(worst, 2e-6);
  }
}

TEST(RealFft, InverseIgnoresTheImaginaryPartsOfDcAndNyquist) {
  for (const uint64_t n : {960u, 958u}) {
    RealFft fft(n);
    std::vector<float> reference(n);
    for (int pass = 0; pass < 2; ++pass) {
      for (uint64_t k = 0; k <= n / 2; ++k) fft.spectrum()[k] = {1.0f / (1 + k), 0.5f};
      if (pass == 0) {
        fft.spectrum()[0].imag(0.0f);
        fft.spectrum()[n / 2].imag(0.0f);
      }
      fft.inverse();
      for (uint64_t i = 0; i < n; ++i) {
        if (pass == 0) {
          reference[i] = fft.time()[i];
        } else {
          ASSERT_NEAR(fft.time()[i], reference[i], 1e-4) << n << " at " << i;
        }
      }
    }
  }
}

// Processors are built on whatever thread the host uses; FFTW's planner is
// shared state, so concurrent construction must still give working plans.
TEST(RealFft, PlansCanBeMadeAndDroppedOnSeveralThreadsAtOnce) {
  std::vector<int> failures(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &failures] {
      for (uint64_t n = 160 + 2 * t; n < 400; n += 6) {
        RealFft fft(n);
        const std::vector<float> x = noise(n, static_cast<uint32_t>(n));
        std::copy(x.begin(), x.end(), fft.time().begin());
        fft.forward();
        fft.inverse();
        for (uint64_t i = 0; i < n; ++i) {
          if (std::abs(fft.time()[i] / static_cast<float>(n) - x[i]) > 1e-5f) ++failures[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
}

// Every length the STFT can ask for (hops of 80 to 1920 samples) runs without
// touching the heap, whichever path it takes, and round-trips.
TEST(RealFft, EveryStftLengthExecutesWithoutAllocating) {
  if (!testing::counts_c_allocations()) GTEST_SKIP() << "C allocations are not counted here";
  {  // The counter sees allocations made inside FFTW's shared library.
    testing::AllocationScope scope;
    void* p = fftwf_malloc(64);
    fftwf_free(p);
    EXPECT_EQ(scope.allocations(), 1u);
  }
  for (uint64_t n = 160; n <= 3840; n += 2) {
    RealFft fft(n);
    ASSERT_EQ(fft.uses_chirp_z(), RealFft::needs_chirp_z(n));
    for (uint64_t i = 0; i < n; ++i) fft.time()[i] = static_cast<float>((i * 7919) % 13) - 6.0f;
    const float probe = fft.time()[n / 3];
    testing::AllocationScope scope;
    fft.forward();
    fft.inverse();
    ASSERT_EQ(scope.allocations(), 0u) << "length " << n;
    ASSERT_NEAR(fft.time()[n / 3] / static_cast<float>(n), probe, 1e-4) << "length " << n;
  }
}


// Planning goes through FFTW's global planner, which other code in the host's
// process (or a second copy of this library) may use on another thread
// without our lock. Plans of our own and plans made straight through FFTW at
// the same time must neither corrupt the planner nor each other.
TEST(RealFft, PlansSafelyWhileOtherCodePlansWithFftw) {
  RealFft warm_up(64);  // installs the process-wide planner lock
  std::atomic<bool> done{false};
  std::thread other_code([&] {
    std::vector<float> in(1024, 0.5f);
    std::vector<fftwf_complex> out(513);
    for (int k = 0; !done.load(); ++k) {
      const int n = 64 + 2 * (k % 480);
      fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), out.data(), FFTW_ESTIMATE);
      ASSERT_NE(plan, nullptr);
      fftwf_destroy_plan(plan);
    }
  });
  int failures = 0;
  for (int k = 0; k < 300; ++k) {
    const uint64_t n = 160 + 2 * static_cast<uint64_t>((k * 37) % 900);
    RealFft fft(n);
    for (uint64_t i = 0; i < n; ++i) fft.time()[i] = static_cast<float>(i % 5) - 2.0f;
    fft.forward();
    fft.inverse();
    for (uint64_t i = 0; i < n; ++i) {
      if (std::abs(fft.time()[i] / static_cast<float>(n) - (static_cast<float>(i % 5) - 2.0f)) > 1e-4f) {
        ++failures;
        break;
      }
    }
  }
  done.store(true);
  other_code.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace corvane::dsp
