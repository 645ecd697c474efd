#include "sdk/lockstep_processor.h"

#include <complex>
#include <string>
#include <variant>

#include "base/panic.h"
#include "dsp/block_tools.h"
#include "dsp/pipeline.h"
#include "dsp/stft.h"
#include "runner/lockstep_runner.h"
#include "sdk/flush_denormals.h"
#include "sdk/processor.h"

namespace corvane::sdk {
namespace {

constexpr uint32_t kMinSampleRate = 8000;
constexpr uint32_t kMaxSampleRate = 192000;
constexpr uint32_t kNoRow = UINT32_MAX;

// The pipeline's view of the model for one stream: its row of the shared
// runner. Spectra never pass through here, they go through the runner for
// all streams at once between begin_hop and finish_hop; a reset (after a hop
// of NaN or infinity) clears this stream's row only.
class RowEnhancer final : public dsp::SpectrumEnhancer {
 public:
  RowEnhancer(runner::LockstepRunner& runner, const uint32_t& row) : runner_(runner), row_(row) {}
  void enhance(std::span<std::complex<float>>) override {
    panic("lockstep streams are enhanced by the shared runner, not one by one");
  }
  void reset() override {
    if (row_ != kNoRow) runner_.reset_stream(row_);
  }

 private:
  runner::LockstepRunner& runner_;
  const uint32_t& row_;
};

struct Stream {
  Stream(runner::LockstepRunner& runner, uint32_t native_rate, uint32_t bins)
      : enhancer(runner, row), pipeline(enhancer, native_rate, bins) {}
  uint32_t row = kNoRow;  // kNoRow while the slot is closed
  uint16_t channels = 0;
  uint64_t hop = 0;
  uint64_t output_delay = 0;
  dsp::HopSettings settings;
  dsp::PlanarBuffer planar;
  RowEnhancer enhancer;
  dsp::EnhancementPipeline pipeline;
};

}  // namespace

struct LockstepProcessor::State {
  std::shared_ptr<const model::LoadedModel> model;
  std::unique_ptr<runner::LockstepRunner> runner;
  std::vector<std::unique_ptr<Stream>> streams;  // one per slot
  std::vector<uint32_t> slot_of_row;
  std::vector<float*> spectra;  // per row, pointing into each stream's pipeline
  bool broken = false;
};

LockstepProcessor::LockstepProcessor(std::unique_ptr<State> state) : state_(std::move(state)) {}
LockstepProcessor::~LockstepProcessor() = default;

int32_t LockstepProcessor::create(std::unique_ptr<LockstepProcessor>* out, const Model* model,
                                  uint32_t capacity) noexcept {
  if (!out || !model) return code(Status::NullPointer);
  if (capacity == 0 || capacity > kMaxCapacity) return code(Status::ParameterOutOfRange);
  try {
    auto state = std::make_unique<State>();
    state->model = model_shared(model);
    const model::ModelDefinition& d = state->model->definition();
    if (d.native_sample_rate < kMinSampleRate || d.native_sample_rate > kMaxSampleRate) {
      return code(Status::ModelInvalid);
    }
    auto made = runner::LockstepRunner::create(state->model, capacity);
    if (std::holds_alternative<std::string>(made)) return code(Status::ModelInvalid);
    state->runner = std::move(std::get<0>(made));
    for (uint32_t s = 0; s < capacity; ++s) {
      state->streams.push_back(std::make_unique<Stream>(*state->runner, d.native_sample_rate, d.num_bins));
    }
    state->slot_of_row.assign(capacity, kNoRow);
    state->spectra.assign(capacity, nullptr);
    out->reset(new LockstepProcessor(std::move(state)));
    return code(Status::Ok);
  } catch (const Panic&) {
    return code(Status::Internal);
  }
}

uint32_t LockstepProcessor::capacity() const { return state_->runner->capacity(); }
uint32_t LockstepProcessor::open_streams() const { return state_->runner->active(); }

int32_t LockstepProcessor::open(const StreamSettings& settings, uint32_t* slot) noexcept {
  if (!slot) return code(Status::NullPointer);
  State& st = *state_;
  const model::ModelDefinition& d = st.model->definition();
  if (settings.sample_rate < kMinSampleRate || settings.sample_rate > kMaxSampleRate ||
      settings.num_channels == 0 || settings.num_channels > MAX_CHANNELS) {
    return code(Status::AudioConfigUnsupported);
  }
  const float level = settings.level.value_or(d.default_level.value_or(1.0f));
  if (!(level >= 0.0f && level <= 1.0f) || !(settings.voice_gain >= 0.1f && settings.voice_gain <= 4.0f)) {
    return code(Status::ParameterOutOfRange);
  }
  const uint64_t hop = dsp::stft_hop(settings.sample_rate, d.native_sample_rate, d.num_bins);
  if (hop == 0 || hop > dsp::kMaxStftHop) return code(Status::AudioConfigUnsupported);
  // The detector's ranges, as a processor's VadContext takes them.
  const float max_hold = 20.0f * static_cast<float>(hop) / static_cast<float>(settings.sample_rate);
  const dsp::VadSettings& vad = settings.vad;
  if (!(vad.speech_hold_duration >= 0.0f && vad.speech_hold_duration <= max_hold) ||
      !(vad.sensitivity >= 1.0f && vad.sensitivity <= 15.0f) ||
      !(vad.minimum_speech_duration >= 0.0f && vad.minimum_speech_duration <= 1.0f)) {
    return code(Status::ParameterOutOfRange);
  }
  uint32_t free_slot = 0;
  while (free_slot < st.streams.size() && st.streams[free_slot]->row != kNoRow) ++free_slot;
  if (free_slot == st.streams.size()) return code(Status::AudioConfigMismatch);
  try {
    Stream& stream = *st.streams[free_slot];
    stream.row = st.runner->join();
    st.slot_of_row[stream.row] = free_slot;
    stream.channels = settings.num_channels;
    stream.hop = hop;
    // Frames of exactly one hop need no re-blocking: the model's look-ahead
    // and the STFT's hop are the whole delay.
    stream.output_delay = (uint64_t{d.lookahead_hops} + 1) * hop;
    stream.settings.level = level;
    stream.settings.voice_gain = settings.voice_gain;
    stream.planar = dsp::PlanarBuffer(settings.num_channels, hop);
    dsp::EnhancementPipeline::StreamConfig config;
    config.sample_rate = settings.sample_rate;
    config.num_channels = settings.num_channels;
    config.lookahead_hops = d.lookahead_hops;
    config.output_delay = stream.output_delay;
    config.secondary_mix = d.secondary_mix;
    config.vad = settings.vad;
    stream.pipeline.initialize(config);
    *slot = free_slot;
    return code(Status::Ok);
  } catch (const Panic&) {
    return code(Status::Internal);
  }
}

int32_t LockstepProcessor::close(uint32_t slot) noexcept {
  State& st = *state_;
  if (slot >= st.streams.size() || st.streams[slot]->row == kNoRow) return code(Status::ParameterOutOfRange);
  Stream& stream = *st.streams[slot];
  const uint32_t row = stream.row;
  const uint32_t moved_from = st.runner->leave(row);
  // The stream of the last row now computes in the row that became free.
  if (moved_from != row) {
    const uint32_t moved_slot = st.slot_of_row[moved_from];
    st.streams[moved_slot]->row = row;
    st.slot_of_row[row] = moved_slot;
  }
  st.slot_of_row[moved_from] = kNoRow;
  stream.row = kNoRow;
  return code(Status::Ok);
}

uint64_t LockstepProcessor::frame_length(uint32_t slot) const {
  const State& st = *state_;
  return slot < st.streams.size() && st.streams[slot]->row != kNoRow ? st.streams[slot]->hop : 0;
}

uint64_t LockstepProcessor::output_delay(uint32_t slot) const {
  const State& st = *state_;
  return slot < st.streams.size() && st.streams[slot]->row != kNoRow ? st.streams[slot]->output_delay : 0;
}

uint64_t LockstepProcessor::frame_samples(uint32_t slot) const {
  return frame_length(slot) * (frame_length(slot) ? state_->streams[slot]->channels : 0);
}

namespace {

void deinterleave(const float* frame, dsp::PlanarBuffer& planar) {
  const uint16_t channels = planar.channels();
  for (uint16_t c = 0; c < channels; ++c) {
    const std::span<float> dst = planar.channel(c);
    for (uint64_t i = 0; i < dst.size(); ++i) dst[i] = frame[i * channels + c];
  }
}

void interleave(dsp::PlanarBuffer& planar, float* frame) {
  const uint16_t channels = planar.channels();
  for (uint16_t c = 0; c < channels; ++c) {
    const std::span<const float> src = planar.channel(c);
    for (uint64_t i = 0; i < src.size(); ++i) frame[i * channels + c] = src[i];
  }
}

// Out of line so that no floating-point work is moved across the switch of
// the floating-point mode (as in the single-stream processor).
[[gnu::noinline]] void process_rows(runner::LockstepRunner& runner, std::vector<std::unique_ptr<Stream>>& streams,
                                    const std::vector<uint32_t>& slot_of_row, std::vector<float*>& spectra,
                                    float* const* frames, bool* speech) {
  [[maybe_unused]] FlushDenormals flush;
  const uint32_t rows = runner.active();
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t s = slot_of_row[r];
    Stream& stream = *streams[s];
    deinterleave(frames[s], stream.planar);
    const std::span<std::complex<float>> spectrum = stream.pipeline.begin_hop(stream.planar.block());
    // std::complex<float> is laid out as (real, imaginary), the runner's interleaved pairs.
    spectra[r] = reinterpret_cast<float*>(spectrum.data());
  }
  runner.process(std::span<float* const>(spectra.data(), rows));
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t s = slot_of_row[r];
    Stream& stream = *streams[s];
    const bool decision = stream.pipeline.finish_hop(stream.planar.block(), stream.settings);
    interleave(stream.planar, frames[s]);
    if (speech) speech[s] = decision;
  }
}

}  // namespace

int32_t LockstepProcessor::process(float* const* frames, bool* speech) noexcept {
  State& st = *state_;
  if (!frames) return code(Status::NullPointer);
  const uint32_t rows = st.runner->active();
  for (uint32_t r = 0; r < rows; ++r) {
    if (!frames[st.slot_of_row[r]]) return code(Status::NullPointer);
  }
  auto silence_all = [&] {
    for (uint32_t r = 0; r < rows; ++r) {
      const Stream& stream = *st.streams[st.slot_of_row[r]];
      std::fill_n(frames[st.slot_of_row[r]], stream.hop * stream.channels, 0.0f);
    }
  };
  if (st.broken) {
    silence_all();
    return code(Status::Internal);
  }
  try {
    process_rows(*st.runner, st.streams, st.slot_of_row, st.spectra, frames, speech);
    return code(Status::Ok);
  } catch (...) {
    // A broken invariant leaves the streams half-updated.
    st.broken = true;
    silence_all();
    return code(Status::Internal);
  }
}

}  // namespace corvane::sdk
