// The typed layer over the SDK: status conversion with its fixed texts, and
// the checks the wrapper makes before it calls the processor.
#include "enhancer/wrapper/sdk_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "enhancer/catalogue.h"
#include "model/model_writer.h"

namespace corvane::enhancer::wrapper {
namespace {

using Kind = SdkError::Kind;

// Codes with a meaning of their own map to one kind each, while 6, 105 and -3, which have none,
// must become Unknown and keep their number in both texts. The texts are compared whole, so
// rewording one in the wrapper means changing this table too.
TEST(SdkErrorTest, EveryStatusCodeHasItsVariantMessageAndShortForm) {
  struct Case {
    int32_t code;
    Kind kind;
    const char* short_form;
    const char* message;
  };
  const Case cases[] = {
      {2, Kind::ParameterOutOfRange, "ParameterOutOfRange",
       "Parameter value is outside the acceptable range. Check documentation for valid values."},
      {3, Kind::ModelNotInitialized, "ModelNotInitialized",
       "Model must be initialized before calling this operation. Call `Processor::initialize` "
       "first."},
      {4, Kind::AudioConfigUnsupported, "AudioConfigUnsupported",
       "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"},
      {5, Kind::AudioConfigMismatch, "AudioConfigMismatch",
       "Audio buffer configuration differs from the one provided during initialization"},
      {7, Kind::Internal, "Internal", "Internal error occurred. Contact support."},
      {8, Kind::ParameterFixed, "ParameterFixed",
       "The requested parameter is read-only for this model type and cannot be modified."},
      {100, Kind::ModelInvalid, "ModelInvalid",
       "The model file is invalid or corrupted. Verify the file is correct."},
      {101, Kind::ModelVersionUnsupported, "ModelVersionUnsupported",
       "The model file version is not compatible with this SDK version."},
      {102, Kind::ModelFilePathInvalid, "ModelFilePathInvalid",
       "The path to the model file is invalid"},
      {103, Kind::FileSystemError, "FileSystemError",
       "The model file cannot be opened due to a filesystem error. Verify that the file exists."},
      {104, Kind::ModelDataUnaligned, "ModelDataUnaligned",
       "The model data is not aligned to 64 bytes."},
      {6, Kind::Unknown, "Unknown(6)", "Unknown error code: 6"},
      {105, Kind::Unknown, "Unknown(105)", "Unknown error code: 105"},
      {-3, Kind::Unknown, "Unknown(-3)", "Unknown error code: -3"},
  };
  for (const Case& c : cases) {
    // All rows share the checks below, so a failure is traceable to its row only through the code
    // printed here.
    SCOPED_TRACE(c.code);
    const SdkResult<void> converted = check_status(c.code, "test");
    // Fatal on purpose: error() is read right after and needs a failed result.
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().kind(), c.kind);
    EXPECT_EQ(converted.error().code(), c.code);
    EXPECT_EQ(converted.error().short_form(), c.short_form);
    EXPECT_EQ(converted.error().message(), c.message);
  }
  // Codes 0 and 1 are left out of the table because neither yields an error value: 0 converts to
  // success, and 1 throws, as the next test shows.
  EXPECT_TRUE(check_status(0, "test").ok());
}

// Status 1 is not returned as an SdkError but raised as a Panic.
TEST(SdkErrorTest, NullPointerStatusIsAnInternalFailure) {
  try {
    (void)check_status(1, "processor_initialize");
    // FAIL records the failure and returns rather than throwing, so the handler below cannot
    // swallow it.
    FAIL() << "status 1 was accepted";
  } catch (const Panic& e) {
    // The operation name given to check_status must appear in the panic text, since it is what
    // tells the reader which call failed.
    EXPECT_NE(std::string(e.what()).find("processor_initialize"), std::string::npos) << e.what();
  }
}

// A processor on the embedded 48 kHz pass-through model.
Processor make_processor() {
  auto model = Model::from_bytes(embedded_model_file(EnhancerModel::WrenS));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a Processor.
  EXPECT_TRUE(model.ok());
  // The processor keeps the model alive after the wrapper is dropped.
  auto processor = Processor::create(model.value());
  EXPECT_TRUE(processor.ok());
  return std::move(processor).take();
}

// Samples start at 0.001 and rise by 0.001, so none is zero and a buffer that was wrongly zeroed
// differs from its copy. The longest ramp used here, 961 samples, peaks at 0.961 and stays below
// full scale.
std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.001f * static_cast<float>(i + 1);
  return v;
}

