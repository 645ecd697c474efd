// RealFft on the project's own mixed-radix FFT (small_fft.h), for builds
// without FFTW. Selected instead of fft.cpp by CORVANE_USE_FFTW=OFF.
#include <algorithm>
#include <cstdlib>

#include "base/panic.h"
#include "dsp/fft.h"
#include "dsp/small_fft.h"

namespace corvane::dsp {
namespace {

template <typename T>
T* aligned_array(uint64_t count) {
  // std::aligned_alloc needs a size that is a multiple of the alignment, so 17 floats (68 bytes)
  // become 128.
  const uint64_t bytes = (count * sizeof(T) + 63) / 64 * 64;
  return static_cast<T*>(std::aligned_alloc(64, bytes));
}

uint64_t largest_prime_factor(uint64_t n) {
  uint64_t largest = 1;
  for (uint64_t d = 2; d * d <= n; ++d) {
    while (n % d == 0) {
      largest = d;
      n /= d;
    }
  }
  // Dividing out each factor leaves 1 or one last prime: 74 becomes 37, and the loop ends at d = 7
  // since 49 > 37.
  return n > 1 ? std::max(largest, n) : largest;
}

}  // namespace

struct RealFft::Plans {
  explicit Plans(uint64_t length) : fft(length) {}
  SmallRealFft fft;
};

// Only marks the chirp-z path, which SmallRealFft runs itself.
struct RealFft::Chirp {};

bool RealFft::needs_chirp_z(uint64_t length) {
  // SmallRealFft tests length / 2 instead; for even lengths the verdicts agree, as halving only
  // drops a factor 2.
  return largest_prime_factor(length) > SmallComplexFft::kLargestRadix;
}

RealFft::RealFft(uint64_t length) : length_(length) {
  CVN_CHECK(length >= 2 && length % 2 == 0, "real FFT length %lu must be even and positive",
            static_cast<unsigned long>(length));
  CVN_CHECK(length <= (uint64_t{1} << 30), "real FFT length %lu too large",
            static_cast<unsigned long>(length));
  time_.reset(aligned_array<float>(length));
  spectrum_.reset(aligned_array<std::complex<float>>(length / 2 + 1));
  // aligned_alloc reports failure by returning null, so this must precede the fills.
  CVN_CHECK(time_ && spectrum_, "out of memory for FFT buffers");
  std::fill_n(time_.get(), length, 0.0f);
  std::fill_n(spectrum_.get(), length / 2 + 1, std::complex<float>{});
  plans_ = std::make_unique<Plans>(length);
  if (plans_->fft.uses_chirp_z()) chirp_ = std::make_unique<Chirp>();
}

// Memory from aligned_alloc must go back through free, not delete[].
void RealFft::FftwFree::operator()(void* p) const { std::free(p); }

// Defaulted here, where Plans and Chirp are complete types, as unique_ptr needs to delete them.
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;
RealFft::~RealFft() = default;

// Moving from an object leaves plans_ null, so it must not transform until assigned again.
void RealFft::forward() { plans_->fft.forward(time_.get(), spectrum_.get()); }
void RealFft::inverse() { plans_->fft.inverse(spectrum_.get(), time_.get()); }

}  // namespace corvane::dsp
