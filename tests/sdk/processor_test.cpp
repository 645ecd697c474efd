// The processor handle's interface: creation, configuration, parameters,
// contexts and every refusal.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/test_files.h"
#include "sdk/processor_fixture.h"

namespace corvane::sdk {
namespace {

using namespace testing_support;

// Drives the processor's C-style calls and compares the returned status, the out-parameters and
// the caller's samples with what each situation should give. A test usually loads a model built in
// memory, creates a processor from it, initializes that with a rate, channel count and frame
// count, and then processes buffers in place. Parameters, resets, the delay and the speech
// decision go through context handles, which work before initialization and share their state with
// the processor. Most checks come in pairs: the status, and proof that a refused call left
// samples, values or pointers as the interface promises.
constexpr int32_t kOk = 0;
// The calls return plain int32_t, so the enumerators are converted once here and compare directly
// in EXPECT_EQ.
constexpr int32_t kNull = code(Status::NullPointer);
constexpr int32_t kOutOfRange = code(Status::ParameterOutOfRange);
constexpr int32_t kNotInitialized = code(Status::ModelNotInitialized);
constexpr int32_t kUnsupported = code(Status::AudioConfigUnsupported);
constexpr int32_t kMismatch = code(Status::AudioConfigMismatch);
// NaN compares false with every bound, so a range check written as "below minimum or above
// maximum" would let it through. The range tables below therefore feed it in explicitly.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The exact string is pinned, so raising the library's version means changing this line too.
TEST(Processor, VersionString) { EXPECT_STREQ(get_sdk_version(), "0.13.0"); }

// Everything here is read before initialization, so the values come from creation alone. A model
// without a default level starts at 1.0, fully enhanced.
TEST(Processor, CreationStartsWithTheModelsValues) {
  struct Case {
    std::optional<float> default_level;
    float expected_level;
  };
  for (const Case c : {Case{0.6f, 0.6f}, Case{std::nullopt, 1.0f}}) {
    TestModel model(passthrough(2, c.default_level));
    TestProcessor p(model.get());
    ASSERT_EQ(p.status(), kOk);
    // No level can be negative, so a getter that reports success without writing would show up in
    // the first comparison.
    float value = -1.0f;
    ASSERT_EQ(
        processor_context_get_parameter(p.context(), ProcessorParameter::EnhancementLevel, &value),
        kOk);
    EXPECT_EQ(value, c.expected_level);
    ASSERT_EQ(processor_context_get_parameter(p.context(), ProcessorParameter::VoiceGain, &value),
              kOk);
    EXPECT_EQ(value, 1.0f);
    ASSERT_EQ(processor_context_get_parameter(p.context(), ProcessorParameter::Bypass, &value),
              kOk);
    EXPECT_EQ(value, 0.0f);
    // The hold default of 0.05 s is also the largest hold accepted before initialization, as
    // DetectorParameterRanges shows.
    const std::pair<VadParameter, float> vad_defaults[] = {
        {VadParameter::SpeechHoldDuration, 0.05f},
        {VadParameter::Sensitivity, 6.0f},
        {VadParameter::MinimumSpeechDuration, 0.0f}};
    for (const auto& [parameter, expected] : vad_defaults) {
      ASSERT_EQ(vad_context_get_parameter(p.vad(), parameter, &value), kOk);
      EXPECT_EQ(value, expected);
    }
    // Two look-ahead hops plus one STFT hop, (2 + 1) x 480 = 1440 samples at the model's own rate.
    // No frame latency is included yet, because no call size has been configured.
    EXPECT_EQ(p.output_delay(), 3 * 480u);
    // Not initialized yet: processing is refused and the buffer untouched.
    std::vector<float> samples(480, 0.25f);
    EXPECT_EQ(processor_process_interleaved(p.get(), samples.data(), 1, 480), kNotInitialized);
    EXPECT_EQ(samples, std::vector<float>(480, 0.25f));
  }
}

// Loading and creating are separate gates: the models whose status is asserted here load without
// complaint, and processor_create has to turn them down.
TEST(Processor, RefusesModelsItCannotRun) {
  // A network whose declared working memory is too small for it.
  model::BuiltDefinition built = small_network();
  // Only this arena shrinks, from 131072 bytes to 64, so the refusal can be put down to it and not
  // to the rest of the network.
  built.definition.heap_arena_bytes = 64;
  TestModel starved(built.definition, "small-test-model-v1");
  ASSERT_EQ(starved.status(), kOk);
  // One bin: a hop of no samples.
  TestModel no_hop(model::testing_files::passthrough_definition(48000, 1));
  ASSERT_EQ(no_hop.status(), kOk);
  // Working memory no network needs, which would be allocated and cleared
  // in the host's process: one arena of 64 GiB, and three that only add up
  // to too much.
  model::BuiltDefinition greedy_built = small_network();
  // The operand is made 64 bits wide first, since shifting a 32-bit int by 36 is undefined.
  greedy_built.definition.heap_arena_bytes = uint64_t{1} << 36;
  TestModel greedy(greedy_built.definition, "small-test-model-v1");
  ASSERT_EQ(greedy.status(), kOk);
  model::BuiltDefinition summed_built = small_network();
  // Each arena asks for 100 MiB and the three together for 300 MiB, so a limit applied to one
  // arena at a time would not be enough.
  summed_built.definition.state_bytes = uint64_t{100} << 20;
  summed_built.definition.stack_arena_bytes = uint64_t{100} << 20;
  summed_built.definition.heap_arena_bytes = uint64_t{100} << 20;
  TestModel summed(summed_built.definition, "small-test-model-v1");
  ASSERT_EQ(summed.status(), kOk);
  // Rates no processor runs at, and a hop of more than a second: transforms
  // of millions of points at every hop.
  TestModel one_hertz(model::testing_files::passthrough_definition(1, 481));
  // 3841 bins give a hop of 3840 samples, an ordinary 10 ms at 384 kHz, which leaves the rate as
  // the only thing out of bounds.
  TestModel too_fast(model::testing_files::passthrough_definition(384000, 3841));
  // The reverse case: 8000 Hz is a supported rate, but 8002 bins give a hop of 8001 samples, one
  // sample more than a second.
  TestModel long_hop(model::testing_files::passthrough_definition(8000, 8002));
  // A look-ahead whose stored spectra would need terabytes.
  TestModel far_ahead(passthrough(0xffffffffu));
  ASSERT_EQ(far_ahead.status(), kOk);
  for (const TestModel* model :
       {&starved, &no_hop, &greedy, &summed, &one_hertz, &too_fast, &long_hop, &far_ahead}) {
    // A marker address that is never dereferenced. It shows any write to the output, even one of
    // null, which a pointer starting at null could not.
    Processor* const untouched = reinterpret_cast<Processor*>(uintptr_t{0x1234});
    Processor* p = untouched;
    // The exact code matters: a null model handle would give NullPointer instead, so a model that
    // never loaded cannot pass as a refused one.
    EXPECT_EQ(processor_create(&p, model->get()), code(Status::ModelInvalid));
    EXPECT_EQ(p, untouched);
  }
}

TEST(Processor, InitializationRefusesUnsupportedConfigurations) {
  TestModel model(passthrough(2));
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint64_t frames;
    int32_t expected;
  };
  // Both ends of the rate range, 8000 and 192000, are accepted and their neighbours 7999 and
  // 192001 are not. Zero for rate, channels or frames is refused, as is a frame count of 2^40. The
  // last row shows that sixteen channels are allowed, even with single-frame calls.
  const Case cases[] = {
      {8000, 1, 80, kOk},          {192000, 2, 1920, kOk},
      {7999, 1, 80, kUnsupported}, {192001, 1, 1920, kUnsupported},
      {0, 1, 480, kUnsupported},   {48000, 0, 480, kUnsupported},
      {48000, 1, 0, kUnsupported}, {48000, 1, uint64_t{1} << 40, kUnsupported},
      {48000, 16, 1, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, " +
                 std::to_string(c.frames) + " frames");
    TestProcessor p(model.get());
    // A working configuration first: a refused one must not leave it usable.
    ASSERT_EQ(processor_initialize(p.get(), 48000, 1, 480, false), kOk);
    // Differs from the initial gain of 1.0, so the check at the end can tell a kept value from one
    // put back to its default.
    p.set(ProcessorParameter::VoiceGain, 2.5f);
    EXPECT_EQ(processor_initialize(p.get(), c.rate, c.channels, c.frames, false), c.expected);
    std::vector<float> samples(480, 0.25f);
    // One frame is the wrong count for the configurations of 80 and 1920 frames, so this call may
    // fail even after a successful initialization. The accepted rows therefore only check that the
    // processor no longer reports itself uninitialized.
    const int32_t status = processor_process_interleaved(p.get(), samples.data(), 1, 1);
    if (c.expected == kOk) {
      EXPECT_NE(status, kNotInitialized);
    } else {
      EXPECT_EQ(status, kNotInitialized);
      // An uninitialized processor leaves the samples alone, unlike a frame-count mismatch, which
      // zeroes them.
      EXPECT_EQ(samples, std::vector<float>(480, 0.25f));
    }
    float gain = 0.0f;
    ASSERT_EQ(processor_context_get_parameter(p.context(), ProcessorParameter::VoiceGain, &gain),
              kOk);
    EXPECT_EQ(gain, 2.5f) << "context values survive reconfiguration";
  }
}

// Frame-count mismatches zero the caller's whole buffer, in every layout.
TEST(Processor, FrameCountMismatchZeroesTheBuffer) {
  TestModel model(passthrough(2));
  struct Case {
    bool variable;
    uint64_t frames;
    int32_t expected;
  };
  const Case cases[] = {
      {false, 479, kMismatch}, {false, 481, kMismatch}, {false, 480, kOk},
      {true, 481, kMismatch},  {true, 200, kOk},        {true, 0, kOk},
  };
  for (const Layout layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(layout_name(layout)) + (c.variable ? " variable " : " fixed ") +
                   std::to_string(c.frames));
      TestProcessor p(model.get());
      // With fixed calls 480 is the exact count, so 479 and 481 both fail. With variable calls it
      // is the maximum, so 200 and even 0 pass and only 481 fails.
      ASSERT_EQ(processor_initialize(p.get(), 48000, 2, 480, c.variable), kOk);
      // One frame more than configured, so the oversized call still stays inside the storage.
      LayoutBuffer buffer(layout, 2, 481);
      buffer.fill(0.5f);
      EXPECT_EQ(buffer.process(p.get(), c.frames), c.expected);
      if (c.expected == kMismatch) {
        // Only the frames passed are checked. For 479 frames, anything in the storage beyond the
        // call is not looked at.
        EXPECT_TRUE(buffer.all(c.frames, 0.0f));
      } else if (c.frames == 0) {
        // Asking for 481 frames covers all 2 x 481 samples of the storage in each of the layouts.
        EXPECT_TRUE(buffer.all(481, 0.5f)) << "a call of no frames touches nothing";
      }
    }
  }
}

