#pragma once

#include <cstdint>

#include "dsp/block_tools.h"
#include "dsp/ring_buffer.h"

namespace corvane::dsp {

// Holds a planar block back by a fixed number of samples per channel, so the
// dry signal lines up with what comes out of the enhancement path.
class DelayLine {
 public:
  DelayLine() = default;
  // `capacity` must exceed `latency` by at least the largest block passed to
  // process().
  DelayLine(uint16_t channels, uint64_t capacity, uint64_t latency);

  // Replaces the block by the samples `latency` frames earlier.
  void process(const PlanarBlock& block);
  void reset() { rings_.reset(); }

  uint64_t latency() const { return rings_.latency(); }
  uint64_t capacity() const { return rings_.capacity(); }

 private:
  RingSet rings_;
};

}  // namespace corvane::dsp
