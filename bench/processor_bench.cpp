// End-to-end cost of the processor (frame adaptation, STFT, network, gates)
// as a host sees it: one 10 ms frame per call on realistic noisy audio, every
// shipped model at 16, 44.1 and 48 kHz, mono and stereo; next to it the
// machine's single-core read bandwidth and the classic suppressors a user
// could pick instead (WebRTC's noise suppressor and SpeexDSP's denoiser, when
// their Debian packages are installed). Also: throughput of N enhancers on N
// threads, model load time and the resident memory each further processor
// costs. A summary in Markdown follows the benchmark output.
//
// Flags (after Google Benchmark's own):
//   --frames=N                 measured frames per configuration (default 3000)
//   --seconds=S                run time of each thread-throughput case (default 3)
//   --model-file=NAME=PATH     time a trained model file instead of seeded
//                              weights; NAME is PloverL, WrenL or WrenS
//   --models=NAME,NAME         only these models (default all three)
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bandwidth.h"
#include "model/bf16_weights.h"
#include "model/definition_builder.h"
#include "model/model_file.h"
#include "model/model_writer.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

#if CORVANE_HAVE_WEBRTC
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#endif
#if CORVANE_HAVE_SPEEXDSP
#include <speex/speex_preprocess.h>
#endif

// Counts every C++ allocation of the process, so that the steady-state loop
// can show it allocates nothing. The library is linked statically, so its
// allocations come through here too. (The replacement pairs malloc with
// free, which GCC cannot see through once inlined.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_allocations{0};
// Set while a steady-state loop is timed: the first allocations there print
// their call stack, so a regression shows where it comes from.
std::atomic<bool> g_timing{false};
// Counts up for the whole process and is not reset between cases, so at most three stacks are
// printed per run.
std::atomic<int> g_reported{0};

// Runs inside operator new on whichever thread allocates. The g_reported counter moves only while
// g_timing is set, so setup allocations do not use up the three reports.
void note_allocation() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_timing.load(std::memory_order_relaxed) && g_reported.fetch_add(1) < 3) {
    void* frames[32];
    const int n = backtrace(frames, 32);
    std::fputs("allocation while processing:\n", stderr);
    // Writes straight to descriptor 2. backtrace_symbols would allocate its result, which is
    // unwelcome in the middle of an allocation.
    backtrace_symbols_fd(frames, n, 2);
  }
}
}  // namespace

