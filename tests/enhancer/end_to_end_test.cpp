// The enhancer through the exported C interface of the library, loaded with
// dlopen as a host loads it (the test build that embeds pass-through models,
// so the output is known exactly): audio through every slot,
// and every way a construction or a frame is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "enhancer/host_enhancer.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

constexpr int32_t kPloverL = 1, kWrenS = 2, kWrenL = 3;
const std::string kMismatch =
    "Model error: Audio buffer configuration differs from the one provided during initialization";
const std::string kUnsupported =
    "Model error: Audio configuration (samplerate, num_channels, num_frames) is not supported by "
    "the model";
const std::string kOutOfRange =
    "Model error: Parameter value is outside the acceptable range. Check documentation for valid "
    "values.";
const std::string kNullPointer = "Foreign language passed a null pointer";

class EndToEnd : public LoadedLibraryTest {
 protected:

  uint64_t make(const Settings& s) {
    const auto [handle, outcome] = host.create(s);
    EXPECT_EQ(outcome.code, 0) << outcome.message;
    EXPECT_NE(handle, 0u);
    return handle;
  }

};

struct PassCase {
  int32_t model;
  uint32_t rate;
  int channels;
  uint32_t frames;  // per call
  bool planar;
  float level;  // the model's starting enhancement level
};

// The placeholder models have no network but declare a look-ahead of two
// hops; their runner returns each spectrum unchanged that many hops later, so
// the enhanced (wet) path and the dry path both trail the input by the whole
// output delay (look-ahead + STFT hop + the re-blocking latency of frames
// that are not one hop). Each channel c comes out as
//   level x mono(n - delay) + (1 - level) x channel_c(n - delay).
TEST_F(EndToEnd, PassThroughModelsDelayTheInput) {
  const PassCase cases[] = {
      {kPloverL, 16000, 1, 160, false, 0.6f}, {kPloverL, 48000, 2, 480, true, 0.6f},
      {kPloverL, 44100, 6, 441, false, 0.6f}, {kPloverL, 8000, 2, 80, false, 0.6f},
      {kWrenS, 48000, 1, 480, true, 1.0f},    {kWrenS, 16000, 6, 160, true, 1.0f},
      {kWrenS, 32000, 2, 320, false, 1.0f},   {kWrenL, 48000, 6, 480, false, 1.0f},
      {kWrenL, 24000, 1, 240, true, 1.0f},    {kWrenS, 48000, 2, 256, false, 1.0f},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << " at " << c.rate << " Hz, "
                                      << c.channels << " channels, " << c.frames << " frames, "
                                      << (c.planar ? "planar" : "interleaved"));
    const uint64_t hop = c.rate / 100;
    const uint64_t reblock = c.frames % hop == 0 ? 0 : hop - std::gcd<uint64_t>(c.frames, hop);
    const uint64_t delay = 3 * hop + reblock;
    const size_t calls = (delay + 6 * hop) / c.frames + 4;
    const size_t length = calls * c.frames;
    const auto input = test_signal(c.rate, c.channels, length);
    std::vector<std::vector<float>> output(c.channels, std::vector<float>(length));

    const uint64_t handle = make({c.rate, static_cast<uint16_t>(c.channels), c.frames, c.model});
    std::vector<std::vector<float>> planar(c.channels, std::vector<float>(c.frames));
    std::vector<float> interleaved(c.channels * c.frames);
    for (size_t call = 0; call < calls; ++call) {
      const size_t at = call * c.frames;
      for (int ch = 0; ch < c.channels; ++ch) {
        for (size_t i = 0; i < c.frames; ++i) {
          planar[ch][i] = input[ch][at + i];
          interleaved[i * c.channels + ch] = input[ch][at + i];
        }
      }
      Outcome done;
      if (c.planar) {
        std::vector<std::pair<const float*, uint64_t>> views;
        for (const auto& p : planar) views.emplace_back(p.data(), p.size());
        done = host.process_planar(handle, views);
      } else {
        done = host.process(handle, interleaved.data(), interleaved.size());
      }
      ASSERT_EQ(done.code, 0) << done.message;
      for (int ch = 0; ch < c.channels; ++ch) {
        for (size_t i = 0; i < c.frames; ++i) {
          output[ch][at + i] = c.planar ? planar[ch][i] : interleaved[i * c.channels + ch];
        }
      }
    }
    host.free(handle);

    float worst = 0;
    size_t worst_at = 0;
    for (int ch = 0; ch < c.channels; ++ch) {
      for (size_t n = 0; n < length; ++n) {
        float mono = 0;
        if (n >= delay) {
          for (int k = 0; k < c.channels; ++k) mono += input[k][n - delay];
          mono /= static_cast<float>(c.channels);
        }
        const float dry = n >= delay ? input[ch][n - delay] : 0.0f;
        const float expected = c.level * mono + (1 - c.level) * dry;
        const float error = std::fabs(output[ch][n] - expected);
        if (error > worst) {
          worst = error;
          worst_at = n;
        }
      }
    }
    EXPECT_LT(worst, 2e-4f) << "at sample " << worst_at << " of " << length << ", delay " << delay;
  }
}

