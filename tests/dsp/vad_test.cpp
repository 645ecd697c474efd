#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/allocation_counter.h"
#include "dsp/level_gate.h"
#include "dsp/vad.h"

namespace corvane::dsp {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kHop = 480;  // 10 ms

// A host's stream: every hop arrives in its own processing call, which
// derives the detector's values from the current settings first.
struct OneHopPerCall {
  VoiceActivityDetector detector;
  VadSettings settings;
  std::vector<float> active = std::vector<float>(kHop, 0.01f);   // energy 0.048
  std::vector<float> silent = std::vector<float>(kHop, 0.0f);

  bool call(bool speech) {
    detector.configure(settings, kHop, kRate);
    return detector.step(speech ? active : silent);
  }
  // Decisions for a pattern such as "AAAA......" (A active, . silent).
  std::string run(const std::string& pattern) {
    std::string decisions;
    for (const char c : pattern) decisions += call(c == 'A') ? 'S' : '-';
    return decisions;
  }
};

TEST(VoiceActivityDetector, SettingsBecomeHopCountsAndAThreshold) {
  VoiceActivityDetector d;
  d.configure({}, kHop, kRate);
  EXPECT_EQ(d.window(), 6u);
  EXPECT_EQ(d.required(), 3u);
  EXPECT_EQ(d.min_run(), 0u);
  EXPECT_FLOAT_EQ(d.threshold(), 1e-6f);

  d.configure({0.2f, 0.1f, 1.0f}, kHop, kRate);
  EXPECT_EQ(d.window(), 21u);
  EXPECT_EQ(d.required(), 10u);
  EXPECT_EQ(d.min_run(), 10u);
  EXPECT_FLOAT_EQ(d.threshold(), 0.1f);

  d.configure({0.0f, 1.0f, 15.0f}, 441, 44100);
  EXPECT_EQ(d.window(), 1u);
  EXPECT_EQ(d.required(), 1u);
  EXPECT_EQ(d.min_run(), 100u);
  EXPECT_FLOAT_EQ(d.threshold(), 1e-15f);

  d.configure({5.0f, 0.0f, 6.0f}, kHop, kRate);  // hold beyond the history
  EXPECT_EQ(d.window(), 21u);
}

// With the defaults an active hop is speech at once, and a run of three or
// more active hops is held for three more hops, even one hop per call.
TEST(VoiceActivityDetector, HoldSpansCalls) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"A.......", "S-------"},
      {"AA......", "SS------"},
      {"AAA.....", "SSSSSS--"},
      {"AAAAAAAA........", "SSSSSSSSSSS-----"},
      {"A.A.A.A.....", "S-S-SSSS----"},  // three of the last six were active
  };
  for (const auto& c : cases) {
    OneHopPerCall stream;
    EXPECT_EQ(stream.run(c.input), c.expected) << c.input;
  }
}

TEST(VoiceActivityDetector, MinimumDurationSpansCalls) {
  OneHopPerCall stream;
  stream.settings.minimum_speech_duration = 0.1f;  // 10 hops
  // Reported from the tenth active hop on.
  EXPECT_EQ(stream.run("AAAAAAAAAAAA......"), "---------SSSSSS---");
  // Nine active hops are never reported while they last, yet the silent hops
  // after them are: the majority rule does not look at the run.
  OneHopPerCall short_burst;
  short_burst.settings.minimum_speech_duration = 0.1f;
  EXPECT_EQ(short_burst.run("AAAAAAAAA......"), "---------SSS---");
}

TEST(VoiceActivityDetector, SensitivitySetsTheEnergyThreshold) {
  const struct {
    float sensitivity;
    float energy;
    bool active;
  } cases[] = {
      {1.0f, 0.11f, true},   {1.0f, 0.09f, false}, {6.0f, 1.1e-6f, true}, {6.0f, 0.9e-6f, false},
      {15.0f, 1e-14f, true}, {15.0f, 1e-16f, false}, {15.0f, 0.0f, false},
  };
  for (const auto& c : cases) {
    VoiceActivityDetector d;
    d.configure({0.0f, 0.0f, c.sensitivity}, kHop, kRate);
    std::vector<float> hop(kHop, 0.0f);
    hop[kHop / 2] = std::sqrt(c.energy);
    EXPECT_EQ(d.step(hop), c.active) << c.sensitivity << " / " << c.energy;
  }
  // An all-zero hop is never active, whatever the sensitivity.
  VoiceActivityDetector d;
  d.configure({0.0f, 0.0f, 15.0f}, kHop, kRate);
  EXPECT_FALSE(d.step(std::vector<float>(kHop, 0.0f)));
  EXPECT_FALSE(d.step(std::vector<float>(kHop, -0.0f)));
}

