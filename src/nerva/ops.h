#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

#include "nerva/arena.h"
#include "nerva/tensor.h"

// Operations on tensors. Views copy nothing; copies land in the arena each
// operation names; shapes are checked at the door and a mismatch stops the run.
namespace corvane::nerva::ops {

inline constexpr int64_t kToEnd = std::numeric_limits<int64_t>::max();

// Cuts one axis: start .. end-1; negative values count from the end, kToEnd
// means the axis size.
struct Range {
  int64_t start = 0;
  int64_t end = kToEnd;
};

using Permutation = std::array<uint8_t, 4>;

struct Padding {
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
};

// ------------------------------------------------------------------- views
Tensor slice(const Tensor& t, std::span<const Range> ranges);
inline Tensor slice(const Tensor& t, std::initializer_list<Range> ranges) {
  return slice(t, std::span<const Range>(ranges.begin(), ranges.size()));
}
Tensor permute_view(const Tensor& t, const Permutation& perm);
// Views that consume their source keep its storage.
Tensor reshape(Tensor t, std::span<const int64_t> dims);
inline Tensor reshape(Tensor t, std::initializer_list<int64_t> dims) {
  return reshape(std::move(t), std::span<const int64_t>(dims.begin(), dims.size()));
}
Tensor flatten(Tensor t, uint64_t start_axis);
Tensor unflatten(Tensor t, uint64_t axis, std::span<const uint64_t> sizes);
inline Tensor unflatten(Tensor t, uint64_t axis, std::initializer_list<uint64_t> sizes) {
  return unflatten(std::move(t), axis, std::span<const uint64_t>(sizes.begin(), sizes.size()));
}
Tensor unsqueeze(Tensor t);

// ------------------------------------------------------------------ copies
Tensor contiguous(const Tensor& t, StackArena& arena);
void copy_from(Tensor& dst, const Tensor& src);
Tensor permute(const Tensor& t, const Permutation& perm, StackArena& arena);
void transpose(const Tensor& src, Tensor& dst);
Tensor pad(const Tensor& t, const Padding& padding, StackArena& arena);
Tensor concat(std::span<const Tensor* const> inputs, uint64_t axis, StackArena& arena);
// The grouped layers' variant: along the last axis, into the heap arena.
Tensor concat_last(std::span<const Tensor* const> inputs, HeapArena& arena);

// -------------------------------------------------------------- arithmetic
// out = a . b through the strided GEMM; any rank-2 views are accepted.
void matmul(const Tensor& a, const Tensor& b, Tensor& out);
// The same product reading b's values from `b_bf16`, its bfloat16 copy laid
// out like b (null: b itself). Half the bytes of a batch-1 product are weights
// streamed from memory; exact copies give the same result bit for bit.
void matmul(const Tensor& a, const Tensor& b, const uint16_t* b_bf16, Tensor& out);
// Also given b's bfloat16 panels (pack_bf16_panels in gemm.h; null: none),
// which products of several rows of a read instead: the same values.
void matmul(const Tensor& a, const Tensor& b, const uint16_t* b_bf16, const uint16_t* b_panels, Tensor& out);
void add_assign(Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b, HeapArena& arena);
void relu(Tensor& t);
void sigmoid(Tensor& t);
void tanh(Tensor& t);

}  // namespace corvane::nerva::ops
