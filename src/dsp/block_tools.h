#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::dsp {

// A planar block of audio owned elsewhere: `channels` runs of `frames` samples
// laid out one after the other.
class PlanarBlock {
 public:
  PlanarBlock() = default;
  PlanarBlock(float* data, uint16_t channels, uint64_t frames)
      : data_(data), channels_(channels), frames_(frames) {}

  uint16_t channels() const { return channels_; }
  uint64_t frames() const { return frames_; }
  std::span<float> channel(uint16_t c) const {
    return {data_ + static_cast<uint64_t>(c) * frames_, frames_};
  }
  float* data() const { return data_; }

 private:
  float* data_ = nullptr;
  uint16_t channels_ = 0;
  uint64_t frames_ = 0;
};

// Owns the storage of a planar block; allocated once, reused for every hop.
class PlanarBuffer {
 public:
  PlanarBuffer() = default;
  PlanarBuffer(uint16_t channels, uint64_t frames)
      : storage_(static_cast<uint64_t>(channels) * frames, 0.0f),
        channels_(channels),
        frames_(frames) {}

  PlanarBlock block() { return {storage_.data(), channels_, frames_}; }
  std::span<float> channel(uint16_t c) { return block().channel(c); }
  uint16_t channels() const { return channels_; }
  uint64_t frames() const { return frames_; }

 private:
  std::vector<float> storage_;
  uint16_t channels_ = 0;
  uint64_t frames_ = 0;
};

// The three ways a caller can hand us its samples.
enum class SampleLayout : uint8_t {
  kInterleaved,  // frame after frame, one sample per channel in each
  kPlanar,       // one pointer per channel
  kSequential,   // channel 0's samples, then channel 1's, ...
};

// A caller's buffer as passed to one processing call. The channel count is the
// caller's: it is the interleave stride, the length of the pointer array or the
// number of channel runs, whatever the configured channel count is.
struct CallerBuffer {
  SampleLayout layout = SampleLayout::kInterleaved;
  float* samples = nullptr;           // interleaved and sequential
  float* const* channels = nullptr;   // planar
  uint16_t num_channels = 0;

  static CallerBuffer interleaved(float* samples, uint16_t num_channels) {
    return {SampleLayout::kInterleaved, samples, nullptr, num_channels};
  }
  static CallerBuffer planar(float* const* channels, uint16_t num_channels) {
    return {SampleLayout::kPlanar, nullptr, channels, num_channels};
  }
  static CallerBuffer sequential(float* samples, uint16_t num_channels) {
    return {SampleLayout::kSequential, samples, nullptr, num_channels};
  }
};

// Where channel c of a call of `num_frames` frames starts, and the distance
// between its consecutive samples. Null when the caller gave no storage for it.
struct ChannelRun {
  float* first = nullptr;
  uint64_t stride = 1;
};
ChannelRun caller_channel(const CallerBuffer& buffer, uint16_t c, uint64_t num_frames);

// True when every channel the call names has storage behind it.
bool caller_buffer_usable(const CallerBuffer& buffer);

// Sets all num_frames x num_channels samples of the caller's buffer to 0.0
// (channels without storage are skipped).
void zero_caller_buffer(const CallerBuffer& buffer, uint64_t num_frames);

}  // namespace corvane::dsp