// A request for 0 bytes becomes 1, because malloc(0) may return null and that would be taken for
// exhausted memory.
void* operator new(size_t size) {
  note_allocation();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, std::align_val_t align) {
  note_allocation();
  const size_t a = static_cast<size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128, and 0 bytes become 64.
  if (void* p = std::aligned_alloc(a, (std::max<size_t>(size, 1) + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
// Both forms of new take their memory from the malloc family, so each form of delete ends in free.
// A new form added above needs a matching delete here.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Written by main() while it parses the command line and only read afterwards, which is why the
// worker threads can use it without a lock.
struct Flags {
  int frames = 3000;
  double seconds = 3.0;
  std::map<std::string, std::string> model_files;
  std::string models = "PloverL,WrenL,WrenS";
  bool huge_pages = false;
} g_flags;

// At 10 ms a frame this is 3 seconds of audio.
constexpr int kWarmupFrames = 300;
// Registration and summary both walk this list. A rate used in just one of the two places would be
// measured but not printed, or looked up in vain.
constexpr uint32_t kRates[] = {16000, 44100, 48000};

// ---------------------------------------------------------------- models

struct BenchModel {
  std::string name;
  model::AlignedBytes bytes;
  double weight_bytes = 0.0;  // what a hop streams: the data region, half of it as bfloat16
  bool bf16 = false;          // every weight a bfloat16 value: products read the bfloat16 copy
  bool trained = false;
  // Created from `bytes`, or from `huge` when that is set. Both stay in the struct next to the
  // handle until main() destroys it.
  sdk::Model* handle = nullptr;
  std::shared_ptr<uint8_t> huge;  // --huge-pages: the file's bytes on 2 MiB pages
};

// A copy of the model bytes on transparent huge pages (the kernel's default
// here is "madvise"): shows what the TLB misses of 4 KiB pages cost a hop.
std::shared_ptr<uint8_t> huge_page_copy(const model::AlignedBytes& bytes) {
  constexpr size_t kHuge = size_t(2) << 20;
  // Start and length are both multiples of 2 MiB, so the kernel can back the whole range with huge
  // pages: a 5 MiB file takes 6 MiB.
  const size_t len = (bytes.size() + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, len);
  if (!p) return nullptr;
  // The advice has to come before the copy, since it is the copy that first touches the pages and
  // makes the kernel choose their size. A failure is reported but not fatal: the copy then sits on
  // ordinary pages.
  if (::madvise(p, len, MADV_HUGEPAGE) != 0) std::fprintf(stderr, "madvise(MADV_HUGEPAGE) failed\n");
  std::memcpy(p, bytes.data(), bytes.size());
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

// The cases refer to models by their index in this vector. It is filled once by load_models() and
// must not change after register_all(), or an index would name another model.
std::vector<BenchModel>& models() {
  static std::vector<BenchModel> all;
  return all;
}

// Fills models() in the order of `kinds`, from a trained file where the flags name one and from
// seeded weights otherwise. A file that cannot be read, parsed or accepted ends the program with
// status 2, so the cases can count on a valid handle.
void load_models() {
  const std::pair<const char*, model::EmbeddedModel> kinds[] = {
      {"PloverL", model::EmbeddedModel::PloverL},
      {"WrenL", model::EmbeddedModel::WrenL},
      {"WrenS", model::EmbeddedModel::WrenS}};
  for (auto [name, which] : kinds) {
    // The commas around both strings make this a match on whole names: "WrenL" is found in
    // ",PloverL,WrenL,", while "Wren" would not be. A name in the flag that fits none of the kinds
    // selects nothing.
    if (("," + g_flags.models + ",").find("," + std::string(name) + ",") == std::string::npos) continue;
    BenchModel m;
    m.name = name;
    if (auto it = g_flags.model_files.find(name); it != g_flags.model_files.end()) {
      std::ifstream in(it->second, std::ios::binary);
      std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Catches a missing file as well as an empty one: when the open fails the iterators yield no
      // bytes.
      if (raw.empty()) {
        std::fprintf(stderr, "cannot read %s\n", it->second.c_str());
        std::exit(2);
      }
      m.bytes = model::AlignedBytes::copy_of(raw);
      m.trained = true;
    } else {
      // The fixed seed gives the same weights on each run, so timings of two runs can be compared.
      auto built = model::build_embedded_definition(which, model::seeded_filler(7));
      m.bytes = model::write_model_file(built.model_id, built.definition).bytes;
    }
    auto parsed = model::parse_model_file(m.bytes.data(), m.bytes.size());
    if (!parsed.ok()) {
      std::fprintf(stderr, "%s: %s\n", name, parsed.error().describe().c_str());
      std::exit(2);
    }
    // Everything from the start of the data region to the end of the file counts as weights. A
    // region of 40 MB counts as 20 MB when the model runs on the bfloat16 copy.
    m.weight_bytes = double(parsed.file().file_len - parsed.file().data_region_offset);
    m.bf16 = model::Bf16Weights::of(parsed.file()).has_value();
    if (m.bf16) m.weight_bytes /= 2;
    const uint8_t* data = m.bytes.data();
    if (g_flags.huge_pages) {
      m.huge = huge_page_copy(m.bytes);
      // If the huge page copy could not be allocated, `data` still points to the ordinary bytes
      // and the run goes on with those.
      if (m.huge) data = m.huge.get();
    }
    if (sdk::model_create_from_buffer(&m.handle, data, m.bytes.size()) != 0) {
      std::fprintf(stderr, "%s: model refused\n", name);
      std::exit(2);
    }
    models().push_back(std::move(m));
  }
}

// ---------------------------------------------------------------- audio

// Ten seconds of a voiced, speech-like signal (a gliding harmonic source
// shaped by three formants, syllable envelopes and pauses) plus low-passed
// noise at 5 dB SNR, per channel; channels share the voice but not the noise.
std::vector<std::vector<float>> noisy_speech(uint32_t rate, uint16_t channels) {
  const size_t n = size_t{rate} * 10;
  std::vector<float> voice(n);
  const double formants[] = {550.0, 1600.0, 2600.0};
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    // The pitch glides between 80 and 170 Hz: 125 plus or minus at most 35 + 10.
    const double f0 = 125.0 + 35.0 * std::sin(2 * M_PI * 0.35 * t) + 10.0 * std::sin(2 * M_PI * 2.1 * t);
    // The phase is summed sample by sample. Computing it as f0 * t would make it jump about as f0
    // changes, and the tone would no longer follow the pitch.
    phase += 2 * M_PI * f0 / rate;
    double s = 0.0;
    // Harmonics stop below 5 kHz or 0.45 of the rate, whichever is lower, which keeps them under
    // half the sampling rate. At 16 kHz the second bound is 7200 Hz, so 5 kHz decides for all of
    // kRates and the voice has the same harmonics at each.
    for (int k = 1; k * f0 < std::min(5000.0, 0.45 * rate); ++k) {
      double weight = 0.0;
      // Each formant adds a bell curve around its centre: 1 for a harmonic right on it, about 0.37
      // for one 250 Hz away. The 0.15 below keeps harmonics between the formants audible.
      for (double f : formants) weight += std::exp(-std::pow((k * f0 - f) / 250.0, 2));
      s += (0.15 + weight) / k * std::sin(k * phase);
    }
    // The negative half of the sine is cut to 0 and the rest squared, which gives 3.2 soft bursts
    // a second with gaps of the same length between them.
    const double syllable = std::pow(std::max(0.0, std::sin(2 * M_PI * 3.2 * t)), 2);
    // Silences the voice for the last 0.6 s of each 2.5 s, so there are stretches with noise
    // alone.
    const bool pause = std::fmod(t, 2.5) > 1.9;
    voice[i] = float(pause ? 0.0 : s * syllable);
  }
  double voice_power = 0.0;
  for (float x : voice) voice_power += double(x) * x;
  // The mean runs over the silent stretches too, so the voiced parts are louder than this level.
  const double voice_scale = 0.05 / std::sqrt(voice_power / n);  // about -26 dBFS
  std::vector<std::vector<float>> out(channels, std::vector<float>(n));
  for (uint16_t c = 0; c < channels; ++c) {
    // A seed per channel makes the noise differ between channels and yet repeat from run to run.
    std::mt19937 rng(11 + c);
    std::normal_distribution<float> white(0.0f, 1.0f);
    std::vector<float> noise(n);
    float state = 0.0f;
    double noise_power = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // A one-pole low-pass; the little white noise added on the next line keeps the upper bands
      // from being nearly empty.
      state = 0.9f * state + 0.1f * white(rng);
      noise[i] = state + 0.05f * white(rng);
      noise_power += double(noise[i]) * noise[i];
    }
    // 5 dB below the voice: 10^(5/20) is about 1.78, so the noise is scaled to an RMS of 0.05 /
    // 1.78, about 0.028.
    const double noise_scale = 0.05 / std::pow(10.0, 5.0 / 20.0) / std::sqrt(noise_power / n);
    for (size_t i = 0; i < n; ++i) out[c][i] = float(voice[i] * voice_scale + noise[i] * noise_scale);
  }
  return out;
}

// Feeds consecutive interleaved 10 ms frames of the looped signal.
class FrameSource {
 public:
  // A frame is 10 ms: 160, 441 or 480 samples at the three rates. The two buffers are sized from
  // frame_, so frame_ has to stay declared before them, as members are initialised in the order of
  // declaration.
  FrameSource(uint32_t rate, uint16_t channels)
      : signal_(noisy_speech(rate, channels)), channels_(channels), frame_(rate / 100),
        interleaved_(size_t{frame_} * channels), planar_(channels, std::vector<float>(frame_)) {}

  uint32_t frame() const { return frame_; }
  // Returns a buffer that the next call overwrites. The caller may process it in place, because
  // the samples are copied afresh from signal_ each time.
  float* next_interleaved() {
    advance();
    for (uint32_t i = 0; i < frame_; ++i) {
      for (uint16_t c = 0; c < channels_; ++c) interleaved_[i * channels_ + c] = signal_[c][offset_ + i];
    }
    return interleaved_.data();
  }
  // Shares offset_ with next_interleaved(), so a call to either one moves both on by a frame.
  std::vector<std::vector<float>>& next_planar() {
    advance();
    for (uint16_t c = 0; c < channels_; ++c) std::copy_n(&signal_[c][offset_], frame_, planar_[c].data());
    return planar_;
  }

 private:
  // Moves on before a frame is read, so the first frame handed out is the second of the signal.
  // The ten seconds hold exactly 1000 frames; after the last one the offset returns to 0, and
  // offset_ + frame_ never passes the end.
  void advance() {
    offset_ += frame_;
    if (offset_ + frame_ > signal_[0].size()) offset_ = 0;
  }
  std::vector<std::vector<float>> signal_;
  uint16_t channels_;
  uint32_t frame_;
  std::vector<float> interleaved_;
  std::vector<std::vector<float>> planar_;
  size_t offset_ = 0;
};

// ---------------------------------------------------------------- timing

struct FrameTimes {
  double median_us = 0, p99_us = 0, mean_us = 0, max_us = 0;
  // The same on the thread's CPU clock: time the thread was preempted (the
  // machine runs other work) does not count, so a spike here is our own.
  double cpu_median_us = 0, cpu_p99_us = 0;
  // Over the frames during which the thread was not switched out (and the
  // count of those that were).
  double quiet_median_us = 0, quiet_p99_us = 0;
  uint64_t switched_frames = 0;
  // The allocations are those of the whole process, since g_allocations is shared by its threads;
  // the page faults are those of the measuring thread.
  uint64_t allocations = 0, minor_faults = 0, major_faults = 0;
};

// Adds voluntary and involuntary switches of the calling thread. The count only grows, so an
// unequal value after a step means the thread was switched out in between.
uint64_t context_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return uint64_t(usage.ru_nvcsw) + uint64_t(usage.ru_nivcsw);
}

void page_faults(uint64_t& minor, uint64_t& major) {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  minor = uint64_t(usage.ru_minflt);
  major = uint64_t(usage.ru_majflt);
}

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) * 1e-3;
}

