#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>

namespace corvane::dsp {

// Real-input FFT of one even length and its inverse, both unnormalised:
//   forward: X[k] = sum_n x[n] e^(-2 pi i k n / N), k = 0 .. N/2
//   inverse: x[n] = sum_k X[k] e^(+2 pi i k n / N) over the full Hermitian
//            spectrum (the imaginary parts of bins 0 and N/2 are ignored),
// so inverse(forward(x)) = N x. Plans and working buffers are made once here;
// forward() and inverse() work in place in the buffers below and allocate
// nothing.
class RealFft {
 public:
  explicit RealFft(uint64_t length);
  ~RealFft();  // plans go before the buffers they were made on
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  // Plans stay bound to the buffers, which move with them.
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;

  uint64_t length() const { return length_; }
  // N samples: the input of forward(), the output of inverse().
  std::span<float> time() { return {time_.get(), length_}; }
  // N/2 + 1 bins: the output of forward(), the input of inverse() (which
  // overwrites it).
  std::span<std::complex<float>> spectrum() { return {spectrum_.get(), length_ / 2 + 1}; }

  void forward();
  void inverse();

  // True when the length has a prime factor that FFTW would handle with
  // algorithms that allocate while executing; such lengths go through a
  // chirp-z transform over power-of-two FFTs instead.
  bool uses_chirp_z() const { return chirp_ != nullptr; }
  static bool needs_chirp_z(uint64_t length);

 private:
  struct Plans;
  struct Chirp;

  void chirp_forward();
  void chirp_inverse();

  // FFTW's own allocator gives the SIMD alignment its plans expect.
  struct FftwFree {
    void operator()(void* p) const;
  };

  uint64_t length_;
  std::unique_ptr<float[], FftwFree> time_;
  std::unique_ptr<std::complex<float>[], FftwFree> spectrum_;
  std::unique_ptr<Plans> plans_;
  std::unique_ptr<Chirp> chirp_;
};

}  // namespace corvane::dsp