TEST_F(EndToEnd, ConstructionRefusals) {
  struct Case {
    Settings settings;
    std::string message;
  };
  const Case cases[] = {
      {{7999, 1, 80, kWrenS}, kUnsupported},
      {{192001, 1, 1920, kPloverL}, kUnsupported},
      {{48000, 0, 480, kWrenL}, kUnsupported},
      {{48000, 1, 0, kWrenS}, kUnsupported},
      {{48000, 1, 480, kWrenS, -0.01f}, kOutOfRange},
      {{48000, 1, 480, kWrenS, 0.21f}, kOutOfRange},  // more than 20 hops
      {{48000, 1, 480, kWrenS, {}, 0.99f}, kOutOfRange},
      {{48000, 1, 480, kWrenS, {}, 15.01f}, kOutOfRange},
      {{48000, 1, 480, kWrenS, {}, NAN}, kOutOfRange},
      {{48000, 1, 480, kWrenS, {}, {}, 1.01f}, kOutOfRange},
      {{48000, 1, 480, kWrenS, {}, {}, -0.5f}, kOutOfRange},
      // The first refused value ends construction, whatever follows.
      {{48000, 1, 480, kWrenS, 0.05f, 0.5f, 0.0f}, kOutOfRange},
  };
  for (const Case& c : cases) {
    const auto [handle, outcome] = host.create(c.settings);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.message, c.message);
  }

  // The edges of every range are accepted.
  const Settings accepted[] = {
      {8000, 1, 80, kPloverL, 0.2f, 1.0f, 0.0f},
      {192000, 2, 1920, kWrenL, 0.0f, 15.0f, 1.0f},
  };
  for (const Settings& s : accepted) host.free(make(s));
}

TEST_F(EndToEnd, RefusedFramesLeaveTheEnhancerUsable) {
  const uint64_t stereo = make({48000, 2, 480, kWrenS});
  const uint64_t mono = make({48000, 1, 480, kWrenS});

  // Not a whole number of stereo frames: refused before the processor, so
  // the samples are untouched.
  std::vector<float> odd(961, 0.5f);
  EXPECT_EQ(host.process(stereo, odd.data(), odd.size()).message, kMismatch);
  EXPECT_EQ(odd, std::vector<float>(961, 0.5f));
  auto [speech, refused] = host.process_with_vad(stereo, odd.data(), odd.size());
  EXPECT_EQ(refused.code, 1);
  EXPECT_FALSE(speech);

  // Whole mono frames, twice too many: the processor refuses the count.
  std::vector<float> twice(960, 0.5f);
  EXPECT_EQ(host.process(mono, twice.data(), twice.size()).message, kMismatch);

  // Planar: no channel, one too few, one too many, unequal lengths.
  std::vector<float> left(480, 0.5f), right(480, 0.5f), longer(481, 0.5f);
  const std::vector<std::vector<std::pair<const float*, uint64_t>>> bad_planar = {
      {},
      {{left.data(), 480}},
      {{left.data(), 480}, {right.data(), 480}, {right.data(), 480}},
      {{left.data(), 480}, {longer.data(), 481}},
  };
  for (const auto& views : bad_planar) {
    EXPECT_EQ(host.process_planar(stereo, views).message, kMismatch);
  }
  EXPECT_EQ(left, std::vector<float>(480, 0.5f));
  EXPECT_EQ(longer, std::vector<float>(481, 0.5f));

  // Well-formed frames are processed as usual afterwards.
  std::vector<float> frame(960, 0.5f);
  EXPECT_EQ(host.process(stereo, frame.data(), frame.size()).code, 0);
  EXPECT_EQ(host.process_planar(stereo, {{left.data(), 480}, {right.data(), 480}}).code, 0);
  EXPECT_EQ(host.process_with_vad(mono, frame.data(), 480).second.code, 0);
  host.free(stereo);
  host.free(mono);
}

TEST_F(EndToEnd, SeventeenChannelsCannotBePlanar) {
  const uint64_t handle = make({48000, 17, 480, kWrenL});
  std::vector<std::vector<float>> channels(17, std::vector<float>(480, 0.25f));
  std::vector<std::pair<const float*, uint64_t>> views;
  for (const auto& ch : channels) views.emplace_back(ch.data(), ch.size());
  EXPECT_EQ(host.process_planar(handle, views).message, kUnsupported);
  views.pop_back();
  EXPECT_EQ(host.process_planar(handle, views).message, kMismatch);

  std::vector<float> interleaved(17 * 480, 0.25f);
  EXPECT_EQ(host.process(handle, interleaved.data(), interleaved.size()).code, 0);
  host.free(handle);
}

