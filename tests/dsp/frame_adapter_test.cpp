/*
 * Checks the buffering that lets a caller's block size F differ from the hop size H, from single
 * rings up to a whole dry path. Samples go from the caller's buffer through the adapter's input
 * rings to a hop callback, then through its output rings back into the same storage. CallerSide
 * plays the host in one of three sample layouts, and DryPath puts a delay line in the callback.
 * The signal depends on channel and position, so a lost, repeated or swapped sample shows up as a
 * wrong value. Adapter and delay line keep state between calls, so calls must follow stream order
 * and a restart must reset both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "support/allocation_counter.h"
#include "base/panic.h"
#include "dsp/delay_line.h"
#include "dsp/frame_adapter.h"
#include "dsp/ring_buffer.h"

namespace corvane::dsp {
namespace {

using ::testing::HasSubstr;

// ------------------------------------------------------------------- rings

TEST(ChannelRing, EverySlotIsUsableAndOrderSurvivesTheWrap) {
  ChannelRing ring(5);
  std::vector<float> in(7);
  std::iota(in.begin(), in.end(), 1.0f);
  EXPECT_EQ(ring.push(in.data(), 7), 5u);  // full at capacity, not capacity - 1
  EXPECT_EQ(ring.filled(), 5u);
  EXPECT_EQ(ring.free_space(), 0u);
  // A full ring refuses new samples and never overwrites old ones, so the five accepted values 1
  // to 5 are still intact below.
  EXPECT_EQ(ring.push(in.data(), 1), 0u);

  // Walk the positions round the mirror range several times with odd sizes so
  // copies split at the wrap point.
  float next_in = 6.0f, next_out = 1.0f;
  // Samples 6 and 7 were refused above, so the input sequence resumes at 6. Popping and then
  // pushing the same amount brings the fill back to 5 after each round, while both positions move
  // on by 1 to 5 slots.
  for (int round = 0; round < 40; ++round) {
    const uint64_t take = 1 + round % 5;
    std::vector<float> out(take, -1.0f);
    const uint64_t got = ring.pop(out.data(), take);
    ASSERT_EQ(got, std::min<uint64_t>(take, 5));
    for (uint64_t i = 0; i < got; ++i) ASSERT_EQ(out[i], next_out++) << "round " << round;
    std::vector<float> more(take);
    for (float& v : more) v = next_in++;
    ASSERT_EQ(ring.push(more.data(), take), take);
    ASSERT_EQ(ring.filled(), 5u);
  }
  // Asking for more than is held returns what there is: 5 of the 9 requested.
  std::vector<float> rest(9, -1.0f);
  EXPECT_EQ(ring.pop(rest.data(), 9), 5u);
  EXPECT_EQ(ring.filled(), 0u);
  EXPECT_EQ(ring.pop(rest.data(), 1), 0u);
}

TEST(ChannelRing, StridedCopiesReadAndWriteEveryNthSample) {
  ChannelRing ring(4);
  const float interleaved[] = {1, 10, 2, 20, 3, 30, 4, 40, 5, 50};
  ring.push_zeros(3);
  std::vector<float> drop(3);
  ring.pop(drop.data(), 3);  // positions now start near the wrap point
  // Starting at index 1 with stride 2 offers 10, 20, 30, 40, 50. The ring holds four, so 50 is
  // refused. The count and the return value are in samples taken, not in floats stepped over.
  EXPECT_EQ(ring.push(interleaved + 1, 5, 2), 4u);
  float out[8] = {};
  // The strided pop writes to indices 1, 3, 5 and 7; the zeros left between them show that the
  // skipped slots are not written.
  EXPECT_EQ(ring.pop(out + 1, 4, 2), 4u);
  EXPECT_THAT(out, ::testing::ElementsAre(0, 10, 0, 20, 0, 30, 0, 40));
}

TEST(RingSet, HoldsItsLatencyInZerosAfterCreationAndReset) {
  RingSet rings(2, 8, 3);
  for (uint16_t c = 0; c < 2; ++c) EXPECT_EQ(rings.ring(c).filled(), 3u);
  const float ones[5] = {1, 1, 1, 1, 1};
  // Three latency zeros plus five ones fill the ring to its capacity of 8, so the reset has to
  // drop real data as well as restore the zeros.
  rings.ring(0).push(ones, 5);
  rings.reset();
  float out[8];
  std::fill_n(out, 8, 9.0f);
  EXPECT_EQ(rings.ring(0).pop(out, 8), 3u);
  // The 9 in the fourth place shows that pop leaves the destination alone beyond the count it
  // returned.
  EXPECT_THAT(std::vector<float>(out, out + 4), ::testing::ElementsAre(0, 0, 0, 9));

  // Latency must stay below capacity, since a ring prefilled to the brim could not accept a
  // sample. The test pins the panic text too, so rewording that assertion means changing this
  // string.
  try {
    RingSet bad(1, 4, 4);
    ADD_FAILURE() << "latency equal to capacity accepted";
  } catch (const Panic& e) {
    EXPECT_THAT(e.what(), HasSubstr("assertion failed: latency < frame_capacity"));
  }
}

// The line has capacity 10 and latency 4. The first block of 3 raises the fill to 7 and takes out
// three zeros, leaving one zero ahead of 1 2 3, so the second block reads 0 1 2.
TEST(DelayLine, DelaysEachChannelAndRefusesBlocksLargerThanItsRoom) {
  DelayLine line(2, 10, 4);
  std::vector<float> data(6);
  std::iota(data.begin(), data.end(), 1.0f);  // ch0 = 1 2 3, ch1 = 4 5 6
  PlanarBlock block(data.data(), 2, 3);
  line.process(block);
  EXPECT_THAT(data, ::testing::ElementsAre(0, 0, 0, 0, 0, 0));
  std::iota(data.begin(), data.end(), 7.0f);  // ch0 = 7 8 9, ch1 = 10 11 12
  line.process(block);
  EXPECT_THAT(data, ::testing::ElementsAre(0, 1, 2, 0, 4, 5));

  // After each block the line is back at its 4 latency samples, so there is room for 6 more; a
  // block of 7 would need 11 slots.
  std::vector<float> big(2 * 7);
  try {
    line.process(PlanarBlock(big.data(), 2, 7));
    ADD_FAILURE() << "overfull push accepted";
  } catch (const Panic& e) {
    EXPECT_THAT(e.what(), HasSubstr("assertion failed: self.rb.push_block(block)"));
  }
}

// ----------------------------------------------------------- frame latency

TEST(FrameLatency, MatchesTheLargestRemainderOverOnePeriod) {
  // In the fixed cases the result equals H - gcd(F, H): for 256 and 480 the gcd is 32, which gives
  // 448. It is reached at the 13th call, where 3328 mod 480 = 448. With variable call sizes a full
  // hop is needed.
  EXPECT_EQ(frame_latency(480, 480, false), 0u);
  EXPECT_EQ(frame_latency(256, 480, false), 448u);
  EXPECT_EQ(frame_latency(1024, 480, false), 448u);
  EXPECT_EQ(frame_latency(480, 480, true), 480u);
  EXPECT_EQ(frame_latency(960, 480, false), 0u);
  // Against the definition itself: the largest (k F) mod H over one lcm.
  for (uint64_t f = 1; f <= 200; f += 7) {
    for (uint64_t h = 1; h <= 200; h += 11) {
      const uint64_t lcm = std::lcm(f, h);
      uint64_t largest = 0;
      // At k = lcm / f the remainder is back to 0 and the pattern repeats, so smaller k cover the
      // whole period. When f is a multiple of h the largest remainder stays 0.
      for (uint64_t k = 1; k < lcm / f; ++k) largest = std::max(largest, k * f % h);
      ASSERT_EQ(frame_latency(f, h, false), largest) << f << " / " << h;
    }
  }
}

// ----------------------------------------------------------- frame adapter

// A deterministic, position-dependent test signal: sample t of channel c.
float signal_at(uint16_t c, uint64_t t) {
  // Channel c lies between 2c and 2c + 1, so the value ranges of different channels cannot overlap
  // and a channel mix-up cannot pass by chance.
  return static_cast<float>((t * 2654435761u + c * 977u) % 10007u) / 10007.0f + 2.0f * c;
}

// The caller's side of a stream: builds each call's buffer in one layout and
// reads the samples back.
struct CallerSide {
  SampleLayout layout;
  uint16_t channels;
  std::vector<float> storage;
  std::vector<float*> pointers;

  // Rebuilds storage for n frames, so the size may change from call to call. The returned buffer
  // refers to storage and pointers, and the next fill may move them, so use it before filling
  // again.
  CallerBuffer fill(uint64_t first_frame, uint64_t n) {
    storage.assign(static_cast<uint64_t>(channels) * n, 0.0f);
    pointers.assign(channels, nullptr);
    for (uint16_t c = 0; c < channels; ++c) pointers[c] = storage.data() + c * n;
    for (uint16_t c = 0; c < channels; ++c) {
      for (uint64_t i = 0; i < n; ++i) at(c, i, n) = signal_at(c, first_frame + i);
    }
    return buffer();
  }
  CallerBuffer buffer() {
    switch (layout) {
      case SampleLayout::kInterleaved: return CallerBuffer::interleaved(storage.data(), channels);
      case SampleLayout::kPlanar: return CallerBuffer::planar(pointers.data(), channels);
      case SampleLayout::kSequential: return CallerBuffer::sequential(storage.data(), channels);
    }
    // Reached only if layout holds a value outside the three enumerators.
    return {};
  }
  // n must be the frame count of the last fill, as it is the channel stride. With 2 channels and n
  // = 3, the first sample of channel 1 is at index 1 when interleaved and at index 3 otherwise;
  // planar pointers lead into the same memory as the sequential layout.
  float& at(uint16_t c, uint64_t i, uint64_t n) {
    if (layout == SampleLayout::kInterleaved) return storage[i * channels + c];
    return storage[c * n + i];
  }
};

constexpr uint64_t kLookaheadHops = 2;

// The dry path as the processor wires it: the delay line that matches the
// STFT and network delay, fed one hop at a time by the adapter.
struct DryPath {
  // The delay line supplies three hops and the adapter adds its frame latency; output_delay is the
  // sum of both. For F = 256 and H = 480 that is 1440 + 448 = 1888 samples. The line's capacity is
  // three hops more than output_delay.
  DryPath(uint16_t channels, uint64_t frames, uint64_t hop, bool variable)
      : adapter(channels, frames, hop, variable),
        output_delay(kLookaheadHops * hop + adapter.frame_latency() + hop),
        delay(channels, 3 * hop + output_delay, kLookaheadHops * hop + hop) {}

  bool process(const CallerBuffer& buffer, uint64_t n) {
    return adapter.process(buffer, n, [&](const PlanarBlock& block) {
      ++hops;
      delay.process(block);
    });
  }

  // Declaration order matters: output_delay is computed from adapter, and delay is sized from
  // output_delay.
  FrameAdapter adapter;
  uint64_t output_delay;
  DelayLine delay;
  uint64_t hops = 0;
};

struct AdapterCase {
  uint64_t frames;
  uint64_t hop;
  bool variable;
  uint16_t channels;
  SampleLayout layout;
};

class FrameAdapterDelay : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(FrameAdapterDelay, NoCallFailsAndTheDrySignalIsExactlyOutputDelayLate) {
  const AdapterCase p = GetParam();
  DryPath path(p.channels, p.frames, p.hop, p.variable);
  CallerSide caller{p.layout, p.channels, {}, {}};
  // Seeding from the case makes the call sizes repeatable. The range includes 0, so empty calls
  // occur within a running stream as well.
  std::mt19937_64 rng(p.frames * 1000003u + p.hop * 31u + p.variable);
  std::uniform_int_distribution<uint64_t> size(0, p.frames);

  uint64_t t = 0;
  // Long enough for both extremes: F = 1 still covers 40 hops, and F = 2000 with H = 441 runs for
  // 24000 samples, which is 12 full calls.
  const uint64_t total = std::max<uint64_t>(40 * p.hop, 12 * p.frames);
  for (int call = 0; t < total; ++call) {
    const uint64_t n = p.variable ? size(rng) : p.frames;
    const CallerBuffer buffer = caller.fill(t, n);
    ASSERT_TRUE(path.process(buffer, n)) << "call " << call << " of " << n << " frames";
    for (uint16_t c = 0; c < p.channels; ++c) {
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = t + i;
        const float expected =
            at < path.output_delay ? 0.0f : signal_at(c, at - path.output_delay);
        // Exact float equality is right here because the dry path only moves samples and does no
        // arithmetic on them.
        ASSERT_EQ(caller.at(c, i, n), expected)
            << "call " << call << " channel " << c << " sample " << at;
      }
    }
    t += n;
  }
}

std::vector<AdapterCase> adapter_cases() {
  const struct {
    uint64_t frames, hop;
  } sizes[] = {{480, 480}, {256, 480}, {1024, 480}, {441, 480}, {481, 480}, {100, 480},
               {960, 480}, {240, 480}, {1, 160},   {333, 160}, {2000, 441}, {80, 441},
               {882, 441}, {479, 479}};
  const SampleLayout layouts[] = {SampleLayout::kInterleaved, SampleLayout::kPlanar,
                                  SampleLayout::kSequential};
  std::vector<AdapterCase> cases;
  int i = 0;
  for (const auto& s : sizes) {
    for (const bool variable : {false, true}) {
      // Layout and channel count step together: interleaved with one channel, planar with two,
      // sequential with three. As i advances on each variant, the fixed and variable runs of one
      // size get different layouts.
      cases.push_back({s.frames, s.hop, variable, static_cast<uint16_t>(1 + i % 3), layouts[i % 3]});
      ++i;
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameAdapterDelay, ::testing::ValuesIn(adapter_cases()),
                         [](const ::testing::TestParamInfo<AdapterCase>& info) {
                           // Test names must be unique within the suite; size and mode together
                           // ensure that. The first case becomes F480_H480_fixed_ch1.
                           const AdapterCase& c = info.param;
                           // Appended piece by piece: "F" + to_string() makes GCC 12
                           // report a false -Wrestrict overlap inside the inlined prepend.
                           std::string name = "F";
                           name += std::to_string(c.frames);
                           name += "_H";
                           name += std::to_string(c.hop);
                           name += c.variable ? "_variable" : "_fixed";
                           name += "_ch";
                           name += std::to_string(c.channels);
                           return name;
                         });

TEST(FrameAdapter, FirstCallsProcessTheHopsThePrefillAllows) {
  {  // F = H: one hop per call, no frame latency.
    DryPath path(1, 480, 480, false);
    CallerSide caller{SampleLayout::kInterleaved, 1, {}, {}};
    for (int call = 0; call < 3; ++call) {
      ASSERT_TRUE(path.process(caller.fill(480 * call, 480), 480));
      EXPECT_EQ(path.hops, static_cast<uint64_t>(call + 1));
    }
  }
  {  // F < H: 448 prefilled + 256 is enough for one hop at once.
    // The 704 buffered samples yield one hop and leave 224, and the 480 samples coming out cover
    // the 256 the caller needs.
    DryPath path(1, 256, 480, false);
    CallerSide caller{SampleLayout::kInterleaved, 1, {}, {}};
    ASSERT_TRUE(path.process(caller.fill(0, 256), 256));
    EXPECT_EQ(path.hops, 1u);
  }
  {  // F > H: two hops at once, the output rings' 448 zeros come out first.
    // 1024 frames hold two hops of 480 with 64 left over. The output side then has 448 + 960 =
    // 1408 samples, enough for the call. Without a delay line, the shift seen below is the frame
    // latency alone.
    FrameAdapter adapter(1, 1024, 480, false);
    uint64_t hops = 0;
    CallerSide caller{SampleLayout::kInterleaved, 1, {}, {}};
    ASSERT_TRUE(adapter.process(caller.fill(0, 1024), 1024, [&](const PlanarBlock&) { ++hops; }));
    EXPECT_EQ(hops, 2u);
    for (uint64_t i = 0; i < 1024; ++i) {
      ASSERT_EQ(caller.at(0, i, 1024), i < 448 ? 0.0f : signal_at(0, i - 448)) << i;
    }
  }
}

TEST(FrameAdapter, ResetRestoresThePrefillAndTheDelay) {
  DryPath path(2, 256, 480, false);
  CallerSide caller{SampleLayout::kPlanar, 2, {}, {}};
  // Seven calls leave a partial hop behind: 448 + 1792 = 2240 samples make four hops and 320 over,
  // so the fill levels checked after the reset differ from those before it.
  for (int call = 0; call < 7; ++call) ASSERT_TRUE(path.process(caller.fill(256 * call, 256), 256));
  path.adapter.reset();
  // The delay line is outside the adapter, so resetting the adapter alone would let old samples
  // come out after the restart.
  path.delay.reset();
  EXPECT_EQ(path.adapter.input().ring(0).filled(), 448u);
  EXPECT_EQ(path.adapter.output().ring(0).filled(), 0u);
  // From here on the stream starts over at t = 0.
  for (uint64_t t = 0; t < 20 * 256; t += 256) {
    ASSERT_TRUE(path.process(caller.fill(t, 256), 256));
    for (uint16_t c = 0; c < 2; ++c) {
      for (uint64_t i = 0; i < 256; ++i) {
        const uint64_t at = t + i;
        ASSERT_EQ(caller.at(c, i, 256),
                  at < path.output_delay ? 0.0f : signal_at(c, at - path.output_delay));
      }
    }
  }
}

TEST(FrameAdapter, RefusedCallsZeroTheCallersSamples) {
  FrameAdapter adapter(2, 480, 480, false);
  auto identity = [](const PlanarBlock&) {};
  CallerSide caller{SampleLayout::kInterleaved, 2, {}, {}};
  // A fixed adapter accepts exactly its configured frame count; even one frame fewer is refused.
  EXPECT_FALSE(adapter.process(caller.fill(0, 479), 479, identity));
  EXPECT_THAT(caller.storage, ::testing::Each(0.0f));
  EXPECT_EQ(adapter.input().ring(0).filled(), 0u);  // refused before buffering

  FrameAdapter variable(2, 480, 480, true);
  // A variable adapter takes the configured count as an upper limit, and an empty call is valid.
  EXPECT_FALSE(variable.process(caller.fill(0, 481), 481, identity));
  EXPECT_THAT(caller.storage, ::testing::Each(0.0f));
  caller.fill(0, 0);
  EXPECT_TRUE(variable.process(caller.buffer(), 0, identity));

  // A planar call with a missing channel is refused; the channels that exist
  // are zeroed.
  CallerSide planar{SampleLayout::kPlanar, 2, {}, {}};
  planar.fill(0, 480);
  planar.pointers[1] = nullptr;
  // Uses buffer() because another fill would set the null pointer back to a valid one. The first
  // 480 floats of storage are channel 0.
  EXPECT_FALSE(adapter.process(planar.buffer(), 480, identity));
  EXPECT_THAT(std::vector<float>(planar.storage.begin(), planar.storage.begin() + 480),
              ::testing::Each(0.0f));
}

TEST(FrameAdapter, ChannelCountOfTheCallDecidesWhatIsRead) {
  // More channels than configured: the extra ones are stride only, untouched.
  {
    FrameAdapter adapter(1, 480, 480, false);
    CallerSide caller{SampleLayout::kInterleaved, 2, {}, {}};
    const CallerBuffer buffer = caller.fill(0, 480);
    ASSERT_TRUE(adapter.process(buffer, 480, [](const PlanarBlock& b) {
      for (float& x : b.channel(0)) x = -x;
    }));
    // F equals H, so there is no frame latency and the negated samples return within the same
    // call.
    for (uint64_t i = 0; i < 480; ++i) {
      ASSERT_EQ(caller.at(0, i, 480), -signal_at(0, i));
      ASSERT_EQ(caller.at(1, i, 480), signal_at(1, i));
    }
  }
  // Fewer channels than configured: the missing channel enters hops as
  // silence, and its uncollected output ring eventually overflows.
  {
    FrameAdapter adapter(2, 480, 480, false);
    CallerSide caller{SampleLayout::kSequential, 1, {}, {}};
    bool silent = true;
    ASSERT_TRUE(adapter.process(caller.fill(0, 480), 480, [&](const PlanarBlock& b) {
      for (const float x : b.channel(1)) silent &= x == 0.0f;
    }));
    EXPECT_TRUE(silent);
    // The first call left channel 1's hop in its output ring because the caller had no channel to
    // take it. The second hop no longer fits, so the call fails and its samples are zeroed.
    EXPECT_FALSE(adapter.process(caller.fill(480, 480), 480, [](const PlanarBlock&) {}));
    EXPECT_THAT(caller.storage, ::testing::Each(0.0f));
  }
}

TEST(FrameAdapter, ProcessingAllocatesNothing) {
  for (const bool variable : {false, true}) {
    DryPath path(3, 256, 480, variable);
    CallerSide caller{SampleLayout::kInterleaved, 3, {}, {}};
    // Build every call's samples first; only processing is measured.
    caller.fill(0, 256);
    const CallerBuffer buffer = caller.buffer();
    // Counting starts here, after path and caller have made their allocations. The loop reuses one
    // buffer, so each call processes the previous call's output; the values do not matter. Its
    // 12800 samples per channel make at least 26 hops, and both resets are counted too.
    testing::AllocationScope scope;
    for (int call = 0; call < 50; ++call) ASSERT_TRUE(path.process(buffer, 256));
    path.adapter.reset();
    path.delay.reset();
    EXPECT_EQ(scope.allocations(), 0u);
  }
}

}  // namespace
}  // namespace corvane::dsp