// Passing fewer channels than configured processes the channels passed until
// the output of the uncollected channels has nowhere to go.
TEST(Processor, FewerChannelsThanConfiguredEventuallyFail) {
  // The one-channel buffer below feeds a processor set up for two, so the second channel's output
  // is never collected. A single call of 480 frames is enough of a backlog to make the next one
  // fail.
  TestModel model(passthrough(2));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 48000, 2, 480, false), kOk);
  p.set(ProcessorParameter::EnhancementLevel, 0.0f);
  LayoutBuffer buffer(Layout::kInterleaved, 1, 480);
  buffer.fill(0.5f);
  EXPECT_EQ(buffer.process(p.get(), 480), kOk);
  // Processing is in place and the first 480 frames lie within the 1440-sample delay, so the
  // buffer may already be silent. Without the refill, the zero check below would prove nothing.
  buffer.fill(0.5f);
  EXPECT_EQ(buffer.process(p.get(), 480), kMismatch);
  EXPECT_TRUE(buffer.all(480, 0.0f));
  // More channels than configured: the extra ones pass untouched.
  LayoutBuffer wide(Layout::kSequential, 3, 480);
  // A fresh processor, because the first one still holds the backlog of its uncollected channel.
  TestProcessor q(model.get());
  ASSERT_EQ(processor_initialize(q.get(), 48000, 2, 480, false), kOk);
  wide.fill(0.5f);
  EXPECT_EQ(wide.process(q.get(), 480), kOk);
  // In the sequential layout channel 2 takes samples 960 to 1439, right behind the two configured
  // channels.
  for (uint64_t i = 0; i < 480; ++i) EXPECT_EQ(wide.at(2, i, 480), 0.5f);
}

