/*
 * Pins down the memory layer: tensor shapes and strides, and the three regions that Arenas carves
 * from one block for state, stack and heap use. Tensor sizes are given in floats while arena sizes
 * and offsets are in bytes, so most expected values carry a factor of 4 and a rounding to 64.
 * Exhaustion is expected to raise Panic and leave earlier allocations intact, whereas a failed
 * Arenas::create reports an error code and a null pointer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "nerva/arena.h"

namespace corvane::nerva {
namespace {

using ::testing::HasSubstr;

// Takes its sizes as stack, heap, state, while Arenas::create wants state, stack, heap. Tensors
// taken from the arenas must be declared after the fixture so that they are destroyed before it.
struct Fixture {
  explicit Fixture(uint64_t stack = 64 * 1024, uint64_t heap = 64 * 1024, uint64_t state = 1024)
      : arenas(Arenas::create(state, stack, heap).arenas) {}
  std::unique_ptr<Arenas> arenas;
};

TEST(Tensor, ShapeStridesAndContiguity) {
  Tensor t = Tensor::owned({3, 4});
  EXPECT_EQ(t.rank(), 2u);
  // There are always four slots, filled from the right. The two unused leading ones hold the
  // element count, 3 * 4 = 12.
  EXPECT_EQ(t.stride_slots(), (Dims{12, 12, 4, 1}));
  EXPECT_TRUE(t.is_contiguous());

  Tensor fresh = Tensor::owned({2, 3});
  // Same 2 x 3 shape, but rows step by 1 and columns by 3, which is not row-major order.
  const Tensor swapped = Tensor::borrowed(fresh.data(), 6, 2, fresh.shape_slots(),
                                          Dims{6, 6, 1, 3});
  EXPECT_FALSE(swapped.is_contiguous());

  // A rank of zero still means one element, the empty product.
  Tensor scalar = Tensor::owned(std::initializer_list<uint64_t>{});
  EXPECT_EQ(scalar.rank(), 0u);
  EXPECT_TRUE(scalar.shape().empty());
  EXPECT_TRUE(scalar.is_contiguous());
  EXPECT_EQ(scalar.numel(), 1u);
}

TEST(Tensor, WalkPastLenStopsTheRun) {
  float data[4] = {};
  // The shape and strides reach offsets 0 to 5, but the buffer has only 4 floats, so the walk must
  // panic instead of handing out offset 4.
  const Tensor t = Tensor::borrowed(data, 4, 2, Dims{1, 1, 2, 3}, Dims{6, 6, 3, 1});
  EXPECT_THROW(t.walk([](uint64_t) {}), Panic);
}

TEST(StackArena, ReleasesInLastInFirstOutOrder) {
  Fixture f;
  StackArena& stack = f.arenas->stack();
  Tensor a = stack.allocate({10});
  Tensor b = stack.allocate({10});
  Tensor c = stack.allocate({10});
  // Each slot starts on a 64-byte boundary: 40 + 24 padding + 40 + 24 + 40.
  const uint64_t top = stack.top();
  EXPECT_EQ(top, 168u);
  // A slot released below a live one stays counted and keeps its bytes until everything above it
  // is gone.
  b.release();
  EXPECT_EQ(stack.top(), top);
  EXPECT_EQ(stack.count(), 3u);
  // Releasing the top slot also drops b, which was already dead, so the count falls from 3 to 1
  // and the top returns to the end of a at 10 * 4 = 40 bytes.
  c.release();
  EXPECT_EQ(stack.count(), 1u);
  EXPECT_EQ(stack.top(), 40u);
  a.release();
  EXPECT_EQ(stack.count(), 0u);
  EXPECT_EQ(stack.top(), 0u);
}

TEST(StackArena, AllocationsAreAlignedAndZeroSizeTakesASlot) {
  Fixture f;
  StackArena& stack = f.arenas->stack();
  Tensor a = stack.allocate({3});
  Tensor empty = stack.allocate({0});
  Tensor b = stack.allocate({1});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
  EXPECT_EQ(stack.count(), 3u);
  EXPECT_EQ(empty.numel(), 0u);
}

TEST(StackArena, SixtyFifthSlotStopsTheRunUntilOneIsReleased) {
  Fixture f;
  StackArena& stack = f.arenas->stack();
  std::vector<Tensor> live;
  // Even at 64 bytes apart, 64 slots need about 4 KiB of the 64 KiB stack, so the panic below
  // comes from the slot limit and not from lack of space.
  for (int i = 0; i < 64; ++i) live.push_back(stack.allocate({1}));
  EXPECT_THROW(stack.allocate({1}), Panic);
  live.pop_back();
  EXPECT_NO_THROW(live.push_back(stack.allocate({1})));
}

TEST(StackArena, OverrunIsRefusedNotWritten) {
  Fixture f(/*stack=*/256);
  StackArena& stack = f.arenas->stack();
  Tensor a = stack.allocate({32});
  try {
    // 32 floats already hold 128 of the 256 bytes, so another 256 cannot fit. The count afterwards
    // shows that the refused request took no slot.
    stack.allocate({64});
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_THAT(std::string(p.what()), HasSubstr("Failed to allocate 256 bytes"));
  }
  EXPECT_EQ(stack.count(), 1u);
}

