#include "stream_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "enhancer/catalogue.h"
#include "enhancer/wrapper/sdk_error.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

namespace corvane::plugins {

namespace {

namespace sdk = corvane::sdk;
using corvane::enhancer::EnhancerModel;

// Long enough not to click, short enough that the first syllable after a
// pause is not swallowed (the output trails the detector by the latency, so
// the ramp is over before the speech that opened it comes out).
constexpr double kGateRampSeconds = 0.005;

constexpr std::array<EnhancerModel, 3> kSlotModels = {EnhancerModel::PloverL, EnhancerModel::WrenS,
                                                      EnhancerModel::WrenL};

size_t slot_index(ModelChoice resolved) { return static_cast<size_t>(resolved) - 1; }

void check(int32_t status, const std::string& what) {
  if (status != 0) {
    throw std::runtime_error(what + ": " + enhancer::wrapper::SdkError::from_code(status).message());
  }
}

float clamped(const ControlValues& controls, ControlId id) {
  const ControlInfo& info = control_info(id);
  const float value = controls[id];
  if (!std::isfinite(value)) return info.fallback;
  return std::clamp(value, info.minimum, info.maximum);
}

}  // namespace

ModelChoice resolve_model(ModelChoice choice, uint32_t sample_rate) {
  if (choice != ModelChoice::Automatic) return choice;
  return sample_rate < 32000 ? ModelChoice::PloverL : ModelChoice::WrenL;
}

// ---- Speech gate ----------------------------------------------------------

SpeechGateRamp::SpeechGateRamp(uint32_t sample_rate)
    : step_(static_cast<float>(1.0 / std::max(1.0, kGateRampSeconds * sample_rate))) {}

void SpeechGateRamp::observe(bool speech, uint64_t frames, uint64_t hold_frames) {
  quiet_frames_ = speech ? 0 : quiet_frames_ + frames;
  target_ = quiet_frames_ > hold_frames ? 0.0f : 1.0f;
}

void SpeechGateRamp::open() {
  quiet_frames_ = 0;
  target_ = 1.0f;
  gain_ = 1.0f;
}

float SpeechGateRamp::next_gain() {
  gain_ = gain_ < target_ ? std::min(target_, gain_ + step_) : std::max(target_, gain_ - step_);
  return gain_;
}

void SpeechGateRamp::apply(float* samples, uint16_t channels, uint64_t frames) {
  // Fully open and staying so: the samples are left exactly as they are.
  if (gain_ == 1.0f && target_ == 1.0f) return;
  for (uint64_t i = 0; i < frames; ++i) {
    const float g = next_gain();
    for (uint16_t c = 0; c < channels; ++c) samples[i * channels + c] *= g;
  }
}

void SpeechGateRamp::apply_planar(float* const* channels, uint16_t num_channels, uint64_t offset, uint64_t frames) {
  if (gain_ == 1.0f && target_ == 1.0f) return;
  for (uint64_t i = offset; i < offset + frames; ++i) {
    const float g = next_gain();
    for (uint16_t c = 0; c < num_channels; ++c) channels[c][i] *= g;
  }
}

// ---- Engine ---------------------------------------------------------------

struct StreamEngine::Slot {
  sdk::Model* model = nullptr;
  sdk::Processor* processor = nullptr;
  sdk::ProcessorContext* context = nullptr;
  sdk::VadContext* vad = nullptr;
  uint64_t hop = 0;
  float own_level = 1.0f;

