/*
 * Implements the tensor operations: views that recompute shape and strides over the same elements,
 * copies that fill a new tensor in row-major order, and arithmetic handed to the kernels where the
 * layout allows. Shapes sit right-aligned in four slots, so axis i of a tensor is slot 4 - rank +
 * i. Contiguous operands take a bulk path; strided ones go through Tensor::walk, or through Cursor
 * when two layouts must advance in step. Results of slice and permute_view borrow their source's
 * elements, while the reshaping functions take over its storage.
 */
#include "nerva/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/panic.h"
#include "nerva/gemm.h"
#include "nerva/kernels.h"

namespace corvane::nerva::ops {
namespace {

using ull = unsigned long long;

// Positions of a tensor in row-major order, one at a time: lets two tensors
// of different layouts be walked in step.
class Cursor {
 public:
  // Keeps a reference, so the tensor must outlive the cursor. A zero-sized axis makes the total 0
  // and done() true at once.
  explicit Cursor(const Tensor& t) : t_(t), total_(t.numel()) {}
  bool done() const { return n_ >= total_; }
  uint64_t next() {
    const Dims& s = t_.shape_slots();
    const Dims& st = t_.stride_slots();
    const uint64_t offset = idx_[0] * st[0] + idx_[1] * st[1] + idx_[2] * st[2] + idx_[3] * st[3];
    CVN_CHECK(offset < t_.len(), "element offset %llu is out of bounds for a tensor of %llu elements",
              static_cast<ull>(offset), static_cast<ull>(t_.len()));
    ++n_;
    // Counts like an odometer: the last slot moves fastest, and a slot that reaches its size
    // returns to 0 and carries left. With shape {1, 1, 2, 3}, index {0, 0, 0, 2} becomes {0, 0, 1,
    // 0}. After the last element every slot wraps to 0, so the end is known only from n_.
    for (int i = 3; i >= 0; --i) {
      if (++idx_[i] < s[i]) break;
      idx_[i] = 0;
    }
    return offset;
  }

