/*
 * Allocates, copies, checks and releases the byte buffers that cross the C interface, using the C
 * heap. A buffer owns storage only when its capacity is non-zero, so the shared empty buffer can
 * go through the same release path. Host buffers enter through OwnedBuffer::take_over and are
 * released on scope exit unless hand_back is called first.
 */
#include "bindings/library_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace corvane::bindings {
namespace {

// The address every empty buffer made here points to. Nothing is ever read
// from or written to it, and it is never released (its capacity is 0).
alignas(8) uint8_t empty_storage_anchor;

std::string allocation_failure(uint64_t size) {
  return "library buffer allocation of " + std::to_string(size) + " bytes failed";
}

}  // namespace

LibraryBuffer empty_buffer() noexcept { return LibraryBuffer{0, 0, &empty_storage_anchor}; }

LibraryBuffer allocate_buffer(uint64_t size) {
  if (size == 0) return empty_buffer();
  // Where size_t has 32 bits, the cast below would turn 2^32 + 8 into 8 and hand out far too
  // little storage.
  if (size > std::numeric_limits<size_t>::max()) throw InternalFailure(allocation_failure(size));
  void* data = std::calloc(static_cast<size_t>(size), 1);
  if (data == nullptr) throw InternalFailure(allocation_failure(size));
  return LibraryBuffer{size, size, static_cast<uint8_t*>(data)};
}

LibraryBuffer buffer_from(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return empty_buffer();
  void* data = std::malloc(bytes.size());
  if (data == nullptr) throw InternalFailure(allocation_failure(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  return LibraryBuffer{bytes.size(), bytes.size(), static_cast<uint8_t*>(data)};
}

// The catch blocks of guarded reach this through set_internal_failure, so it gives up the text
// rather than throw.
LibraryBuffer buffer_from_or_empty(std::string_view text) noexcept {
  if (text.empty()) return empty_buffer();
  void* data = std::malloc(text.size());
  if (data == nullptr) return empty_buffer();
  std::memcpy(data, text.data(), text.size());
  return LibraryBuffer{text.size(), text.size(), static_cast<uint8_t*>(data)};
}

void release_buffer(LibraryBuffer buffer) noexcept {
  // The capacity test keeps the static anchor of empty buffers away from free.
  if (buffer.capacity != 0 && buffer.data != nullptr) std::free(buffer.data);
}

OwnedBuffer OwnedBuffer::take_over(LibraryBuffer buffer) {
  if (buffer.data == nullptr) {
    if (buffer.capacity != 0) throw InternalFailure("null LibraryBuffer had non-zero capacity");
    if (buffer.len != 0) throw InternalFailure("null LibraryBuffer had non-zero length");
    return OwnedBuffer(LibraryBuffer{0, 0, nullptr});
  }
  // Keeps bytes() inside the storage, as its span is built from len alone.
  if (buffer.len > buffer.capacity) throw InternalFailure("LibraryBuffer length exceeds capacity");
  return OwnedBuffer(buffer);
}

LibraryBuffer reserve_buffer(OwnedBuffer owned, uint64_t additional) {
  const LibraryBuffer current = owned.raw();
  // Written as a subtraction because current.len + additional could wrap to a small number and
  // pass the tests below.
  if (additional > std::numeric_limits<uint64_t>::max() - current.len) {
    throw InternalFailure("LibraryBuffer reserve size overflowed");
  }
  const uint64_t needed = current.len + additional;
  // With capacity 16 and len 10, 6 more bytes return the same buffer; 7 more reallocate to exactly
  // 17.
  if (needed <= current.capacity) {
    if (current.data == nullptr) return empty_buffer();
    return owned.hand_back();
  }
  if (needed > std::numeric_limits<size_t>::max()) throw InternalFailure(allocation_failure(needed));
  // Only buffers with storage may be grown in place; a capacity-0 buffer's
  // pointer was never allocated.
  void* grown = current.capacity == 0 ? std::malloc(static_cast<size_t>(needed))
                                      : std::realloc(current.data, static_cast<size_t>(needed));
  // On failure `owned` still holds the original storage and releases it.
  if (grown == nullptr) throw InternalFailure(allocation_failure(needed));
  // After a realloc the old pointer is no longer valid, so owned must let go or its destructor
  // would free it again.
  owned.hand_back();
  return LibraryBuffer{needed, current.len, static_cast<uint8_t*>(grown)};
}

std::span<const uint8_t> read_foreign_bytes(ForeignBytes bytes) {
  if (bytes.data == nullptr) {
    if (bytes.len != 0) throw InternalFailure("null ForeignBytes had non-zero length");
    return {};
  }
  if (bytes.len < 0) throw InternalFailure("bytes length negative or overflowed");
  return {bytes.data, static_cast<size_t>(bytes.len)};
}

}  // namespace corvane::bindings
