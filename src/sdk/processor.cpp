#include "sdk/processor.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <variant>


#include "base/panic.h"
#include "sdk/flush_denormals.h"
#include "dsp/frame_adapter.h"
#include "dsp/pipeline.h"
#include "dsp/stft.h"
#include "runner/df_net_runner.h"

namespace corvane::sdk {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

constexpr uint32_t kMinSampleRate = 8000;
constexpr uint32_t kMaxSampleRate = 192000;
// Larger frame counts or delays would only ask for rings of gigabytes (or
// overflow their sizes); hosts hand us 10 ms frames.
constexpr uint64_t kMaxFramesPerChannel = uint64_t{1} << 24;
// The model file sizes the network's working memory, which is allocated and
// cleared when the processor is made, inside the host's process. The shipped
// networks need well under a megabyte; a file asking for more than this is
// refused rather than allowed to exhaust the host's memory.
constexpr uint64_t kMaxWorkingMemory = uint64_t{256} << 20;

bool working_memory_acceptable(const model::ModelDefinition& d) {
  return d.state_bytes <= kMaxWorkingMemory && d.stack_arena_bytes <= kMaxWorkingMemory &&
         d.heap_arena_bytes <= kMaxWorkingMemory &&
         d.state_bytes + d.stack_arena_bytes + d.heap_arena_bytes <= kMaxWorkingMemory;
}

// The runner holds the look-ahead's spectra, lookahead_hops of num_bins
// complex values, so the file's look-ahead is working memory too. Call only
// once num_bins is known to lie in 1 ... one second of samples + 1.
bool lookahead_memory_acceptable(const model::ModelDefinition& d) {
  const uint64_t spectrum_bytes = uint64_t{d.num_bins} * 2 * sizeof(float);
  return d.lookahead_hops <= kMaxWorkingMemory / spectrum_bytes;
}

// Every field is one atomic value: other threads write parameters while the
// processing thread runs, and the processing call reads each field once at
// its start, so no ordering between fields is needed.
struct ProcessorContextState {
  std::atomic<uint64_t> output_delay{0};
  std::atomic<float> enhancement_level{1.0f};
  std::atomic<float> voice_gain{1.0f};
  std::atomic<uint8_t> reset_requested{0};
  std::atomic<uint8_t> bypass{0};
  std::atomic<uint8_t> parameters_fixed{0};
};

struct VadContextState {
  std::atomic<float> max_speech_hold_duration{0.05f};
  std::atomic<float> speech_hold_duration{0.05f};
  std::atomic<float> minimum_speech_duration{0.0f};
  std::atomic<float> sensitivity{6.0f};
  std::atomic<uint8_t> enabled{0};
  std::atomic<uint8_t> speech_detected{0};
};

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "context fields must never take a lock");

// Binds the pipeline's view of the model to the processor's runner.
class RunnerEnhancer final : public dsp::SpectrumEnhancer {
 public:
  explicit RunnerEnhancer(runner::ModelRunner& runner) : runner_(runner) {}
  void enhance(std::span<std::complex<float>> spectrum) override {
    // std::complex<float> is laid out as (real, imaginary), the runner's
    // interleaved pairs.
    runner_.process({reinterpret_cast<float*>(spectrum.data()), 2 * spectrum.size()});
  }
  void reset() override { runner_.reset(); }

 private:
  runner::ModelRunner& runner_;
};

bool in_range(float value, float low, float high) { return value >= low && value <= high; }

}  // namespace

struct ProcessorContext {
  std::shared_ptr<ProcessorContextState> state;
};

struct VadContext {
  std::shared_ptr<VadContextState> state;
};

struct Processor {
  Processor(std::shared_ptr<const model::LoadedModel> loaded,
            std::unique_ptr<runner::ModelRunner> model_runner)
      : model(std::move(loaded)),
        runner(std::move(model_runner)),
        enhancer(*runner),
        context(std::make_shared<ProcessorContextState>()),
        vad(std::make_shared<VadContextState>()),
        pipeline(enhancer, runner->native_sample_rate(), runner->num_bins()) {}

  std::shared_ptr<const model::LoadedModel> model;
  std::unique_ptr<runner::ModelRunner> runner;
  RunnerEnhancer enhancer;
  std::shared_ptr<ProcessorContextState> context;
  std::shared_ptr<VadContextState> vad;

  uint32_t sample_rate = 0;
  uint16_t num_channels = 0;
  uint64_t num_frames = 0;
  bool allow_variable_frames = false;
  bool initialized = false;
  uint64_t output_delay = 0;