 private:
  const Tensor& t_;
  uint64_t total_;
  uint64_t n_ = 0;
  Dims idx_{0, 0, 0, 0};
};

// For an axis of 5, -1 gives 4. A value such as -7 stays negative after the addition and turns
// into a huge unsigned number, which the range check in slice rejects.
uint64_t resolve(int64_t v, uint64_t size) {
  if (v == kToEnd) return size;
  if (v < 0) v += static_cast<int64_t>(size);
  return static_cast<uint64_t>(v);
}

void check_rank2(const Tensor& t, const char* what) {
  CVN_CHECK(t.rank() >= 2, "matmul: %s must have rank at least 2 (has %llu)", what,
            static_cast<ull>(t.rank()));
}

}  // namespace

// ------------------------------------------------------------------- views

Tensor slice(const Tensor& t, std::span<const Range> ranges) {
  const uint64_t rank = t.rank();
  CVN_CHECK(ranges.size() == rank, "slice: %zu ranges for a tensor of rank %llu", ranges.size(),
            static_cast<ull>(rank));
  Dims shape = t.shape_slots();
  uint64_t offset = 0;
  uint64_t span = 0;
  bool empty = false;
  for (uint64_t i = 0; i < rank; ++i) {
    const uint64_t slot = 4 - rank + i;
    const uint64_t size = shape[slot];
    const uint64_t start = resolve(ranges[i].start, size);
    const uint64_t end = resolve(ranges[i].end, size);
    CVN_CHECK(start <= end && end <= size, "slice: range %lld..%lld outside an axis of %llu",
              static_cast<long long>(ranges[i].start), static_cast<long long>(ranges[i].end),
              static_cast<ull>(size));
    shape[slot] = end - start;
    if (end == start) empty = true;
    // The strides stay those of the source; only the starting point and the sizes change. span
    // gathers the distance from the first selected element to the last.
    offset += start * t.stride_slots()[slot];
    if (end > start) span += (end - start - 1) * t.stride_slots()[slot];
  }
  // Cutting 1..3 and 2..5 from a [4, 6] tensor with strides 6 and 1 gives offset 6 + 2 = 8 and
  // span 6 + 2 = 8, so len is 9 and the view ends at 17 of 24 elements. The gaps between rows
  // count towards len. An empty cut has no last element, so its length is 0 and the bound is not
  // tested.
  const uint64_t len = empty ? 0 : span + 1;
  CVN_CHECK(empty || offset + len <= t.len(), "slice: view exceeds its source's %llu elements",
            static_cast<ull>(t.len()));
  return Tensor::borrowed(t.data() + offset, len, rank, shape, t.stride_slots());
}

// perm[i] names the source axis that becomes axis i. With {1, 0, 2, 3}, a [3, 5] tensor with
// strides 5 and 1 reads as [5, 3] with strides 1 and 5. Entries beyond the rank are unused but
// must still be below 4.
Tensor permute_view(const Tensor& t, const Permutation& perm) {
  const uint64_t rank = t.rank();
  const uint64_t first = 4 - rank;
  Dims shape = t.shape_slots();
  Dims strides = t.stride_slots();
  for (uint64_t i = 0; i < 4; ++i) {
    CVN_CHECK(perm[i] < 4, "permute: axis %u out of range", perm[i]);
    if (i < rank) {
      CVN_CHECK(perm[i] < rank, "permute: axis %u out of range for rank %llu", perm[i],
                static_cast<ull>(rank));
      shape[first + i] = t.shape_slots()[first + perm[i]];
      strides[first + i] = t.stride_slots()[first + perm[i]];
    }
  }
  return Tensor::borrowed(t.data(), t.len(), rank, shape, strides);
}

// The result gets fresh contiguous strides, so the elements must already lie in row-major order;
// Linear::forward packs a strided input first for this reason.
Tensor reshape(Tensor t, std::span<const int64_t> dims) {
  CVN_CHECK(dims.size() <= 4, "reshape: %zu dims exceed 4", dims.size());
  int wildcard = -1;
  uint64_t known = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == -1) {
      CVN_CHECK(wildcard < 0, "Cannot have multiple wildcards in reshape");
      wildcard = static_cast<int>(i);
    } else {
      CVN_CHECK(dims[i] >= 0, "Invalid reshape input");
      known *= static_cast<uint64_t>(dims[i]);
    }
  }
  std::array<uint64_t, 4> shape{};
  // A wildcard's -1 becomes a huge number here and is replaced just below.
  for (size_t i = 0; i < dims.size(); ++i) shape[i] = static_cast<uint64_t>(dims[i]);
  if (wildcard >= 0) {
    CVN_CHECK(known != 0, "reshape: wildcard next to a zero-sized dimension");
    // 24 elements reshaped to {-1, 6} have known = 6 and get 4 rows. The check above keeps this
    // division away from zero.
    shape[wildcard] = t.numel() / known;
  }
  const Dims slots = Tensor::shape_slots_of({shape.data(), dims.size()});
  float* data = t.data();
  const uint64_t len = t.len();
  return std::move(t).with_layout(data, len, dims.size(), slots, Tensor::contiguous_strides(slots));
}

// Merges start_axis and all later axes into one: [2, 3, 4] from axis 1 becomes [2, 12]. Starting
// at the last axis leaves the shape as it was. As in reshape, the new strides assume packed
// elements.
Tensor flatten(Tensor t, uint64_t start_axis) {
  const uint64_t rank = t.rank();
  CVN_CHECK(start_axis < rank, "flatten: axis %llu out of range for rank %llu",
            static_cast<ull>(start_axis), static_cast<ull>(rank));
  std::array<uint64_t, 4> shape{};
  for (uint64_t i = 0; i < start_axis; ++i) shape[i] = t.dim(i);
  uint64_t merged = 1;
  for (uint64_t i = start_axis; i < rank; ++i) merged *= t.dim(i);
  shape[start_axis] = merged;
  const Dims slots = Tensor::shape_slots_of({shape.data(), start_axis + 1});
  float* data = t.data();
  const uint64_t len = t.len();
  return std::move(t).with_layout(data, len, start_axis + 1, slots,
                                  Tensor::contiguous_strides(slots));
}

// The inverse of flatten for one axis: [6, 4] with axis 0 split into {2, 3} becomes [2, 3, 4]. An
// empty list of sizes multiplies to 1, so it removes an axis of size 1.
Tensor unflatten(Tensor t, uint64_t axis, std::span<const uint64_t> sizes) {
  const uint64_t rank = t.rank();
  const uint64_t new_rank = rank - 1 + sizes.size();
  CVN_CHECK(axis < rank && new_rank <= 4, "unflatten: axis %llu into %zu sizes invalid for rank %llu",
            static_cast<ull>(axis), sizes.size(), static_cast<ull>(rank));
  uint64_t prod = 1;
  for (uint64_t s : sizes) prod *= s;
  CVN_CHECK(prod == t.dim(axis), "unflatten: sizes multiply to %llu, axis has %llu",
            static_cast<ull>(prod), static_cast<ull>(t.dim(axis)));
  std::array<uint64_t, 4> shape{};
  uint64_t n = 0;
  for (uint64_t i = 0; i < rank; ++i) {
    if (i == axis) {
      for (uint64_t s : sizes) shape[n++] = s;
    } else {
      shape[n++] = t.dim(i);
    }
  }
  const Dims slots = Tensor::shape_slots_of({shape.data(), new_rank});
  float* data = t.data();
  const uint64_t len = t.len();
  return std::move(t).with_layout(data, len, new_rank, slots, Tensor::contiguous_strides(slots));
}