TEST(SdkWrapperTest, ModelIsRefusedOnUnalignedBytes) {
  // The same bytes that make_processor loads successfully, placed 8 bytes off the alignment
  // boundary, so alignment alone can explain the refusal.
  const auto copy = model::AlignedBytes::copy_of(embedded_model_file(EnhancerModel::WrenS), 8);
  const auto model = Model::from_bytes(copy.span());
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.error().kind(), Kind::ModelDataUnaligned);
}

TEST(SdkWrapperTest, NothingIsProcessedBeforeASuccessfulInitialize) {
  Processor processor = make_processor();
  // 480 mono samples are exactly the frame configured at the end of the test, so the earlier
  // refusals come from the processor's state and not from the buffer's size.
  std::vector<float> frame = ramp(480);
  const std::vector<float> original = frame;
  // The planar view refers to the memory of `frame` itself, so the comparison with `original`
  // covers both calls.
  std::vector<std::span<float>> planar{frame};
  EXPECT_EQ(processor.process_interleaved(frame).error().kind(), Kind::ModelNotInitialized);
  EXPECT_EQ(processor.process_planar(planar).error().kind(), Kind::ModelNotInitialized);

  // Only the rate differs from the initialize that succeeds below. A refused configuration must
  // leave the processor uninitialized, with zero channels and still unwilling to process.
  const SdkResult<void> refused = processor.initialize(7999, 1, 480, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Kind::AudioConfigUnsupported);
  EXPECT_FALSE(processor.initialized());
  EXPECT_EQ(processor.num_channels(), 0);
  EXPECT_EQ(processor.process_interleaved(frame).error().kind(), Kind::ModelNotInitialized);
  EXPECT_EQ(frame, original);

  ASSERT_TRUE(processor.initialize(48000, 1, 480, false).ok());
  EXPECT_TRUE(processor.initialized());
  EXPECT_EQ(processor.num_channels(), 1);
  // The very buffer refused before is now accepted.
  EXPECT_TRUE(processor.process_interleaved(frame).ok());
}

TEST(SdkWrapperTest, InterleavedLengthMustBeWholeFrames) {
  Processor processor = make_processor();
  // Two channels of 480 frames make 960 interleaved samples per call. The lengths below are chosen
  // around that: 961 does not divide by 2, and 958 gives 479 whole frames.
  ASSERT_TRUE(processor.initialize(48000, 2, 480, false).ok());

  // Not a whole number of frames: refused here, so the samples stay as they
  // were (the processor would have zeroed them).
  std::vector<float> odd = ramp(961);
  const std::vector<float> original = odd;
  EXPECT_EQ(processor.process_interleaved(odd).error().kind(), Kind::AudioConfigMismatch);
  EXPECT_EQ(odd, original);

  // Whole frames, but not as many as configured: the processor's refusal.
  std::vector<float> short_frame = ramp(958);
  EXPECT_EQ(processor.process_interleaved(short_frame).error().kind(), Kind::AudioConfigMismatch);
  // An empty view (of host memory, so not null) reaches the processor too.
  EXPECT_EQ(processor.process_interleaved(std::span(short_frame).first(0)).error().kind(),
            Kind::AudioConfigMismatch);

  std::vector<float> frame = ramp(960);
  EXPECT_TRUE(processor.process_interleaved(frame).ok());
}

