#include "dsp/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "base/panic.h"

namespace corvane::dsp {
namespace {

// FFTW's planner and plan destruction share global state and are not
// thread-safe; executing an existing plan is. Processors are built on any
// thread, so every plan is made and destroyed under this lock. The lock only
// orders our own calls: the host (or a second copy of this library) may plan
// with the same libfftw3f on another thread, so FFTW is also told to
// serialise every planner call in the process behind its own lock.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  static std::once_flag hooks_installed;
  std::call_once(hooks_installed, [] { fftwf_make_planner_thread_safe(); });
  return mutex;
}

// FFTW runs prime factors up to this one through its own codelets and generic
// kernels, which work on the stack. Larger ones go to its Rader and Bluestein
// solvers, which allocate scratch memory on every execution.
constexpr uint64_t kLargestInPlacePrime = 31;

uint64_t largest_prime_factor(uint64_t n) {
  uint64_t largest = 1;
  for (uint64_t d = 2; d * d <= n; ++d) {
    while (n % d == 0) {
      largest = d;
      n /= d;
    }
  }
  return n > 1 ? std::max(largest, n) : largest;
}

fftwf_complex* as_fftw(std::complex<float>* p) { return reinterpret_cast<fftwf_complex*>(p); }

void destroy_plan(fftwf_plan plan) {
  if (plan == nullptr) return;
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftwf_destroy_plan(plan);
}

}  // namespace

struct RealFft::Plans {
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  ~Plans() {
    destroy_plan(forward);
    destroy_plan(inverse);
  }
};

// Bluestein's chirp-z transform: a DFT of length N as a circular convolution of
// power-of-two length M >= 2N - 1, with chirp b[n] = e^(-i pi n^2 / N):
//   X[k] = b[k] sum_n (x[n] b[n]) conj(b[k - n]).
struct RealFft::Chirp {
  uint64_t size = 0;                          // M
  // Out of place: FFTW's in-place power-of-two plans allocate while
  // executing.
  std::complex<float>* work = nullptr;        // M, time side
  std::complex<float>* freq = nullptr;        // M, frequency side
  std::complex<float>* kernel = nullptr;      // FFT(conj(b) wrapped) / M
  std::complex<float>* chirp = nullptr;       // b, N values
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;
  ~Chirp() {
    destroy_plan(forward);
    destroy_plan(backward);
    fftwf_free(work);
    fftwf_free(freq);
    fftwf_free(kernel);
    fftwf_free(chirp);
  }
};

bool RealFft::needs_chirp_z(uint64_t length) {
  return largest_prime_factor(length) > kLargestInPlacePrime;
}