Tensor unsqueeze(Tensor t) {
  const uint64_t rank = t.rank();
  CVN_CHECK(rank < 4, "unsqueeze: rank %llu cannot grow", static_cast<ull>(rank));
  const Dims slots = t.shape_slots();  // leading slots already hold 1
  float* data = t.data();
  const uint64_t len = t.len();
  // Counting one more slot as used turns [5] into [1, 5].
  return std::move(t).with_layout(data, len, rank + 1, slots, Tensor::contiguous_strides(slots));
}

// ------------------------------------------------------------------ copies

Tensor contiguous(const Tensor& t, StackArena& arena) {
  Tensor out = arena.allocate(t.shape());
  float* dst = out.data();
  const float* src = t.data();
  // walk visits offsets in row-major order, so the destination can be filled front to back.
  t.walk([&](uint64_t offset) { *dst++ = src[offset]; });
  return out;
}

// Elements are paired by their row-major position, not by their indices. The bulk path demands
// equal lengths, while the paths with a strided side stop when either side runs out.
void copy_from(Tensor& dst, const Tensor& src) {
  const bool dc = dst.is_contiguous();
  const bool sc = src.is_contiguous();
  if (dc && sc) {
    CVN_CHECK(dst.len() == src.len(), "copy_from: %llu elements into %llu",
              static_cast<ull>(src.len()), static_cast<ull>(dst.len()));
    // memmove, unlike memcpy, allows the two tensors to overlap.
    std::memmove(dst.data(), src.data(), src.len() * sizeof(float));
  } else if (dc) {
    uint64_t i = 0;
    Cursor c(src);
    while (i < dst.len() && !c.done()) dst.data()[i++] = src.data()[c.next()];
  } else if (sc) {
    uint64_t i = 0;
    Cursor c(dst);
    while (i < src.len() && !c.done()) dst.data()[c.next()] = src.data()[i++];
  } else {
    Cursor d(dst);
    Cursor s(src);
    while (!d.done() && !s.done()) dst.data()[d.next()] = src.data()[s.next()];
  }
}

Tensor permute(const Tensor& t, const Permutation& perm, StackArena& arena) {
  CVN_CHECK(t.rank() == 4, "permute: source must have rank 4 (has %llu)", static_cast<ull>(t.rank()));
  // Must come before the allocation below, which indexes the shape with these values.
  for (uint8_t p : perm) CVN_CHECK(p < 4, "permute: axis %u out of range", p);
  const Dims& s = t.shape_slots();
  // Shape [2, 3, 4, 5] with {0, 2, 1, 3} gives [2, 4, 3, 5].
  Tensor out = arena.allocate({s[perm[0]], s[perm[1]], s[perm[2]], s[perm[3]]});
  // Reading the source through a permuted view turns the copy into a walk.
  const Tensor view = permute_view(t, perm);
  float* dst = out.data();
  view.walk([&](uint64_t offset) { *dst++ = t.data()[offset]; });
  return out;
}

