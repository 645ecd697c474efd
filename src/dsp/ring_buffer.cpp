/*
 * Moves samples between caller memory and per-channel rings that wrap at the end of storage, and
 * keeps a set of such rings in step. A push or pop moves what fits or what is there and returns
 * the count; the block calls turn a short count into false, but samples already moved stay moved.
 * Zeros written at creation and reset come out ahead of any audio, which gives the set its delay.
 */
#include "dsp/ring_buffer.h"

#include <algorithm>

#include "base/panic.h"

namespace corvane::dsp {
namespace {

void copy_strided_in(float* dst, const float* src, uint64_t n, uint64_t stride) {
  if (stride == 1) {
    std::copy_n(src, n, dst);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) dst[i] = src[i * stride];
}

void copy_strided_out(float* dst, const float* src, uint64_t n, uint64_t stride) {
  if (stride == 1) {
    std::copy_n(src, n, dst);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) dst[i * stride] = src[i];
}

}  // namespace

ChannelRing::ChannelRing(uint64_t capacity) : storage_(capacity, 0.0f), capacity_(capacity) {
  CVN_CHECK(capacity > 0, "ring capacity must be positive");
}

// Each copy is at most two contiguous runs: up to the end of storage, then
// from its start.
uint64_t ChannelRing::push(const float* src, uint64_t n, uint64_t stride) {
  const uint64_t count = std::min(n, free_space());
  const uint64_t start = slot(write_);
  // With capacity 8, start 6 and count 5, first is 2: slots 6 and 7 are filled, then slots 0 to 2.
  const uint64_t first = std::min(count, capacity_ - start);
  copy_strided_in(storage_.data() + start, src, first, stride);
  if (count > first) copy_strided_in(storage_.data(), src + first * stride, count - first, stride);
  // count never exceeds capacity_, so the single subtraction in advance() is enough to bring the
  // position back below twice the capacity.
  write_ = advance(write_, count);
  return count;
}

uint64_t ChannelRing::pop(float* dst, uint64_t n, uint64_t stride) {
  const uint64_t count = std::min(n, filled());
  const uint64_t start = slot(read_);
  const uint64_t first = std::min(count, capacity_ - start);
  copy_strided_out(dst, storage_.data() + start, first, stride);
  if (count > first) copy_strided_out(dst + first * stride, storage_.data(), count - first, stride);
  read_ = advance(read_, count);
  return count;
}

bool ChannelRing::push_zeros(uint64_t n) {
  if (n > free_space()) return false;
  const uint64_t start = slot(write_);
  const uint64_t first = std::min(n, capacity_ - start);
  std::fill_n(storage_.data() + start, first, 0.0f);
  std::fill_n(storage_.data(), n - first, 0.0f);
  write_ = advance(write_, n);
  return true;
}

RingSet::RingSet(uint16_t channels, uint64_t capacity, uint64_t latency)
    : capacity_(capacity), latency_(latency) {
  CVN_CHECK(latency < capacity, "assertion failed: latency < frame_capacity");
  rings_.reserve(channels);
  for (uint16_t c = 0; c < channels; ++c) rings_.emplace_back(capacity);
  prefill();
}

void RingSet::prefill() {
  for (ChannelRing& ring : rings_) {
    CVN_CHECK(ring.push_zeros(latency_), "Ringbuf should be large enough!");
  }
}

void RingSet::reset() {
  // Emptying the rings first guarantees room for the zeros; old samples stay in storage but are no
  // longer readable.
  for (ChannelRing& ring : rings_) ring.clear();
  prefill();
}

bool RingSet::push_block(const PlanarBlock& block) {
  CVN_CHECK(block.channels() == channels(), "block has %u channels, ring set %u",
            block.channels(), channels());
  bool complete = true;
  for (uint16_t c = 0; c < channels(); ++c) {
    // The &= still runs the push after an earlier channel fell short, so no ring is skipped.
    // FrameAdapter::process() reads the fill level of ring 0 alone.
    complete &= rings_[c].push(block.channel(c).data(), block.frames()) == block.frames();
  }
  return complete;
}

bool RingSet::pop_block(const PlanarBlock& block) {
  CVN_CHECK(block.channels() == channels(), "block has %u channels, ring set %u",
            block.channels(), channels());
  bool complete = true;
  for (uint16_t c = 0; c < channels(); ++c) {
    // After a short pop the rest of the channel keeps its previous contents.
    complete &= rings_[c].pop(block.channel(c).data(), block.frames()) == block.frames();
  }
  return complete;
}

}  // namespace corvane::dsp