TEST(HeapArena, FirstAllocationSplitsRecordZero) {
  Fixture f(1024, 4096);
  HeapArena& heap = f.arenas->heap();
  HeapArena::Allocation a = heap.allocate(16);
  EXPECT_EQ(a.record, 0u);
  EXPECT_EQ(heap.block(0).size, 64u);
  EXPECT_EQ(heap.block(1).offset, 64u);
  EXPECT_EQ(heap.block(1).size, 4096u - 64);
  EXPECT_TRUE(heap.block(1).free);
  // Exactly the remaining bytes: no split.
  HeapArena::Allocation b = heap.allocate((4096 - 64) / 4);
  EXPECT_EQ(b.record, 1u);
  EXPECT_EQ(heap.used(), 4096u);
  // There are 64 block records in total: two in use here leave 62 spare, and merging back to a
  // single block leaves 63.
  EXPECT_EQ(heap.spare_count(), 62u);
  heap.release(a.record);
  heap.release(b.record);
  EXPECT_EQ(heap.used(), 0u);
  EXPECT_EQ(heap.block(0).size, 4096u);
  EXPECT_FALSE(heap.block(0).has_next);
  EXPECT_EQ(heap.spare_count(), 63u);
}

// In 64-byte units the carved blocks start at 0, 2, 3, 7, 8 and 10, with the rest at 11. One unit
// is 16 floats.
TEST(HeapArena, BestFitPrefersSmallestThenLowestAddressAndMerges) {
  Fixture f(1024, 64 * 20);
  HeapArena& heap = f.arenas->heap();
  // Carve: [A 2][B 1][C 4][D 1][E 2][F 1][rest 9] in 64-byte units.
  std::vector<HeapArena::Allocation> parts;
  for (uint64_t units : {2, 1, 4, 1, 2, 1}) parts.push_back(heap.allocate(units * 16));
  heap.release(parts[0].record);  // free 2 units at offset 0
  heap.release(parts[2].record);  // free 4 units
  heap.release(parts[4].record);  // free 2 units
  const HeapArena::Allocation g = heap.allocate(32);  // 2 units: first of the two equal best fits
  EXPECT_EQ(heap.block(g.record).offset, 0u);
  const HeapArena::Allocation h = heap.allocate(48);  // 3 units: the 4-unit block beats the 9-unit rest
  EXPECT_EQ(heap.block(h.record).offset, 64u * 3);
  // Release neighbours: free blocks never stay adjacent.
  heap.release(parts[1].record);
  heap.release(g.record);
  // B lies between g and h. It stays a separate one-unit block while both are in use, then joins
  // g's two units when g is released.
  EXPECT_EQ(heap.block(0).size, 64u * 3);
  EXPECT_TRUE(heap.block(0).free);
  for (auto r : {h.record, parts[3].record, parts[5].record}) heap.release(r);
  EXPECT_EQ(heap.used(), 0u);
  EXPECT_EQ(heap.block(0).size, 64u * 20);
  EXPECT_FALSE(heap.block(0).has_next);
}

TEST(HeapArena, FragmentationMessageShowsRequestAndFreeBytes) {
  Fixture f(1024, 64 * 3);
  HeapArena& heap = f.arenas->heap();
  HeapArena::Allocation a = heap.allocate(16);
  HeapArena::Allocation b = heap.allocate(16);
  HeapArena::Allocation c = heap.allocate(16);
  heap.release(a.record);
  heap.release(c.record);  // two free units, not adjacent
  try {
    // 32 floats need 128 bytes. That many are free, but as two 64-byte blocks on either side of b.
    heap.allocate(32);
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Failed to allocate 128 bytes: memory is too fragmented (128 bytes free)");
  }
  heap.release(b.record);
  // With b released the three blocks merge into 192 bytes, exactly 48 floats.
  EXPECT_NO_THROW(heap.allocate(48));
}

TEST(StateRegion, ZeroFilledAlignedAndBounded) {
  Fixture f(1024, 1024, 256);
  StateRegion& state = f.arenas->state();
  Tensor a = state.allocate({3});
  a.data()[0] = 5.0f;
  Tensor b = state.allocate({2, 4});
  // The first tensor uses 12 bytes, and the next starts at byte 64, which is 16 floats on.
  EXPECT_EQ(b.data() - a.data(), 16);
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(b.data()[i], 0.0f);
  EXPECT_EQ(b.storage(), Storage::Borrowed);
  // 256 bytes would fit an empty region, but not one that already holds two tensors.
  EXPECT_THROW(state.allocate({64}), Panic);
}

TEST(Arenas, LayoutAndDegenerateSizes) {
  auto made = Arenas::create(100, 200, 300);
  ASSERT_NE(made.arenas, nullptr);
  // State and stack are rounded up to multiples of 64 so that the region after each starts
  // aligned; the heap comes last and keeps its 300 bytes.
  EXPECT_EQ(made.arenas->block_size(), 128u + 256 + 300);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(made.arenas->block()) % 64, 0u);

  auto empty = Arenas::create(0, 0, 0);
  ASSERT_NE(empty.arenas, nullptr);
  EXPECT_EQ(empty.arenas->block_size(), 1u);

  auto huge = Arenas::create(uint64_t{1} << 62, uint64_t{1} << 62, 0);
  EXPECT_EQ(huge.arenas, nullptr);
  EXPECT_EQ(huge.error, ArenaError::TooManyElements);
  // The size itself is below 2^63, but rounding it up to a multiple of 64 reaches 2^63.
  auto unalignable = Arenas::create(0, 0, (uint64_t{1} << 63) - 10);
  EXPECT_EQ(unalignable.error, ArenaError::InvalidAlign);
}

}  // namespace
}  // namespace corvane::nerva