TEST(Processor, PlanarCallsTakeAtMostSixteenChannels) {
  TestModel model(passthrough(2));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 48000, 2, 480, false), kOk);
  std::vector<std::vector<float>> storage(17, std::vector<float>(480, 0.5f));
  std::vector<float*> channels;
  for (auto& channel : storage) channels.push_back(channel.data());
  // Too many channels is a refusal of the call's shape, not a frame-count mismatch, so the samples
  // are expected to stay as they were.
  EXPECT_EQ(processor_process_planar(p.get(), channels.data(), 17, 480), kUnsupported);
  EXPECT_EQ(storage[0], std::vector<float>(480, 0.5f));
  // The limit applies to the channels passed, not to those configured: sixteen are fine on a
  // two-channel processor.
  EXPECT_EQ(processor_process_planar(p.get(), channels.data(), 16, 480), kOk);
  // The pointer array itself is valid here. The null entry belongs to one of the two configured
  // channels, so it has to be found by looking at the entries.
  channels[1] = nullptr;
  EXPECT_EQ(processor_process_planar(p.get(), channels.data(), 2, 480), kNull);
}

TEST(Processor, NullPointersAreRefused) {
  TestModel model(passthrough(2));
  TestProcessor p(model.get());
  // Initialized first, so that a null buffer is not hidden behind the not-initialized status.
  ASSERT_EQ(processor_initialize(p.get(), 48000, 1, 480, false), kOk);
  float sample = 0.0f;
  float* channels[] = {&sample};
  float value = 0.0f;
  uint64_t delay = 0;
  bool speech = false;
  Processor* processor = nullptr;
  ProcessorContext* context = nullptr;
  VadContext* vad = nullptr;
  EXPECT_EQ(processor_create(nullptr, model.get()), kNull);
  EXPECT_EQ(processor_create(&processor, nullptr), kNull);
  EXPECT_EQ(processor, nullptr);
  EXPECT_EQ(processor_initialize(nullptr, 48000, 1, 480, false), kNull);
  EXPECT_EQ(processor_process_interleaved(nullptr, &sample, 1, 1), kNull);
  // Passes the configured 480 frames, so the null pointer is the only thing wrong with the call.
  EXPECT_EQ(processor_process_interleaved(p.get(), nullptr, 1, 480), kNull);
  EXPECT_EQ(processor_process_planar(nullptr, channels, 1, 1), kNull);
  EXPECT_EQ(processor_process_planar(p.get(), nullptr, 1, 480), kNull);
  EXPECT_EQ(processor_process_sequential(nullptr, &sample, 1, 1), kNull);
  EXPECT_EQ(processor_process_sequential(p.get(), nullptr, 1, 480), kNull);
  EXPECT_EQ(processor_context_create(nullptr, p.get()), kNull);
  EXPECT_EQ(processor_context_create(&context, nullptr), kNull);
  EXPECT_EQ(processor_context_reset(nullptr), kNull);
  EXPECT_EQ(processor_context_set_parameter(nullptr, ProcessorParameter::Bypass, 0.0f), kNull);
  EXPECT_EQ(processor_context_get_parameter(nullptr, ProcessorParameter::Bypass, &value), kNull);
  EXPECT_EQ(processor_context_get_parameter(p.context(), ProcessorParameter::Bypass, nullptr),
            kNull);
  EXPECT_EQ(processor_context_get_output_delay(nullptr, &delay), kNull);
  EXPECT_EQ(processor_context_get_output_delay(p.context(), nullptr), kNull);
  EXPECT_EQ(vad_context_create(nullptr, p.get()), kNull);
  EXPECT_EQ(vad_context_create(&vad, nullptr), kNull);
  EXPECT_EQ(vad_context_set_parameter(nullptr, VadParameter::Sensitivity, 6.0f), kNull);
  EXPECT_EQ(vad_context_get_parameter(nullptr, VadParameter::Sensitivity, &value), kNull);
  EXPECT_EQ(vad_context_get_parameter(p.vad(), VadParameter::Sensitivity, nullptr), kNull);
  EXPECT_EQ(vad_context_is_speech_detected(nullptr, &speech), kNull);
  EXPECT_EQ(vad_context_is_speech_detected(p.vad(), nullptr), kNull);
  // The failed creations above must not have written a handle, so there is nothing to destroy.
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(vad, nullptr);
  // Destroying null must do nothing. The fixture relies on this too: its destructor passes on
  // context handles that were never created.
  processor_destroy(nullptr);
  processor_context_destroy(nullptr);
  vad_context_destroy(nullptr);
}

