#pragma once

// Drives the enhancer of a dlopen'ed libcorvane.so the way a host does: every
// method call on a freshly cloned handle, every argument in a library buffer.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bindings/host_library.h"

namespace corvane::testing {

// What a call reported: its status code and, for codes 1 and 2, the message.
struct Outcome {
  int8_t code = 0;
  std::string message;
};

struct Settings {
  uint32_t rate;
  uint16_t channels;
  uint32_t samples;
  int32_t model;  // 1 PloverL, 2 WrenS, 3 WrenL
  std::optional<float> hold = {}, sensitivity = {}, minimum = {};
};

class HostEnhancer {
 public:
  explicit HostEnhancer(const Api& api) : api_(api) {}

  // Returns the handle (0 on failure) and the outcome.
  std::pair<uint64_t, Outcome> create(const Settings& s) const {
    CallStatus status = Api::fresh();
    const uint64_t handle =
        api_.enhancer_new(api_.buffer(settings_bytes(s.rate, s.channels, s.samples, s.model, s.hold,
                                                     s.sensitivity, s.minimum)
                                          .v),
                          &status);
    return {handle, outcome(status)};
  }

  Outcome process(uint64_t handle, const float* samples, uint64_t len) const {
    CallStatus status = Api::fresh();
    api_.process(clone(handle), api_.buffer(frame_bytes(samples, len).v), &status);
    return outcome(status);
  }

  std::pair<bool, Outcome> process_with_vad(uint64_t handle, const float* samples,
                                            uint64_t len) const {
    CallStatus status = Api::fresh();
    const int8_t speech =
        api_.process_with_vad(clone(handle), api_.buffer(frame_bytes(samples, len).v), &status);
    EXPECT_TRUE(speech == 0 || speech == 1) << int(speech);
    return {speech == 1, outcome(status)};
  }

  // One {pointer, length} per channel.
  Outcome process_planar(uint64_t handle,
                         const std::vector<std::pair<const float*, uint64_t>>& channels) const {
    Bytes bytes;
    bytes.i32(static_cast<int32_t>(channels.size()));
    for (const auto& [ptr, len] : channels) bytes.u64(reinterpret_cast<uintptr_t>(ptr)).u64(len);
    CallStatus status = Api::fresh();
    api_.process_planar(clone(handle), api_.buffer(bytes.v), &status);
    return outcome(status);
  }

  uint64_t clone(uint64_t handle) const {
    CallStatus status = Api::fresh();
    const uint64_t copy = api_.clone(handle, &status);
    EXPECT_EQ(status.code, 0);
    return copy;
  }

  void free(uint64_t handle) const {
    CallStatus status = Api::fresh();
    api_.free(handle, &status);
    EXPECT_EQ(status.code, 0);
  }

 private:
  Outcome outcome(CallStatus& status) const {
    Outcome out{status.code, {}};
    if (status.code == 1) {
      const DecodedError error = decode_error(api_.take_error(status));
      EXPECT_EQ(error.variant, 1);
      out.message = error.message;
    } else if (status.code == 2) {
      out.message = api_.take_message(status);
    }
    return out;
  }

  const Api& api_;
};

// Channel c of a multi-tone test signal: tones well inside the band every
// model passes at every supported rate, faded in so the onset adds no
// broadband click.
inline std::vector<std::vector<float>> test_signal(uint32_t rate, int channels, size_t length) {
  std::vector<std::vector<float>> out(channels, std::vector<float>(length));
  const size_t fade = rate / 50;
  for (int c = 0; c < channels; ++c) {
    for (size_t n = 0; n < length; ++n) {
      const double t = static_cast<double>(n) / rate;
      double x = 0.25 * std::sin(2 * M_PI * (180.0 + 110.0 * c) * t + c) +
                 0.15 * std::sin(2 * M_PI * (1250.0 - 70.0 * c) * t);
      if (n < fade) x *= 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(n) / fade);
      out[c][n] = static_cast<float>(x);
    }
  }
  return out;
}

// A suite that loads libcorvane.so once, as a host does, and drives it
// through a HostEnhancer.
class LoadedLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = new HostLibrary(CORVANE_LIBRARY_PATH);
    api_ = new Api(*library_);
  }
  static void TearDownTestSuite() {
    delete api_;
    delete library_;
  }
  static inline HostLibrary* library_ = nullptr;
  static inline Api* api_ = nullptr;
  HostEnhancer host{*api_};
};

}  // namespace corvane::testing
