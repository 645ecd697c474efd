/*
 * Carves one zeroed, 64-byte aligned block into three regions with different lifetimes. The state
 * region only grows, the stack gives bytes back from the top down, and the heap splits and merges
 * blocks so that results can be freed in any order. Allocation rounds each start up to 64 bytes
 * and wraps the memory in a tensor; stack and heap tensors also carry their arena and a slot or
 * record number, which release() takes back. An in-use flag in each region guards against nested
 * operations.
 */
#include "nerva/arena.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/panic.h"

namespace corvane::nerva {
namespace {

using ull = unsigned long long;

uint8_t* align_up(uint8_t* p) {
  return reinterpret_cast<uint8_t*>(align64(reinterpret_cast<uintptr_t>(p)));
}

uint64_t element_count(const Dims& slots) { return slots[0] * slots[1] * slots[2] * slots[3]; }

// Sets an allocator's in-use flag for one operation; nested use is a bug.
class InUse {
 public:
  explicit InUse(bool& flag) : flag_(flag) {
    CVN_CHECK(!flag_, "arena re-entered while an allocation or release is running");
    flag_ = true;
  }
  ~InUse() { flag_ = false; }

 private:
  bool& flag_;
};

}  // namespace

// ---------------------------------------------------------------- StackArena

StackArena::StackArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {}

Tensor StackArena::allocate(std::span<const uint64_t> shape) {
  const Dims slots = Tensor::shape_slots_of(shape);
  const uint64_t n = element_count(slots);
  InUse guard(in_use_);
  const uint64_t i = count_;
  CVN_CHECK(i < kMaxSlots, "stack arena has no free slot (%u tensors alive)", kMaxSlots);
  uint8_t* start = align_up(base_ + top_);
  // The end offset includes the alignment gap. With an aligned base and top_ at 20, three floats
  // start at 64 and end at 76.
  const uint64_t end = static_cast<uint64_t>(start - base_) + 4 * n;
  // The sizes come from the model file; compare rather than write past the block.
  CVN_CHECK(end <= capacity_,
            "Failed to allocate %llu bytes: stack arena exhausted (%llu bytes free)",
            static_cast<ull>(4 * n), static_cast<ull>(capacity_ - top_));
  live_mask_ |= uint64_t{1} << i;
  // The slot remembers gap and payload together (56 in that example), so release() can restore
  // top_ exactly by subtraction.
  advance_[i] = end - top_;
  count_ += 1;
  top_ += advance_[i];
  if (top_ > high_water_) high_water_ = top_;
  return Tensor::from_stack_slot(this, static_cast<uint32_t>(i), reinterpret_cast<float*>(start),
                                 shape.size(), slots);
}

void StackArena::release(uint32_t slot) {
  // Runs from tensor destructors: never throws. Slot indices come only from
  // allocate(), so the guard below is defensive.
  if (slot >= kMaxSlots || in_use_) return;
  in_use_ = true;
  live_mask_ &= ~(uint64_t{1} << slot);
  // One past the highest live slot. With slots 0 to 2 allocated and 1 already released, releasing
  // 2 leaves mask 0b001, so keep is 1 and both upper slots are popped. The empty mask is handled
  // apart because __builtin_clzll(0) is undefined.
  const uint64_t keep = live_mask_ == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(live_mask_));
  if (keep < count_) {
    for (uint64_t j = keep; j < count_; ++j) {
      top_ -= advance_[j];
      advance_[j] = 0;
    }
    count_ = keep;
  }
  in_use_ = false;
}

// ----------------------------------------------------------------- HeapArena

HeapArena::HeapArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {
  blocks_[0] = Block{capacity, 0, 0, 0, 0, 0, 1};
  spare_count_ = 0;
  // Pushed in descending order so that the first split pops record 1. Record 0 starts as the whole
  // region and remains the head: splits keep the lower part in the old record, and merges keep the
  // lower record.
  for (uint32_t r = kMaxSlots - 1; r >= 1; --r) spare_[spare_count_++] = static_cast<uint8_t>(r);
  head_ = 0;
}

HeapArena::Allocation HeapArena::allocate(uint64_t count) {
  const uint64_t bytes = 4 * count;
  InUse guard(in_use_);
  int best = -1;
  uint64_t best_need = 0;
  for (int r = head_;;) {
    const Block& b = blocks_[r];
    if (b.free) {
      const uint64_t address = reinterpret_cast<uintptr_t>(base_) + b.offset;
      // Blocks may begin at unaligned offsets, so the gap counts towards the need. After five
      // floats at offset 0 of an aligned base, the next block begins at 20, and ten floats there
      // need 44 + 40 = 84 bytes.
      const uint64_t need = (align64(address) - address) + bytes;
      // The strict comparison keeps the block at the lowest address when sizes tie.
      if (b.size >= need && (best < 0 || b.size < blocks_[best].size)) {
        best = r;
        best_need = need;
      }
    }
    if (!b.has_next) break;
    r = b.next;
  }
  if (best < 0) {
    panic("Failed to allocate %llu bytes: memory is too fragmented (%llu bytes free)",
          static_cast<ull>(bytes), static_cast<ull>(capacity_ - used_));
  }
  Block& b = blocks_[best];
  // An exact fit takes the whole block and needs no spare record, so it works even when the spares
  // have run out.
  if (b.size > best_need) {
    CVN_CHECK(spare_count_ > 0, "heap arena has no spare block record");
    const uint8_t r = spare_[--spare_count_];
    blocks_[r] = Block{b.size - best_need, b.offset + best_need, b.has_next, b.next, 1,
                       static_cast<uint8_t>(best), 1};
    // b.next still names the old follower here; its back link must be set before b.next is
    // overwritten with the new record.
    if (b.has_next) blocks_[b.next].prev = r;
    b.size = best_need;
    b.has_next = 1;
    b.next = r;
  }
  b.free = 0;
  used_ += b.size;
  if (b.offset + b.size > high_water_) high_water_ = b.offset + b.size;
  float* data = reinterpret_cast<float*>(align_up(base_ + b.offset));
  return {data, count, static_cast<uint32_t>(best)};
}