TEST(SdkWrapperTest, PlanarViewsMustMatchTheConfiguration) {
  Processor processor = make_processor();
  ASSERT_TRUE(processor.initialize(48000, 2, 480, false).ok());
  std::vector<float> left = ramp(480), right = ramp(480), longer = ramp(481);
  const std::vector<float> original = left;

  // Against two channels of 480 frames, the first three lists have the wrong number of views, and
  // the last has the right number but a second view of 481 samples.
  const std::vector<std::span<float>> none;
  const std::vector<std::span<float>> one{left};
  const std::vector<std::span<float>> three{left, right, right};
  const std::vector<std::span<float>> unequal{left, longer};
  for (const auto* views : {&none, &one, &three, &unequal}) {
    EXPECT_EQ(processor.process_planar(*views).error().kind(), Kind::AudioConfigMismatch);
  }
  // `left` is the first view in three of the refused lists, so a write made before the check would
  // show here.
  EXPECT_EQ(left, original);

  const std::vector<std::span<float>> both{left, right};
  EXPECT_TRUE(processor.process_planar(both).ok());
}

TEST(SdkWrapperTest, SeventeenChannelsWorkInterleavedButNotPlanar) {
  Processor processor = make_processor();
  // The configuration itself accepts 17 channels; the limit belongs to the planar call alone.
  ASSERT_TRUE(processor.initialize(48000, 17, 480, false).ok());
  std::vector<std::vector<float>> channels(17, ramp(480));
  std::vector<std::span<float>> views(channels.begin(), channels.end());
  // 17 views match the configuration and are still refused, as Unsupported rather than Mismatch.
  // With one view removed, the 16 left no longer match the 17 configured channels, and the kind
  // changes to Mismatch.
  EXPECT_EQ(processor.process_planar(views).error().kind(), Kind::AudioConfigUnsupported);
  views.pop_back();
  EXPECT_EQ(processor.process_planar(views).error().kind(), Kind::AudioConfigMismatch);
  EXPECT_EQ(channels[0], ramp(480));

  // The same 17 channels in one buffer of 17 x 480 = 8160 samples go through.
  std::vector<float> interleaved(17 * 480, 0.25f);
  EXPECT_TRUE(processor.process_interleaved(interleaved).ok());
}

TEST(SdkWrapperTest, VadParametersAreCheckedByTheDetector) {
  Processor processor = make_processor();
  ASSERT_TRUE(processor.initialize(48000, 1, 480, false).ok());
  VadContext vad = processor.vad_context();
  EXPECT_FALSE(vad.is_speech_detected());
  // 15.0 is accepted and 15.5 below is refused; likewise a hold of 0.2 passes and 0.25 does not.
  EXPECT_TRUE(vad.set_parameter(VadParameter::Sensitivity, 15.0f).ok());
  EXPECT_TRUE(vad.set_parameter(VadParameter::SpeechHoldDuration, 0.2f).ok());
  // NAN has a case of its own because every ordered comparison with it is false, so a check
  // written as "below minimum or above maximum" would let it through.
  for (const auto& [parameter, value] : {std::pair{VadParameter::Sensitivity, 15.5f},
                                         std::pair{VadParameter::SpeechHoldDuration, 0.25f},
                                         std::pair{VadParameter::MinimumSpeechDuration, NAN}}) {
    const SdkResult<void> set = vad.set_parameter(parameter, value);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().kind(), Kind::ParameterOutOfRange);
  }
}

TEST(SdkWrapperTest, VadContextOutlivesItsProcessor) {
  // Declared outside the block and filled inside it, so that the context is still there once the
  // processor has been destroyed.
  std::optional<VadContext> vad;
  {
    Processor processor = make_processor();
    ASSERT_TRUE(processor.initialize(48000, 1, 480, false).ok());
    vad.emplace(processor.vad_context());
    std::vector<float> loud(480);
    for (int hop = 0; hop < 6; ++hop) {
      // Refilled for every hop because processing works in place and overwrites the buffer. The
      // tone is about 993 Hz at 48 kHz (0.13 x 48000 / 2π), and six hops of 480 frames last 60 ms.
      for (size_t i = 0; i < loud.size(); ++i) loud[i] = 0.5f * std::sin(0.13f * float(i));
      ASSERT_TRUE(processor.process_interleaved(loud).ok());
    }
  }
  // The processor is gone by now, yet the context still reports the detection made while it was
  // running.
  EXPECT_TRUE(vad->is_speech_detected());
}

}  // namespace
}  // namespace corvane::enhancer::wrapper