TEST(Processor, ProcessorParameterRanges) {
  TestModel model(passthrough(2, 0.6f));
  TestProcessor p(model.get());
  // All rows run on one processor in order, so read_back for a refused value is whatever the
  // earlier rows left. For example, 4.01 is refused and the gain still reads 4.0 from the row
  // before. Reordering rows means working these values out again.
  struct Case {
    ProcessorParameter parameter;
    float value;
    int32_t expected;
    float read_back;  // after the call
  };
  using P = ProcessorParameter;
  // Bypass takes a number from 0.0 to 1.0 but acts as a switch: 0.5 is accepted and reads back as
  // 1.0.
  const Case cases[] = {
      {P::EnhancementLevel, 1.5f, kOutOfRange, 0.6f},
      {P::EnhancementLevel, -0.01f, kOutOfRange, 0.6f},
      {P::EnhancementLevel, kNaN, kOutOfRange, 0.6f},
      {P::EnhancementLevel, 0.0f, kOk, 0.0f},
      {P::EnhancementLevel, 1.0f, kOk, 1.0f},
      {P::VoiceGain, 0.09f, kOutOfRange, 1.0f},
      {P::VoiceGain, 0.1f, kOk, 0.1f},
      {P::VoiceGain, 4.0f, kOk, 4.0f},
      {P::VoiceGain, 4.01f, kOutOfRange, 4.0f},
      {P::VoiceGain, kNaN, kOutOfRange, 4.0f},
      {P::Bypass, 0.5f, kOk, 1.0f},
      {P::Bypass, 0.0f, kOk, 0.0f},
      {P::Bypass, 1.0f, kOk, 1.0f},
      {P::Bypass, 1.5f, kOutOfRange, 1.0f},
      {P::Bypass, -1.0f, kOutOfRange, 1.0f},
      {P::Bypass, kNaN, kOutOfRange, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.parameter)) + " = " +
                 std::to_string(c.value));
    EXPECT_EQ(processor_context_set_parameter(p.context(), c.parameter, c.value), c.expected);
    float value = -1.0f;
    ASSERT_EQ(processor_context_get_parameter(p.context(), c.parameter, &value), kOk);
    EXPECT_EQ(value, c.read_back);
  }
  // A number that belongs to no parameter is refused for reading as well as writing, with the same
  // status as a bad value.
  const auto unknown = static_cast<ProcessorParameter>(7);
  float value = 0.0f;
  EXPECT_EQ(processor_context_set_parameter(p.context(), unknown, 0.5f), kOutOfRange);
  EXPECT_EQ(processor_context_get_parameter(p.context(), unknown, &value), kOutOfRange);
}

