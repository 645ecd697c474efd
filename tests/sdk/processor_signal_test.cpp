// End-to-end signal tests through the processing API: delay, mixing, reset,
// detector decisions and allocation-free processing.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/test_files.h"
#include "sdk/processor_fixture.h"
#include "support/allocation_counter.h"

namespace corvane::sdk {
namespace {

using namespace testing_support;

constexpr uint32_t kRates[] = {8000,  11025, 16000, 22050, 24000,  32000,
                               44100, 48000, 88200, 96000, 176400, 192000};
constexpr uint16_t kChannelCounts[] = {1, 2, 6};

uint64_t hop_at(const Model* model, uint32_t rate) {
  uint64_t hop = 0;
  EXPECT_EQ(model_get_optimal_num_frames(model, rate, &hop), 0);
  return hop;
}

// How a stream hands us its frames.
struct FramePlan {
  std::string name;
  uint64_t configured;
  bool variable;
  std::vector<uint64_t> calls;
};

std::vector<FramePlan> frame_plans(uint64_t hop) {
  const uint64_t most = hop + 37;
  return {
      {"one hop per call", hop, false, {hop}},
      {"256 frames per call", 256, false, {256}},
      {"variable calls", most, true, {most, 0, 1, hop - 1, 113, most / 2}},
  };
}

// At least `frames`, in whole calls of a fixed plan.
uint64_t whole_calls(uint64_t frames, const FramePlan& plan) {
  if (plan.variable) return frames;
  return (frames + plan.configured - 1) / plan.configured * plan.configured;
}

// Band-limited content, the same on every channel: what an unchanged spectrum
// carries through the STFT (whose bin weights fade out the top of the band).
Signal tones(uint16_t channels, uint64_t frames, uint32_t rate) {
  const float band = std::min(rate, 48000u) / 2.0f;
  const float freqs[] = {0.05f * band, 0.13f * band, 0.31f * band};
  const float amps[] = {0.3f, 0.2f, 0.1f};
  Signal s = silence(channels, frames);
  for (uint64_t t = 0; t < frames; ++t) {
    float x = 0.0f;
    for (int k = 0; k < 3; ++k) {
      x += amps[k] * std::sin(6.2831855f * freqs[k] * static_cast<float>(t) / rate);
    }
    for (auto& channel : s) channel[t] = x;
  }
  return s;
}

class EveryRate : public ::testing::TestWithParam<uint32_t> {};

// Level 0.0 (network idle): the dry signal comes out exactly output_delay
// samples late, in every layout, channel count and frame plan.
TEST_P(EveryRate, DryPathIsTheInputDelayedByTheOutputDelay) {
  const uint32_t rate = GetParam();
  TestModel model(passthrough(2));
  const uint64_t hop = hop_at(model.get(), rate);
  for (const uint16_t channels : kChannelCounts) {
    for (const Layout layout : kLayouts) {
      for (const FramePlan& plan : frame_plans(hop)) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " + layout_name(layout) + ", " + plan.name);
        TestProcessor p(model.get());
        ASSERT_EQ(processor_initialize(p.get(), rate, channels, plan.configured, plan.variable), 0);
        p.set(ProcessorParameter::EnhancementLevel, 0.0f);
        const uint64_t delay = p.output_delay();
        EXPECT_GE(delay, 3 * hop);
        const Signal input = noise(channels, whole_calls(delay + 12 * hop, plan), rate + channels);
        Signal output;
        ASSERT_EQ(run(p.get(), layout, input, output, plan.calls), 0);
        std::string where;
        EXPECT_EQ(mismatches(output, delayed(input, delay), &where), 0u) << where;
      }
    }
  }
}

// The enhanced path and the dry path line up, so a pass-through model gives
// back the input at any level: level 1 without look-ahead, and a mix of both
// paths with the look-ahead the network-less runner delays its spectra by.
TEST_P(EveryRate, EnhancedPathOfAPassThroughModelIsTheInputDelayed) {
  const uint32_t rate = GetParam();
  for (const auto& [lookahead, level] : {std::pair{0u, 1.0f}, std::pair{2u, 0.6f}}) {
    SCOPED_TRACE("look-ahead " + std::to_string(lookahead));
    TestModel model(passthrough(lookahead));
    const uint64_t hop = hop_at(model.get(), rate);
    for (const uint16_t channels : kChannelCounts) {
      for (const Layout layout : kLayouts) {
        for (const FramePlan& plan : frame_plans(hop)) {
          SCOPED_TRACE(std::to_string(channels) + " channels, " + layout_name(layout) + ", " + plan.name);
          TestProcessor p(model.get());
          ASSERT_EQ(processor_initialize(p.get(), rate, channels, plan.configured, plan.variable), 0);
          p.set(ProcessorParameter::EnhancementLevel, level);
          const uint64_t delay = p.output_delay();
          const Signal input = tones(channels, whole_calls(delay + 12 * hop, plan), rate);
          Signal output;
          ASSERT_EQ(run(p.get(), layout, input, output, plan.calls), 0);
          // From two hops after the tones' abrupt start on.
          EXPECT_LT(max_difference(output, delayed(input, delay), delay + 2 * hop), 2e-4f);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, EveryRate, ::testing::ValuesIn(kRates));

// Output delay = look-ahead + frame latency + one STFT hop.
TEST(ProcessorSignal, OutputDelayAddsLookAheadFrameLatencyAndTheStftHop) {
  struct Case {
    uint32_t lookahead;
    uint64_t frames;
    bool variable;
    uint64_t expected;
  };
  const Case cases[] = {
      {2, 480, false, 1440},      {2, 256, false, 448 + 1440}, {2, 1024, false, 448 + 1440},
      {2, 480, true, 480 + 1440}, {0, 480, false, 480},        {5, 160, false, 320 + 6 * 480},
  };
  for (const Case& c : cases) {
    TestModel model(passthrough(c.lookahead));
    TestProcessor p(model.get());
    EXPECT_EQ(p.output_delay(), (c.lookahead + 1) * 480u) << "before initialization";
    ASSERT_EQ(processor_initialize(p.get(), 48000, 1, c.frames, c.variable), 0);
    EXPECT_EQ(p.output_delay(), c.expected) << c.lookahead << " " << c.frames << " " << c.variable;
  }
}

// Level 0.5 and voice gain 2.0 on different left and right signals:
// out_c = 0.5 x dry_c + 0.5 x 2.0 x mono, every signal delayed. Then Bypass
// gives the dry signal exactly, from the very next call.
TEST(ProcessorSignal, LevelVoiceGainAndBypassMixing) {
  TestModel model(passthrough(0));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 48000, 2, 480, false), 0);
  p.set(ProcessorParameter::EnhancementLevel, 0.5f);
  p.set(ProcessorParameter::VoiceGain, 2.0f);
  Signal input = tones(2, 480 * 40, 48000);
  for (uint64_t t = 0; t < input[1].size(); ++t) input[1][t] *= -0.5f;  // right differs
  LayoutBuffer buffer(Layout::kInterleaved, 2, 480);
  Signal output = silence(2, input[0].size());
  const uint64_t bypass_from = 20 * 480;
  for (uint64_t offset = 0; offset < input[0].size(); offset += 480) {
    if (offset == bypass_from) p.set(ProcessorParameter::Bypass, 1.0f);
    buffer.load(input, offset, 480);
    ASSERT_EQ(buffer.process(p.get(), 480), 0);
    buffer.store(output, offset, 480);
  }
  const Signal dry = delayed(input, 480);
  Signal expected = dry;
  for (uint64_t t = 0; t < bypass_from; ++t) {
    const float mono = 0.5f * (dry[0][t] + dry[1][t]);
    for (int c = 0; c < 2; ++c) expected[c][t] = 0.5f * dry[c][t] + 0.5f * 2.0f * mono;
  }
  Signal before = output, expected_before = expected;
  for (int c = 0; c < 2; ++c) {
    before[c].resize(bypass_from);
    expected_before[c].resize(bypass_from);
  }
  EXPECT_LT(max_difference(before, expected_before, 3 * 480), 2e-4f);
  // Bypassed: bit for bit the dry signal.
  Signal after = output, dry_after = dry;
  for (int c = 0; c < 2; ++c) {
    after[c].erase(after[c].begin(), after[c].begin() + bypass_from);
    dry_after[c].erase(dry_after[c].begin(), dry_after[c].begin() + bypass_from);
  }
  EXPECT_EQ(mismatches(after, dry_after), 0u);
}

// At level 1.0 every channel carries the same enhanced mono signal.
TEST(ProcessorSignal, FullLevelGivesEveryChannelTheSameSignal) {
  TestModel model(passthrough(2));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 44100, 2, 441, false), 0);
  const Signal input = noise(2, 441 * 20, 9);
  Signal output;
  ASSERT_EQ(run(p.get(), Layout::kPlanar, input, output, {441}), 0);
  EXPECT_EQ(output[0], output[1]);
  EXPECT_GT(max_difference(output, silence(2, output[0].size())), 0.1f);
}

// Splits a signal at `at` frames.
Signal tail(const Signal& s, uint64_t at) {
  Signal out = s;
  for (auto& channel : out) channel.erase(channel.begin(), channel.begin() + at);
  return out;
}

// A reset request clears every buffer: from then on the processor behaves
// exactly like a fresh one fed only what comes after the request.
TEST(ProcessorSignal, ResetRequestStartsOverLikeAFreshProcessor) {
  TestModel model(passthrough(2));
  for (const Layout layout : kLayouts) {
    SCOPED_TRACE(layout_name(layout));
    TestProcessor used(model.get());
    TestProcessor fresh(model.get());
    for (TestProcessor* p : {&used, &fresh}) {
      ASSERT_EQ(processor_initialize(p->get(), 48000, 2, 256, false), 0);
      p->set(ProcessorParameter::EnhancementLevel, 0.7f);
    }
    const Signal input = noise(2, 256 * 60, 3);
    const uint64_t split = 256 * 25;
    Signal first, rest_used, rest_fresh;
    Signal head = input;
    for (auto& channel : head) channel.resize(split);
    ASSERT_EQ(run(used.get(), layout, head, first, {256}), 0);
    ASSERT_EQ(processor_context_reset(used.context()), 0);
    ASSERT_EQ(run(used.get(), layout, tail(input, split), rest_used, {256}), 0);
    ASSERT_EQ(run(fresh.get(), layout, tail(input, split), rest_fresh, {256}), 0);
    std::string where;
    EXPECT_EQ(mismatches(rest_used, rest_fresh, &where), 0u) << where;
  }
}

// Stopping the enhancement path (Bypass) resets the model state and the STFT:
// once it runs again, the enhanced signal is that of a fresh start, while the
// dry signal ran on without a gap.
TEST(ProcessorSignal, EnhancementRestartsCleanAfterBypass) {
  TestModel model(passthrough(0));
  TestProcessor p(model.get());
  TestProcessor fresh(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 16000, 1, 160, false), 0);
  ASSERT_EQ(processor_initialize(fresh.get(), 16000, 1, 160, false), 0);
  const Signal input = noise(1, 160 * 40, 5);
  const uint64_t bypass_from = 160 * 10, bypass_to = 160 * 20;
  LayoutBuffer buffer(Layout::kSequential, 1, 160);
  Signal output = silence(1, input[0].size());
  for (uint64_t offset = 0; offset < input[0].size(); offset += 160) {
    if (offset == bypass_from) p.set(ProcessorParameter::Bypass, 1.0f);
    if (offset == bypass_to) p.set(ProcessorParameter::Bypass, 0.0f);
    buffer.load(input, offset, 160);
    ASSERT_EQ(buffer.process(p.get(), 160), 0);
    buffer.store(output, offset, 160);
  }
  // Bypassed stretch: the input one hop late, with no gap at either edge.
  for (uint64_t t = bypass_from; t < bypass_to; ++t) ASSERT_EQ(output[0][t], input[0][t - 160]) << t;
  Signal restarted;
  ASSERT_EQ(run(fresh.get(), Layout::kSequential, tail(input, bypass_to), restarted, {160}), 0);
  EXPECT_EQ(mismatches(tail(output, bypass_to), restarted), 0u);
}