// The rank-2 branch works out positions from the dims alone and so takes both tensors as dense;
// the branch for higher ranks follows their strides.
void transpose(const Tensor& src, Tensor& dst) {
  CVN_CHECK(src.rank() >= 2 && dst.rank() >= 2, "transpose: rank below 2");
  if (src.rank() == 2) {
    const uint64_t a = src.dim(0);
    const uint64_t b = src.dim(1);
    CVN_CHECK(a * b <= src.len() && a * b <= dst.len(), "transpose: %llux%llu exceeds its tensors",
              static_cast<ull>(a), static_cast<ull>(b));
    const float* s = src.data();
    float* d = dst.data();
    if (a > 64 || b > 64) {
      // One side of a transpose is always touched column by column. Working in 32 x 32 tiles keeps
      // those cache lines in use until they are finished with. The bounds are clamped, so an axis
      // of 100 is cut at 32, 64, 96 and 100.
      constexpr uint64_t kTile = 32;
      for (uint64_t i0 = 0; i0 < a; i0 += kTile) {
        for (uint64_t j0 = 0; j0 < b; j0 += kTile) {
          const uint64_t i1 = std::min(a, i0 + kTile);
          const uint64_t j1 = std::min(b, j0 + kTile);
          for (uint64_t i = i0; i < i1; ++i) {
            for (uint64_t j = j0; j < j1; ++j) d[j * a + i] = s[i * b + j];
          }
        }
      }
    } else {
      for (uint64_t i = 0; i < a; ++i) {
        for (uint64_t j = 0; j < b; ++j) d[j * a + i] = s[i * b + j];
      }
    }
    return;
  }
  // Higher ranks: destination index = source index with the first two swapped.
  const uint64_t first = 4 - src.rank();
  const uint64_t dfirst = 4 - dst.rank();
  const Dims& s = src.shape_slots();
  Dims idx{0, 0, 0, 0};
  for (idx[0] = 0; idx[0] < s[0]; ++idx[0]) {
    for (idx[1] = 0; idx[1] < s[1]; ++idx[1]) {
      for (idx[2] = 0; idx[2] < s[2]; ++idx[2]) {
        for (idx[3] = 0; idx[3] < s[3]; ++idx[3]) {
          Dims didx{0, 0, 0, 0};
          // The used slots are moved to where the destination's own axes begin, then the first two
          // are exchanged. For two rank-3 tensors, source slots {0, 1, 2, 3} become {0, 2, 1, 3}.
          for (uint64_t i = first; i < 4; ++i) didx[dfirst + (i - first)] = idx[i];
          std::swap(didx[dfirst], didx[dfirst + 1]);
          dst.data()[dst.offset_of(didx)] = src.data()[src.offset_of(idx)];
        }
      }
    }
  }
}

Tensor pad(const Tensor& t, const Padding& p, StackArena& arena) {
  CVN_CHECK(t.is_contiguous(), "pad: source must be contiguous");
  const Dims& s = t.shape_slots();
  const uint64_t out_h = s[2] + p.top + p.bottom;
  const uint64_t out_w = s[3] + p.left + p.right;
  const std::array<uint64_t, 4> full{s[0], s[1], out_h, out_w};
  // The last rank entries of the four-slot shape are taken, so the result keeps the source's rank.
  Tensor out = arena.allocate({full.data() + 4 - t.rank(), t.rank()});
  const float* src = t.data();
  float* dst = out.data();
  const uint64_t planes = s[0] * s[1];
  if (p.top != 0 || p.bottom != 0) {
    // Rows above and below have no source row to copy, so everything is zeroed first and the
    // source rows are laid on top. The other branch has only side margins and writes each element
    // once.
    std::memset(dst, 0, out.numel() * sizeof(float));
    for (uint64_t pl = 0; pl < planes; ++pl) {
      for (uint64_t y = 0; y < s[2]; ++y) {
        // With 2 x 3 planes, top = 1 and left = 1, the output planes are 3 x 4. Row 0 of plane 1
        // is read from (2 + 0) * 3 = 6 and written to (3 + 0 + 1) * 4 + 1 = 17.
        std::memcpy(dst + (pl * out_h + y + p.top) * out_w + p.left, src + (pl * s[2] + y) * s[3],
                    s[3] * sizeof(float));
      }
    }
  } else {
    const uint64_t rows = planes * s[2];
    for (uint64_t r = 0; r < rows; ++r) {
      float* d = dst + r * out_w;
      std::fill_n(d, p.left, 0.0f);
      std::memcpy(d + p.left, src + r * s[3], s[3] * sizeof(float));
      std::fill_n(d + p.left + s[3], p.right, 0.0f);
    }
  }
  return out;
}

