#pragma once

#include <cstdint>
#include <vector>

#include "dsp/block_tools.h"

namespace corvane::dsp {

// A single-channel ring of samples. The read and write positions run over
// twice the capacity (mirror indexing), so a full ring (write - read ==
// capacity) and an empty one (write == read) are told apart and every slot is
// usable.
class ChannelRing {
 public:
  explicit ChannelRing(uint64_t capacity);

  uint64_t capacity() const { return capacity_; }
  uint64_t filled() const { return (2 * capacity_ + write_ - read_) % (2 * capacity_); }
  uint64_t free_space() const { return capacity_ - filled(); }

  // Copies min(n, free space) samples, taking every `stride`-th one from src;
  // returns how many were copied.
  uint64_t push(const float* src, uint64_t n, uint64_t stride = 1);
  // Copies min(n, filled) samples into every `stride`-th slot of dst; returns
  // how many were copied.
  uint64_t pop(float* dst, uint64_t n, uint64_t stride = 1);
  // Appends n zeros; false (and nothing appended) when they do not fit.
  bool push_zeros(uint64_t n);
  void clear() { read_ = write_; }

 private:
  uint64_t slot(uint64_t position) const {
    return position < capacity_ ? position : position - capacity_;
  }
  uint64_t advance(uint64_t position, uint64_t n) const {
    position += n;
    return position >= 2 * capacity_ ? position - 2 * capacity_ : position;
  }

  std::vector<float> storage_;
  uint64_t capacity_;
  uint64_t read_ = 0;
  uint64_t write_ = 0;
};

// One ring per channel, all of one capacity, each holding `latency` zeros
// after creation and after every reset.
class RingSet {
 public:
  RingSet() = default;
  RingSet(uint16_t channels, uint64_t capacity, uint64_t latency);

  void reset();

  uint16_t channels() const { return static_cast<uint16_t>(rings_.size()); }
  uint64_t capacity() const { return capacity_; }
  uint64_t latency() const { return latency_; }
  ChannelRing& ring(uint16_t c) { return rings_[c]; }
  const ChannelRing& ring(uint16_t c) const { return rings_[c]; }

  // Every channel of the block into (out of) its ring; true only when every
  // channel moved all of its frames.
  bool push_block(const PlanarBlock& block);
  bool pop_block(const PlanarBlock& block);

 private:
  void prefill();

  std::vector<ChannelRing> rings_;
  uint64_t capacity_ = 0;
  uint64_t latency_ = 0;
};

}  // namespace corvane::dsp
