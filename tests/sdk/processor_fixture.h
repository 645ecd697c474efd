#pragma once

// Shared pieces of the processor tests: model files made by the writer, a
// processor owner, and a caller buffer in each of the three layouts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/model_writer.h"
#include "model/test_files.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

namespace corvane::sdk::testing_support {

using Signal = std::vector<std::vector<float>>;  // [channel][frame]

// A loaded model and the bytes it borrows.
class TestModel {
 public:
  explicit TestModel(const model::ModelDefinition& definition,
                     const std::string& id = "test-passthrough-v1")
      : bytes_(model::write_model_file(id, definition).bytes) {
    status_ = model_create_from_buffer(&handle_, bytes_.data(), bytes_.size());
  }
  ~TestModel() { model_destroy(handle_); }
  TestModel(const TestModel&) = delete;
  TestModel& operator=(const TestModel&) = delete;

  Model* get() const { return handle_; }
  int32_t status() const { return status_; }
  // Lets a test drop the handle early; the bytes stay.
  void release_handle() {
    model_destroy(handle_);
    handle_ = nullptr;
  }

 private:
  model::AlignedBytes bytes_;
  Model* handle_ = nullptr;
  int32_t status_ = -1;
};

// A model without a network at 48 kHz with 481 bins (10 ms hops).
inline model::ModelDefinition passthrough(uint32_t lookahead_hops,
                                          std::optional<float> default_level = std::nullopt,
                                          std::optional<float> secondary_mix = std::nullopt) {
  model::ModelDefinition d = model::testing_files::passthrough_definition();
  d.lookahead_hops = lookahead_hops;
  d.default_level = default_level;
  d.secondary_mix = secondary_mix;
  return d;
}

// The toy network of the model tests, with working memory to spare.
inline model::BuiltDefinition small_network() {
  model::BuiltDefinition built = model::testing_files::small_definition();
  built.definition.state_bytes = 1 << 14;
  built.definition.stack_arena_bytes = 1 << 17;
  built.definition.heap_arena_bytes = 1 << 17;
  return built;
}

// Owns a processor and its context handles.
class TestProcessor {
 public:
  explicit TestProcessor(const Model* model) { status_ = processor_create(&processor_, model); }
  ~TestProcessor() {
    vad_context_destroy(vad_);
    processor_context_destroy(context_);
    processor_destroy(processor_);
  }
  TestProcessor(const TestProcessor&) = delete;
  TestProcessor& operator=(const TestProcessor&) = delete;

  Processor* get() const { return processor_; }
  int32_t status() const { return status_; }
  ProcessorContext* context() {
    if (!context_) processor_context_create(&context_, processor_);
    return context_;
  }
  VadContext* vad() {
    if (!vad_) vad_context_create(&vad_, processor_);
    return vad_;
  }
  uint64_t output_delay() {
    uint64_t delay = 0;
    EXPECT_EQ(processor_context_get_output_delay(context(), &delay), 0);
    return delay;
  }
  void set(ProcessorParameter parameter, float value) {
    ASSERT_EQ(processor_context_set_parameter(context(), parameter, value), 0);
  }
  bool speech() {
    bool detected = false;
    EXPECT_EQ(vad_context_is_speech_detected(vad(), &detected), 0);
    return detected;
  }

 private:
  Processor* processor_ = nullptr;
  ProcessorContext* context_ = nullptr;
  VadContext* vad_ = nullptr;
  int32_t status_ = -1;
};

enum class Layout { kInterleaved, kPlanar, kSequential };

inline const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::kInterleaved:
      return "interleaved";
    case Layout::kPlanar:
      return "planar";
    case Layout::kSequential:
      return "sequential";
  }
  return "?";
}

inline constexpr Layout kLayouts[] = {Layout::kInterleaved, Layout::kPlanar, Layout::kSequential};

// A caller's buffer in one layout, sized once so that a call through it
// allocates nothing.
class LayoutBuffer {
 public:
  LayoutBuffer(Layout layout, uint16_t channels, uint64_t max_frames)
      : layout_(layout),
        channels_(channels),
        storage_(static_cast<size_t>(channels) * max_frames),
        pointers_(channels) {}

  // Element (c, i) of a call of n frames.
  float& at(uint16_t c, uint64_t i, uint64_t n) {
    switch (layout_) {
      case Layout::kInterleaved:
        return storage_[i * channels_ + c];
      case Layout::kPlanar:
        return storage_[c * (storage_.size() / channels_) + i];
      case Layout::kSequential:
        break;
    }
    return storage_[c * n + i];
  }

