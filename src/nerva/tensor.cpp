/*
 * Builds tensors over float storage, answers questions about their layout, and releases the
 * elements. Each factory ends up in the five-argument borrowed(), which fills in the layout; the
 * owning ones then set the storage tag, owner and index that release() later acts on. Bounds rest
 * on len_: offset_of() compares against it, and check_extent() uses that for the last element.
 * Moves go through take(), which leaves the source absent.
 */
#include "nerva/tensor.h"

#include <cstdlib>
#include <cstring>

#include "base/panic.h"
#include "nerva/arena.h"

namespace corvane::nerva {

Dims Tensor::contiguous_strides(const Dims& s) {
  // Shape {1, 2, 3, 4} gives strides {24, 12, 4, 1}: one step along an axis skips everything to
  // its right.
  return {s[1] * s[2] * s[3], s[2] * s[3], s[3], 1};
}

Dims Tensor::shape_slots_of(std::span<const uint64_t> shape) {
  // A larger size would wrap the unsigned 4 - size below and write outside the slots.
  CVN_CHECK(shape.size() <= 4, "tensor rank %zu exceeds 4", shape.size());
  Dims slots{1, 1, 1, 1};
  // Shape {5, 7} fills slots 2 and 3, giving {1, 1, 5, 7}; an empty shape keeps four ones and so
  // counts one element.
  for (size_t i = 0; i < shape.size(); ++i) slots[4 - shape.size() + i] = shape[i];
  return slots;
}

Tensor Tensor::borrowed(float* data, uint64_t len, uint64_t rank, const Dims& shape,
                        const Dims& strides) {
  CVN_CHECK(rank <= 4, "tensor rank %llu exceeds 4", static_cast<unsigned long long>(rank));
  Tensor t;
  t.storage_ = Storage::Borrowed;
  t.data_ = data;
  t.len_ = len;
  t.rank_ = rank;
  t.shape_ = shape;
  t.strides_ = strides;
  return t;
}

Tensor Tensor::borrowed(float* data, std::initializer_list<uint64_t> shape) {
  return borrowed(data, std::span<const uint64_t>(shape.begin(), shape.size()));
}

Tensor Tensor::borrowed(float* data, std::span<const uint64_t> shape) {
  const Dims slots = shape_slots_of(shape);
  return borrowed(data, slots[0] * slots[1] * slots[2] * slots[3], shape.size(), slots,
                  contiguous_strides(slots));
}

Tensor Tensor::owned(std::initializer_list<uint64_t> shape) {
  return owned(std::span<const uint64_t>(shape.begin(), shape.size()));
}

Tensor Tensor::owned(std::span<const uint64_t> shape) {
  const Dims slots = shape_slots_of(shape);
  const uint64_t n = slots[0] * slots[1] * slots[2] * slots[3];
  float* data = nullptr;
  // A shape with a zero dim allocates nothing; release() then frees a null pointer, which is a
  // no-op.
  if (n > 0) {
    data = static_cast<float*>(std::aligned_alloc(kAlign, align64(n * sizeof(float))));
    CVN_CHECK(data != nullptr, "out of memory allocating %llu elements",
              static_cast<unsigned long long>(n));
    std::memset(data, 0, n * sizeof(float));
  }
  Tensor t = borrowed(data, n, shape.size(), slots, contiguous_strides(slots));
  t.storage_ = Storage::Owned;
  // Kept apart from data_, so with_layout() can move data_ without changing the pointer that gets
  // freed.
  t.owner_ = data;
  return t;
}

Tensor Tensor::from_stack_slot(StackArena* arena, uint32_t slot, float* data, uint64_t rank,
                               const Dims& shape) {
  Tensor t = borrowed(data, shape[0] * shape[1] * shape[2] * shape[3], rank, shape,
                      contiguous_strides(shape));
  t.storage_ = Storage::StackSlot;
  // release() calls back through this raw pointer, so the arena must outlive the tensor.
  t.owner_ = arena;
  t.index_ = slot;
  return t;
}

Tensor Tensor::from_heap_block(HeapArena* arena, uint32_t record, float* data, uint64_t rank,
                               const Dims& shape) {
  Tensor t = borrowed(data, shape[0] * shape[1] * shape[2] * shape[3], rank, shape,
                      contiguous_strides(shape));
  t.storage_ = Storage::HeapBlock;
  t.owner_ = arena;
  t.index_ = record;
  return t;
}

std::span<const uint64_t> Tensor::shape() const {
  CVN_CHECK(rank_ <= 4, "tensor rank %llu exceeds 4", static_cast<unsigned long long>(rank_));
  // Rank 2 skips the first two slots; rank 0 yields an empty span.
  return {shape_.data() + 4 - rank_, rank_};
}

std::span<const uint64_t> Tensor::strides() const {
  CVN_CHECK(rank_ <= 4, "tensor rank %llu exceeds 4", static_cast<unsigned long long>(rank_));
  return {strides_.data() + 4 - rank_, rank_};
}

uint64_t Tensor::dim(uint64_t axis) const {
  CVN_CHECK(axis < rank_, "axis %llu out of range for rank %llu",
            static_cast<unsigned long long>(axis), static_cast<unsigned long long>(rank_));
  return shape_[4 - rank_ + axis];
}

uint64_t Tensor::stride(uint64_t axis) const {
  CVN_CHECK(axis < rank_, "axis %llu out of range for rank %llu",
            static_cast<unsigned long long>(axis), static_cast<unsigned long long>(rank_));
  return strides_[4 - rank_ + axis];
}

bool Tensor::is_contiguous() const {
  const Dims c = contiguous_strides(shape_);
  // Only the used slots count. A used axis of size 1 whose stride differs still makes the answer
  // false.
  for (uint64_t i = 4 - rank_; i < 4; ++i) {
    if (strides_[i] != c[i]) return false;
  }
  return true;
}

// The result owns nothing, so it must not be used after the source's elements are released.
Tensor Tensor::view() const { return borrowed(data_, len_, rank_, shape_, strides_); }

Tensor Tensor::with_layout(float* data, uint64_t len, uint64_t rank, const Dims& shape,
                           const Dims& strides) && {
  CVN_CHECK(rank <= 4, "tensor rank %llu exceeds 4", static_cast<unsigned long long>(rank));
  // The move carries tag, owner and index along and leaves *this absent, so the storage is still
  // released once.
  Tensor t(std::move(*this));
  t.data_ = data;
  t.len_ = len;
  t.rank_ = rank;
  t.shape_ = shape;
  t.strides_ = strides;
  return t;
}

uint64_t Tensor::offset_of(const Dims& index) const {
  uint64_t offset = 0;
  for (int i = 0; i < 4; ++i) offset += index[i] * strides_[i];
  if (offset >= len_) offset_out_of_range(offset);
  return offset;
}

bool Tensor::check_extent() const {
  const Dims& s = shape_;
  // Tested first because 0 - 1 would wrap to a huge index. Packed shape {1, 1, 2, 3} checks offset
  // 1 * 3 + 2 = 5, which needs len_ of at least 6.
  if (s[0] == 0 || s[1] == 0 || s[2] == 0 || s[3] == 0) return false;
  (void)offset_of({s[0] - 1, s[1] - 1, s[2] - 1, s[3] - 1});
  return true;
}

void Tensor::offset_out_of_range(uint64_t offset) const {
  panic("element offset %llu is out of bounds for a tensor of %llu elements",
        static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len_));
}

void Tensor::release() {
  switch (storage_) {
    case Storage::Owned:
      std::free(owner_);
      break;
    case Storage::StackSlot:
      static_cast<StackArena*>(owner_)->release(index_);
      break;
    case Storage::HeapBlock:
      static_cast<HeapArena*>(owner_)->release(index_);
      break;
    case Storage::Absent:
    case Storage::Borrowed:
      break;
  }
  // Makes a second call, such as the destructor's after an explicit release, do nothing. data_ and
  // the layout keep their old values.
  storage_ = Storage::Absent;
  owner_ = nullptr;
}

// Overwrites without releasing, so the caller must hold nothing: the move constructor starts
// absent and move assignment releases first.
void Tensor::take(Tensor& other) {
  storage_ = other.storage_;
  index_ = other.index_;
  owner_ = other.owner_;
  data_ = other.data_;
  len_ = other.len_;
  rank_ = other.rank_;
  shape_ = other.shape_;
  strides_ = other.strides_;
  other.storage_ = Storage::Absent;
  other.owner_ = nullptr;
}

}  // namespace corvane::nerva