// Takes a copy, as sorting must not disturb the caller's frame order. v must not be empty. With an
// even count this is the upper of the two middle values: index 2 of 4.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// For 3000 values this is index 2970, which leaves 29 larger ones. v must not be empty, because
// size() - 1 would wrap around.
double p99_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min<size_t>(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

// Warms up, then times `frames` calls of `step` one by one.
template <typename Step>
FrameTimes time_frames(int frames, Step&& step) {
  // Comes before the counters are read, so first-time allocations and page faults of the step stay
  // out of the result.
  for (int i = 0; i < kWarmupFrames; ++i) step();
  // Filled with zeros here, so that storing a sample in the loop neither allocates nor touches a
  // page for the first time.
  std::vector<double> us(frames), cpu(frames), quiet;
  std::vector<uint8_t> switched(frames);
  quiet.reserve(frames);
  uint64_t minor0, major0, minor1, major1;
  page_faults(minor0, major0);
  const uint64_t allocations0 = g_allocations.load();
  g_timing = true;
  for (int i = 0; i < frames; ++i) {
    // The probes are nested with the wall clock innermost, so their own cost stays out of the wall
    // time. The CPU time takes in the two clock reads, and the switch count spans the whole group.
    const uint64_t s0 = context_switches();
    const double c0 = thread_cpu_us();
    const auto t0 = Clock::now();
    step();
    const auto t1 = Clock::now();
    cpu[i] = thread_cpu_us() - c0;
    switched[i] = context_switches() != s0;
    us[i] = std::chrono::duration<double, std::micro>(t1 - t0).count();
  }
  // Cleared before the statistics below, whose vector copies would otherwise be reported as
  // allocations while processing.
  g_timing = false;
  page_faults(minor1, major1);
  FrameTimes r;
  // Has to be read before the first median_of(), because passing a vector by value allocates.
  r.allocations = g_allocations.load() - allocations0;
  r.cpu_median_us = median_of(cpu);
  r.cpu_p99_us = p99_of(cpu);
  // Relies on us[i] and switched[i] still describing the same frame, so `us` may be sorted only
  // after this loop.
  for (int i = 0; i < frames; ++i) {
    if (switched[i]) ++r.switched_frames;
    else quiet.push_back(us[i]);
  }
  // If the thread was switched out in each frame there is nothing to take a median of, and 0 is
  // reported.
  r.quiet_median_us = quiet.empty() ? 0.0 : median_of(quiet);
  r.quiet_p99_us = quiet.empty() ? 0.0 : p99_of(quiet);
  r.minor_faults = minor1 - minor0;
  r.major_faults = major1 - major0;
  r.mean_us = std::accumulate(us.begin(), us.end(), 0.0) / frames;
  // From here on the frame order no longer matters; median and maximum are read straight from the
  // sorted vector.
  std::sort(us.begin(), us.end());
  r.median_us = us[frames / 2];
  r.p99_us = p99_of(us);
  r.max_us = us.back();
  return r;
}

void report_frames(benchmark::State& state, const FrameTimes& r) {
  state.counters["median_us"] = r.median_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["p99/median"] = r.p99_us / r.median_us;
  state.counters["cpu_median_us"] = r.cpu_median_us;
  state.counters["cpu_p99_us"] = r.cpu_p99_us;
  state.counters["quiet_p99_us"] = r.quiet_p99_us;
  state.counters["switched"] = double(r.switched_frames);
  // Processing time over the 10000 µs that a frame lasts: 500 µs gives 0.05, and above 1 the
  // processor cannot keep up.
  state.counters["RTF"] = r.median_us / 10000.0;
  state.counters["RTF_mean"] = r.mean_us / 10000.0;
  state.counters["allocs"] = double(r.allocations);
  state.counters["faults"] = double(r.minor_faults + r.major_faults);
}

// Results kept for the summary.
struct Row {
  FrameTimes times;
  double weight_bytes = 0;
};
// The cases fill these maps and print_summary() reads them after the run. Running a case again
// replaces its entry.
std::map<std::string, Row> g_rows;                  // "<model>/<rate>/<ch>"
std::map<std::string, double> g_load_ms;            // "<model>/<what>"
std::map<std::string, std::pair<double, double>> g_memory_mb;  // model -> (rss, hwm) per processor
std::map<std::string, double> g_streams_per_core;   // "<model>/<n>"

// Builds strings such as "WrenL/48000/2". The cases, their names and the summary share it, so a
// change here keeps them in step.
std::string key(const std::string& what, uint32_t rate, uint16_t channels) {
  return what + "/" + std::to_string(rate) + "/" + std::to_string(channels);
}

// Ties a processor to a scope. p is null if creation failed, which callers can test; copying is
// disabled because two owners would destroy the same processor.
struct ProcessorOwner {
  sdk::Processor* p = nullptr;
  explicit ProcessorOwner(const sdk::Model* model) {
    if (sdk::processor_create(&p, model) != 0) p = nullptr;
  }
  ~ProcessorOwner() { sdk::processor_destroy(p); }
  ProcessorOwner(const ProcessorOwner&) = delete;
  ProcessorOwner& operator=(const ProcessorOwner&) = delete;
};

// ---------------------------------------------------------------- per frame

void frame_cost(benchmark::State& state, size_t model_index, uint32_t rate, uint16_t channels) {
  const BenchModel& m = models()[model_index];
  ProcessorOwner owner(m.handle);
  // The frame length handed over, rate / 100, must agree with FrameSource::frame(), which the
  // processing calls pass later.
  if (!owner.p || sdk::processor_initialize(owner.p, rate, channels, rate / 100, false) != 0) {
    state.SkipWithError("processor refused the configuration");
    return;
  }
  FrameSource source(rate, channels);
  // Status codes are OR-ed together, so a failure in any frame, warm-up included, leaves it
  // nonzero. It is tested once after the loop, which keeps the timed step free of error handling.
  int32_t status = 0;
  FrameTimes r;
  // Registered with Iterations(1): time_frames() does the repetition itself, since a median and a
  // p99 need the time of each single frame.
  for (auto _ : state) {
    r = time_frames(g_flags.frames, [&] {
      // Fetching the input is part of the timed step here and in the peer cases alike, so the
      // comparison stays even.
      status |= sdk::processor_process_interleaved(owner.p, source.next_interleaved(), channels, source.frame());
    });
  }
  if (status != 0) {
    state.SkipWithError("processing failed");
    return;
  }
  report_frames(state, r);
  // Bytes over seconds: 20 MB of weights in 1000 µs is 20 GB/s.
  state.counters["weight_GB/s"] = m.weight_bytes / (r.median_us * 1e-6) * 1e-9;
  // The time needed just to read the weights once from memory. x_limit tells how many times longer
  // a frame takes; weights served from cache can bring it below 1.
  const double limit_us = m.weight_bytes / measure_read_bandwidth() * 1e6;
  state.counters["limit_us"] = limit_us;
  state.counters["x_limit"] = r.median_us / limit_us;
  g_rows[key(m.name, rate, channels)] = {r, m.weight_bytes};
}

#if CORVANE_HAVE_WEBRTC
void webrtc_cost(benchmark::State& state, uint32_t rate, uint16_t channels) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  // The other stages named here are turned off so that the time measured is that of noise
  // suppression. The chain ends at the first call that fails, and the case is then skipped.
  if (!apm || apm->high_pass_filter()->Enable(false) != 0 || apm->gain_control()->Enable(false) != 0 ||
      apm->echo_cancellation()->Enable(false) != 0 || apm->voice_detection()->Enable(false) != 0 ||
      apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) != 0 ||
      apm->noise_suppression()->Enable(true) != 0) {
    state.SkipWithError("cannot set up the audio processing module");
    return;
  }
  const webrtc::StreamConfig config(int(rate), channels);
  FrameSource source(rate, channels);
  std::vector<float*> pointers(channels);
  int status = 0;
  FrameTimes r;
  for (auto _ : state) {
    r = time_frames(g_flags.frames, [&] {
      auto& planar = source.next_planar();
      // Input and output are the same pointers, so the module overwrites the planar buffers;
      // next_planar() fills them again for the next frame.
      for (uint16_t c = 0; c < channels; ++c) pointers[c] = planar[c].data();
      status |= apm->ProcessStream(pointers.data(), config, config, pointers.data());
    });
  }
  if (status != 0) {
    state.SkipWithError("ProcessStream refused the configuration");
    return;
  }
  report_frames(state, r);
  // A peer has no weights to stream, hence the 0; the peer table prints times and ratios only.
  g_rows[key("webrtc", rate, channels)] = {r, 0};
}
#endif

