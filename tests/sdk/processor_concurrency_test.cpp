// Processors on several threads at once, and contexts written from other
// threads while their processor runs. Also built with ThreadSanitizer
// (CORVANE_TSAN), which reports any unsynchronised access.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "model/test_files.h"
#include "sdk/processor_fixture.h"

namespace corvane::sdk {
namespace {

using namespace testing_support;

// One stream on its own processor: what it delivers for a fixed input.
Signal process_stream(const Model* model, Layout layout, const Signal& input, uint32_t rate,
                      uint64_t frames) {
  TestProcessor p(model);
  EXPECT_EQ(processor_initialize(p.get(), rate, static_cast<uint16_t>(input.size()), frames, false),
            0);
  EXPECT_EQ(
      processor_context_set_parameter(p.context(), ProcessorParameter::EnhancementLevel, 0.8f), 0);
  EXPECT_NE(p.vad(), nullptr);
  Signal output;
  EXPECT_EQ(run(p.get(), layout, input, output, {frames}), 0);
  return output;
}

// Processors share only the read-only model: streams run on four threads
// give exactly what each gives on its own, for the pass-through and the
// network model alike.
TEST(ProcessorConcurrency, ManyProcessorsOnSeveralThreads) {
  TestModel passthrough_model(passthrough(2));
  TestModel network_model(small_network().definition, "small-test-model-v1");
  struct Stream {
    const Model* model;
    Layout layout;
    uint32_t rate;
    uint64_t frames;
    Signal input;
    Signal expected;
    Signal got;
  };
  std::vector<Stream> streams;
  for (int i = 0; i < 8; ++i) {
    const bool network = i % 2 == 1;
    const uint32_t rate = network ? 16000 : 48000;
    const uint64_t frames = network ? 16 : 480;
    Stream s{network ? network_model.get() : passthrough_model.get(),
             kLayouts[i % 3],
             rate,
             frames,
             noise(static_cast<uint16_t>(1 + i % 3), frames * 60, 100 + i),
             {},
             {}};
    s.expected = process_stream(s.model, s.layout, s.input, s.rate, s.frames);
    streams.push_back(std::move(s));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&streams, t] {
      for (size_t i = t; i < streams.size(); i += 4) {
        Stream& s = streams[i];
        s.got = process_stream(s.model, s.layout, s.input, s.rate, s.frames);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Stream& s : streams) EXPECT_EQ(mismatches(s.got, s.expected), 0u);
}

// While one thread processes, two others write every parameter, request
// resets and read the decision and the delay. Every call succeeds and the
// output stays finite and bounded.
TEST(ProcessorConcurrency, ContextsWrittenWhileProcessing) {
  TestModel model(passthrough(2));
  TestProcessor p(model.get());
  ASSERT_EQ(processor_initialize(p.get(), 48000, 2, 256, true), 0);
  ProcessorContext* shared = nullptr;
  VadContext* shared_vad = nullptr;
  ASSERT_EQ(processor_context_create(&shared, p.get()), 0);
  ASSERT_EQ(vad_context_create(&shared_vad, p.get()), 0);

  // The writer and the processor move in rounds: round k's writes are issued
  // before call k is made, and the writer stays at most kSlack rounds ahead of
  // the calls. So every call meets fresh writes, and the two sides overlap
  // wherever the machine lets them, on one core as on many.
  constexpr int kRounds = 600;
  constexpr int kSlack = 4;
  std::atomic<int> rounds_written{0};
  std::atomic<int> calls_made{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (i - calls_made.load() > kSlack && !done.load()) std::this_thread::yield();
      processor_context_set_parameter(shared, ProcessorParameter::EnhancementLevel,
                                      (i % 11) / 10.0f);
      processor_context_set_parameter(shared, ProcessorParameter::VoiceGain, 0.1f + (i % 5) * 0.9f);
      processor_context_set_parameter(shared, ProcessorParameter::Bypass,
                                      (i % 7 == 0) ? 1.0f : 0.0f);
      vad_context_set_parameter(shared_vad, VadParameter::SpeechHoldDuration, (i % 20) * 0.01f);
      vad_context_set_parameter(shared_vad, VadParameter::Sensitivity, 1.0f + i % 15);
      vad_context_set_parameter(shared_vad, VadParameter::MinimumSpeechDuration, (i % 10) * 0.1f);
      if (i % 50 == 0) processor_context_reset(shared);
      rounds_written.store(i + 1);
    }
  });
  std::atomic<int> reads{0};
  std::thread reader([&] {
    uint64_t delay = 0;
    bool speech = false;
    float value = 0.0f;
    while (!done.load()) {
      processor_context_get_output_delay(shared, &delay);
      vad_context_is_speech_detected(shared_vad, &speech);
      processor_context_get_parameter(shared, ProcessorParameter::EnhancementLevel, &value);
      vad_context_get_parameter(shared_vad, VadParameter::SpeechHoldDuration, &value);
      reads.fetch_add(1);
      std::this_thread::yield();
    }
  });

  const Signal input = noise(2, 256, 7, 0.25f);
  LayoutBuffer buffer(Layout::kPlanar, 2, 256);
  const uint64_t calls[] = {256, 100, 0, 255, 31};
  // A failure ends the rounds (not the test) so that both threads can be joined.
  bool failed = false;
  for (int i = 0; i < kRounds && !failed; ++i) {
    while (rounds_written.load() <= i) std::this_thread::yield();
    const uint64_t n = calls[i % 5];
    buffer.load(input, 0, n);
    const int code = buffer.process(p.get(), n);
    EXPECT_EQ(code, 0) << i;
    failed = code != 0;
    for (uint16_t c = 0; c < 2 && !failed; ++c) {
      for (uint64_t k = 0; k < n && !failed; ++k) {
        const float x = buffer.at(c, k, n);
        failed = !(std::isfinite(x) && std::fabs(x) <= 4.0f * 0.25f * 2);
        EXPECT_FALSE(failed) << "call " << i << ": " << x;
      }
    }
    calls_made.store(i + 1);
    // The reader has read at least once before the last rounds, whatever the scheduler did.
    if (i == kRounds - kSlack - 1) {
      while (reads.load() == 0) std::this_thread::yield();
    }
  }
  done = true;
  writer.join();
  reader.join();
  // The last round's writes are what the contexts hold afterwards.
  float level = -1.0f, gain = -1.0f, hold = -1.0f;
  EXPECT_EQ(processor_context_get_parameter(shared, ProcessorParameter::EnhancementLevel, &level), 0);
  EXPECT_EQ(processor_context_get_parameter(shared, ProcessorParameter::VoiceGain, &gain), 0);
  EXPECT_EQ(vad_context_get_parameter(shared_vad, VadParameter::SpeechHoldDuration, &hold), 0);
  constexpr int kLast = kRounds - 1;
  EXPECT_FLOAT_EQ(level, (kLast % 11) / 10.0f);
  EXPECT_FLOAT_EQ(gain, 0.1f + (kLast % 5) * 0.9f);
  EXPECT_FLOAT_EQ(hold, (kLast % 20) * 0.01f);
  processor_context_destroy(shared);
  vad_context_destroy(shared_vad);
}

}  // namespace
}  // namespace corvane::sdk