// Bursts of loud noise and silence, one hop per call: the detector follows the
// bursts even at level 0.0, where the output stays the exact dry signal.
TEST(ProcessorSignal, DetectorFollowsSpeechLikeBurstsAtLevelZero) {
  TestModel model(passthrough(0));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 48000, 2, 480, false), 0);
  p.set(ProcessorParameter::EnhancementLevel, 0.0f);
  constexpr uint64_t kHop = 480, kBurst = 30, kCycles = 3;
  Signal input = noise(2, kHop * 2 * kBurst * kCycles, 11, 0.3f);
  for (uint64_t hop = 0; hop < 2 * kBurst * kCycles; ++hop) {
    if ((hop / kBurst) % 2 == 1) {
      for (auto& channel : input) std::fill_n(channel.begin() + hop * kHop, kHop, 0.0f);
    }
  }
  // Without a detector context the path never runs; creating one later shows
  // the untouched initial decision.
  Signal output;
  ASSERT_EQ(run(p.get(), Layout::kInterleaved, input, output, {kHop}), 0);
  EXPECT_FALSE(p.speech());

  ASSERT_EQ(processor_context_reset(p.context()), 0);
  LayoutBuffer buffer(Layout::kInterleaved, 2, kHop);
  std::string decisions;
  for (uint64_t hop = 0; hop < 2 * kBurst * kCycles; ++hop) {
    buffer.load(input, hop * kHop, kHop);
    ASSERT_EQ(buffer.process(p.get(), kHop), 0);
    buffer.store(output, hop * kHop, kHop);
    decisions += p.speech() ? 'S' : '-';
  }
  EXPECT_EQ(mismatches(output, delayed(input, kHop)), 0u);
  for (uint64_t cycle = 0; cycle < kCycles; ++cycle) {
    const uint64_t on = 2 * kBurst * cycle;
    // The enhanced hop trails by one STFT hop; the detector holds a few hops.
    EXPECT_EQ(decisions.substr(on + 2, kBurst - 1), std::string(kBurst - 1, 'S')) << decisions;
    EXPECT_EQ(decisions.substr(on + kBurst + 10, kBurst - 10), std::string(kBurst - 10, '-')) << decisions;
  }
}