#if CORVANE_HAVE_SPEEXDSP
// The preprocessor takes one channel of 16-bit samples: one state per
// channel, with the conversion a float host needs.
void speex_cost(benchmark::State& state, uint32_t rate, uint16_t channels) {
  const int frame = int(rate / 100);
  std::vector<SpeexPreprocessState*> states;
  for (uint16_t c = 0; c < channels; ++c) {
    SpeexPreprocessState* s = speex_preprocess_state_init(frame, int(rate));
    // speex_preprocess_ctl takes its argument through a pointer, so the settings need variables to
    // point to.
    int on = 1, off = 0;
    speex_preprocess_ctl(s, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(s, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(s, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(s, SPEEX_PREPROCESS_SET_VAD, &off);
    states.push_back(s);
  }
  FrameSource source(rate, channels);
  std::vector<spx_int16_t> pcm(frame);
  FrameTimes r;
  for (auto _ : state) {
    r = time_frames(g_flags.frames, [&] {
      auto& planar = source.next_planar();
      for (uint16_t c = 0; c < channels; ++c) {
        float* x = planar[c].data();
        // 1.0 scales to 32768, one more than 16 bits can hold, and is clamped to 32767. Converting
        // an out-of-range float to an integer without the clamp is undefined.
        for (int i = 0; i < frame; ++i) pcm[i] = spx_int16_t(std::clamp(std::round(x[i] * 32768.0f), -32768.0f, 32767.0f));
        speex_preprocess_run(states[c], pcm.data());
        for (int i = 0; i < frame; ++i) x[i] = float(pcm[i]) / 32768.0f;
      }
    });
  }
  // The states come from a C library and have no owner object, so they are released by hand before
  // the results are stored.
  for (auto* s : states) speex_preprocess_state_destroy(s);
  report_frames(state, r);
  g_rows[key("speex", rate, channels)] = {r, 0};
}
#endif

// ---------------------------------------------------------------- threads

// N processors of one model on N threads, each as fast as it can for a fixed
// time. Streams per core: audio seconds per wall second, per busy core.
void thread_throughput(benchmark::State& state, size_t model_index, int threads) {
  const BenchModel& m = models()[model_index];
  // PloverL is run at 16 kHz and the others at 48 kHz, so their stream counts refer to different
  // input rates.
  const uint32_t rate = m.name == "PloverL" ? 16000 : 48000;
  // One slot per thread. A worker writes its slot once, at its end, and the sum is taken after
  // join(), so the slots need not be atomic.
  std::vector<uint64_t> frames_done(threads, 0);
  double wall = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    // The extra place is for the main thread: nobody passes until all workers have warmed up, so
    // the clock does not include their setup.
    std::barrier start(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // The processor and its signal belong to this thread; the model handle is what the threads
        // share.
        ProcessorOwner owner(m.handle);
        sdk::processor_initialize(owner.p, rate, 1, rate / 100, false);
        FrameSource source(rate, 1);
        for (int i = 0; i < kWarmupFrames; ++i)
          sdk::processor_process_interleaved(owner.p, source.next_interleaved(), 1, source.frame());
        start.arrive_and_wait();
        uint64_t done = 0;
        // Relaxed order is enough, since the flag guards no other data and join() makes the counts
        // visible.
        while (!stop.load(std::memory_order_relaxed)) {
          sdk::processor_process_interleaved(owner.p, source.next_interleaved(), 1, source.frame());
          ++done;
        }
        frames_done[t] = done;
      });
    }
    start.arrive_and_wait();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(g_flags.seconds));
    stop = true;
    for (auto& w : workers) w.join();
    // Read after the joins rather than at the stop signal, because the frame a worker was busy
    // with at that moment is counted too.
    wall = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // A frame is 0.01 s of audio. With 4 threads on at least 4 cores, 30000 frames in 3 s are 300 s
  // of audio, so 100 streams in real time and 25 per core.
  const double audio_seconds = 0.01 * double(std::accumulate(frames_done.begin(), frames_done.end(), uint64_t{0}));
  // hardware_concurrency() may return 0 when the number is unknown. With more threads than cores
  // the division below uses the cores, as no more than that can be busy.
  const int cores = std::max(1, int(std::thread::hardware_concurrency()));
  const double per_core = audio_seconds / wall / std::min(threads, cores);
  state.counters["streams_per_core"] = per_core;
  state.counters["realtime_streams"] = audio_seconds / wall;
  g_streams_per_core[m.name + "/" + std::to_string(threads)] = per_core;
}

