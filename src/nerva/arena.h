#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "nerva/tensor.h"

namespace corvane::nerva {

inline constexpr uint64_t kAlign = 64;
inline constexpr uint32_t kMaxSlots = 64;

inline constexpr uint64_t align64(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Temporaries of one forward pass, reclaimed last-in-first-out: releasing an
// older slot only clears its live bit; its bytes return once every slot above
// it has been released too.
class StackArena {
 public:
  StackArena() = default;
  StackArena(uint8_t* base, uint64_t capacity);
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  // A contiguous tensor of the given shape; elements are not initialised.
  Tensor allocate(std::span<const uint64_t> shape);
  Tensor allocate(std::initializer_list<uint64_t> shape) {
    return allocate(std::span<const uint64_t>(shape.begin(), shape.size()));
  }
  void release(uint32_t slot);

  uint64_t capacity() const { return capacity_; }
  uint64_t top() const { return top_; }
  uint64_t count() const { return count_; }
  uint64_t live_mask() const { return live_mask_; }
  uint64_t high_water() const { return high_water_; }

 private:
  uint8_t* base_ = nullptr;
  uint64_t capacity_ = 0;
  bool in_use_ = false;
  std::array<uint64_t, kMaxSlots> advance_{};
  uint64_t count_ = 0;
  uint64_t top_ = 0;
  uint64_t live_mask_ = 0;
  uint64_t high_water_ = 0;
};

// Results that must outlive temporaries allocated after them: best-fit over
// at most 64 blocks that tile the region in address order.
class HeapArena {
 public:
  struct Block {
    uint64_t size = 0;
    uint64_t offset = 0;
    uint8_t has_next = 0;
    uint8_t next = 0;
    uint8_t has_prev = 0;
    uint8_t prev = 0;
    uint8_t free = 0;
  };
  struct Allocation {
    float* data;
    uint64_t count;
    uint32_t record;
  };

  HeapArena() = default;
  HeapArena(uint8_t* base, uint64_t capacity);
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  Allocation allocate(uint64_t count);
  // A contiguous HeapBlock tensor of the given shape.
  Tensor allocate_tensor(std::span<const uint64_t> shape);
  Tensor allocate_tensor(std::initializer_list<uint64_t> shape) {
    return allocate_tensor(std::span<const uint64_t>(shape.begin(), shape.size()));
  }
  void release(uint32_t record);

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }
  uint64_t high_water() const { return high_water_; }
  const Block& block(uint32_t record) const { return blocks_[record]; }
  uint8_t spare_count() const { return spare_count_; }

 private:
  void absorb_next(uint8_t record);

  uint8_t* base_ = nullptr;
  uint64_t capacity_ = 0;
  bool in_use_ = false;
  std::array<Block, kMaxSlots> blocks_{};
  uint64_t used_ = 0;
  std::array<uint8_t, kMaxSlots> spare_{};
  uint8_t spare_count_ = 0;
  uint8_t head_ = 0;
  uint64_t high_water_ = 0;  // highest byte (from base) any allocation reached
};

// Recurrent state that persists between hops; zero-filled, never released.
class StateRegion {
 public:
  StateRegion() = default;
  StateRegion(uint8_t* base, uint64_t capacity);
  StateRegion(const StateRegion&) = delete;
  StateRegion& operator=(const StateRegion&) = delete;

  // Zero-filled elements as a Borrowed contiguous tensor.
  Tensor allocate(std::span<const uint64_t> shape);
  Tensor allocate(std::initializer_list<uint64_t> shape) {
    return allocate(std::span<const uint64_t>(shape.begin(), shape.size()));
  }
  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }

 private:
  uint8_t* base_ = nullptr;
  uint64_t capacity_ = 0;
  bool in_use_ = false;
  uint64_t used_ = 0;
};

enum class ArenaError { TooManyElements, OutOfMemory, ZeroAlloc, InvalidAlign };
const char* arena_error_name(ArenaError error);

// The three regions of one model runner in one 64-byte aligned block:
// state, then stack, then heap. Not movable: tensors point at the arenas.
class Arenas {
 public:
  struct Result;
  static Result create(uint64_t state_bytes, uint64_t stack_bytes, uint64_t heap_bytes);
  ~Arenas();
  Arenas(const Arenas&) = delete;
  Arenas& operator=(const Arenas&) = delete;

  StateRegion& state() { return state_; }
  StackArena& stack() { return stack_; }
  HeapArena& heap() { return heap_; }
  uint8_t* block() const { return block_; }
  uint64_t block_size() const { return block_size_; }

 private:
  Arenas() = default;
  uint8_t* block_ = nullptr;
  uint64_t block_size_ = 0;
  StateRegion state_;
  StackArena stack_;
  HeapArena heap_;
};

struct Arenas::Result {
  std::unique_ptr<Arenas> arenas;  // null on failure
  ArenaError error = ArenaError::OutOfMemory;
};

}  // namespace corvane::nerva