namespace {

// Shared body of both concat functions; the callback decides which arena holds the result. Axes
// other than the joined one take their sizes from the first input.
template <typename Allocate>
Tensor concat_into(std::span<const Tensor* const> inputs, uint64_t axis, Allocate allocate) {
  CVN_CHECK(!inputs.empty(), "concat: no inputs");
  const Tensor& first = *inputs[0];
  const uint64_t rank = first.rank();
  CVN_CHECK(axis < rank, "concat: axis %llu out of range for rank %llu", static_cast<ull>(axis),
            static_cast<ull>(rank));
  std::array<uint64_t, 4> shape{};
  for (uint64_t i = 0; i < rank; ++i) shape[i] = first.dim(i);
  uint64_t total = 0;
  for (const Tensor* in : inputs) {
    CVN_CHECK(axis < in->rank(), "concat: axis %llu out of range for an input of rank %llu",
              static_cast<ull>(axis), static_cast<ull>(in->rank()));
    total += in->dim(axis);
  }
  shape[axis] = total;
  Tensor out = allocate(std::span<const uint64_t>(shape.data(), rank));
  uint64_t outer = 1;
  uint64_t inner = 1;
  for (uint64_t i = 0; i < axis; ++i) outer *= shape[i];
  for (uint64_t i = axis + 1; i < rank; ++i) inner *= shape[i];
  uint64_t pos = 0;
  // Each outer step takes one run from every input in turn. Joining [2, 3] and [2, 1] on axis 1
  // copies runs of 3 and 1, landing at positions 0, 3, 4 and 7. The runs are raw copies, so the
  // inputs are read as dense.
  for (uint64_t o = 0; o < outer; ++o) {
    for (const Tensor* in : inputs) {
      const uint64_t chunk = in->dim(axis) * inner;
      CVN_CHECK((o + 1) * chunk <= in->len() && pos + chunk <= out.len(),
                "concat: input does not match the result's shape");
      std::memcpy(out.data() + pos, in->data() + o * chunk, chunk * sizeof(float));
      pos += chunk;
    }
  }
  return out;
}

}  // namespace

Tensor concat(std::span<const Tensor* const> inputs, uint64_t axis, StackArena& arena) {
  return concat_into(inputs, axis, [&](std::span<const uint64_t> s) { return arena.allocate(s); });
}

Tensor concat_last(std::span<const Tensor* const> inputs, HeapArena& arena) {
  // Tested here as well because inputs[0] is read before concat_into can make its own check.
  CVN_CHECK(!inputs.empty(), "concat: no inputs");
  return concat_into(inputs, inputs[0]->rank() - 1,
                     [&](std::span<const uint64_t> s) { return arena.allocate_tensor(s); });
}

// -------------------------------------------------------------- arithmetic

namespace {

MatrixStrides matrix_strides(const Tensor& t) {
  return MatrixStrides{static_cast<int64_t>(t.stride(0)), static_cast<int64_t>(t.stride(1))};
}

// Ranks, and spans that hold the product's extents.
void check_product(const Tensor& a, const Tensor& b, const Tensor& out) {
  check_rank2(a, "left operand");
  check_rank2(b, "right operand");
  check_rank2(out, "destination");
  const uint64_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
  auto check_span = [](const Tensor& t, uint64_t rows, uint64_t cols, const char* what) {
    // An empty operand touches no element, and rows - 1 would wrap around for zero rows.
    if (rows == 0 || cols == 0) return;
    // Strides are non-negative, so the last element has the largest offset. A 3 x 4 operand with
    // strides 6 and 1 ends at 2 * 6 + 3 = 15 and needs at least 16 elements.
    const uint64_t last = (rows - 1) * t.stride(0) + (cols - 1) * t.stride(1);
    CVN_CHECK(last < t.len(), "matmul: %s of %llux%llu exceeds its %llu elements", what,
              static_cast<ull>(rows), static_cast<ull>(cols), static_cast<ull>(t.len()));
  };
  check_span(a, m, k, "left operand");
  check_span(b, k, n, "right operand");
  check_span(out, m, n, "destination");
}

}  // namespace

void matmul(const Tensor& a, const Tensor& b, Tensor& out) { matmul(a, b, nullptr, out); }

void matmul(const Tensor& a, const Tensor& b, const uint16_t* b_bf16, const uint16_t* b_panels, Tensor& out) {
  // Panels pay where several rows share each weight; one row streams the
  // rows of b faster in long runs. They describe the whole of a contiguous b.
  if (b_panels != nullptr && a.rank() >= 2 && a.dim(0) >= 2 && b.is_contiguous() && out.stride(1) == 1) {
    check_product(a, b, out);
    // This kernel receives only a row stride for the destination, which is why the condition asks
    // for a column stride of 1.
    kernels().gemm_panels_bf16(a.dim(0), b.dim(1), a.dim(1), a.data(), matrix_strides(a), b_panels, out.data(),
                               static_cast<int64_t>(out.stride(0)));
    return;
  }
  matmul(a, b, b_bf16, out);
}