// ---------------------------------------------------------------- load, memory

void load_time(benchmark::State& state, size_t model_index) {
  const BenchModel& m = models()[model_index];
  std::vector<double> parse_ms, assemble_ms, initialize_ms;
  for (auto _ : state) {
    // Each round builds model and processor from scratch and destroys them again. The median of
    // the seven keeps one slow round from deciding the result.
    for (int rep = 0; rep < 7; ++rep) {
      sdk::Model* handle = nullptr;
      auto t0 = Clock::now();
      const int32_t loaded = sdk::model_create_from_buffer(&handle, m.bytes.data(), m.bytes.size());
      auto t1 = Clock::now();
      sdk::Processor* p = nullptr;
      // A step runs only if the one before returned 0 and otherwise yields -1, so testing
      // `initialized` alone covers all three.
      const int32_t created = loaded == 0 ? sdk::processor_create(&p, handle) : -1;
      auto t2 = Clock::now();
      const int32_t initialized = created == 0 ? sdk::processor_initialize(p, 48000, 1, 480, false) : -1;
      auto t3 = Clock::now();
      if (initialized != 0) {
        state.SkipWithError("loading failed");
        return;
      }
      parse_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      assemble_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      initialize_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      // The processor goes first, since it was created from the model.
      sdk::processor_destroy(p);
      sdk::model_destroy(handle);
    }
  }
  state.counters["load_ms"] = median_of(parse_ms);
  state.counters["create_ms"] = median_of(assemble_ms);
  state.counters["init_ms"] = median_of(initialize_ms);
  state.counters["MB"] = m.bytes.size() * 1e-6;
  g_load_ms[m.name + "/load"] = median_of(parse_ms);
  g_load_ms[m.name + "/create"] = median_of(assemble_ms);
  g_load_ms[m.name + "/init"] = median_of(initialize_ms);
}