// The hold bound is 0.05 s until initialization sets it to 20 hops.
TEST(Processor, DetectorParameterRanges) {
  TestModel model(passthrough(2));
  TestProcessor p(model.get());
  using V = VadParameter;
  struct Case {
    V parameter;
    float value;
    int32_t expected;
  };
  // Reads the value before and after each write, so a refused row must keep whatever was last
  // accepted: after 0.0 is stored, -0.01 fails and 0.0 is still read. State carries over between
  // rows and between the two uses of this lambda.
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.parameter)) + " = " +
                   std::to_string(c.value));
      float before = 0.0f, after = 0.0f;
      ASSERT_EQ(vad_context_get_parameter(p.vad(), c.parameter, &before), kOk);
      EXPECT_EQ(vad_context_set_parameter(p.vad(), c.parameter, c.value), c.expected);
      ASSERT_EQ(vad_context_get_parameter(p.vad(), c.parameter, &after), kOk);
      EXPECT_EQ(after, c.expected == kOk ? c.value : before);
    }
  };
  check({
      {V::SpeechHoldDuration, 0.06f, kOutOfRange},
      {V::SpeechHoldDuration, 0.05f, kOk},
      {V::SpeechHoldDuration, 0.0f, kOk},
      {V::SpeechHoldDuration, -0.01f, kOutOfRange},
      {V::SpeechHoldDuration, kNaN, kOutOfRange},
      {V::Sensitivity, 0.99f, kOutOfRange},
      {V::Sensitivity, 1.0f, kOk},
      {V::Sensitivity, 15.0f, kOk},
      {V::Sensitivity, 15.01f, kOutOfRange},
      {V::Sensitivity, kNaN, kOutOfRange},
      {V::MinimumSpeechDuration, 1.0f, kOk},
      {V::MinimumSpeechDuration, 1.01f, kOutOfRange},
      {V::MinimumSpeechDuration, -0.5f, kOutOfRange},
      {V::MinimumSpeechDuration, 0.0f, kOk},
  });
  // With 10 ms hops the new hold bound is 20 x 0.01 = 0.2 s, four times the one tested above.
  ASSERT_EQ(processor_initialize(p.get(), 44100, 1, 441, false), kOk);
  // The bound itself has to be accepted, so its computation must not round to just below 0.2f.
  check({{V::SpeechHoldDuration, 0.2f, kOk}, {V::SpeechHoldDuration, 0.2001f, kOutOfRange}});
  float value = 0.0f;
  EXPECT_EQ(vad_context_set_parameter(p.vad(), static_cast<V>(3), 0.5f), kOutOfRange);
  EXPECT_EQ(vad_context_get_parameter(p.vad(), static_cast<V>(3), &value), kOutOfRange);
}

