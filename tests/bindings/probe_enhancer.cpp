// An Enhancer for testing the exported boundary on its own: it records what
// the boundary decoded, counts live instances, and answers with every kind of
// outcome the boundary must translate, chosen by the input:
//   settings.sample_rate 1: refused with an EnhancerError; 2: throws.
//   frame of 7 samples: refused; 13 samples: throws a non-standard exception;
//   otherwise every sample is doubled in place and process_with_vad reports
//   speech for an even sample count.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bindings/export.h"
#include "bindings/probe_hooks.h"
#include "enhancer/enhancer.h"

namespace corvane::enhancer {
namespace {

std::atomic<int64_t> live_enhancers{0};
std::mutex recorded_mutex;
EnhancerSettings recorded_settings;
std::vector<NativeAudioBufferMut> recorded_planar;

constexpr const char* kMismatch = "Audio buffer configuration differs from the one provided during initialization";

Result<void> double_samples(NativeAudioBufferMut frame) {
  const std::span<float> samples = sample_view(frame);
  if (samples.size() == 7) return EnhancerError::model(kMismatch);
  if (samples.size() == 13) throw 13;
  for (float& s : samples) s *= 2;
  return {};
}

class ProbeEnhancer final : public Enhancer {
 public:
  ProbeEnhancer() { live_enhancers.fetch_add(1); }
  ~ProbeEnhancer() override { live_enhancers.fetch_sub(1); }

  Result<void> process(NativeAudioBufferMut frame) override { return double_samples(frame); }

  Result<bool> process_with_vad(NativeAudioBufferMut frame) override {
    const Result<void> done = double_samples(frame);
    if (!done.ok()) return done.error();
    return frame.len % 2 == 0;
  }

  Result<void> process_planar(std::span<const NativeAudioBufferMut> channels) override {
    {
      std::lock_guard lock(recorded_mutex);
      recorded_planar.assign(channels.begin(), channels.end());
    }
    for (const NativeAudioBufferMut& channel : channels) {
      const Result<void> done = double_samples(channel);
      if (!done.ok()) return done;
    }
    return {};
  }
};

}  // namespace

Result<std::unique_ptr<Enhancer>> Enhancer::create(const EnhancerSettings& settings) {
  {
    std::lock_guard lock(recorded_mutex);
    recorded_settings = settings;
  }
  if (settings.sample_rate == 1) {
    return EnhancerError::model("Audio configuration (samplerate, num_channels, num_frames) is not supported by the model");
  }
  if (settings.sample_rate == 2) throw std::runtime_error("probe construction failure");
  return std::unique_ptr<Enhancer>(new ProbeEnhancer());
}

}  // namespace corvane::enhancer

using corvane::enhancer::recorded_mutex;

extern "C" {

CVN_EXPORT int64_t cvn_probe_live_enhancers(void) { return corvane::enhancer::live_enhancers.load(); }

CVN_EXPORT void cvn_probe_last_settings(ProbeSettings* out) {
  std::lock_guard lock(recorded_mutex);
  const auto& s = corvane::enhancer::recorded_settings;
  *out = ProbeSettings{s.sample_rate, s.num_channels, s.samples_per_channel, static_cast<int32_t>(s.model), {}, {}};
  const std::optional<float>* fields[3] = {&s.vad.speech_hold_duration, &s.vad.sensitivity,
                                           &s.vad.minimum_speech_duration};
  for (int i = 0; i < 3; ++i) {
    out->present[i] = fields[i]->has_value() ? 1 : 0;
    out->values[i] = fields[i]->value_or(0.0f);
  }
}

CVN_EXPORT uint64_t cvn_probe_last_planar(ProbeAudioBuffer* out, uint64_t capacity) {
  std::lock_guard lock(recorded_mutex);
  const auto& channels = corvane::enhancer::recorded_planar;
  for (uint64_t i = 0; i < channels.size() && i < capacity; ++i) out[i] = {channels[i].ptr, channels[i].len};
  return channels.size();
}

}  // extern "C"