// kB of the VmRSS or VmHWM line of /proc/self/status.
double status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. atof skips the blanks before the number and stops
    // at the unit, so "VmRSS:    123456 kB" gives 123456. If no line matches, the result is 0.
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

// The resident memory each further enhancer adds: K processors of one model
// (initialized for 48 kHz stereo and run for a second, so every arena page
// is touched), over the model that is already loaded and shared.
void memory_per_processor(benchmark::State& state, size_t model_index) {
  // Dividing by several processors evens out page rounding and one-time allocations.
  constexpr int kProcessors = 8;
  const BenchModel& m = models()[model_index];
  double rss_mb = 0, hwm_mb = 0;
  for (auto _ : state) {
    // Returns free heap pages to the system. Otherwise the new processors could settle in pages
    // that are already resident, and the growth would come out too small.
    malloc_trim(0);
    // Resets the peak so that VmHWM measures from here (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    const double rss0 = status_kb("VmRSS:"), hwm0 = status_kb("VmHWM:");
    // Declared in the loop body so that the processors are still alive when the growth is read
    // below, and are freed at the end of the iteration.
    std::vector<std::unique_ptr<ProcessorOwner>> owners;
    FrameSource source(48000, 2);
    for (int k = 0; k < kProcessors; ++k) {
      owners.push_back(std::make_unique<ProcessorOwner>(m.handle));
      sdk::processor_initialize(owners.back()->p, 48000, 2, 480, false);
      for (int i = 0; i < 100; ++i) sdk::processor_process_interleaved(owners.back()->p, source.next_interleaved(), 2, 480);
    }
    // A growth of 81920 kB over 8 processors is 10 MB each.
    rss_mb = (status_kb("VmRSS:") - rss0) / kProcessors / 1024.0;
    hwm_mb = std::max(0.0, (status_kb("VmHWM:") - hwm0) / kProcessors / 1024.0);
  }
  state.counters["RSS_MB_per_processor"] = rss_mb;
  state.counters["HWM_MB_per_processor"] = hwm_mb;
  g_memory_mb[m.name] = {rss_mb, hwm_mb};
}