// Context handles are shared views: every handle sees every write, and they
// outlive the processor with their last values.
TEST(Processor, ContextHandlesShareStateAndOutliveTheProcessor) {
  TestModel model(passthrough(0));
  // Raw handles instead of TestProcessor, whose destructor frees the contexts before the
  // processor. This test needs the opposite order.
  Processor* p = nullptr;
  ASSERT_EQ(processor_create(&p, model.get()), kOk);
  ProcessorContext *a = nullptr, *b = nullptr;
  VadContext* vad = nullptr;
  ASSERT_EQ(processor_context_create(&a, p), kOk);
  ASSERT_EQ(processor_context_create(&b, p), kOk);
  ASSERT_EQ(vad_context_create(&vad, p), kOk);
  // Written through one handle and read through the other. If each handle kept its own copy, the
  // second would still report 1.0.
  ASSERT_EQ(processor_context_set_parameter(a, ProcessorParameter::VoiceGain, 3.0f), kOk);
  float gain = 0.0f;
  ASSERT_EQ(processor_context_get_parameter(b, ProcessorParameter::VoiceGain, &gain), kOk);
  EXPECT_EQ(gain, 3.0f);

  ASSERT_EQ(processor_initialize(p, 48000, 1, 480, false), kOk);
  const Signal input = noise(1, 480 * 4, 1);
  Signal output;
  ASSERT_EQ(run(p, Layout::kInterleaved, input, output, {480}), kOk);
  bool speech = false;
  ASSERT_EQ(vad_context_is_speech_detected(vad, &speech), kOk);
  EXPECT_TRUE(speech);
  // From here on only the context handles keep the shared state alive. Destroying one of them must
  // not take it away from the others.
  processor_destroy(p);
  processor_context_destroy(a);
  // Cleared so that the true expected below has to come from the handle and not from the earlier
  // read.
  speech = false;
  ASSERT_EQ(vad_context_is_speech_detected(vad, &speech), kOk);
  EXPECT_TRUE(speech) << "the last decision stays readable";
  uint64_t delay = 0;
  ASSERT_EQ(processor_context_get_output_delay(b, &delay), kOk);
  // No look-ahead and calls of exactly one hop leave only the STFT hop of 480 samples.
  EXPECT_EQ(delay, 480u);
  // Parameter writes and reset requests still succeed, although no processor is left to act on
  // them.
  EXPECT_EQ(processor_context_set_parameter(b, ProcessorParameter::Bypass, 1.0f), kOk);
  EXPECT_EQ(processor_context_reset(b), kOk);
  processor_context_destroy(b);
  vad_context_destroy(vad);
}

// A reset requested before initialization is carried out by the first call
// that processes; one requested on a processor that then fails a call is
// carried out all the same.
TEST(Processor, ResetRequestIsCarriedOutByTheNextProcessingCall) {
  TestModel model(passthrough(2));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 48000, 1, 480, false), kOk);
  // At level 0.0 the output is the input delayed by 1440 samples, so what comes out can be
  // predicted exactly.
  p.set(ProcessorParameter::EnhancementLevel, 0.0f);
  // Six hops outlast the three-hop delay. By the end of the run noise is coming out, and without a
  // reset the next call would go on with it.
  const Signal input = noise(1, 480 * 6, 2);
  Signal output;
  ASSERT_EQ(run(p.get(), Layout::kInterleaved, input, output, {480}), kOk);
  ASSERT_EQ(processor_context_reset(p.context()), kOk);
  // Refused call: the reset still happens, so the next output is the prefill.
  LayoutBuffer buffer(Layout::kInterleaved, 1, 481);
  EXPECT_EQ(buffer.process(p.get(), 481), kMismatch);
  // The refused call zeroed the buffer. Filling it again gives the next call a non-zero input, so
  // the silence checked below must come from the processor.
  buffer.fill(0.5f);
  ASSERT_EQ(buffer.process(p.get(), 480), kOk);
  // The reset restores the full delay of 1440 zeros, and this call takes the first 480 of them.
  EXPECT_TRUE(buffer.all(480, 0.0f));
}

}  // namespace
}  // namespace corvane::sdk
