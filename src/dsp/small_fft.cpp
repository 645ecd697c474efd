#include "dsp/small_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/panic.h"

namespace corvane::dsp {
namespace {

using cf = std::complex<float>;

std::complex<float> unit(uint64_t numerator, uint64_t denominator) {
  const double angle = -2.0 * std::numbers::pi * static_cast<double>(numerator) / static_cast<double>(denominator);
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Radix 4 first (fewest passes), then 2, then the odd primes up to 31;
// empty when some factor is larger.
std::vector<uint64_t> radices_of(uint64_t n) {
  std::vector<uint64_t> radices;
  while (n % 4 == 0) {
    radices.push_back(4);
    n /= 4;
  }
  while (n % 2 == 0) {
    radices.push_back(2);
    n /= 2;
  }
  for (uint64_t p = 3; p <= SmallComplexFft::kLargestRadix && n > 1; p += 2) {
    while (n % p == 0) {
      radices.push_back(p);
      n /= p;
    }
  }
  if (n != 1) radices.clear();
  return radices;
}

uint64_t checked_even_length(uint64_t length) {
  CVN_CHECK(length >= 2 && length % 2 == 0, "real FFT length %lu must be even and positive",
            static_cast<unsigned long>(length));
  return length;
}

uint64_t chirp_size_for(uint64_t length) {
  if (SmallComplexFft::supported(length / 2)) return 0;
  uint64_t m = 1;
  while (m < 2 * length - 1) m *= 2;
  return m;
}

}  // namespace

bool SmallComplexFft::supported(uint64_t length) { return length == 1 || !radices_of(length).empty(); }

SmallComplexFft::SmallComplexFft(uint64_t length) : length_(length), radices_(radices_of(length)) {
  CVN_CHECK(length >= 1 && (length == 1 || !radices_.empty()),
            "no mixed-radix FFT of length %lu (a prime factor above %lu)", static_cast<unsigned long>(length),
            static_cast<unsigned long>(kLargestRadix));
  twiddles_.resize(length);
  for (uint64_t t = 0; t < length; ++t) twiddles_[t] = unit(t, length);
  conj_.resize(length);
}

void SmallComplexFft::forward(const cf* in, cf* out) const {
  if (length_ == 1) {
    out[0] = in[0];
    return;
  }
  stage(out, in, 1, 0);
}

void SmallComplexFft::inverse(const cf* in, cf* out) {
  // DFT with the + sign: conj(DFT(conj(in))).
  for (uint64_t i = 0; i < length_; ++i) conj_[i] = std::conj(in[i]);
  forward(conj_.data(), out);
  for (uint64_t i = 0; i < length_; ++i) out[i] = std::conj(out[i]);
}

// Decimation in time: the sub-transform of length L = N / stride over
// in[0], in[stride], ... is made of `radix` interleaved transforms of length
// m = L / radix, computed into consecutive blocks of `out` and combined.
void SmallComplexFft::stage(cf* out, const cf* in, uint64_t stride, size_t level) const {
  const uint64_t radix = radices_[level];
  const uint64_t m = length_ / (stride * radix);
  if (m == 1) {
    for (uint64_t q = 0; q < radix; ++q) out[q] = in[q * stride];
  } else {
    for (uint64_t q = 0; q < radix; ++q) stage(out + q * m, in + q * stride, stride * radix, level + 1);
  }
  butterfly(out, stride, radix, m);
}

// out[k + j m] = sum_q W_L^(q k) W_radix^(q j) out[k + q m], with
// W_L^x = twiddles_[x * stride] and W_radix = W_L^m.
void SmallComplexFft::butterfly(cf* out, uint64_t stride, uint64_t radix, uint64_t m) const {
  const cf* tw = twiddles_.data();
  if (radix == 2) {
    for (uint64_t k = 0; k < m; ++k) {
      const cf a = out[k], b = out[k + m] * tw[k * stride];
      out[k] = a + b;
      out[k + m] = a - b;
    }
    return;
  }
  if (radix == 4) {
    for (uint64_t k = 0; k < m; ++k) {
      const cf a0 = out[k];
      const cf a1 = out[k + m] * tw[k * stride];
      const cf a2 = out[k + 2 * m] * tw[2 * k * stride];
      const cf a3 = out[k + 3 * m] * tw[3 * k * stride];
      const cf s02 = a0 + a2, d02 = a0 - a2, s13 = a1 + a3, d13 = a1 - a3;
      const cf d13_times_minus_i{d13.imag(), -d13.real()};
      out[k] = s02 + s13;
      out[k + m] = d02 + d13_times_minus_i;
      out[k + 2 * m] = s02 - s13;
      out[k + 3 * m] = d02 - d13_times_minus_i;
    }
    return;
  }
  cf t[kLargestRadix];
  const uint64_t radix_step = stride * m;  // W_radix^1 in the table
  for (uint64_t k = 0; k < m; ++k) {
    for (uint64_t q = 0; q < radix; ++q) t[q] = out[k + q * m] * tw[q * k * stride];
    for (uint64_t j = 0; j < radix; ++j) {
      cf sum = t[0];
      for (uint64_t q = 1; q < radix; ++q) sum += t[q] * tw[((q * j) % radix) * radix_step];
      out[k + j * m] = sum;
    }
  }
}

SmallRealFft::SmallRealFft(uint64_t length)
    : length_(length),
      chirp_size_(chirp_size_for(checked_even_length(length))),
      fft_(chirp_size_ ? chirp_size_ : length / 2) {
  const uint64_t half = length / 2;
  if (chirp_size_ == 0) {
    half_twiddles_.resize(half + 1);
    for (uint64_t k = 0; k <= half; ++k) half_twiddles_[k] = unit(k, length);
    work_.resize(half);
    freq_.resize(half);
    return;
  }
  // Bluestein: a DFT of length N as a circular convolution of length M with
  // the chirp b[n] = e^(-i pi n^2 / N): X[k] = b[k] sum_n (x[n] b[n]) conj(b[k - n]).
  const uint64_t m = chirp_size_;
  work_.assign(m, cf{});
  freq_.assign(m, cf{});
  kernel_.assign(m, cf{});
  chirp_.resize(length);
  // n^2 is reduced modulo 2N before it becomes an angle, so the chirp stays
  // accurate for long transforms.
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t r = (i * i) % (2 * length);
    const double angle = std::numbers::pi * static_cast<double>(r) / static_cast<double>(length);
    chirp_[i] = {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
  }
  const float scale = 1.0f / static_cast<float>(m);
  work_[0] = std::conj(chirp_[0]) * scale;
  for (uint64_t i = 1; i < length; ++i) {
    work_[i] = std::conj(chirp_[i]) * scale;
    work_[m - i] = work_[i];
  }
  fft_.forward(work_.data(), kernel_.data());
  std::fill(work_.begin(), work_.end(), cf{});
}

// The N real samples as N/2 complex ones z[n] = x[2n] + i x[2n+1]; with
// Z = DFT(z), the even and odd halves' spectra are E[k] = (Z[k] + conj Z[h-k]) / 2
// and O[k] = (Z[k] - conj Z[h-k]) / 2i, and X[k] = E[k] + W^k O[k].
void SmallRealFft::forward(const float* time, cf* spectrum) {
  if (chirp_size_) {
    chirp_forward(time, spectrum);
    return;
  }
  const uint64_t half = length_ / 2;
  for (uint64_t i = 0; i < half; ++i) work_[i] = {time[2 * i], time[2 * i + 1]};
  fft_.forward(work_.data(), freq_.data());
  for (uint64_t k = 0; k <= half; ++k) {
    const cf z = freq_[k % half];
    const cf zc = std::conj(freq_[(half - k) % half]);
    const cf even = (z + zc) * 0.5f;
    const cf diff = z - zc;
    const cf odd{diff.imag() * 0.5f, -diff.real() * 0.5f};
    spectrum[k] = even + half_twiddles_[k] * odd;
  }
}

// The reverse: Z[k] = 2 (E[k] + i O[k]) with E[k] = (X[k] + conj X[h-k]) / 2
// and O[k] = (X[k] - conj X[h-k]) W^-k / 2, then an inverse DFT of length h,
// which scales by h: together the factor N of the unnormalised inverse.
void SmallRealFft::inverse(const cf* spectrum, float* time) {
  if (chirp_size_) {
    chirp_inverse(spectrum, time);
    return;
  }
  const uint64_t half = length_ / 2;
  for (uint64_t k = 0; k < half; ++k) {
    const cf x = k == 0 ? cf{spectrum[0].real(), 0.0f} : spectrum[k];
    const cf xc = k == 0 ? cf{spectrum[half].real(), 0.0f} : std::conj(spectrum[half - k]);
    const cf rotated = std::conj(half_twiddles_[k]) * (x - xc);
    work_[k] = (x + xc) + cf{-rotated.imag(), rotated.real()};
  }
  fft_.inverse(work_.data(), freq_.data());
  for (uint64_t i = 0; i < half; ++i) {
    time[2 * i] = freq_[i].real();
    time[2 * i + 1] = freq_[i].imag();
  }
}

void SmallRealFft::convolve() {
  fft_.forward(work_.data(), freq_.data());
  for (uint64_t i = 0; i < chirp_size_; ++i) freq_[i] *= kernel_[i];
  fft_.inverse(freq_.data(), work_.data());
}

void SmallRealFft::chirp_forward(const float* time, cf* spectrum) {
  for (uint64_t i = 0; i < length_; ++i) work_[i] = time[i] * chirp_[i];
  std::fill(work_.begin() + length_, work_.end(), cf{});
  convolve();
  for (uint64_t k = 0; k <= length_ / 2; ++k) spectrum[k] = work_[k] * chirp_[k];
}

// x[n] = Re(DFT(conj(Y))[n]) for the real signal x of the Hermitian spectrum Y.
void SmallRealFft::chirp_inverse(const cf* spectrum, float* time) {
  const uint64_t half = length_ / 2;
  work_[0] = spectrum[0].real() * chirp_[0];
  for (uint64_t k = 1; k < half; ++k) work_[k] = std::conj(spectrum[k]) * chirp_[k];
  work_[half] = spectrum[half].real() * chirp_[half];
  for (uint64_t k = half + 1; k < length_; ++k) work_[k] = spectrum[length_ - k] * chirp_[k];
  std::fill(work_.begin() + length_, work_.end(), cf{});
  convolve();
  for (uint64_t i = 0; i < length_; ++i) time[i] = (work_[i] * chirp_[i]).real();
}

}  // namespace corvane::dsp
