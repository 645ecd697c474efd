// Hostile audio through the processing API: NaN, infinities, samples near the
// float range and models that overflow never put a non-finite sample into the
// output, never make a call fail, and leave the processor usable. After a
// burst of NaN or infinities the stream is enhanced exactly as a fresh stream
// would be once the output delay has passed.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/definition_builder.h"
#include "sdk/processor_fixture.h"
#include "support/allocation_counter.h"

namespace corvane::sdk {
namespace {

using namespace testing_support;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

enum class Burst { kNaN, kPositiveInfinity, kNegativeInfinity, kMixed, kHuge };

const char* burst_name(Burst b) {
  switch (b) {
    case Burst::kNaN:
      return "NaN";
    case Burst::kPositiveInfinity:
      return "+inf";
    case Burst::kNegativeInfinity:
      return "-inf";
    case Burst::kMixed:
      return "mixed";
    case Burst::kHuge:
      return "1e38";
  }
  return "?";
}

float burst_sample(Burst b, uint64_t t) {
  switch (b) {
    case Burst::kNaN:
      return kNaN;
    case Burst::kPositiveInfinity:
      return kInf;
    case Burst::kNegativeInfinity:
      return -kInf;
    case Burst::kMixed: {
      const float values[] = {kNaN, kInf, 0.25f, -kInf, -kNaN, 1e38f};
      return values[t % 6];
    }
    case Burst::kHuge:
      return t % 2 ? 1e38f : -3e38f;
  }
  return 0.0f;
}

bool all_finite(const Signal& s, uint64_t from = 0) {
  for (const auto& channel : s) {
    for (uint64_t t = from; t < channel.size(); ++t) {
      if (!std::isfinite(channel[t])) return false;
    }
  }
  return true;
}

Signal tail(const Signal& s, uint64_t from) {
  Signal out;
  for (const auto& channel : s) out.emplace_back(channel.begin() + from, channel.end());
  return out;
}

// The models the cases run on: one without a network, the toy network of
// the shipped structure (with the speech gate), and the full 16 kHz
// structure with seeded weights.
struct ModelCase {
  std::string name;
  model::BuiltDefinition built;  // empty for the network-less model
  model::ModelDefinition definition;
};

std::vector<ModelCase> model_cases() {
  std::vector<ModelCase> cases;
  cases.push_back({"no network", {}, passthrough(2, std::nullopt, 0.5f)});
  model::BuiltDefinition small = small_network();
  model::ModelDefinition small_definition = small.definition;
  cases.push_back({"toy network", std::move(small), small_definition});
  model::BuiltDefinition full =
      model::build_embedded_definition(model::EmbeddedModel::PloverL, model::seeded_filler(11));
  model::ModelDefinition full_definition = full.definition;
  cases.push_back({"16 kHz network", std::move(full), full_definition});
  return cases;
}

// A stream of `pre` clean hops, `burst` hostile hops in the given channels and
// `post` clean hops, in calls of one hop; every call must succeed.
struct Stream {
  uint16_t channels = 2;
  uint64_t hop = 0;
  uint64_t pre = 12, burst = 4, post = 24;
  uint64_t frames() const { return (pre + burst + post) * hop; }
};

Signal with_burst(const Signal& clean, const Stream& s, Burst kind, uint16_t hostile_channels) {
  Signal out = clean;
  for (uint16_t c = 0; c < hostile_channels; ++c) {
    for (uint64_t t = s.pre * s.hop; t < (s.pre + s.burst) * s.hop; ++t) {
      out[c][t] = burst_sample(kind, t);
    }
  }
  return out;
}

void configure(TestProcessor& p, uint32_t rate, const Stream& s) {
  ASSERT_EQ(p.status(), 0);
  ASSERT_EQ(processor_initialize(p.get(), rate, s.channels, s.hop, false), 0);
  // Part dry, part enhanced, so that both paths reach the output; the
  // detector runs too.
  p.set(ProcessorParameter::EnhancementLevel, 0.7f);
  p.set(ProcessorParameter::VoiceGain, 1.5f);
  p.vad();
}

TEST(HostileAudio, BurstsNeverReachTheOutputAndTheStreamRecovers) {
  for (ModelCase& mc : model_cases()) {
    TestModel model(mc.definition);
    ASSERT_EQ(model.status(), 0) << mc.name;
    uint32_t rate = 0;
    ASSERT_EQ(model_get_optimal_sample_rate(model.get(), &rate), 0);
    Stream s;
    ASSERT_EQ(model_get_optimal_num_frames(model.get(), rate, &s.hop), 0);
    const Signal clean = noise(s.channels, s.frames(), 5, 0.4f);

    // The layouts take turns: they only change how the frame adapter reads
    // and writes, and a third of the runs keeps the sanitizer build quick.
    size_t turn = 0;
    for (const Burst kind : {Burst::kNaN, Burst::kPositiveInfinity, Burst::kNegativeInfinity,
                             Burst::kMixed, Burst::kHuge}) {
      for (const uint16_t hostile_channels : {uint16_t{1}, uint16_t{2}}) {
        {
          const Layout layout = kLayouts[turn++ % std::size(kLayouts)];
          SCOPED_TRACE(mc.name + ", " + burst_name(kind) + " in " +
                       std::to_string(hostile_channels) + " channel(s), " + layout_name(layout));
          TestProcessor p(model.get());
          configure(p, rate, s);
          Signal out;
          ASSERT_EQ(run(p.get(), layout, with_burst(clean, s, kind, hostile_channels), out, {s.hop}), 0);
          EXPECT_TRUE(all_finite(out));
          // Samples near the float range are audio like any other: they go
          // through the network and its recurrent state, and only a hop that
          // overflows starts the state over. No exact recovery is promised.
          if (kind == Burst::kHuge) continue;

          // A processor made when the burst ended, fed what followed it.
          TestProcessor fresh(model.get());
          configure(fresh, rate, s);
          const uint64_t end = (s.pre + s.burst) * s.hop;
          Signal fresh_out;
          ASSERT_EQ(run(fresh.get(), layout, tail(clean, end), fresh_out, {s.hop}), 0);

          // The enhancement state starts over after the burst; what came
          // before it still leaves the dry delay line for up to the output
          // delay. From then on the two streams agree bit for bit.
          const uint64_t recovered = (p.output_delay() + s.hop - 1) / s.hop * s.hop;
          Signal compared = tail(out, end);
          for (auto* signal : {&compared, &fresh_out}) {
            for (auto& channel : *signal) channel.erase(channel.begin(), channel.begin() + recovered);
          }
          std::string where;
          EXPECT_EQ(mismatches(compared, fresh_out, &where), 0u) << where;
        }
      }
    }
  }
}

// A full burst in every channel leaves nothing of the earlier signal behind
// once it has outlasted the output delay: the stream after it is a fresh
// stream from its first sample.
TEST(HostileAudio, LongNaNBurstLeavesNoTrace) {
  TestModel model(passthrough(2, std::nullopt, 0.5f));
  Stream s;
  ASSERT_EQ(model_get_optimal_num_frames(model.get(), 48000, &s.hop), 0);
  s.burst = 6;  // longer than the output delay of 3 hops
  const Signal clean = noise(s.channels, s.frames(), 9);
  TestProcessor p(model.get());
  configure(p, 48000, s);
  Signal out;
  ASSERT_EQ(run(p.get(), Layout::kInterleaved, with_burst(clean, s, Burst::kNaN, 2), out, {s.hop}), 0);
  TestProcessor fresh(model.get());
  configure(fresh, 48000, s);
  const uint64_t end = (s.pre + s.burst) * s.hop;
  Signal fresh_out;
  ASSERT_EQ(run(fresh.get(), Layout::kInterleaved, tail(clean, end), fresh_out, {s.hop}), 0);
  std::string where;
  EXPECT_EQ(mismatches(tail(out, end), fresh_out, &where), 0u) << where;
}

// Denormals and full-scale square waves are ordinary finite input: they pass
// without any reset, so the output is what the same signal always gave.
TEST(HostileAudio, DenormalsAndFullScaleSquareWavesAreOrdinaryInput) {
  model::BuiltDefinition built = small_network();
  TestModel model(built.definition);
  Stream s;
  ASSERT_EQ(model_get_optimal_num_frames(model.get(), 16000, &s.hop), 0);
  Signal input = silence(2, 400 * s.hop);
  for (uint64_t t = 0; t < input[0].size(); ++t) {
    input[0][t] = (t / 37) % 2 ? 1.0f : -1.0f;
    input[1][t] = (t % 3 ? 1e-40f : -1e-42f);
  }
  Signal first, second;
  for (Signal* out : {&first, &second}) {
    TestProcessor p(model.get());
    configure(p, 16000, s);
    ASSERT_EQ(run(p.get(), Layout::kPlanar, input, *out, {s.hop}), 0);
  }
  EXPECT_TRUE(all_finite(first));
  EXPECT_EQ(mismatches(first, second), 0u);
  // The square wave does reach the output: the stream was not silenced.
  float peak = 0.0f;
  for (float x : first[0]) peak = std::max(peak, std::fabs(x));
  EXPECT_GT(peak, 0.1f);
}

// A model whose weights drive the network into overflow (infinities from
// finite input): the hops come out silent, calls succeed, and the processor
// keeps running.
TEST(HostileAudio, OverflowingModelGivesSilenceNotInfinities) {
  model::BuiltDefinition built = model::build_definition(
      "overflowing", small_network().definition,
      [](std::span<float> elements, model::WeightRole role) {
        const float value = role == model::WeightRole::NormVariance ? 1e-30f : 3e37f;
        for (float& x : elements) x = value;
      });
  built.definition.state_bytes = 1 << 14;
  built.definition.stack_arena_bytes = 1 << 17;
  built.definition.heap_arena_bytes = 1 << 17;
  TestModel model(built.definition);
  ASSERT_EQ(model.status(), 0);
  TestProcessor p(model.get());
  Stream s;
  ASSERT_EQ(model_get_optimal_num_frames(model.get(), 16000, &s.hop), 0);
  configure(p, 16000, s);
  const Signal input = noise(2, 50 * s.hop, 3);
  Signal out;
  ASSERT_EQ(run(p.get(), Layout::kSequential, input, out, {s.hop}), 0);
  EXPECT_TRUE(all_finite(out));
  EXPECT_EQ(max_difference(out, silence(2, out[0].size())), 0.0f);
  // At level 0.0 the dry path is back, unharmed.
  p.set(ProcessorParameter::EnhancementLevel, 0.0f);
  ASSERT_EQ(run(p.get(), Layout::kSequential, input, out, {s.hop}), 0);
  EXPECT_TRUE(all_finite(out));
  EXPECT_EQ(max_difference(delayed(input, p.output_delay()), out, p.output_delay()), 0.0f);
}

// Cleaning and resetting take no memory of their own.
TEST(HostileAudio, HostileHopsAllocateNothing) {
  model::BuiltDefinition built = small_network();
  TestModel model(built.definition);
  Stream s;
  ASSERT_EQ(model_get_optimal_num_frames(model.get(), 48000, &s.hop), 0);
  TestProcessor p(model.get());
  configure(p, 48000, s);
  LayoutBuffer buffer(Layout::kInterleaved, 2, s.hop);
  buffer.fill(0.1f);
  ASSERT_EQ(buffer.process(p.get(), s.hop), 0);  // warm-up
  ::corvane::testing::AllocationScope scope;
  for (int k = 0; k < 20; ++k) {
    buffer.fill(k % 3 == 0 ? kNaN : k % 3 == 1 ? 3e38f : -kInf);
    ASSERT_EQ(buffer.process(p.get(), s.hop), 0);
    for (uint16_t c = 0; c < 2; ++c) {
      for (uint64_t i = 0; i < s.hop; ++i) ASSERT_TRUE(std::isfinite(buffer.at(c, i, s.hop)));
    }
  }
  EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
}  // namespace corvane::sdk
