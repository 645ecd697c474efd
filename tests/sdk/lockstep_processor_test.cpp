// Streams run in lockstep must each come out as they would from a processor
// of their own, whatever other streams share the pass, join or leave.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "model/definition_builder.h"
#include "sdk/lockstep_processor.h"
#include "sdk/processor_fixture.h"

namespace corvane::sdk {
namespace {

using testing_support::TestModel;

// The tolerance the engine keeps against the float reference of its networks
// (the training tool's parity test): relative RMS error below 1e-4.
constexpr double kParityTolerance = 1e-4;

struct StreamCase {
  uint32_t rate;
  uint16_t channels;
  uint32_t seed;
};

// Noise bursts over a tone, different for every seed, interleaved.
std::vector<float> signal_for(const StreamCase& c, uint64_t frames) {
  std::mt19937 rng(c.seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> out(frames * c.channels);
  for (uint64_t i = 0; i < frames; ++i) {
    const float tone = 0.2f * std::sin(0.03f * float(c.seed + 1) * float(i)) * (i / 800 % 2 ? 1.0f : 0.2f);
    for (uint16_t ch = 0; ch < c.channels; ++ch) out[i * c.channels + ch] = tone + noise(rng);
  }
  return out;
}

// The stream through a processor of its own, initialized for frames of one
// hop with its detector on (so every hop takes the enhancement path, as in
// lockstep).
std::vector<float> alone(const Model* model, const StreamCase& c, const std::vector<float>& input, uint64_t hop) {
  testing_support::TestProcessor p(model);
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(processor_initialize(p.get(), c.rate, c.channels, hop, false), 0);
  VadContext* vad = nullptr;
  EXPECT_EQ(vad_context_create(&vad, p.get()), 0);
  std::vector<float> out = input;
  for (uint64_t at = 0; at + hop * c.channels <= out.size(); at += hop * c.channels) {
    EXPECT_EQ(processor_process_interleaved(p.get(), out.data() + at, c.channels, hop), 0);
  }
  vad_context_destroy(vad);
  return out;
}

double relative_rms(const float* got, const float* want, uint64_t n) {
  double err = 0.0, ref = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    err += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
    ref += double(want[i]) * want[i];
  }
  return ref > 0.0 ? std::sqrt(err / ref) : std::sqrt(err);
}

// Seeded weights cut to bfloat16 values (the low 16 bits cleared), as the
// shipped models' are: the model then gets a bfloat16 copy of its weights,
// and streams in lockstep read its panel form, alone ones its row form.
model::WeightFiller bfloat16_filler(uint64_t seed) {
  return [fill = model::seeded_filler(seed)](std::span<float> elements, model::WeightRole role) {
    fill(elements, role);
    for (float& x : elements) {
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      bits &= 0xffff0000u;
      std::memcpy(&x, &bits, sizeof bits);
    }
  };
}

enum class Weights { Float, Bfloat16 };

class LockstepTest : public ::testing::TestWithParam<Weights> {
 protected:
  // A network of the small model's real shapes with seeded weights.
  LockstepTest() {
    model::BuiltDefinition built = model::build_embedded_definition(
        model::EmbeddedModel::WrenS, GetParam() == Weights::Bfloat16 ? bfloat16_filler(21) : model::seeded_filler(21));
    model_ = std::make_unique<TestModel>(built.definition, built.model_id);
  }
  std::unique_ptr<TestModel> model_;
};

// Streams of different rates and channel counts in one pass: each comes out
// as the same stream alone, within the engine's parity tolerance (on AVX2 the
// two agree bit for bit). The first stream leaves early, so the last row's
// stream moves into its row mid-run; the third joins late and the fourth
// takes the slot the first freed. Two to five rows: the products' groups of
// four rows and every remainder.
TEST_P(LockstepTest, EveryStreamMatchesItselfRunAloneWhileOthersJoinAndLeave) {
  ASSERT_EQ(model_->status(), 0);
  ASSERT_EQ(model_shared(model_->get())->bf16_weights() != nullptr, GetParam() == Weights::Bfloat16);
  std::unique_ptr<LockstepProcessor> lockstep;
  ASSERT_EQ(LockstepProcessor::create(&lockstep, model_->get(), 6), 0);
  struct Timeline {
    StreamCase stream;
    uint64_t open_at, close_at;  // hops of the shared clock
  };
  const Timeline timeline[] = {
      {{48000, 1, 1}, 0, 30},   // leaves first: the last row moves into its row
      {{16000, 2, 2}, 0, 60},   // runs throughout
      {{44100, 1, 3}, 5, 60},   // joins late
      {{48000, 2, 4}, 35, 60},  // joins in the slot the first one freed
      {{48000, 1, 5}, 10, 60},  // with the next, five rows at once
      {{16000, 1, 6}, 15, 45},
  };
  constexpr uint64_t kClock = 60;
  struct Run {
    uint32_t slot = 0;
    uint64_t hop = 0;
    std::vector<float> input, output;
  };
  std::vector<Run> runs(std::size(timeline));
  std::vector<float*> frames(lockstep->capacity(), nullptr);
  for (uint64_t t = 0; t < kClock; ++t) {
    for (size_t i = 0; i < runs.size(); ++i) {
      const Timeline& tl = timeline[i];
      if (t == tl.close_at) {
        ASSERT_EQ(lockstep->close(runs[i].slot), 0);
        frames[runs[i].slot] = nullptr;
      }
      if (t == tl.open_at) {
        LockstepProcessor::StreamSettings settings;
        settings.sample_rate = tl.stream.rate;
        settings.num_channels = tl.stream.channels;
        ASSERT_EQ(lockstep->open(settings, &runs[i].slot), 0);
        runs[i].hop = lockstep->frame_length(runs[i].slot);
        runs[i].input = signal_for(tl.stream, (tl.close_at - tl.open_at) * runs[i].hop);
        runs[i].output = runs[i].input;
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      if (t >= timeline[i].open_at && t < timeline[i].close_at) {
        const uint64_t k = t - timeline[i].open_at;
        frames[runs[i].slot] = runs[i].output.data() + k * runs[i].hop * timeline[i].stream.channels;
      }
    }
    ASSERT_EQ(lockstep->process(frames.data(), nullptr), 0);
  }
  EXPECT_EQ(runs[3].slot, runs[0].slot);
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::vector<float> want = alone(model_->get(), timeline[i].stream, runs[i].input, runs[i].hop);
    const double error = relative_rms(runs[i].output.data(), want.data(), want.size());
    EXPECT_LT(error, kParityTolerance) << "stream " << i;
    // The network changed the signal: the comparison is not of two copies of the input.
    EXPECT_GT(relative_rms(want.data(), runs[i].input.data(), want.size()), 0.01) << "stream " << i;
  }
}

// A stream's own reset (a hop of NaN starts its state over) leaves the
// stream beside it exactly as it was.
TEST_P(LockstepTest, OneStreamsHostileHopDoesNotDisturbItsNeighbour) {
  std::unique_ptr<LockstepProcessor> lockstep;
  ASSERT_EQ(LockstepProcessor::create(&lockstep, model_->get(), 2), 0);
  const StreamCase c{48000, 1, 9};
  uint32_t a = 0, b = 0;
  LockstepProcessor::StreamSettings settings;
  ASSERT_EQ(lockstep->open(settings, &a), 0);
  ASSERT_EQ(lockstep->open(settings, &b), 0);
  const uint64_t hop = lockstep->frame_length(a);
  const std::vector<float> input = signal_for(c, 30 * hop);
  std::vector<float> out_a = input, out_b = input;
  out_a[12 * hop + 7] = NAN;
  std::vector<float*> frames(2);
  for (uint64_t k = 0; k < 30; ++k) {
    frames[a] = out_a.data() + k * hop;
    frames[b] = out_b.data() + k * hop;
    ASSERT_EQ(lockstep->process(frames.data(), nullptr), 0);
  }
  const std::vector<float> want = alone(model_->get(), c, input, hop);
  EXPECT_LT(relative_rms(out_b.data(), want.data(), want.size()), kParityTolerance);
  for (float x : out_a) ASSERT_TRUE(std::isfinite(x));
}

TEST_P(LockstepTest, RefusesWhatItCannotRun) {
  std::unique_ptr<LockstepProcessor> lockstep;
  EXPECT_EQ(LockstepProcessor::create(&lockstep, model_->get(), 0), 2);
  EXPECT_EQ(LockstepProcessor::create(&lockstep, model_->get(), LockstepProcessor::kMaxCapacity + 1), 2);
  TestModel passthrough(testing_support::passthrough(2));
  EXPECT_EQ(LockstepProcessor::create(&lockstep, passthrough.get(), 2), 100);
  ASSERT_EQ(LockstepProcessor::create(&lockstep, model_->get(), 1), 0);
  uint32_t slot = 0;
  LockstepProcessor::StreamSettings settings;
  settings.sample_rate = 4000;
  EXPECT_EQ(lockstep->open(settings, &slot), 4);
  settings.sample_rate = 48000;
  settings.level = 1.5f;
  EXPECT_EQ(lockstep->open(settings, &slot), 2);
  settings.level.reset();
  ASSERT_EQ(lockstep->open(settings, &slot), 0);
  EXPECT_EQ(lockstep->open(settings, &slot), 5);  // the one slot is taken
  float* no_frame = nullptr;
  EXPECT_EQ(lockstep->process(&no_frame, nullptr), 1);
  EXPECT_EQ(lockstep->close(slot + 1), 2);
  EXPECT_EQ(lockstep->close(slot), 0);
  EXPECT_EQ(lockstep->close(slot), 2);
  EXPECT_EQ(lockstep->process(&no_frame, nullptr), 0);  // no open stream: nothing read
}

INSTANTIATE_TEST_SUITE_P(Weights, LockstepTest, ::testing::Values(Weights::Float, Weights::Bfloat16),
                         [](const auto& info) { return info.param == Weights::Float ? "Float" : "Bfloat16"; });

}  // namespace
}  // namespace corvane::sdk
