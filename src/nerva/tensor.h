#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace corvane::nerva {

class StackArena;
class HeapArena;

using Dims = std::array<uint64_t, 4>;

// Who owns a tensor's elements; decides what happens when the tensor dies.
enum class Storage : uint8_t {
  Absent,     // an optional tensor that is not there; owns nothing
  Owned,      // a buffer of the general allocator (set-up and tests only)
  StackSlot,  // a slot of a StackArena
  HeapBlock,  // a block record of a HeapArena
  Borrowed,   // model bytes, another tensor's elements, or the state region
};

// An f32 tensor of rank 0..4. Shape and strides are right-aligned in four
// slots: a rank-r tensor uses the last r, the leading slots hold 1.
// Move-only: the elements are released exactly once, when the owning value dies.
class Tensor {
 public:
  Tensor() = default;  // absent
  ~Tensor() { release(); }
  Tensor(Tensor&& other) noexcept { take(other); }
  Tensor& operator=(Tensor&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  static Tensor borrowed(float* data, uint64_t len, uint64_t rank, const Dims& shape,
                         const Dims& strides);
  // Borrowed, contiguous, over `data` with the given shape (rank = shape.size()).
  static Tensor borrowed(float* data, std::initializer_list<uint64_t> shape);
  static Tensor borrowed(float* data, std::span<const uint64_t> shape);
  // Owned by the general allocator, zero-filled. For set-up and tests, never a hop.
  static Tensor owned(std::initializer_list<uint64_t> shape);
  static Tensor owned(std::span<const uint64_t> shape);
  static Tensor from_stack_slot(StackArena* arena, uint32_t slot, float* data, uint64_t rank,
                                const Dims& shape);
  static Tensor from_heap_block(HeapArena* arena, uint32_t record, float* data, uint64_t rank,
                                const Dims& shape);

  bool present() const { return storage_ != Storage::Absent; }
  Storage storage() const { return storage_; }
  float* data() const { return data_; }
  uint64_t len() const { return len_; }
  uint64_t rank() const { return rank_; }
  // The used slots; dim(i) / stride(i) index them from the first used slot.
  std::span<const uint64_t> shape() const;
  std::span<const uint64_t> strides() const;
  uint64_t dim(uint64_t axis) const;
  uint64_t stride(uint64_t axis) const;
  const Dims& shape_slots() const { return shape_; }
  const Dims& stride_slots() const { return strides_; }
  uint64_t numel() const { return shape_[0] * shape_[1] * shape_[2] * shape_[3]; }
  bool is_contiguous() const;

  static Dims contiguous_strides(const Dims& shape);
  // Right-aligns a shape of up to four dims into slots.
  static Dims shape_slots_of(std::span<const uint64_t> shape);

  // A borrowed tensor over the same elements (copies no element).
  Tensor view() const;
  // Same storage, new shape/strides: used by views that consume their source.
  Tensor with_layout(float* data, uint64_t len, uint64_t rank, const Dims& shape,
                     const Dims& strides) &&;

  // Offset of the element at the given four slot indices (bounds-checked).
  uint64_t offset_of(const Dims& index) const;
  // Stops the run unless every element lies inside the storage. Strides are
  // non-negative, so the last element has the largest offset: one check
  // bounds any loop over the elements. False for a tensor with no elements.
  bool check_extent() const;

  // Visits every element's offset in row-major order of the four slots.
  template <typename F>
  void walk(F&& visit) const;

  // Releases the elements now (a no-op for absent and borrowed tensors).
  void release();

 private:
  void take(Tensor& other);
  [[noreturn]] void offset_out_of_range(uint64_t offset) const;

  Storage storage_ = Storage::Absent;
  uint32_t index_ = 0;   // stack slot or heap record
  void* owner_ = nullptr;  // StackArena*, HeapArena* or the owned buffer
  float* data_ = nullptr;
  uint64_t len_ = 0;
  uint64_t rank_ = 0;
  Dims shape_{1, 1, 1, 1};
  Dims strides_{1, 1, 1, 1};
};

template <typename F>
void Tensor::walk(F&& visit) const {
  const Dims& s = shape_;
  const Dims& st = strides_;
  if (!check_extent()) return;
  for (uint64_t i0 = 0; i0 < s[0]; ++i0) {
    for (uint64_t i1 = 0; i1 < s[1]; ++i1) {
      for (uint64_t i2 = 0; i2 < s[2]; ++i2) {
        const uint64_t base = i0 * st[0] + i1 * st[1] + i2 * st[2];
        for (uint64_t i3 = 0; i3 < s[3]; ++i3) {
          visit(base + i3 * st[3]);
        }
      }
    }
  }
}

}  // namespace corvane::nerva