// ---------------------------------------------------------------- summary

void print_summary(double bandwidth) {
  std::printf("\n## Summary (single-core read bandwidth %.1f GB/s)\n\n", bandwidth * 1e-9);
  std::printf("| model | rate | ch | median µs | p99 µs | p99/median | CPU median µs | CPU p99 µs | unswitched p99 µs | unswitched p99/median | switched frames | RTF (median) | RTF (mean) | weight GB/s | limit µs | median/limit | allocs | faults |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& m : models()) {
    for (uint32_t rate : kRates) {
      for (uint16_t ch : {1, 2}) {
        auto it = g_rows.find(key(m.name, rate, ch));
        // A case that was filtered out or skipped left no entry, and its row is omitted.
        if (it == g_rows.end()) continue;
        const FrameTimes& r = it->second.times;
        const double limit = m.weight_bytes / bandwidth * 1e6;
        std::printf("| %s%s | %.1f kHz | %d | %.0f | %.0f | %.2f | %.0f | %.0f | %.0f | %.2f | %lu | %.4f | %.4f | %.1f | %.0f | %.2f | %lu | %lu |\n",
                    m.name.c_str(), m.trained ? (m.bf16 ? " (trained, bf16)" : " (trained)") : "", rate / 1000.0, ch, r.median_us, r.p99_us,
                    r.p99_us / r.median_us, r.cpu_median_us, r.cpu_p99_us, r.quiet_p99_us, r.quiet_p99_us / r.quiet_median_us,
                    (unsigned long)r.switched_frames,
                    r.median_us / 1e4, r.mean_us / 1e4,
                    m.weight_bytes / (r.median_us * 1e-6) * 1e-9, limit, r.median_us / limit,
                    (unsigned long)r.allocations, (unsigned long)(r.minor_faults + r.major_faults));
      }
    }
  }
  std::printf("\n| peer | rate | ch | median µs | p99 µs | CPU p99 µs | RTF |");
  // Adds one column per loaded model; the separator line below has to add the same number or the
  // table breaks.
  for (const auto& m : models()) std::printf(" %s / peer |", m.name.c_str());
  std::printf("\n|---|---|---|---|---|---|---|");
  for (size_t i = 0; i < models().size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const char* peer : {"webrtc", "speex"}) {
    for (uint32_t rate : kRates) {
      for (uint16_t ch : {1, 2}) {
        auto it = g_rows.find(key(peer, rate, ch));
        if (it == g_rows.end()) continue;
        const FrameTimes& r = it->second.times;
        std::printf("| %s | %.1f kHz | %d | %.1f | %.1f | %.1f | %.4f |", peer, rate / 1000.0, ch, r.median_us,
                    r.p99_us, r.cpu_p99_us, r.median_us / 1e4);
        for (const auto& m : models()) {
          // How many times longer the model takes than the peer at the same rate and channel
          // count: 500 µs against 50 µs prints 10x. A dash marks a model case that did not run.
          auto own = g_rows.find(key(m.name, rate, ch));
          if (own == g_rows.end()) std::printf(" - |");
          else std::printf(" %.0fx |", own->second.times.median_us / r.median_us);
        }
        std::printf("\n");
      }
    }
  }
  std::printf("\n| model | load (parse + CRCs) ms | processor_create ms | initialize ms | RSS MB per processor | HWM MB per processor |");
  for (int n : {1, 2, 4}) std::printf(" streams/core N=%d |", n);
  std::printf("\n|---|---|---|---|---|---|---|---|---|\n");
  // A missing value becomes NaN, so the row keeps its number of columns and an unmeasured cell is
  // not mistaken for 0.
  auto get = [](const auto& map, const std::string& k) {
    auto it = map.find(k);
    return it == map.end() ? std::nan("") : it->second;
  };
  for (const auto& m : models()) {
    // count() comes first because operator[] would insert an empty entry for a model that was not
    // measured.
    auto mem = g_memory_mb.count(m.name) ? g_memory_mb[m.name] : std::pair{std::nan(""), std::nan("")};
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f |", m.name.c_str(), get(g_load_ms, m.name + "/load"),
                get(g_load_ms, m.name + "/create"), get(g_load_ms, m.name + "/init"), mem.first, mem.second);
    // The counts must be those registered for the thread cases, since they are part of the keys.
    for (int n : {1, 2, 4}) std::printf(" %.1f |", get(g_streams_per_core, m.name + "/" + std::to_string(n)));
    std::printf("\n");
  }
}

