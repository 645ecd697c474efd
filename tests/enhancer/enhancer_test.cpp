// The enhancer object itself: what the exported boundary cannot show.
#include <gtest/gtest.h>

#include <vector>

#include "enhancer/catalogue.h"
#include "enhancer/processing_enhancer.h"
#include "support/allocation_counter.h"

namespace corvane::enhancer {
namespace {

// Wraps part of a vector as a buffer holding its address as an integer, so the vector must outlive
// the buffer and not reallocate. A len of 0 stands for the whole samples.size(), not what remains
// after offset, so a non-zero offset needs an explicit len.
NativeAudioBufferMut buffer_of(std::vector<float>& samples, size_t offset = 0, size_t len = 0) {
  return {reinterpret_cast<uintptr_t>(samples.data() + offset), len ? len : samples.size()};
}

TEST(EnhancerTest, ProcessingAllocatesNothing) {
  EnhancerSettings settings;
  settings.sample_rate = 48000;
  settings.num_channels = 2;
  settings.samples_per_channel = 480;
  settings.model = EnhancerModel::PloverL;
  settings.vad.sensitivity = 5.0f;
  auto made = ProcessingEnhancer::make(settings, catalogue_slot(settings.model).model());
  ASSERT_TRUE(made.ok()) << made.error().message();
  ProcessingEnhancer& enhancer = *made.value();

  std::vector<float> frame(960, 0.25f);
  // The same 960 floats serve as two planar channels of 480. The list is built before the scope
  // opens, since its own allocation would otherwise be counted.
  const std::vector<NativeAudioBufferMut> planar = {buffer_of(frame, 0, 480),
                                                    buffer_of(frame, 480, 480)};
  const testing::AllocationScope scope;
  for (int call = 0; call < 10; ++call) {
    ASSERT_TRUE(enhancer.process(buffer_of(frame)).ok());
    auto speech = enhancer.process_with_vad(buffer_of(frame));
    ASSERT_TRUE(speech.ok());
    ASSERT_TRUE(enhancer.process_planar(planar).ok());
  }
  EXPECT_EQ(scope.allocations(), 0u);
}

// Refusals come back as errors and leave the lock usable; anything thrown
// inside the lock poisons it.
TEST(EnhancerTest, OnlyInternalFailuresPoison) {
  EnhancerSettings settings;
  settings.sample_rate = 16000;
  settings.num_channels = 1;
  settings.samples_per_channel = 160;
  settings.model = EnhancerModel::WrenS;
  auto made = Enhancer::create(settings);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Enhancer& enhancer = *made.value();

  // With one channel any length is a whole number of frames, so 161 samples fail only for
  // exceeding the configured 160.
  std::vector<float> frame(161, 0.1f);
  const Result<void> refused = enhancer.process(buffer_of(frame));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EnhancerError::Kind::Model);
  EXPECT_TRUE(enhancer.process(buffer_of(frame, 0, 160)).ok());

  // The length is right, so the null address alone causes the throw. This must follow the
  // successful call above, because the enhancer refuses everything afterwards.
  EXPECT_THROW((void)enhancer.process(NativeAudioBufferMut{0, 160}), ForeignInputError);
  EXPECT_THROW((void)enhancer.process(buffer_of(frame, 0, 160)), PoisonedLockError);
  // Even an empty channel list throws here, so poisoning is reported ahead of the mismatch error.
  EXPECT_THROW((void)enhancer.process_planar({}), PoisonedLockError);
}

}  // namespace
}  // namespace corvane::enhancer