// The running state survives reconfiguration to the same values and is
// cleared when window, minimum run or threshold change (and on reset).
TEST(VoiceActivityDetector, RunningStateIsClearedOnlyWhenItsMeaningChanges) {
  const auto after_burst = [](auto change) {
    OneHopPerCall stream;
    stream.run("AAAAA");
    change(stream);
    return stream.call(false);
  };
  EXPECT_TRUE(after_burst([](OneHopPerCall&) {}));
  // 0.052 s still rounds to 5 hops: same window.
  EXPECT_TRUE(after_burst([](OneHopPerCall& s) { s.settings.speech_hold_duration = 0.052f; }));
  EXPECT_FALSE(after_burst([](OneHopPerCall& s) { s.settings.speech_hold_duration = 0.06f; }));
  EXPECT_FALSE(after_burst([](OneHopPerCall& s) { s.settings.sensitivity = 5.0f; }));
  EXPECT_FALSE(after_burst([](OneHopPerCall& s) { s.settings.minimum_speech_duration = 0.02f; }));
  EXPECT_FALSE(after_burst([](OneHopPerCall& s) { s.detector.reset(); }));

  // Reset clears the state but the last decision stands until the next hop.
  OneHopPerCall stream;
  stream.run("AA");
  stream.detector.reset();
  EXPECT_TRUE(stream.detector.decision());
}

// ---------------------------------------------------------------- level gate

struct GateRun {
  std::vector<float> gain;  // output / input, per sample
};

// Feeds `input` through the gate one 10 ms hop per call.
GateRun run_gate(LevelGate& gate, const std::vector<float>& input) {
  GateRun r;
  std::vector<float> hop(kHop);
  for (uint64_t start = 0; start < input.size(); start += kHop) {
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), kHop, hop.begin());
    gate.process(hop);
    for (uint64_t i = 0; i < kHop; ++i) r.gain.push_back(hop[i] / input[start + i]);
  }
  return r;
}

uint64_t ms(double m) { return static_cast<uint64_t>(m * kRate / 1000.0); }

TEST(LevelGate, QuietSignalNeverOpensTheGate) {
  LevelGate gate;
  gate.initialize(kRate);
  const GateRun r = run_gate(gate, std::vector<float>(kRate, 0.0177f));  // just under -35 dBFS
  for (const float g : r.gain) ASSERT_EQ(g, 0.0f);
  EXPECT_FALSE(gate.is_open());
}

TEST(LevelGate, OpensAtOnceAttacksHoldsAndReleases) {
  LevelGate gate;
  gate.initialize(kRate);
  // 200 ms at -6 dBFS, then a faint -60 dBFS tail that keeps the gain visible.
  const uint64_t loud_end = ms(200);
  std::vector<float> input(ms(800), 0.001f);
  std::fill_n(input.begin(), loud_end, 0.5f);
  const GateRun r = run_gate(gate, input);
  const auto& g = r.gain;

  // Open from the first sample, full gain after the 6 ms attack.
  EXPECT_GT(g[0], 0.0f);
  EXPECT_NEAR(g[ms(3)], 0.5f, 0.01f);
  EXPECT_LT(g[ms(6) - 2], 1.0f);
  for (uint64_t t = ms(6) + 1; t < loud_end; ++t) ASSERT_EQ(g[t], 1.0f) << t;

  // The envelope falls below -40 dBFS within a couple of milliseconds of the
  // end; the gain then holds for 100 ms.
  const uint64_t hold_end = loud_end + ms(100);
  for (uint64_t t = loud_end; t < hold_end; ++t) ASSERT_EQ(g[t], 1.0f) << t;
  EXPECT_LT(g[hold_end + ms(3)], 1.0f);

  // Then a 400 ms raised-cosine release: half way down at 200 ms, silent
  // after 400.
  EXPECT_NEAR(g[hold_end + ms(201.5)], 0.5f, 0.02f);
  for (uint64_t t = hold_end + ms(3); t < hold_end + ms(395); ++t) {
    ASSERT_LE(g[t], g[t - 1]) << t;
    ASSERT_GT(g[t], 0.0f) << t;
  }
  for (uint64_t t = hold_end + ms(405); t < g.size(); ++t) ASSERT_EQ(g[t], 0.0f) << t;
}

TEST(LevelGate, ResetClosesTheGate) {
  LevelGate gate;
  gate.initialize(kRate);
  run_gate(gate, std::vector<float>(ms(50), 0.5f));
  EXPECT_TRUE(gate.is_open());
  gate.reset();
  EXPECT_FALSE(gate.is_open());
  const GateRun r = run_gate(gate, std::vector<float>(ms(50), 0.001f));
  for (const float g : r.gain) ASSERT_EQ(g, 0.0f);
}

TEST(VoiceActivityDetector, DetectorAndGateAllocateNothing) {
  VoiceActivityDetector detector;
  LevelGate gate;
  gate.initialize(kRate);
  std::vector<float> hop(kHop, 0.3f);
  testing::AllocationScope scope;
  for (int j = 0; j < 20; ++j) {
    detector.configure({0.05f + 0.01f * (j % 3), 0.0f, 6.0f}, kHop, kRate);
    gate.process(hop);
    detector.step(hop);
  }
  detector.reset();
  gate.reset();
  EXPECT_EQ(scope.allocations(), 0u);
}

}  // namespace
}  // namespace corvane::dsp