  dsp::FrameAdapter frames;
  dsp::EnhancementPipeline pipeline;
};

namespace {

dsp::VadSettings vad_settings(const VadContextState& vad) {
  dsp::VadSettings settings;
  settings.speech_hold_duration = vad.speech_hold_duration.load(kRelaxed);
  settings.minimum_speech_duration = vad.minimum_speech_duration.load(kRelaxed);
  settings.sensitivity = vad.sensitivity.load(kRelaxed);
  return settings;
}

// The processing call from its parameter snapshot on; the processor is
// initialized and the buffer's pointers are checked.
int32_t process_configured(Processor& p, const dsp::CallerBuffer& buffer, uint64_t num_frames) {
  ProcessorContextState& context = *p.context;
  VadContextState& vad = *p.vad;

  // One read of every parameter; the values hold for all hops of this call.
  dsp::HopSettings hop_settings;
  hop_settings.voice_gain = context.voice_gain.load(kRelaxed);
  hop_settings.level =
      context.bypass.load(kRelaxed) != 0 ? 0.0f : context.enhancement_level.load(kRelaxed);
  p.pipeline.configure_detector(vad_settings(vad));
  const bool enhancing = hop_settings.level > 0.0f || vad.enabled.load(kRelaxed) != 0;

  // Taking the request in one step keeps one made while we reset for the
  // next call.
  if (context.reset_requested.exchange(0, kRelaxed) != 0) {
    p.frames.reset();
    p.pipeline.reset_delay();
    p.pipeline.reset_state();
  } else if (!enhancing && p.pipeline.was_enhancing()) {
    // The network starts clean next time; the dry signal runs on untouched.
    p.pipeline.reset_state();
  }

  if (!p.frames.accepts(num_frames)) {
    dsp::zero_caller_buffer(buffer, num_frames);
    return code(Status::AudioConfigMismatch);
  }
  if (num_frames == 0) return code(Status::Ok);

  const bool delivered = p.frames.process(buffer, num_frames, [&](const dsp::PlanarBlock& block) {
    if (enhancing) {
      const bool speech = p.pipeline.process_hop(block, hop_settings);
      vad.speech_detected.store(speech ? 1 : 0, kRelaxed);
    } else {
      p.pipeline.pass_hop(block);
    }
  });
  return code(delivered ? Status::Ok : Status::AudioConfigMismatch);
}

// Out of line so that no floating-point work of the call is moved across the
// switch of the floating-point mode.
[[gnu::noinline]] int32_t process_flushing_denormals(Processor& p, const dsp::CallerBuffer& buffer,
                                                     uint64_t num_frames) {
  [[maybe_unused]] FlushDenormals flush;  // empty where the target has no flush-to-zero mode
  return process_configured(p, buffer, num_frames);
}

int32_t process(Processor* p, const dsp::CallerBuffer& buffer, uint64_t num_frames) noexcept {
  if (!p->initialized) return code(Status::ModelNotInitialized);
  try {
    return process_flushing_denormals(*p, buffer, num_frames);
  } catch (...) {
    // A broken invariant leaves the processing state half-updated: refuse
    // further calls until the caller initializes again.
    p->initialized = false;
    dsp::zero_caller_buffer(buffer, num_frames);
    return code(Status::Internal);
  }
}

}  // namespace

int32_t processor_create(Processor** out, const Model* model) noexcept {
  if (!out || !model) return code(Status::NullPointer);
  std::shared_ptr<const model::LoadedModel> loaded = model_shared(model);
  const model::ModelDefinition& d = loaded->definition();
  // The processor starts out with an STFT at the model's own rate, so the
  // model's hop must be one we can build.
  const uint64_t native_hop = dsp::stft_hop(d.native_sample_rate, d.native_sample_rate, d.num_bins);
  if (native_hop == 0 || native_hop > dsp::kMaxStftHop) return code(Status::ModelInvalid);
  if (!working_memory_acceptable(d)) return code(Status::ModelInvalid);
  // The model must be runnable at its own rate, which is where the processor
  // starts out, and its hop may last at most a second: longer hops ask for
  // transforms of millions of points on the caller's thread at every hop.
  if (d.native_sample_rate < kMinSampleRate || d.native_sample_rate > kMaxSampleRate ||
      d.num_bins - 1 > d.native_sample_rate || !lookahead_memory_acceptable(d)) {
    return code(Status::ModelInvalid);
  }
  try {
    auto created = runner::create_runner(loaded);
    if (std::holds_alternative<std::string>(created)) return code(Status::ModelInvalid);
    auto processor = std::make_unique<Processor>(
        std::move(loaded), std::get<std::unique_ptr<runner::ModelRunner>>(std::move(created)));
    const runner::ModelRunner& r = *processor->runner;
    processor->context->enhancement_level.store(r.default_level().value_or(1.0f), kRelaxed);
    processor->output_delay = (static_cast<uint64_t>(r.lookahead_hops()) + 1) * native_hop;
    processor->context->output_delay.store(processor->output_delay, kRelaxed);
    *out = processor.release();
    return code(Status::Ok);
  } catch (const Panic&) {
    return code(Status::Internal);
  }
}