// Quiet noise never opens the level gate, so the detector only sees zeros,
// whatever the sensitivity.
TEST(ProcessorSignal, QuietSignalIsNeverSpeech) {
  TestModel model(passthrough(0));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 16000, 1, 160, false), 0);
  ASSERT_EQ(vad_context_set_parameter(p.vad(), VadParameter::Sensitivity, 15.0f), 0);
  const Signal input = noise(1, 160 * 100, 2, 0.005f);
  LayoutBuffer buffer(Layout::kPlanar, 1, 160);
  for (uint64_t offset = 0; offset < input[0].size(); offset += 160) {
    buffer.load(input, offset, 160);
    ASSERT_EQ(buffer.process(p.get(), 160), 0);
    ASSERT_FALSE(p.speech()) << offset;
  }
}

// A model with a secondary mix fades the enhanced part in from silence once
// its speech gate hears speech, along a one-pole ramp of 30 ms.
TEST(ProcessorSignal, SpeechGateFadesInFromSilence) {
  TestModel model(passthrough(0, std::nullopt, 0.25f));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 48000, 1, 480, false), 0);
  Signal input = tones(1, 480 * 12, 48000);
  // A smooth onset: an abrupt one would ring into the STFT's first hop
  // through the bin weights and wake the gate a hop early.
  for (uint64_t t = 0; t < 960; ++t) input[0][t] *= 0.5f - 0.5f * std::cos(3.1415927f * t / 960.0f);
  Signal output;
  ASSERT_EQ(run(p.get(), Layout::kInterleaved, input, output, {480}), 0);
  const Signal expected = delayed(input, 480);
  // Call 0 only has the STFT's empty first hop; the gate's detector first
  // hears the tones in call 1 and the gain starts from 0.0 there.
  for (uint64_t i = 0; i < 480; ++i) ASSERT_NEAR(output[0][i], 0.0f, 1e-6f) << i;
  const float q = std::pow(0.01f, 1.0f / 1440.0f);
  float gain = 0.0f;
  for (uint64_t i = 0; i < 480; ++i) {
    gain = gain * q + (1.0f - q);
    ASSERT_NEAR(output[0][480 + i], expected[0][480 + i] * gain, 2e-4f) << i;
  }
  // Within 1 % after the 1440-sample ramp.
  for (uint64_t t = 480 * 5; t < output[0].size(); ++t) {
    ASSERT_NEAR(output[0][t], expected[0][t], 0.01f * 0.6f + 2e-4f) << t;
  }
}