// Must run after load_models(), as the cases are made from the models found there. That is why
// main() calls it, and not a static initialiser.
void register_all() {
  // Memory first, before other cases leave freed pages in the heap.
  for (size_t i = 0; i < models().size(); ++i) {
    benchmark::RegisterBenchmark(("memory/" + models()[i].name).c_str(), memory_per_processor, i)->Iterations(1);
  }
  for (size_t i = 0; i < models().size(); ++i) {
    benchmark::RegisterBenchmark(("load/" + models()[i].name).c_str(), load_time, i)->Iterations(1);
  }
  for (size_t i = 0; i < models().size(); ++i) {
    for (uint32_t rate : kRates) {
      for (uint16_t ch : {1, 2}) {
        benchmark::RegisterBenchmark(("frame/" + key(models()[i].name, rate, ch)).c_str(), frame_cost, i, rate, ch)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (uint32_t rate : kRates) {
    for (uint16_t ch : {1, 2}) {
#if CORVANE_HAVE_WEBRTC
      benchmark::RegisterBenchmark(("peer/" + key("webrtc", rate, ch)).c_str(), webrtc_cost, rate, ch)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
#endif
#if CORVANE_HAVE_SPEEXDSP
      benchmark::RegisterBenchmark(("peer/" + key("speex", rate, ch)).c_str(), speex_cost, rate, ch)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
#endif
    }
  }
  for (size_t i = 0; i < models().size(); ++i) {
    for (int n : {1, 2, 4}) {
      // Measured in real time, because the main thread sleeps while the workers compute and its
      // own CPU time would say little.
      benchmark::RegisterBenchmark(("threads/" + models()[i].name + "/" + std::to_string(n)).c_str(),
                                   thread_throughput, i, n)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

// The order matters: the library takes its own flags out of argv, the rest is parsed, and only
// then are models loaded and cases registered. The summary comes last, when the maps are full.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--frames=", 0) == 0) {
      // Text that is not a number reads as 0 and so ends up at the minimum of 100 frames.
      g_flags.frames = std::max(100, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--seconds=", 0) == 0) {
      g_flags.seconds = std::max(0.1, std::atof(arg.c_str() + 10));
    } else if (arg.rfind("--models=", 0) == 0) {
      g_flags.models = arg.substr(9);
    } else if (arg.rfind("--model-file=", 0) == 0 && arg.find('=', 13) != std::string::npos) {
      // The search starts behind the 13 characters of "--model-file=", so
      // "--model-file=WrenL=a=b.bin" gives the name WrenL and the path a=b.bin. Without a second
      // '=' the argument is rejected as an unknown flag.
      const size_t eq = arg.find('=', 13);
      g_flags.model_files[arg.substr(13, eq - 13)] = arg.substr(eq + 1);
    } else if (arg == "--huge-pages") {
      g_flags.huge_pages = true;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
  // Measured before any case runs; the cases then get the stored value and do not sweep the caches
  // in the middle of a run.
  const double bandwidth = measure_read_bandwidth();
  std::printf("single-core read bandwidth: %.1f GB/s\n", bandwidth * 1e-9);
  load_models();
  if (g_flags.huge_pages) {
    // The kernel's figure covers the whole process, so it shows whether huge pages were granted at
    // all and not for which model.
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("AnonHugePages:", 0) == 0) std::printf("model bytes on huge pages; %s\n", line.c_str());
    }
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary(bandwidth);
  // The processors are owned by the cases and are gone by now, so no processor outlives its model.
  for (auto& m : models()) sdk::model_destroy(m.handle);
  return 0;
}