  ~Slot() {
    sdk::vad_context_destroy(vad);
    sdk::processor_context_destroy(context);
    sdk::processor_destroy(processor);
    sdk::model_destroy(model);
  }
};

StreamEngine::StreamEngine(uint32_t sample_rate, uint16_t num_channels)
    : sample_rate_(sample_rate),
      num_channels_(num_channels),
      active_(resolve_model(ModelChoice::Automatic, sample_rate)),
      gate_(sample_rate) {
  if (num_channels == 0) throw std::runtime_error("no channels");
  for (size_t i = 0; i < slots_.size(); ++i) {
    auto s = std::make_unique<Slot>();
    const auto bytes = enhancer::embedded_model_file(kSlotModels[i]);
    const std::string name = kModelChoiceNames[i + 1];
    check(sdk::model_create_from_buffer(&s->model, bytes.data(), bytes.size()), "model " + name);
    check(sdk::model_get_optimal_num_frames(s->model, sample_rate, &s->hop), name + " at this rate");
    check(sdk::processor_create(&s->processor, s->model), "model " + name);
    // Calls of up to one hop: the frame adapter then answers every call,
    // whatever its size, at one constant latency. Longer host blocks are
    // handed over one hop at a time.
    check(sdk::processor_initialize(s->processor, sample_rate, num_channels, s->hop, true),
          name + " at " + std::to_string(sample_rate) + " Hz");
    check(sdk::processor_context_create(&s->context, s->processor), "processor context");
    check(sdk::processor_context_get_parameter(s->context, sdk::ProcessorParameter::EnhancementLevel,
                                               &s->own_level),
          "enhancement level");
    // The detector is on from the start so the gate can be switched on
    // while the stream runs; it costs the network's run even when bypassed.
    check(sdk::vad_context_create(&s->vad, s->processor), "detector context");
    slots_[i] = std::move(s);
  }
}

StreamEngine::~StreamEngine() = default;

StreamEngine::Slot& StreamEngine::slot() { return *slots_[slot_index(active_)]; }
const StreamEngine::Slot& StreamEngine::slot() const { return *slots_[slot_index(active_)]; }

void StreamEngine::apply(const ControlValues& controls) {
  const auto choice = static_cast<ModelChoice>(std::lround(clamped(controls, ControlId::Model)));
  const ModelChoice resolved = resolve_model(choice, sample_rate_);
  if (resolved != active_) {
    active_ = resolved;
    // The newly chosen processor starts clean rather than from whatever it
    // held when it was last used.
    sdk::processor_context_reset(slot().context);
    gate_.open();
  }
  Slot& s = slot();
  const float level = clamped(controls, ControlId::Level);
  // Values the model refuses (parameters fixed by the model) are left as the model has them.
  sdk::processor_context_set_parameter(s.context, sdk::ProcessorParameter::EnhancementLevel,
                                       level < 0.0f ? s.own_level : level);
  sdk::processor_context_set_parameter(s.context, sdk::ProcessorParameter::VoiceGain,
                                       clamped(controls, ControlId::VoiceGain));
  bypass_ = clamped(controls, ControlId::Bypass) >= 0.5f;
  sdk::processor_context_set_parameter(s.context, sdk::ProcessorParameter::Bypass, bypass_ ? 1.0f : 0.0f);
  gate_enabled_ = clamped(controls, ControlId::Gate) >= 0.5f;
  gate_hold_frames_ = static_cast<uint64_t>(clamped(controls, ControlId::GateHold) * 1e-3 * sample_rate_);
  sdk::vad_context_set_parameter(s.vad, sdk::VadParameter::Sensitivity,
                                 clamped(controls, ControlId::GateSensitivity));
}

template <class Chunk>
void StreamEngine::process_chunks(uint64_t frames, Chunk&& chunk) {
  Slot& s = slot();
  for (uint64_t done = 0; done < frames;) {
    const uint64_t n = std::min(s.hop, frames - done);
    // A refused call leaves the chunk silent (the library zeroes it); the
    // stream goes on with the next one.
    chunk(s.processor, done, n);
    bool speech = true;
    sdk::vad_context_is_speech_detected(s.vad, &speech);
    // Bypassed or without the gate, the gate heads for open (a ramp, so
    // switching it off while muted does not click).
    gate_.observe(speech || !gate_enabled_ || bypass_, n, gate_hold_frames_);
    done += n;
  }
}

void StreamEngine::process_interleaved(float* samples, uint64_t frames) {
  process_chunks(frames, [&](sdk::Processor* p, uint64_t offset, uint64_t n) {
    float* first = samples + offset * num_channels_;
    sdk::processor_process_interleaved(p, first, num_channels_, n);
    gate_.apply(first, num_channels_, n);
  });
}

void StreamEngine::process_planar(float* const* channels, uint64_t frames) {
  std::array<float*, sdk::MAX_CHANNELS> chunk_channels{};
  const uint16_t count = std::min<uint16_t>(num_channels_, sdk::MAX_CHANNELS);
  process_chunks(frames, [&](sdk::Processor* p, uint64_t offset, uint64_t n) {
    for (uint16_t c = 0; c < count; ++c) chunk_channels[c] = channels[c] + offset;
    sdk::processor_process_planar(p, chunk_channels.data(), count, n);
    gate_.apply_planar(channels, count, offset, n);
  });
}

void StreamEngine::reset() {
  for (auto& s : slots_) sdk::processor_context_reset(s->context);
  gate_.open();
}

uint64_t StreamEngine::latency() const {
  uint64_t delay = 0;
  sdk::processor_context_get_output_delay(slot().context, &delay);
  return delay;
}

bool StreamEngine::speech_detected() const {
  bool speech = false;
  sdk::vad_context_is_speech_detected(slot().vad, &speech);
  return speech;
}

}  // namespace corvane::plugins
