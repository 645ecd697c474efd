#pragma once

#include <cstdint>
#include <utility>

#include "base/panic.h"
#include "dsp/block_tools.h"
#include "dsp/ring_buffer.h"

namespace corvane::dsp {

// The extra latency needed so that calls of `num_frames` frames can always be
// answered in full when the signal is processed in hops of `hop` samples: the
// largest remainder (k x num_frames) mod hop over one common period, which is
// hop - gcd(num_frames, hop), or 0 when num_frames is a multiple of hop. Calls
// of any size up to num_frames need one more hop on top.
uint64_t frame_latency(uint64_t num_frames, uint64_t hop, bool allow_variable_frames);

// Re-blocks caller frames into hops and hops back into caller frames with a
// constant latency of frame_latency() samples. Everything is allocated here;
// process() only copies.
class FrameAdapter {
 public:
  FrameAdapter() = default;
  FrameAdapter(uint16_t num_channels, uint64_t num_frames, uint64_t hop,
               bool allow_variable_frames);

  uint16_t num_channels() const { return hop_block_.channels(); }
  uint64_t num_frames() const { return num_frames_; }
  uint64_t hop() const { return hop_; }
  uint64_t frame_latency() const { return frame_latency_; }
  bool allow_variable_frames() const { return allow_variable_frames_; }
  const RingSet& input() const { return input_; }
  const RingSet& output() const { return output_; }

  // Whether a call of n frames fits the configuration.
  bool accepts(uint64_t n) const {
    return allow_variable_frames_ ? n <= num_frames_ : n == num_frames_;
  }

  // Buffers the call's n frames, hands every complete hop to on_hop (a planar
  // num_channels x hop block, changed in place) and writes n frames of output
  // back into the caller's buffer. On any failure every sample of the caller's
  // buffer is set to 0.0 and false is returned; samples already buffered stay
  // buffered. Any hops already complete are processed even for n = 0.
  template <class OnHop>
  bool process(const CallerBuffer& buffer, uint64_t n, OnHop&& on_hop) {
    CVN_CHECK(num_channels() > 0, "frame adapter used before it was configured");
    if (!accepts(n) || (n > 0 && !caller_buffer_usable(buffer))) return fail(buffer, n);
    if (!push_input(buffer, n)) return fail(buffer, n);
    while (input_.ring(0).filled() >= hop_) {
      pop_hop();
      on_hop(hop_block_.block());
      if (!output_.push_block(hop_block_.block())) return fail(buffer, n);
    }
    if (output_.ring(0).filled() < n) return fail(buffer, n);
    if (buffer.num_channels == 0) return true;
    if (!pop_output(buffer, n)) return fail(buffer, n);
    return true;
  }

  // Both ring sets back to their prefill.
  void reset();

 private:
  uint16_t handled_channels(const CallerBuffer& buffer) const;
  bool push_input(const CallerBuffer& buffer, uint64_t n);
  void pop_hop();
  bool pop_output(const CallerBuffer& buffer, uint64_t n);
  bool fail(const CallerBuffer& buffer, uint64_t n);

  RingSet input_;
  RingSet output_;
  PlanarBuffer hop_block_;
  uint64_t num_frames_ = 0;
  uint64_t hop_ = 0;
  uint64_t frame_latency_ = 0;
  bool allow_variable_frames_ = false;
};

}  // namespace corvane::dsp