// The processing calls allocate nothing, in any layout, along every path:
// enhancement with detector and speech gate, a network model, the dry path,
// a reset request and the reset when the path stops.
TEST(ProcessorSignal, ProcessingAllocatesNothing) {
  TestModel plain(passthrough(2, 0.8f, 0.3f));
  TestModel network(small_network().definition, "small-test-model-v1");
  ASSERT_EQ(network.status(), 0);
  for (const TestModel* model : {&plain, &network}) {
    uint32_t rate = 0;
    ASSERT_EQ(model_get_optimal_sample_rate(model->get(), &rate), 0);
    for (const Layout layout : kLayouts) {
      SCOPED_TRACE(layout_name(layout));
      TestProcessor p(model->get());
      ASSERT_EQ(p.status(), 0);
      ASSERT_EQ(processor_initialize(p.get(), rate, 2, 300, true), 0);
      ProcessorContext* context = p.context();
      VadContext* vad = p.vad();
      const Signal input = noise(2, 300, 4);
      LayoutBuffer buffer(layout, 2, 300);
      buffer.load(input, 0, 300);
      ASSERT_EQ(buffer.process(p.get(), 300), 0);  // warm-up
      bool speech = false;
      const uint64_t calls[] = {300, 0, 17, 299, 150, 300, 1};
      ::corvane::testing::AllocationScope scope;
      for (int round = 0; round < 4; ++round) {
        for (const uint64_t n : calls) {
          buffer.load(input, 0, n);
          ASSERT_EQ(buffer.process(p.get(), n), 0);
        }
        processor_context_set_parameter(context, ProcessorParameter::Bypass, round == 1 ? 1.0f : 0.0f);
        processor_context_set_parameter(context, ProcessorParameter::VoiceGain, 1.5f);
        vad_context_set_parameter(vad, VadParameter::SpeechHoldDuration, 0.01f * round);
        vad_context_is_speech_detected(vad, &speech);
        if (round == 2) processor_context_reset(context);
      }
      EXPECT_EQ(scope.allocations(), 0u);
    }
  }
  if (!::corvane::testing::counts_c_allocations()) {
    GTEST_LOG_(INFO) << "C allocations are not counted in this build";
  }
}

// With the VadContext enabled but level 0 and Bypass, the network runs for
// the detector only; leaving the model handle early does not matter.
TEST(ProcessorSignal, ProcessorOutlivesItsModelHandle) {
  TestModel model(passthrough(1));
  TestProcessor p(model.get());
  model.release_handle();
  ASSERT_EQ(processor_initialize(p.get(), 32000, 1, 320, false), 0);
  p.set(ProcessorParameter::Bypass, 1.0f);
  ASSERT_NE(p.vad(), nullptr);
  const Signal input = noise(1, 320 * 10, 8);
  Signal output;
  ASSERT_EQ(run(p.get(), Layout::kInterleaved, input, output, {320}), 0);
  EXPECT_TRUE(p.speech());
  EXPECT_EQ(mismatches(output, delayed(input, 2 * 320)), 0u);
}

}  // namespace
}  // namespace corvane::sdk