  void load(const Signal& input, uint64_t offset, uint64_t n) {
    for (uint16_t c = 0; c < channels_; ++c) {
      for (uint64_t i = 0; i < n; ++i) at(c, i, n) = input[c][offset + i];
    }
  }
  void store(Signal& output, uint64_t offset, uint64_t n) {
    for (uint16_t c = 0; c < channels_; ++c) {
      for (uint64_t i = 0; i < n; ++i) output[c][offset + i] = at(c, i, n);
    }
  }
  void fill(float value) { std::fill(storage_.begin(), storage_.end(), value); }
  bool all(uint64_t n, float value) {
    for (uint16_t c = 0; c < channels_; ++c) {
      for (uint64_t i = 0; i < n; ++i) {
        if (at(c, i, n) != value) return false;
      }
    }
    return true;
  }

  // The processing call for this layout, `channels` passed.
  int32_t process(Processor* p, uint64_t n) { return process(p, n, channels_); }
  int32_t process(Processor* p, uint64_t n, uint16_t passed_channels) {
    switch (layout_) {
      case Layout::kInterleaved:
        return processor_process_interleaved(p, storage_.data(), passed_channels, n);
      case Layout::kPlanar:
        for (uint16_t c = 0; c < channels_; ++c) pointers_[c] = &at(c, 0, n);
        return processor_process_planar(p, pointers_.data(), passed_channels, n);
      case Layout::kSequential:
        return processor_process_sequential(p, storage_.data(), passed_channels, n);
    }
    return -1;
  }

 private:
  Layout layout_;
  uint16_t channels_;
  std::vector<float> storage_;
  std::vector<float*> pointers_;
};

inline Signal noise(uint16_t channels, uint64_t frames, uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  Signal s(channels, std::vector<float>(frames));
  for (auto& channel : s) {
    for (float& x : channel) x = dist(rng);
  }
  return s;
}

inline Signal silence(uint16_t channels, uint64_t frames) {
  return Signal(channels, std::vector<float>(frames, 0.0f));
}

// The same input, `delay` frames later, with zeros in front.
inline Signal delayed(const Signal& input, uint64_t delay) {
  Signal out = silence(static_cast<uint16_t>(input.size()), input[0].size());
  for (size_t c = 0; c < input.size(); ++c) {
    for (uint64_t t = delay; t < input[c].size(); ++t) out[c][t] = input[c][t - delay];
  }
  return out;
}

// Runs the whole signal through the processor in calls of the given sizes
// (cycled), stopping at the first call that fails; returns that status.
inline int32_t run(Processor* p, Layout layout, const Signal& input, Signal& output,
                   const std::vector<uint64_t>& call_sizes) {
  const uint16_t channels = static_cast<uint16_t>(input.size());
  uint64_t max_frames = 0;
  for (uint64_t n : call_sizes) max_frames = std::max(max_frames, n);
  LayoutBuffer buffer(layout, channels, std::max<uint64_t>(max_frames, 1));
  output = silence(channels, input[0].size());
  uint64_t offset = 0;
  for (size_t k = 0; offset < input[0].size(); ++k) {
    const uint64_t n =
        std::min<uint64_t>(call_sizes[k % call_sizes.size()], input[0].size() - offset);
    buffer.load(input, offset, n);
    const int32_t status = buffer.process(p, n);
    if (status != 0) return status;
    buffer.store(output, offset, n);
    offset += n;
  }
  return 0;
}

// The largest absolute difference over all samples from `from` on.
inline float max_difference(const Signal& a, const Signal& b, uint64_t from = 0) {
  float worst = 0.0f;
  for (size_t c = 0; c < a.size(); ++c) {
    for (uint64_t t = from; t < a[c].size(); ++t)
      worst = std::max(worst, std::fabs(a[c][t] - b[c][t]));
  }
  return worst;
}

// Number of samples that differ in any bit, with the first one in `where`.
inline uint64_t mismatches(const Signal& a, const Signal& b, std::string* where = nullptr) {
  uint64_t count = 0;
  for (size_t c = 0; c < a.size(); ++c) {
    for (uint64_t t = 0; t < a[c].size(); ++t) {
      if (std::memcmp(&a[c][t], &b[c][t], sizeof(float)) != 0) {
        if (count == 0 && where) {
          *where = "channel " + std::to_string(c) + " frame " + std::to_string(t) + ": " +
                   std::to_string(a[c][t]) + " vs " + std::to_string(b[c][t]);
        }
        ++count;
      }
    }
  }
  return count;
}

}  // namespace corvane::sdk::testing_support
