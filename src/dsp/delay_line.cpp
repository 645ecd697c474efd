/*
 * Delays a block in place: its samples are pushed into the rings first, because the pop then
 * overwrites the same memory.
 */
#include "dsp/delay_line.h"

#include "base/panic.h"

namespace corvane::dsp {

DelayLine::DelayLine(uint16_t channels, uint64_t capacity, uint64_t latency)
    : rings_(channels, capacity, latency) {}

void DelayLine::process(const PlanarBlock& block) {
  CVN_CHECK(rings_.push_block(block), "assertion failed: self.rb.push_block(block)");
  CVN_CHECK(rings_.pop_block(block), "assertion failed: self.rb.pop_block(block)");
}

}  // namespace corvane::dsp
