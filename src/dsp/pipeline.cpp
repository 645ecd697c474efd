#include "dsp/pipeline.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/panic.h"
#include "dsp/rounding.h"

namespace corvane::dsp {

void downmix(const PlanarBlock& block, std::span<float> mono) {
  CVN_CHECK(block.channels() > 0 && mono.size() == block.frames(),
            "downmix: %lu mono samples for a block of %u x %lu",
            static_cast<unsigned long>(mono.size()), block.channels(),
            static_cast<unsigned long>(block.frames()));
  const std::span<const float> first = block.channel(0);
  std::copy(first.begin(), first.end(), mono.begin());
  if (block.channels() == 1) return;
  for (uint16_t c = 1; c < block.channels(); ++c) {
    const std::span<const float> channel = block.channel(c);
    for (uint64_t i = 0; i < mono.size(); ++i) mono[i] += channel[i];
  }
  const float scale = 1.0f / static_cast<float>(block.channels());
  for (float& x : mono) x *= scale;
}

void mix_into_channels(std::span<const float> mono, const PlanarBlock& block, float level) {
  CVN_CHECK(mono.size() == block.frames(), "mix_into_channels: %lu mono samples for %lu frames",
            static_cast<unsigned long>(mono.size()), static_cast<unsigned long>(block.frames()));
  // At level 0.0 the dry signal must come out bit for bit.
  if (level == 0.0f) return;
  const float dry = 1.0f - level;
  for (uint16_t c = 0; c < block.channels(); ++c) {
    const std::span<float> channel = block.channel(c);
    for (uint64_t i = 0; i < mono.size(); ++i) channel[i] = mono[i] * level + channel[i] * dry;
  }
}

void apply_gain(std::span<float> mono, float gain) {
  if (gain == 1.0f) return;
  for (float& x : mono) x *= gain;
}

namespace {

// By the bit pattern, so that no floating-point mode or optimisation can
// change the verdict.
bool is_non_finite(float x) {
  constexpr uint32_t kExponent = 0x7f800000u;
  return (std::bit_cast<uint32_t>(x) & kExponent) == kExponent;
}

}  // namespace

bool zero_non_finite(const PlanarBlock& block) {
  bool found = false;
  for (uint16_t c = 0; c < block.channels(); ++c) {
    for (float& x : block.channel(c)) {
      if (is_non_finite(x)) {
        x = 0.0f;
        found = true;
      }
    }
  }
  return found;
}

bool all_finite(const PlanarBlock& block) {
  // Summing the flags keeps the loop free of early exits, which the compiler
  // vectorises; the block is a hop of a few hundred samples per channel.
  uint32_t non_finite = 0;
  for (uint16_t c = 0; c < block.channels(); ++c) {
    for (const float x : block.channel(c)) non_finite += is_non_finite(x) ? 1u : 0u;
  }
  return non_finite == 0;
}

namespace {

// The speech gate's detector judges with the default settings whatever the
// caller chose for the main detector.
constexpr VadSettings kSpeechGateDetector{};

int32_t ramp_samples(uint32_t sample_rate) {
  const uint64_t n = nearest(0.03f * static_cast<float>(sample_rate));
  return static_cast<int32_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
}

}  // namespace

SpeechGate::SpeechGate(float secondary_mix, uint32_t sample_rate, uint64_t hop)
    : mix_(secondary_mix),
      ramp_length_(ramp_samples(sample_rate)),
      ramp_coefficient_(std::pow(0.01f, 1.0f / static_cast<float>(ramp_length_))) {
  detector_.configure(kSpeechGateDetector, hop, sample_rate);
  reset();
}

void SpeechGate::reset() {
  detector_.reset();
  gain_ = 0.0f;
  target_ = 0.0f;
  countdown_ = 0;
}

void SpeechGate::process(std::span<float> enhanced, std::span<const float> dry) {
  CVN_CHECK(enhanced.size() == dry.size(), "speech gate: hops of %lu and %lu samples",
            static_cast<unsigned long>(enhanced.size()), static_cast<unsigned long>(dry.size()));
  target_ = detector_.step(enhanced) ? 1.0f : 0.0f;
  countdown_ = ramp_length_;
  const float q = ramp_coefficient_;
  for (uint64_t i = 0; i < enhanced.size(); ++i) {
    float x = enhanced[i] * mix_ + dry[i] * (1.0f - mix_);
    if (countdown_ > 0) {
      --countdown_;
      gain_ = countdown_ == 0 ? target_ : gain_ * q + (1.0f - q) * target_;
    }
    enhanced[i] = x * gain_;
  }
}

EnhancementPipeline::EnhancementPipeline(SpectrumEnhancer& enhancer, uint32_t native_sample_rate,
                                         uint32_t num_bins)
    : enhancer_(enhancer),
      native_sample_rate_(native_sample_rate),
      num_bins_(num_bins),
      sample_rate_(native_sample_rate),
      stft_(native_sample_rate, native_sample_rate, num_bins) {
  level_gate_.initialize(native_sample_rate);
  detector_.configure(VadSettings{}, stft_.hop(), native_sample_rate);
}

void EnhancementPipeline::initialize(const StreamConfig& config) {
  CVN_CHECK(config.num_channels > 0, "pipeline needs at least one channel");
  sample_rate_ = config.sample_rate;
  stft_ = Stft(config.sample_rate, native_sample_rate_, num_bins_);
  const uint64_t hop = stft_.hop();
  // The dry hop must come out exactly as late as a hop that went through the
  // STFT (one hop) and the model (its look-ahead).
  const uint64_t dry_delay = static_cast<uint64_t>(config.lookahead_hops) * hop + stft_.delay();
  CVN_CHECK(config.output_delay >= dry_delay, "output delay %lu below the dry delay %lu",
            static_cast<unsigned long>(config.output_delay), static_cast<unsigned long>(dry_delay));
  delay_ = DelayLine(config.num_channels, 3 * hop + config.output_delay, dry_delay);
  enhanced_.assign(hop, 0.0f);
  scratch_.assign(hop, 0.0f);
  spectrum_.assign(num_bins_, std::complex<float>(0.0f, 0.0f));
  level_gate_.initialize(config.sample_rate);
  detector_.configure(config.vad, hop, config.sample_rate);
  detector_.reset();
  if (config.secondary_mix) {
    speech_gate_.emplace(*config.secondary_mix, config.sample_rate, hop);
  } else {
    speech_gate_.reset();
  }
  enhancer_.reset();
  was_enhancing_ = false;
}

void EnhancementPipeline::configure_detector(const VadSettings& settings) {
  detector_.configure(settings, stft_.hop(), sample_rate_);
}

bool EnhancementPipeline::process_hop(const PlanarBlock& block, const HopSettings& settings) {
  enhancer_.enhance(begin_hop(block));
  return finish_hop(block, settings);
}

std::span<std::complex<float>> EnhancementPipeline::begin_hop(const PlanarBlock& block) {
  hostile_input_ = zero_non_finite(block);
  was_enhancing_ = true;
  const std::span<float> enhanced(enhanced_);
  downmix(block, enhanced);
  // From here on the block holds the dry hop that lines up with what the
  // model gives back for this one.
  delay_.process(block);
  stft_.analyse(enhanced, spectrum_);
  return spectrum_;
}

bool EnhancementPipeline::finish_hop(const PlanarBlock& block, const HopSettings& settings) {
  const bool hostile_input = hostile_input_;
  const std::span<float> enhanced(enhanced_);
  const std::span<float> scratch(scratch_);
  stft_.synthesise(spectrum_, enhanced);

  std::copy(enhanced.begin(), enhanced.end(), scratch.begin());
  level_gate_.process(scratch);
  const bool speech = detector_.step(scratch);

  if (speech_gate_) {
    downmix(block, scratch);
    speech_gate_->process(enhanced, scratch);
  }
  apply_gain(enhanced, settings.voice_gain);
  mix_into_channels(enhanced, block, settings.level);

  // At level 0.0 the block is the delayed dry input, which is finite by now;
  // otherwise an overflow anywhere on the enhanced path shows up here.
  const bool output_broken = !all_finite(block);
  if (output_broken) {
    for (uint16_t c = 0; c < block.channels(); ++c) {
      const std::span<float> channel = block.channel(c);
      std::fill(channel.begin(), channel.end(), 0.0f);
    }
  }
  if (hostile_input || output_broken) reset_state();
  return speech && !output_broken;
}

void EnhancementPipeline::reset_state() {
  enhancer_.reset();
  stft_.reset();
  level_gate_.reset();
  detector_.reset();
  if (speech_gate_) speech_gate_->reset();
  was_enhancing_ = false;
}

}  // namespace corvane::dsp