RealFft::RealFft(uint64_t length) : length_(length) {
  CVN_CHECK(length >= 2 && length % 2 == 0, "real FFT length %lu must be even and positive",
            static_cast<unsigned long>(length));
  CVN_CHECK(length <= (uint64_t{1} << 30), "real FFT length %lu too large",
            static_cast<unsigned long>(length));
  time_.reset(fftwf_alloc_real(length));
  spectrum_.reset(reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(length / 2 + 1)));
  CVN_CHECK(time_ && spectrum_, "out of memory for FFT buffers");
  std::fill_n(time_.get(), length, 0.0f);
  std::fill_n(spectrum_.get(), length / 2 + 1, std::complex<float>{});
  const int n = static_cast<int>(length);

  if (!needs_chirp_z(length)) {
    plans_ = std::make_unique<Plans>();
    std::lock_guard<std::mutex> lock(planner_mutex());
    plans_->forward =
        fftwf_plan_dft_r2c_1d(n, time_.get(), as_fftw(spectrum_.get()), FFTW_ESTIMATE);
    plans_->inverse =
        fftwf_plan_dft_c2r_1d(n, as_fftw(spectrum_.get()), time_.get(), FFTW_ESTIMATE);
    CVN_CHECK(plans_->forward != nullptr && plans_->inverse != nullptr,
              "FFTW could not plan a real FFT of length %d", n);
    return;
  }

  chirp_ = std::make_unique<Chirp>();
  Chirp& c = *chirp_;
  c.size = 1;
  while (c.size < 2 * length - 1) c.size *= 2;
  c.work = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(c.size));
  c.freq = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(c.size));
  c.kernel = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(c.size));
  c.chirp = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(length));
  CVN_CHECK(c.work != nullptr && c.freq != nullptr && c.kernel != nullptr && c.chirp != nullptr,
            "out of memory for FFT buffers");
  {
    std::lock_guard<std::mutex> lock(planner_mutex());
    const int m = static_cast<int>(c.size);
    c.forward = fftwf_plan_dft_1d(m, as_fftw(c.work), as_fftw(c.freq), FFTW_FORWARD, FFTW_ESTIMATE);
    c.backward =
        fftwf_plan_dft_1d(m, as_fftw(c.freq), as_fftw(c.work), FFTW_BACKWARD, FFTW_ESTIMATE);
    CVN_CHECK(c.forward != nullptr && c.backward != nullptr,
              "FFTW could not plan a complex FFT of length %d", m);
  }
  // n^2 is reduced modulo 2N before it becomes an angle, so the chirp stays
  // accurate for long transforms.
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t r = (i * i) % (2 * length);
    const double angle = std::numbers::pi * static_cast<double>(r) / static_cast<double>(length);
    c.chirp[i] = {static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle))};
  }
  std::fill_n(c.work, c.size, std::complex<float>{});
  const float scale = 1.0f / static_cast<float>(c.size);
  c.work[0] = std::conj(c.chirp[0]) * scale;
  for (uint64_t i = 1; i < length; ++i) {
    c.work[i] = std::conj(c.chirp[i]) * scale;
    c.work[c.size - i] = c.work[i];
  }
  fftwf_execute_dft(c.forward, as_fftw(c.work), as_fftw(c.kernel));
  std::fill_n(c.work, c.size, std::complex<float>{});
  std::fill_n(c.freq, c.size, std::complex<float>{});
}

void RealFft::FftwFree::operator()(void* p) const { fftwf_free(p); }

RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

RealFft::~RealFft() {
  plans_.reset();
  chirp_.reset();
}

void RealFft::forward() {
  if (chirp_) {
    chirp_forward();
    return;
  }
  fftwf_execute_dft_r2c(plans_->forward, time_.get(), as_fftw(spectrum_.get()));
}

void RealFft::inverse() {
  if (chirp_) {
    chirp_inverse();
    return;
  }
  fftwf_execute_dft_c2r(plans_->inverse, as_fftw(spectrum_.get()), time_.get());
}

void RealFft::chirp_forward() {
  Chirp& c = *chirp_;
  for (uint64_t i = 0; i < length_; ++i) c.work[i] = time_[i] * c.chirp[i];
  std::fill(c.work + length_, c.work + c.size, std::complex<float>{});
  fftwf_execute_dft(c.forward, as_fftw(c.work), as_fftw(c.freq));
  for (uint64_t i = 0; i < c.size; ++i) c.freq[i] *= c.kernel[i];
  fftwf_execute_dft(c.backward, as_fftw(c.freq), as_fftw(c.work));
  for (uint64_t k = 0; k <= length_ / 2; ++k) spectrum_[k] = c.work[k] * c.chirp[k];
}

// x[n] = Re(DFT(conj(Y))[n]) for the real signal x of the Hermitian spectrum Y.
void RealFft::chirp_inverse() {
  Chirp& c = *chirp_;
  const uint64_t half = length_ / 2;
  c.work[0] = spectrum_[0].real() * c.chirp[0];
  for (uint64_t k = 1; k < half; ++k) c.work[k] = std::conj(spectrum_[k]) * c.chirp[k];
  c.work[half] = spectrum_[half].real() * c.chirp[half];
  for (uint64_t k = half + 1; k < length_; ++k) c.work[k] = spectrum_[length_ - k] * c.chirp[k];
  std::fill(c.work + length_, c.work + c.size, std::complex<float>{});
  fftwf_execute_dft(c.forward, as_fftw(c.work), as_fftw(c.freq));
  for (uint64_t i = 0; i < c.size; ++i) c.freq[i] *= c.kernel[i];
  fftwf_execute_dft(c.backward, as_fftw(c.freq), as_fftw(c.work));
  for (uint64_t i = 0; i < length_; ++i) time_[i] = (c.work[i] * c.chirp[i]).real();
}

}  // namespace corvane::dsp