// A null sample pointer is an internal failure inside the lock: that
// enhancer refuses all processing from then on, and no other is affected.
TEST_F(EndToEnd, NullSamplePointerPoisonsTheEnhancer) {
  std::vector<float> frame(960, 0.5f);
  const auto poisoned_by = [&](auto&& fail) {
    const uint64_t handle = make({48000, 2, 480, kWrenS});
    const Outcome failed = fail(handle);
    EXPECT_EQ(failed.code, 2);
    EXPECT_EQ(failed.message, kNullPointer);

    std::fill(frame.begin(), frame.end(), 0.5f);
    const std::vector<std::pair<const float*, uint64_t>> views = {{frame.data(), 480},
                                                                  {frame.data() + 480, 480}};
    const Outcome outcomes[] = {host.process(handle, frame.data(), frame.size()),
                                host.process_with_vad(handle, frame.data(), frame.size()).second,
                                host.process_planar(handle, views)};
    for (const Outcome& later : outcomes) {
      EXPECT_EQ(later.code, 2);
      EXPECT_THAT(later.message, HasSubstr("poisoned"));
    }
    EXPECT_EQ(frame, std::vector<float>(960, 0.5f));
    // Clone and free keep working.
    host.free(host.clone(handle));
    host.free(handle);
  };
  poisoned_by([&](uint64_t h) { return host.process(h, nullptr, 960); });
  poisoned_by([&](uint64_t h) { return host.process_with_vad(h, nullptr, 960).second; });
  poisoned_by([&](uint64_t h) {
    return host.process_planar(h, {{frame.data(), 480}, {nullptr, 480}});
  });
  // The first null pointer ends the call even when the count is wrong too.
  poisoned_by([&](uint64_t h) { return host.process_planar(h, {{nullptr, 480}}); });

  const uint64_t healthy = make({48000, 2, 480, kWrenS});
  EXPECT_EQ(host.process(healthy, frame.data(), frame.size()).code, 0);
  host.free(healthy);
}

// The detector sees the enhanced signal: a tone is speech once it has come
// through the STFT's hop of delay, and silence stops being speech after the
// hold.
TEST_F(EndToEnd, ProcessWithVadReportsTheDetectorsDecision) {
  const auto decisions = [&](const Settings& s, float amplitude) {
    const uint64_t handle = make(s);
    std::vector<bool> out;
    std::vector<float> frame(s.samples * s.channels);
    size_t n = 0;
    for (int call = 0; call < 40; ++call) {
      const float a = call < 20 ? amplitude : 0.0f;
      for (size_t i = 0; i < s.samples; ++i, ++n) {
        for (int c = 0; c < s.channels; ++c) {
          frame[i * s.channels + c] = a * std::sin(2 * float(M_PI) * 440.0f * n / s.rate);
        }
      }
      const auto [speech, outcome] = host.process_with_vad(handle, frame.data(), frame.size());
      EXPECT_EQ(outcome.code, 0) << outcome.message;
      out.push_back(speech);
    }
    host.free(handle);
    return out;
  };

  for (const Settings& s : {Settings{48000, 2, 480, kPloverL}, Settings{16000, 1, 160, kWrenL}}) {
    const std::vector<bool> loud = decisions(s, 0.5f);
    // The detector hears the enhanced signal, which trails the input by the
    // output delay (three hops): nothing before the tone comes through; speech
    // while it plays; none once the hold after it has passed.
    for (int call = 0; call < 3; ++call) EXPECT_FALSE(loud[call]) << call;
    for (int call = 4; call < 20; ++call) EXPECT_TRUE(loud[call]) << call;
    for (int call = 32; call < 40; ++call) EXPECT_FALSE(loud[call]) << call;
  }

  // A tone of -34 dBFS opens the level gate and carries about 0.1 of energy
  // per hop: speech at the default sensitivity (threshold 1e-6), none at
  // sensitivity 1 (threshold 0.1).
  const std::vector<bool> sensitive = decisions({48000, 1, 480, kWrenS}, 0.02f);
  const std::vector<bool> deaf = decisions({48000, 1, 480, kWrenS, {}, 1.0f}, 0.02f);
  for (int call = 8; call < 20; ++call) {
    EXPECT_TRUE(sensitive[call]) << call;
    EXPECT_FALSE(deaf[call]) << call;
  }
}

}  // namespace
}  // namespace corvane::testing