Tensor HeapArena::allocate_tensor(std::span<const uint64_t> shape) {
  const Dims slots = Tensor::shape_slots_of(shape);
  const Allocation a = allocate(element_count(slots));
  return Tensor::from_heap_block(this, a.record, a.data, shape.size(), slots);
}

// Merges the following block into this one. The caller must have checked that a next block exists
// and that both are free. The lower record survives, so offset and head_ need no change.
void HeapArena::absorb_next(uint8_t record) {
  Block& b = blocks_[record];
  const uint8_t next = b.next;
  Block& n = blocks_[next];
  b.size += n.size;
  b.has_next = n.has_next;
  b.next = n.next;
  if (n.has_next) blocks_[n.next].prev = record;
  // The links of n have been copied out by now; clearing it any earlier would lose the rest of the
  // chain.
  n = Block{};
  spare_[spare_count_++] = next;
}

void HeapArena::release(uint32_t record) {
  // Runs from tensor destructors: never throws (see StackArena::release).
  if (record >= kMaxSlots || in_use_ || blocks_[record].free) return;
  in_use_ = true;
  const auto i = static_cast<uint8_t>(record);
  blocks_[i].free = 1;
  used_ -= blocks_[i].size;
  // Merging forward first lets the backward merge take the already enlarged block. With both
  // neighbours free, three blocks become one under the previous record, and no two free blocks
  // stay adjacent.
  if (blocks_[i].has_next && blocks_[blocks_[i].next].free) absorb_next(i);
  if (blocks_[i].has_prev && blocks_[blocks_[i].prev].free) absorb_next(blocks_[i].prev);
  in_use_ = false;
}

// --------------------------------------------------------------- StateRegion

StateRegion::StateRegion(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {}

Tensor StateRegion::allocate(std::span<const uint64_t> shape) {
  const Dims slots = Tensor::shape_slots_of(shape);
  const uint64_t n = element_count(slots);
  InUse guard(in_use_);
  uint8_t* start = align_up(base_ + used_);
  const uint64_t end = static_cast<uint64_t>(start - base_) + 4 * n;
  CVN_CHECK(end <= capacity_,
            "Failed to allocate %llu bytes: state region exhausted (%llu bytes free)",
            static_cast<ull>(4 * n), static_cast<ull>(capacity_ - used_));
  used_ = end;
  std::memset(start, 0, 4 * n);
  return Tensor::borrowed(reinterpret_cast<float*>(start), n, shape.size(), slots,
                          Tensor::contiguous_strides(slots));
}

// -------------------------------------------------------------------- Arenas

const char* arena_error_name(ArenaError error) {
  switch (error) {
    case ArenaError::TooManyElements: return "TooManyElements";
    case ArenaError::OutOfMemory: return "OutOfMemory";
    case ArenaError::ZeroAlloc: return "ZeroAlloc";
    case ArenaError::InvalidAlign: return "InvalidAlign";
  }
  return "?";
}

Arenas::Result Arenas::create(uint64_t state_bytes, uint64_t stack_bytes, uint64_t heap_bytes) {
  constexpr uint64_t kSignedMax = std::numeric_limits<int64_t>::max();
  // Sizes near 2^64 would wrap while aligning; they are far beyond any count anyway.
  if (state_bytes > kSignedMax || stack_bytes > kSignedMax || heap_bytes > kSignedMax) {
    return {nullptr, ArenaError::TooManyElements};
  }
  // Each size is at most 2^63 - 1 here, so align64 cannot wrap, and the 128-bit sum holds all
  // three before the range check.
  const unsigned __int128 sum = static_cast<unsigned __int128>(align64(state_bytes)) +
                                align64(stack_bytes) + heap_bytes;
  if (sum > kSignedMax) return {nullptr, ArenaError::TooManyElements};
  uint64_t total = static_cast<uint64_t>(sum);
  // Three empty regions still get a real block, so a null result from the allocator can only mean
  // failure.
  if (total == 0) total = 1;
  if (total > kSignedMax - 63) return {nullptr, ArenaError::InvalidAlign};
  // The requested size is rounded up because aligned_alloc expects a multiple of the alignment.
  void* block = std::aligned_alloc(kAlign, align64(total));
  if (block == nullptr) return {nullptr, ArenaError::OutOfMemory};
  std::memset(block, 0, total);

  std::unique_ptr<Arenas> arenas(new Arenas());
  arenas->block_ = static_cast<uint8_t*>(block);
  arenas->block_size_ = total;
  uint8_t* state = arenas->block_;
  // Rounding the first two sizes keeps every region's base aligned. Sizes 100, 200 and 50 put the
  // stack at 128 and the heap at 384, for a total of 434 and an allocation of 448 bytes.
  uint8_t* stack = state + align64(state_bytes);
  uint8_t* heap = stack + align64(stack_bytes);
  // The arenas cannot be assigned, so the default-constructed members are rebuilt in place once
  // their base addresses are known.
  new (&arenas->state_) StateRegion(state, state_bytes);
  new (&arenas->stack_) StackArena(stack, stack_bytes);
  new (&arenas->heap_) HeapArena(heap, heap_bytes);
  // On success the error field carries no meaning; the non-null pointer is what tells the outcome.
  return {std::move(arenas), ArenaError::OutOfMemory};
}

Arenas::~Arenas() { std::free(block_); }

}  // namespace corvane::nerva