void matmul(const Tensor& a, const Tensor& b, const uint16_t* b_bf16, Tensor& out) {
  check_product(a, b, out);
  // Only the row-streaming kernel has a bfloat16 form; other layouts use the floats.
  if (b_bf16 == nullptr || b.stride(1) != 1 || out.stride(1) != 1) {
    // sgemm takes row and column strides for all three operands, so it also serves transposed and
    // sliced views.
    sgemm(a.dim(0), b.dim(1), a.dim(1), a.data(), matrix_strides(a), b.data(), matrix_strides(b), out.data(),
          matrix_strides(out));
    return;
  }
  kernels().gemm_rows_bf16(a.dim(0), b.dim(1), a.dim(1), a.data(), matrix_strides(a), b_bf16,
                           static_cast<int64_t>(b.stride(0)), out.data(), static_cast<int64_t>(out.stride(0)));
}

void add_assign(Tensor& a, const Tensor& b) {
  if (a.is_contiguous() && b.is_contiguous()) {
    kernels().add(a.data(), b.data(), std::min(a.len(), b.len()));
    return;
  }
  // Equal shapes are required because the walk advances dst once per element of b; a larger b
  // would write past the sum.
  if (a.is_contiguous() && a.shape_slots() == b.shape_slots()) {
    // A contiguous sum read through a strided view (a permuted operand).
    float* dst = a.data();
    b.walk([&](uint64_t offset) { *dst++ += b.data()[offset]; });
    return;
  }
  // Two layouts without a shortcut are paired by row-major position, ending with the shorter one.
  Cursor ca(a);
  Cursor cb(b);
  while (!ca.done() && !cb.done()) a.data()[ca.next()] += b.data()[cb.next()];
}

// Multiplies with broadcasting: shapes are compared slot by slot from the right, and a size of 1
// stretches to match the other. [2, 3, 4, 5] times [4, 1] gives [2, 3, 4, 5].
Tensor mul(const Tensor& a, const Tensor& b, HeapArena& arena) {
  const Dims& sa = a.shape_slots();
  const Dims& sb = b.shape_slots();
  Dims target{};
  for (int i = 0; i < 4; ++i) target[i] = std::max(sa[i], sb[i]);
  auto broadcast = [&](const Tensor& t) {
    Dims strides{};
    for (int i = 0; i < 4; ++i) {
      const uint64_t size = t.shape_slots()[i];
      if (size == target[i]) {
        strides[i] = t.stride_slots()[i];
      } else if (size == 1) {
        // A stride of 0 makes each step along this slot read the same element again, so stretching
        // needs no copy.
        strides[i] = 0;
      } else {
        panic("Cannot broadcast dimension %d: original=%llu target=%llu", i,
              static_cast<ull>(size), static_cast<ull>(target[i]));
      }
    }
    return Tensor::borrowed(t.data(), t.len(), 4, target, strides);
  };
  const Tensor va = broadcast(a);
  const Tensor vb = broadcast(b);
  const uint64_t rank = std::max(a.rank(), b.rank());
  Tensor out = arena.allocate_tensor({target.data() + 4 - rank, rank});
  float* dst = out.data();
  Cursor cb(vb);
  // Both views have the target shape, so the walk and the cursor reach matching elements together,
  // and cb cannot run out early.
  va.walk([&](uint64_t offset) { *dst++ = a.data()[offset] * b.data()[cb.next()]; });
  return out;
}

namespace {

// The kernel handles a contiguous tensor in one call. Otherwise scalar is applied to each visited
// element, leaving the elements between the strides untouched, so both callables must stand for
// the same function.
template <typename Kernel, typename Scalar>
void map_in_place(Tensor& t, Kernel kernel, Scalar scalar) {
  if (t.is_contiguous()) {
    kernel(t.data(), t.len());
    return;
  }
  float* data = t.data();
  t.walk([&](uint64_t offset) { data[offset] = scalar(data[offset]); });
}

}  // namespace

void relu(Tensor& t) {
  // In the scalar form a NaN fails the comparison and becomes 0.
  map_in_place(t, kernels().relu, [](float x) { return x > 0.0f ? x : 0.0f; });
}

void sigmoid(Tensor& t) {
  // For x = -100 the exponential overflows to infinity and the quotient is 0, the correct limit.
  map_in_place(t, kernels().sigmoid, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}

void tanh(Tensor& t) {
  // The std:: is needed: inside this namespace a plain tanh finds the Tensor function.
  map_in_place(t, kernels().tanh, [](float x) { return std::tanh(x); });
}

}  // namespace corvane::nerva::ops
