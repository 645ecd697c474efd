#include "dsp/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/panic.h"
#include "support/allocation_counter.h"

namespace corvane::dsp {
namespace {

TEST(BlockOperations, DownmixAveragesTheChannels) {
  std::vector<float> storage = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f};
  std::vector<float> mono(3);
  downmix(PlanarBlock(storage.data(), 3, 3), mono);
  EXPECT_EQ(mono, (std::vector<float>{4.0f, 5.0f, 6.0f}));
  downmix(PlanarBlock(storage.data(), 1, 3), mono);
  EXPECT_EQ(mono, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  std::vector<float> wrong(2);
  EXPECT_THROW(downmix(PlanarBlock(storage.data(), 3, 3), wrong), ::corvane::Panic);
}

TEST(BlockOperations, MixingAtLevelZeroAndUnitGainLeaveSamplesUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> storage = {1.0f, -2.0f, 0.5f, 0.25f};
  const std::vector<float> original = storage;
  std::vector<float> mono = {nan, std::numeric_limits<float>::infinity()};
  // Nothing of the enhanced signal may leak into a fully dry output.
  mix_into_channels(mono, PlanarBlock(storage.data(), 2, 2), 0.0f);
  EXPECT_EQ(storage, original);

  mono = {4.0f, 8.0f};
  mix_into_channels(mono, PlanarBlock(storage.data(), 2, 2), 0.25f);
  EXPECT_EQ(storage, (std::vector<float>{1.75f, 0.5f, 1.375f, 2.1875f}));

  std::vector<float> gained = {0.1f, -3.0f};
  apply_gain(gained, 1.0f);
  EXPECT_EQ(gained, (std::vector<float>{0.1f, -3.0f}));
  apply_gain(gained, 2.0f);
  EXPECT_EQ(gained, (std::vector<float>{0.2f, -6.0f}));
}

// The gate blends enhanced and dry by the mix ratio and ramps its gain: from
// closed it rises without a jump, gets within 1 % after one ramp length,
// and closes again once its detector stops hearing speech.
TEST(SpeechGate, RampsInAndOutAroundSpeech) {
  constexpr uint64_t kHop = 480;
  SpeechGate gate(0.25f, 48000, kHop);
  EXPECT_EQ(gate.ramp_length(), 1440);
  const std::vector<float> dry(kHop, 0.2f);
  std::vector<float> hop(kHop, 1.0f);
  const float blend = 1.0f * 0.25f + 0.2f * 0.75f;

  gate.process(hop, dry);
  EXPECT_GT(hop[0], 0.0f);
  EXPECT_LT(hop[0], 0.01f * blend) << "opens from silence";
  for (uint64_t i = 1; i < kHop; ++i) ASSERT_GT(hop[i], hop[i - 1]) << i;
  for (int k = 0; k < 3; ++k) {
    std::fill(hop.begin(), hop.end(), 1.0f);
    gate.process(hop, dry);
  }
  EXPECT_NEAR(hop.back(), blend, 0.01f * blend);

  // Silence in the enhanced hop: the detector holds for a few hops, then the
  // gain heads back to zero.
  const std::vector<float> silent(kHop, 0.0f);
  float last = 1.0f;
  for (int k = 0; k < 12; ++k) {
    hop = silent;
    gate.process(hop, dry);
    last = hop.back() / (0.2f * 0.75f);
  }
  EXPECT_LT(last, 0.01f);

  gate.reset();
  EXPECT_EQ(gate.gain(), 0.0f);
}

// Counts calls and doubles every bin, so tests can see the model's effect.
class DoublingEnhancer final : public SpectrumEnhancer {
 public:
  void enhance(std::span<std::complex<float>> spectrum) override {
    ++calls;
    for (auto& bin : spectrum) bin *= 2.0f;
  }
  void reset() override { ++resets; }
  int calls = 0;
  int resets = 0;
};

EnhancementPipeline::StreamConfig stream(uint16_t channels, uint32_t lookahead) {
  EnhancementPipeline::StreamConfig config;
  config.sample_rate = 16000;
  config.num_channels = channels;
  config.lookahead_hops = lookahead;
  config.output_delay = (lookahead + 1) * 160;
  return config;
}

// The dry hop comes out (look-ahead + 1) hops late, the enhanced one carries
// the model's effect, and reset_state leaves the delay line alone.
TEST(EnhancementPipeline, DelaysTheDryHopAndMixesTheEnhancedOne) {
  DoublingEnhancer model;
  EnhancementPipeline pipeline(model, 16000, 161);
  pipeline.initialize(stream(2, 1));
  EXPECT_EQ(model.resets, 1);
  EXPECT_EQ(pipeline.delay_line().latency(), 320u);
  EXPECT_FALSE(pipeline.was_enhancing());

  std::vector<std::vector<float>> hops;
  for (int k = 0; k < 6; ++k) {
    std::vector<float> h(320);
    for (uint64_t i = 0; i < 160; ++i) {
      h[i] = std::sin(0.05f * (k * 160 + i));                // left
      h[160 + i] = -0.5f * std::sin(0.05f * (k * 160 + i));  // right
    }
    hops.push_back(h);
  }
  // Level 0: exactly the dry hops, two hops late, though the model ran.
  for (int k = 0; k < 4; ++k) {
    std::vector<float> h = hops[k];
    pipeline.process_hop(PlanarBlock(h.data(), 2, 160), {1.0f, 0.0f});
    if (k >= 2) {
      EXPECT_EQ(h, hops[k - 2]) << k;
    }
  }
  EXPECT_EQ(model.calls, 4);
  EXPECT_TRUE(pipeline.was_enhancing());

  // Full level: the doubled mono signal (the STFT adds one hop) in both
  // channels; the dry path keeps its place across reset_state.
  pipeline.reset_state();
  EXPECT_FALSE(pipeline.was_enhancing());
  EXPECT_EQ(model.resets, 2);
  std::vector<float> h = hops[4];
  pipeline.process_hop(PlanarBlock(h.data(), 2, 160), {1.0f, 1.0f});
  h = hops[5];
  pipeline.process_hop(PlanarBlock(h.data(), 2, 160), {1.0f, 1.0f});
  for (uint64_t i = 0; i < 160; ++i) {
    const float mono = 0.5f * (hops[4][i] + hops[4][160 + i]);
    EXPECT_NEAR(h[i], 2.0f * mono, 1e-2f) << i;  // the restart is an abrupt onset
    EXPECT_EQ(h[i], h[160 + i]);
  }
  pipeline.pass_hop(PlanarBlock(h.data(), 2, 160));
  EXPECT_EQ(h, hops[4]) << "the delay line ran on through reset_state";
}

TEST(EnhancementPipeline, PerHopWorkAllocatesNothing) {
  DoublingEnhancer model;
  EnhancementPipeline pipeline(model, 48000, 481);
  EnhancementPipeline::StreamConfig config = stream(2, 2);
  config.sample_rate = 44100;
  config.output_delay = 3 * 441;
  config.secondary_mix = 0.5f;
  pipeline.initialize(config);
  ASSERT_TRUE(pipeline.has_speech_gate());
  std::vector<float> h(2 * 441, 0.3f);
  const ::corvane::testing::AllocationScope scope;
  for (int k = 0; k < 10; ++k) {
    pipeline.configure_detector({0.1f, 0.02f, 5.0f});
    pipeline.process_hop(PlanarBlock(h.data(), 2, 441), {1.5f, 0.5f});
    pipeline.pass_hop(PlanarBlock(h.data(), 2, 441));
    if (k == 5) pipeline.reset_state();
  }
  pipeline.reset_delay();
  EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
}  // namespace corvane::dsp