void processor_destroy(Processor* processor) noexcept { delete processor; }

int32_t processor_initialize(Processor* p, uint32_t sample_rate, uint16_t num_channels,
                             uint64_t num_frames, bool allow_variable_frames) noexcept {
  if (!p) return code(Status::NullPointer);
  p->initialized = false;
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
    return code(Status::AudioConfigUnsupported);
  }
  p->sample_rate = sample_rate;
  p->num_channels = num_channels;
  p->num_frames = num_frames;
  p->allow_variable_frames = allow_variable_frames;

  const runner::ModelRunner& r = *p->runner;
  const uint64_t hop = dsp::stft_hop(sample_rate, r.native_sample_rate(), r.num_bins());
  if (num_channels == 0 || num_frames == 0 || hop == 0) return code(Status::AudioConfigUnsupported);
  if (num_frames > kMaxFramesPerChannel || hop > kMaxFramesPerChannel ||
      r.lookahead_hops() > kMaxFramesPerChannel / hop) {
    return code(Status::AudioConfigUnsupported);
  }

  try {
    p->frames = dsp::FrameAdapter(num_channels, num_frames, hop, allow_variable_frames);
    // Look-ahead of the model, the re-blocking, and the STFT's one hop.
    p->output_delay = r.lookahead_hops() * hop + p->frames.frame_latency() + hop;
    p->context->output_delay.store(p->output_delay, kRelaxed);

    dsp::EnhancementPipeline::StreamConfig stream;
    stream.sample_rate = sample_rate;
    stream.num_channels = num_channels;
    stream.lookahead_hops = r.lookahead_hops();
    stream.output_delay = p->output_delay;
    stream.secondary_mix = r.secondary_mix();
    stream.vad = vad_settings(*p->vad);
    p->pipeline.initialize(stream);
    CVN_CHECK(p->pipeline.hop() == hop, "pipeline hop %lu, frame adapter hop %lu",
              static_cast<unsigned long>(p->pipeline.hop()), static_cast<unsigned long>(hop));
    p->vad->max_speech_hold_duration.store(
        20.0f * static_cast<float>(hop) / static_cast<float>(sample_rate), kRelaxed);
  } catch (const Panic&) {
    return code(Status::Internal);
  }
  p->initialized = true;
  return code(Status::Ok);
}

int32_t processor_process_interleaved(Processor* processor, float* samples, uint16_t num_channels,
                                      uint64_t num_frames) noexcept {
  if (!processor || !samples) return code(Status::NullPointer);
  return process(processor, dsp::CallerBuffer::interleaved(samples, num_channels), num_frames);
}

int32_t processor_process_planar(Processor* processor, float* const* channels,
                                 uint16_t num_channels, uint64_t num_frames) noexcept {
  if (!processor || !channels) return code(Status::NullPointer);
  if (num_channels > MAX_CHANNELS) return code(Status::AudioConfigUnsupported);
  for (uint16_t c = 0; c < num_channels; ++c) {
    if (!channels[c]) return code(Status::NullPointer);
  }
  return process(processor, dsp::CallerBuffer::planar(channels, num_channels), num_frames);
}

int32_t processor_process_sequential(Processor* processor, float* samples, uint16_t num_channels,
                                     uint64_t num_frames) noexcept {
  if (!processor || !samples) return code(Status::NullPointer);
  return process(processor, dsp::CallerBuffer::sequential(samples, num_channels), num_frames);
}

int32_t processor_context_create(ProcessorContext** out, Processor* processor) noexcept {
  if (!out || !processor) return code(Status::NullPointer);
  *out = new ProcessorContext{processor->context};
  return code(Status::Ok);
}

void processor_context_destroy(ProcessorContext* context) noexcept { delete context; }

int32_t processor_context_reset(ProcessorContext* context) noexcept {
  if (!context) return code(Status::NullPointer);
  context->state->reset_requested.store(1, kRelaxed);
  return code(Status::Ok);
}

