#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace corvane::dsp {

// A small mixed-radix FFT of the project's own, for builds without FFTW
// (WebAssembly). It covers the lengths the STFT asks for: every even length,
// with radix-2/4 butterflies, a generic butterfly for odd prime factors up to
// 31, and Bluestein's chirp-z transform over a power of two for lengths with a
// larger prime factor. Tables and scratch are made once; transforms allocate
// nothing. Same conventions as RealFft (unnormalised both ways).

// Complex DFT of one length whose prime factors are all at most 31:
//   out[k] = sum_n in[n] e^(-2 pi i k n / N).
class SmallComplexFft {
 public:
  static constexpr uint64_t kLargestRadix = 31;
  explicit SmallComplexFft(uint64_t length);
  uint64_t length() const { return length_; }
  // out must not overlap in; in is read with unit stride.
  void forward(const std::complex<float>* in, std::complex<float>* out) const;
  // The unnormalised inverse (sign +), out-of-place as well.
  void inverse(const std::complex<float>* in, std::complex<float>* out);
  static bool supported(uint64_t length);

 private:
  void stage(std::complex<float>* out, const std::complex<float>* in, uint64_t stride, size_t level) const;
  void butterfly(std::complex<float>* out, uint64_t stride, uint64_t radix, uint64_t m) const;

  uint64_t length_;
  std::vector<uint64_t> radices_;
  std::vector<std::complex<float>> twiddles_;  // e^(-2 pi i t / N), t < N
  std::vector<std::complex<float>> conj_;      // scratch of the inverse
};

// Real FFT of one even length: forward x[N] -> X[N/2 + 1], inverse over the
// Hermitian spectrum (imaginary parts of bins 0 and N/2 ignored), so that
// inverse(forward(x)) = N x.
class SmallRealFft {
 public:
  explicit SmallRealFft(uint64_t length);
  uint64_t length() const { return length_; }
  void forward(const float* time, std::complex<float>* spectrum);
  void inverse(const std::complex<float>* spectrum, float* time);
  bool uses_chirp_z() const { return chirp_size_ != 0; }

 private:
  void chirp_forward(const float* time, std::complex<float>* spectrum);
  void chirp_inverse(const std::complex<float>* spectrum, float* time);
  void convolve();  // work_ <- work_ (*) kernel, through freq_

  uint64_t length_;
  uint64_t chirp_size_ = 0;  // M of the chirp-z path, 0 on the direct path
  SmallComplexFft fft_;      // N/2 on the direct path, M on the chirp-z path
  std::vector<std::complex<float>> half_twiddles_;  // e^(-2 pi i k / N), k <= N/2
  std::vector<std::complex<float>> work_, freq_, kernel_, chirp_;
};

}  // namespace corvane::dsp
