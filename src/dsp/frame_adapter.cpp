#include "dsp/frame_adapter.h"

#include <algorithm>
#include <numeric>

#include "base/panic.h"

namespace corvane::dsp {

uint64_t frame_latency(uint64_t num_frames, uint64_t hop, bool allow_variable_frames) {
  CVN_CHECK(num_frames > 0 && hop > 0, "frame latency needs frames and a hop");
  const uint64_t fixed = num_frames % hop == 0 ? 0 : hop - std::gcd(num_frames, hop);
  return fixed + (allow_variable_frames ? hop : 0);
}

FrameAdapter::FrameAdapter(uint16_t num_channels, uint64_t num_frames, uint64_t hop,
                           bool allow_variable_frames)
    : hop_block_(num_channels, hop),
      num_frames_(num_frames),
      hop_(hop),
      frame_latency_(dsp::frame_latency(num_frames, hop, allow_variable_frames)),
      allow_variable_frames_(allow_variable_frames) {
  CVN_CHECK(num_channels > 0, "frame adapter needs at least one channel");
  const uint64_t capacity = frame_latency_ + std::max(num_frames, hop);
  // Short calls wait for a hop to fill on the way in; long calls drain whole
  // hops and wait on the way out. Either way the latency is paid once.
  const bool input_waits = num_frames < hop;
  input_ = RingSet(num_channels, capacity, input_waits ? frame_latency_ : 0);
  output_ = RingSet(num_channels, capacity, input_waits ? 0 : frame_latency_);
}

void FrameAdapter::reset() {
  input_.reset();
  output_.reset();
}

uint16_t FrameAdapter::handled_channels(const CallerBuffer& buffer) const {
  return std::min(buffer.num_channels, num_channels());
}

bool FrameAdapter::push_input(const CallerBuffer& buffer, uint64_t n) {
  bool complete = true;
  for (uint16_t c = 0; c < handled_channels(buffer); ++c) {
    const ChannelRun run = caller_channel(buffer, c, n);
    complete &= input_.ring(c).push(run.first, n, run.stride) == n;
  }
  return complete;
}

void FrameAdapter::pop_hop() {
  for (uint16_t c = 0; c < num_channels(); ++c) {
    const std::span<float> channel = hop_block_.channel(c);
    const uint64_t got = input_.ring(c).pop(channel.data(), hop_);
    // A channel the caller did not pass runs dry; it must not carry the
    // previous hop's samples into this one.
    std::fill(channel.begin() + static_cast<std::ptrdiff_t>(got), channel.end(), 0.0f);
  }
}

bool FrameAdapter::pop_output(const CallerBuffer& buffer, uint64_t n) {
  bool complete = true;
  for (uint16_t c = 0; c < handled_channels(buffer); ++c) {
    const ChannelRun run = caller_channel(buffer, c, n);
    complete &= output_.ring(c).pop(run.first, n, run.stride) == n;
  }
  return complete;
}

bool FrameAdapter::fail(const CallerBuffer& buffer, uint64_t n) {
  zero_caller_buffer(buffer, n);
  return false;
}

}  // namespace corvane::dsp