int32_t processor_context_set_parameter(ProcessorContext* context, ProcessorParameter parameter,
                                        float value) noexcept {
  if (!context) return code(Status::NullPointer);
  ProcessorContextState& s = *context->state;
  switch (parameter) {
    case ProcessorParameter::Bypass:
      if (!in_range(value, 0.0f, 1.0f)) return code(Status::ParameterOutOfRange);
      s.bypass.store(value > 0.0f ? 1 : 0, kRelaxed);
      return code(Status::Ok);
    case ProcessorParameter::EnhancementLevel:
      if (s.parameters_fixed.load(kRelaxed) != 0) return code(Status::ParameterFixed);
      if (!in_range(value, 0.0f, 1.0f)) return code(Status::ParameterOutOfRange);
      s.enhancement_level.store(value, kRelaxed);
      return code(Status::Ok);
    case ProcessorParameter::VoiceGain:
      if (s.parameters_fixed.load(kRelaxed) != 0) return code(Status::ParameterFixed);
      if (!in_range(value, 0.1f, 4.0f)) return code(Status::ParameterOutOfRange);
      s.voice_gain.store(value, kRelaxed);
      return code(Status::Ok);
  }
  return code(Status::ParameterOutOfRange);
}

int32_t processor_context_get_parameter(const ProcessorContext* context,
                                        ProcessorParameter parameter, float* out) noexcept {
  if (!context || !out) return code(Status::NullPointer);
  const ProcessorContextState& s = *context->state;
  switch (parameter) {
    case ProcessorParameter::Bypass:
      *out = s.bypass.load(kRelaxed) != 0 ? 1.0f : 0.0f;
      return code(Status::Ok);
    case ProcessorParameter::EnhancementLevel:
      *out = s.enhancement_level.load(kRelaxed);
      return code(Status::Ok);
    case ProcessorParameter::VoiceGain:
      *out = s.voice_gain.load(kRelaxed);
      return code(Status::Ok);
  }
  return code(Status::ParameterOutOfRange);
}

int32_t processor_context_get_output_delay(const ProcessorContext* context,
                                           uint64_t* out) noexcept {
  if (!context || !out) return code(Status::NullPointer);
  *out = context->state->output_delay.load(kRelaxed);
  return code(Status::Ok);
}

int32_t vad_context_create(VadContext** out, Processor* processor) noexcept {
  if (!out || !processor) return code(Status::NullPointer);
  *out = new VadContext{processor->vad};
  processor->vad->enabled.store(1, kRelaxed);
  return code(Status::Ok);
}

void vad_context_destroy(VadContext* context) noexcept { delete context; }

int32_t vad_context_set_parameter(VadContext* context, VadParameter parameter,
                                  float value) noexcept {
  if (!context) return code(Status::NullPointer);
  VadContextState& s = *context->state;
  switch (parameter) {
    case VadParameter::SpeechHoldDuration:
      if (!in_range(value, 0.0f, s.max_speech_hold_duration.load(kRelaxed))) {
        return code(Status::ParameterOutOfRange);
      }
      s.speech_hold_duration.store(value, kRelaxed);
      return code(Status::Ok);
    case VadParameter::Sensitivity:
      if (!in_range(value, 1.0f, 15.0f)) return code(Status::ParameterOutOfRange);
      s.sensitivity.store(value, kRelaxed);
      return code(Status::Ok);
    case VadParameter::MinimumSpeechDuration:
      if (!in_range(value, 0.0f, 1.0f)) return code(Status::ParameterOutOfRange);
      s.minimum_speech_duration.store(value, kRelaxed);
      return code(Status::Ok);
  }
  return code(Status::ParameterOutOfRange);
}

int32_t vad_context_get_parameter(const VadContext* context, VadParameter parameter,
                                  float* out) noexcept {
  if (!context || !out) return code(Status::NullPointer);
  const VadContextState& s = *context->state;
  switch (parameter) {
    case VadParameter::SpeechHoldDuration:
      *out = s.speech_hold_duration.load(kRelaxed);
      return code(Status::Ok);
    case VadParameter::Sensitivity:
      *out = s.sensitivity.load(kRelaxed);
      return code(Status::Ok);
    case VadParameter::MinimumSpeechDuration:
      *out = s.minimum_speech_duration.load(kRelaxed);
      return code(Status::Ok);
  }
  return code(Status::ParameterOutOfRange);
}

int32_t vad_context_is_speech_detected(const VadContext* context, bool* out) noexcept {
  if (!context || !out) return code(Status::NullPointer);
  *out = context->state->speech_detected.load(kRelaxed) != 0;
  return code(Status::Ok);
}

const char* get_sdk_version() noexcept { return "0.13.0"; }

}  // namespace corvane::sdk
