// Long-running stress of the processing API and the exported interface:
// many processors across threads at mixed rates, channel counts, frame sizes
// and layouts, with parameter changes and resets coming from another thread,
// processors and enhancers created and freed all the time, and now and then
// a burst of NaN, infinities or full-scale square waves. Every interval it
// prints throughput and the resident memory; at the end a summary whose
// memory slope shows whether anything grows. Exits 1 on any error.
//
//   corvane-soak [--seconds N] [--threads N] [--interval N] [--seed N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "model/definition_builder.h"
#include "model/model_writer.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// A flag that is left out keeps its default here. parse raises threads to at least 1 and interval
// to at least 0.1 s; seconds and seed stay as converted.
struct Options {
  double seconds = 60.0;
  int threads = 2;
  double interval = 10.0;
  uint64_t seed = 1;
};

// Arguments are read strictly in pairs, a flag and then its value. The value check comes first, so
// a lone last argument ends with "needs a value" even if the flag is unknown. Both failures exit
// with 2, which keeps them apart from the 1 of a run with errors.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      std::exit(2);
    }
    const char* value = argv[++i];
    if (flag == "--seconds") {
      o.seconds = std::atof(value);
    } else if (flag == "--threads") {
      // atoi gives 0 for text that is no number, so such a value ends up as one thread.
      o.threads = std::max(1, std::atoi(value));
    } else if (flag == "--interval") {
      // The floor keeps the report loop in main from spinning and keeps its division by the time
      // between two reports meaningful.
      o.interval = std::max(0.1, std::atof(value));
    } else if (flag == "--seed") {
      o.seed = std::strtoull(value, nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Depends on the Linux proc file system. If the file or the VmRSS line is missing the result is 0,
// and the memory columns then show 0 instead of the run failing.
uint64_t resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips "VmRSS:"; strtoull then passes over the blanks and stops at the unit after the
    // digits.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Running totals for the whole process, never set back; main subtracts the previous reading to get
// a rate. Relaxed increments are enough because no other data is published through these counters.
struct Counters {
  std::atomic<uint64_t> samples{0};  // per channel, summed over streams
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> streams{0};
  std::atomic<uint64_t> parameter_changes{0};
  std::atomic<uint64_t> resets{0};
  std::atomic<uint64_t> errors{0};
};

Counters counters;
// Set once by main. Streams poll it before every processing call, not just between streams, so a
// long stream does not hold up the final join.
std::atomic<bool> stopping{false};
std::mutex report_mutex;

// Counts the error and carries on, so one run can gather many. The lock keeps the three prints of
// one message together. The controller calls this while it holds the board's lock, so nothing here
// may take that lock. fmt goes straight to fprintf, so the argument types must match it.
void error(const char* fmt, auto... args) {
  counters.errors.fetch_add(1);
  std::lock_guard<std::mutex> lock(report_mutex);
  std::fprintf(stderr, "ERROR: ");
  std::fprintf(stderr, fmt, args...);
  std::fprintf(stderr, "\n");
}

// The models the SDK workers run: the three shipped network structures with
// seeded weights, and a model without a network.
class Models {
 public:
  // Each model is built in memory, written out as file bytes and loaded from them, so no model
  // files are needed on disk. The filler seed is fixed at 7 and does not follow --seed.
  Models() {
    for (const auto which : {model::EmbeddedModel::PloverL, model::EmbeddedModel::WrenS,
                             model::EmbeddedModel::WrenL}) {
      model::BuiltDefinition built =
          model::build_embedded_definition(which, model::seeded_filler(7));
      add(model::write_model_file(built.model_id, built.definition).bytes);
    }
    model::ModelDefinition pass;
    pass.native_sample_rate = 48000;
    pass.num_bins = 481;
    pass.lookahead_hops = 2;
    pass.network.kind = model::ModelNetworkKind::None;
    add(model::write_model_file("soak-passthrough", pass).bytes);
  }
  // This body runs before the members are destroyed, so each handle goes before the bytes it was
  // created from.
  ~Models() {
    for (sdk::Model* m : handles_) sdk::model_destroy(m);
  }
  size_t size() const { return handles_.size(); }
  const sdk::Model* operator[](size_t i) const { return handles_[i]; }

 private:
  void add(model::AlignedBytes bytes) {
    sdk::Model* m = nullptr;
    if (sdk::model_create_from_buffer(&m, bytes.data(), bytes.size()) != 0) {
      std::fprintf(stderr, "model refused\n");
      std::exit(1);
    }
    // Kept at the same index as its handle, so the bytes live as long as the model created from
    // them.
    files_.push_back(std::move(bytes));
    handles_.push_back(m);
  }
  std::vector<model::AlignedBytes> files_;
  std::vector<sdk::Model*> handles_;
};

// Context handles of live (and recently freed) processors, for the thread
// that changes parameters behind their backs. The board owns the handles.
class Board {
 public:
  // Takes no lock: main joins all threads before the board goes out of scope.
  ~Board() {
    for (sdk::ProcessorContext* c : contexts_) sdk::processor_context_destroy(c);
    for (sdk::VadContext* v : vads_) sdk::vad_context_destroy(v);
  }
  // Takes ownership of both handles. vad may be null, since about half of the streams create none.
  void post(sdk::ProcessorContext* context, sdk::VadContext* vad) {
    std::lock_guard<std::mutex> lock(mutex_);
    push(contexts_, context, sdk::processor_context_destroy);
    if (vad) push(vads_, vad, sdk::vad_context_destroy);
  }
  // Runs f on a random handle under the board's lock (handles are only
  // destroyed under it).
  template <class F>
  void with_random(std::mt19937_64& rng, F&& f) {
    // The lock is held while f runs, because post may destroy the oldest handle. f must therefore
    // not call back into the board: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (contexts_.empty()) return;
    // Drawn independently of the context, so the two may belong to different processors. f has to
    // cope with a null vad.
    sdk::VadContext* vad = vads_.empty() ? nullptr : vads_[rng() % vads_.size()];
    f(contexts_[rng() % contexts_.size()], vad);
  }

 private:
  template <class T, class Destroy>
  static void push(std::vector<T*>& list, T* item, Destroy destroy) {
    // Each list keeps its 32 newest handles; the 33rd push destroys the oldest. Eviction goes by
    // age and not by the end of a stream, so handles of finished processors stay in use for a
    // while.
    constexpr size_t kKept = 32;
    if (list.size() >= kKept) {
      destroy(list.front());
      list.erase(list.begin());
    }
    list.push_back(item);
  }
  std::mutex mutex_;
  std::vector<sdk::ProcessorContext*> contexts_;
  std::vector<sdk::VadContext*> vads_;
};

constexpr uint32_t kRates[] = {8000, 16000, 22050, 32000, 44100, 48000, 96000};

// Fills one call's worth of samples (channels x n, interleaved or not: only
// the values matter). Mostly noise and tones; a rare hostile call.
void fill_signal(std::vector<float>& samples, size_t count, std::mt19937_64& rng, uint64_t& phase) {
  // Drawn once per call, so a whole buffer has one character: 2% hostile values, 3% square wave,
  // 5% silence and 90% tone with noise. phase carries over between calls, which keeps the wave
  // continuous across buffers.
  const uint32_t kind = rng() % 100;
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (size_t i = 0; i < count; ++i, ++phase) {
    float x;
    if (kind < 2) {
      // Besides NaN and the infinities, 1e38f is finite but overflows float when squared, and
      // 1e-41f is subnormal. Each sample picks its own value.
      const float hostile[] = {std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 1e38f, 1e-41f};
      x = hostile[rng() % 5];
    } else if (kind < 5) {
      // Phases 0 to 39 give -1, 40 to 79 give +1, and so on: a period of 80 samples.
      x = (phase / 40) % 2 ? 1.0f : -1.0f;  // full-scale square wave
    } else if (kind < 10) {
      x = 0.0f;
    } else {
      // The modulo keeps the sine's argument below 5000, where a float still resolves steps of
      // 0.05 well. The peak is 0.3 + 0.1 * 0.5 = 0.35.
      x = 0.3f * std::sin(0.05f * static_cast<float>(phase % 100000)) + 0.1f * noise(rng);
    }
    samples[i] = x;
  }
}

bool check_finite(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

// One SDK stream on a random model and configuration.
void sdk_stream(const Models& models, Board& board, std::mt19937_64& rng) {
  std::vector<float> samples;
  std::vector<float*> pointers;
  {
    const sdk::Model* model = models[rng() % models.size()];
    sdk::Processor* p = nullptr;
    if (sdk::processor_create(&p, model) != 0) {
      error("processor_create failed");
      return;
    }
    const uint32_t rate = kRates[rng() % std::size(kRates)];
    const uint16_t channels = static_cast<uint16_t>(1 + rng() % 4);
    uint64_t hop = 0;
    sdk::model_get_optimal_num_frames(model, rate, &hop);
    // True for one stream in three. Only these streams vary the frame count from call to call; the
    // others pass exactly frames each time.
    const bool variable = rng() % 3 == 0;
    // Half of the streams use the optimal size, the others anything from 1 to twice that: with a
    // hop of 480, 1 to 960 frames.
    const uint64_t frames = rng() % 2 ? hop : 1 + rng() % (2 * hop);
    if (int32_t s = sdk::processor_initialize(p, rate, channels, frames, variable); s != 0) {
      error("processor_initialize(%u, %u, %lu) = %d", rate, channels, (unsigned long)frames, s);
      sdk::processor_destroy(p);
      return;
    }
    sdk::ProcessorContext* context = nullptr;
    sdk::processor_context_create(&context, p);
    sdk::VadContext* vad = nullptr;
    if (rng() % 2) sdk::vad_context_create(&vad, p);
    // From here on the board owns both handles and may destroy them at any time, so this function
    // must not use them again.
    board.post(context, vad);

    // Sized for the largest call. It is not resized later, so the channel pointers taken from it
    // stay valid.
    samples.assign(static_cast<size_t>(channels) * frames, 0.0f);
    pointers.resize(channels);
    const uint64_t calls = 50 + rng() % 500;
    uint64_t phase = 0;
    for (uint64_t k = 0; k < calls && !stopping.load(); ++k) {
      // Ranges from 0 to frames inclusive, so empty calls are exercised too.
      const uint64_t n = variable ? rng() % (frames + 1) : frames;
      const size_t count = static_cast<size_t>(channels) * n;
      // Refills the whole buffer and not just count samples, because planar channels lie frames
      // apart and reach beyond the first count samples. It also overwrites the output of the
      // previous call.
      fill_signal(samples, samples.size(), rng, phase);
      int32_t s = 0;
      const uint32_t layout = rng() % 3;
      switch (layout) {
        case 0:
          s = sdk::processor_process_interleaved(p, samples.data(), channels, n);
          break;
        case 1:
          // Blocks start frames apart even in a shorter call: with 480 frames and n = 100, the
          // second channel still begins at sample 480.
          for (uint16_t c = 0; c < channels; ++c) pointers[c] = samples.data() + c * frames;
          s = sdk::processor_process_planar(p, pointers.data(), channels, n);
          break;
        default:
          s = sdk::processor_process_sequential(p, samples.data(), channels, n);
          break;
      }
      if (s != 0) error("processing call returned %d (rate %u, %u channels, %lu frames)", s, rate,
                        channels, (unsigned long)n);
      // A planar call of n < frames writes the first n samples of each channel's block.
      bool finite = true;
      // Checks just what the call was given. Samples beyond that are still raw input and may hold
      // NaN on purpose, which would raise a false error.
      if (layout == 1) {
        for (uint16_t c = 0; c < channels; ++c) finite &= check_finite(pointers[c], n);
      } else {
        finite = check_finite(samples.data(), count);
      }
      if (!finite) error("non-finite output at rate %u", rate);
      counters.samples.fetch_add(n, std::memory_order_relaxed);
      counters.calls.fetch_add(1, std::memory_order_relaxed);
    }
    // The contexts outlive the processor on the board, so the controller may go on using them
    // after this.
    sdk::processor_destroy(p);
    counters.streams.fetch_add(1, std::memory_order_relaxed);
  }
}

// Changes parameters and requests resets of whatever streams are running.
void controller(Board& board, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Reaches beyond both accepted ranges, so refusals are tested as well as accepted values.
  std::uniform_real_distribution<float> wide(-1.0f, 5.0f);
  while (!stopping.load()) {
    board.with_random(rng, [&](sdk::ProcessorContext* context, sdk::VadContext* vad) {
      // 0 asks for a reset, 1 to 6 set a processor parameter and 7 to 9 a VAD one. The remainder
      // by 3 reaches each parameter number equally often: 1 to 6 give 1, 2, 0, 1, 2, 0.
      const uint32_t what = rng() % 10;
      if (what == 0) {
        sdk::processor_context_reset(context);
        counters.resets.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      const float value = wide(rng);
      int32_t s = 0;
      bool in_range = false;
      if (what < 7) {
        const auto parameter = static_cast<sdk::ProcessorParameter>(what % 3);
        s = sdk::processor_context_set_parameter(context, parameter, value);
        // The expected answer is worked out here, apart from the SDK: 2.0 must be accepted for
        // VoiceGain and refused for the other two.
        const float low = parameter == sdk::ProcessorParameter::VoiceGain ? 0.1f : 0.0f;
        const float high = parameter == sdk::ProcessorParameter::VoiceGain ? 4.0f : 1.0f;
        in_range = value >= low && value <= high;
      } else if (vad) {
        const auto parameter = static_cast<sdk::VadParameter>(what % 3);
        s = sdk::vad_context_set_parameter(vad, parameter, value);
        in_range = s == 0;  // the hold's upper end depends on the stream
      } else {
        return;
      }
      // Counts a mismatch either way: a valid value refused or an invalid one accepted. VAD calls
      // match by construction.
      if ((s == 0) != in_range) error("set_parameter(%g) returned %d", value, s);
      counters.parameter_changes.fetch_add(1, std::memory_order_relaxed);
    });
    // Sleeps outside the board's lock, so workers can post meanwhile. The pause limits this thread
    // to about 2000 rounds per second.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// The exported interface as a host uses it: enhancers of the embedded models
// created, driven through all three processing methods on cloned handles, and
// freed.
struct Host {
  // Needed before every call: drop does not clear the status it frees, so a reused one could lead
  // to the same buffer being freed twice.
  static CallStatus fresh() { return CallStatus{0, {0, 0, nullptr}}; }
  // A capacity of 0 means there is no message to free. Otherwise the buffer goes back through the
  // library's own free function.
  static void drop(CallStatus& status) {
    if (status.error_buf.capacity != 0) {
      CallStatus ignored = fresh();
      ffi_plugins_corvane_bindings_library_buffer_free(status.error_buf, &ignored);
    }
  }
  static LibraryBuffer buffer(const std::vector<uint8_t>& bytes) {
    CallStatus status = fresh();
    return ffi_plugins_corvane_bindings_library_buffer_from_bytes(
        ForeignBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
  }
  // Appends the low width bytes of v, highest byte first: 480 in 4 bytes becomes 00 00 01 E0.
  static void put(std::vector<uint8_t>& out, uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
  }
  // Each method call is given a clone of its own, while host_stream keeps the original handle and
  // frees it at the end.
  static uint64_t clone(uint64_t handle) {
    CallStatus status = fresh();
    return bindings_plugins_corvane_bindings_fn_clone_enhancer(handle, &status);
  }
};

void host_stream(std::mt19937_64& rng) {
  std::vector<float> samples;
  {
    const int32_t model = 1 + static_cast<int32_t>(rng() % 3);
    const uint32_t rate = kRates[rng() % std::size(kRates)];
    const uint16_t channels = static_cast<uint16_t>(1 + rng() % 2);
    // Ten milliseconds of audio, rounded down: 480 frames at 48000 Hz, 220 at 22050 Hz.
    const uint32_t frames = rate / 100;
    // Fields are packed without names or padding, so order and widths must match the reader. 16000
    // Hz with 2 channels gives 00 00 3E 80, 00 02, 00 00 00 A0, then the model in 4 bytes and
    // three zeros, 17 bytes in all.
    std::vector<uint8_t> settings;
    Host::put(settings, rate, 4);
    Host::put(settings, channels, 2);
    Host::put(settings, frames, 4);
    Host::put(settings, static_cast<uint32_t>(model), 4);
    settings.insert(settings.end(), {0, 0, 0});  // no VAD settings
    CallStatus status = Host::fresh();
    const uint64_t handle =
        bindings_plugins_corvane_bindings_fn_constructor_enhancer_new(Host::buffer(settings), &status);
    if (status.code != 0) {
      error("enhancer_new(model %d, %u Hz, %u channels) status %d", model, rate, channels, status.code);
      Host::drop(status);
      return;
    }
    samples.assign(static_cast<size_t>(channels) * frames, 0.0f);
    uint64_t phase = 0;
    const uint64_t calls = 50 + rng() % 300;
    for (uint64_t k = 0; k < calls && !stopping.load(); ++k) {
      fill_signal(samples, samples.size(), rng, phase);
      std::vector<uint8_t> arg;
      status = Host::fresh();
      // The three processing methods are equally likely: one third planar here, and the rest split
      // in half below.
      if (rng() % 3 == 2) {
        Host::put(arg, channels, 4);
        for (uint16_t c = 0; c < channels; ++c) {
          // Sample addresses travel as plain integers, so samples must stay alive and unmoved
          // during the call. The length here is per channel, while the interleaved argument below
          // gives the total over all channels.
          Host::put(arg, reinterpret_cast<uintptr_t>(samples.data() + c * frames), 8);
          Host::put(arg, frames, 8);
        }
        bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar(
            Host::clone(handle), Host::buffer(arg), &status);
      } else {
        Host::put(arg, reinterpret_cast<uintptr_t>(samples.data()), 8);
        Host::put(arg, samples.size(), 8);
        if (rng() % 2) {
          bindings_plugins_corvane_bindings_fn_method_enhancer_process(Host::clone(handle),
                                                                       Host::buffer(arg), &status);
        } else {
          bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(
              Host::clone(handle), Host::buffer(arg), &status);
        }
      }
      if (status.code != 0) error("enhancer call status %d", status.code);
      Host::drop(status);
      if (!check_finite(samples.data(), samples.size())) error("non-finite enhancer output");
      counters.samples.fetch_add(frames, std::memory_order_relaxed);
      counters.calls.fetch_add(1, std::memory_order_relaxed);
    }
    status = Host::fresh();
    bindings_plugins_corvane_bindings_fn_free_enhancer(handle, &status);
    if (status.code != 0) error("free status %d", status.code);
    Host::drop(status);
    counters.streams.fetch_add(1, std::memory_order_relaxed);
  }
}

// Streams one after another, one in four through the exported interface.
void worker(const Models& models, Board& board, uint64_t seed) {
  std::mt19937_64 rng(seed);
  while (!stopping.load()) {
    if (rng() % 4 == 0) {
      host_stream(rng);
    } else {
      sdk_stream(models, board, rng);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::printf("soak: %.0f s, %d processing threads + 1 parameter thread, seed %lu\n",
              options.seconds, options.threads, (unsigned long)options.seed);
  // Declared before the threads, so that models and board are destroyed after everything that uses
  // them. Streams hold plain references to both.
  Models models;
  Board board;
  std::vector<std::thread> threads;
  for (int t = 0; t < options.threads; ++t) {
    // Gives each thread its own random sequence: seed 1 starts the workers at 1000, 1001 and so
    // on, and the controller at 1900.
    threads.emplace_back(worker, std::cref(models), std::ref(board), options.seed * 1000 + t);
  }
  threads.emplace_back(controller, std::ref(board), options.seed * 1000 + 900);

  struct Sample {
    double t;
    uint64_t rss_kb;
  };
  std::vector<Sample> memory;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  uint64_t last_samples = 0;
  double last_t = 0.0;
  std::printf("%9s %10s %12s %10s %9s %8s %8s %7s\n", "time_s", "rss_kb", "audio_s/s", "calls",
              "streams", "params", "resets", "errors");
  while (elapsed() < options.seconds) {
    // The last sleep is cut to the time left. If that runs out between the two clock readings the
    // duration is negative and the sleep returns at once.
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::min(options.interval, options.seconds - elapsed())));
    const double t = elapsed();
    const uint64_t s = counters.samples.load();
    // Per-channel samples at mixed rates: count them as 48 kHz audio seconds.
    const double audio_rate = (s - last_samples) / 48000.0 / (t - last_t);
    last_samples = s;
    last_t = t;
    const uint64_t rss = resident_kb();
    memory.push_back({t, rss});
    std::printf("%9.1f %10lu %12.2f %10lu %9lu %8lu %8lu %7lu\n", t, (unsigned long)rss, audio_rate,
                (unsigned long)counters.calls.load(), (unsigned long)counters.streams.load(),
                (unsigned long)counters.parameter_changes.load(),
                (unsigned long)counters.resets.load(), (unsigned long)counters.errors.load());
    std::fflush(stdout);
  }
  stopping.store(true);
  for (std::thread& t : threads) t.join();

  // Memory trend over the second half of the run (the first half includes
  // the allocator settling in): least-squares slope in KB per hour.
  double slope = 0.0;
  uint64_t peak = 0;
  for (const Sample& m : memory) peak = std::max(peak, m.rss_kb);
  // The division rounds down: of 7 samples the first 3 are dropped and 4 are kept.
  std::vector<Sample> tail(memory.begin() + memory.size() / 2, memory.end());
  if (tail.size() >= 2) {
    double mt = 0, mr = 0;
    for (const Sample& m : tail) mt += m.t, mr += m.rss_kb;
    mt /= tail.size();
    mr /= tail.size();
    double num = 0, den = 0;
    // mr is a double, so the difference is signed even though rss_kb is not. Example: 1000 KB at
    // 10 s and 1010 KB at 20 s give 50 / 50 = 1 KB/s, reported as 3600 KB/h.
    for (const Sample& m : tail) num += (m.t - mt) * (m.rss_kb - mr), den += (m.t - mt) * (m.t - mt);
    if (den > 0) slope = num / den * 3600.0;
  }
  // Taken after the join, so it covers the calls that were still finishing, as the counters do.
  const double total = elapsed();
  std::printf("summary: %.0f s, %lu calls, %lu streams, %.2f audio s per s (48 kHz-equivalent), "
              "%lu parameter changes, %lu resets, %lu errors\n",
              total, (unsigned long)counters.calls.load(), (unsigned long)counters.streams.load(),
              counters.samples.load() / 48000.0 / total,
              (unsigned long)counters.parameter_changes.load(), (unsigned long)counters.resets.load(),
              (unsigned long)counters.errors.load());
  // With --seconds 0 the report loop does not run, and front and back must not be called on an
  // empty vector.
  if (!memory.empty()) {
    std::printf("memory: first %lu KB, last %lu KB, peak %lu KB, second-half slope %.0f KB/h\n",
                (unsigned long)memory.front().rss_kb, (unsigned long)memory.back().rss_kb,
                (unsigned long)peak, slope);
  }
  // Only counted errors decide the exit code; the memory slope is left for the reader to judge.
  return counters.errors.load() == 0 ? 0 : 1;
}
