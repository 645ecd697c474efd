#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "corvane.h"

namespace corvane::bindings {

// An internal failure raised by the boundary itself; reported as status 2.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// capacity 0, len 0 and a non-null data pointer that points to no storage.
LibraryBuffer empty_buffer() noexcept;

// A new buffer of `size` zero bytes (capacity = len = size).
LibraryBuffer allocate_buffer(uint64_t size);
// A new buffer holding a copy of `bytes`.
LibraryBuffer buffer_from(std::span<const uint8_t> bytes);
// As buffer_from, but never fails: an allocation failure gives an empty buffer.
LibraryBuffer buffer_from_or_empty(std::string_view text) noexcept;
// Returns the memory of a buffer this library made. Only buffers with a
// non-zero capacity own storage.
void release_buffer(LibraryBuffer buffer) noexcept;

// A buffer handed over by the host, checked and owned from then on; the
// storage is released when the owner goes away unless it is handed back.
class OwnedBuffer {
 public:
  // Checks the buffer's fields; a malformed buffer is an internal failure and
  // stays the host's.
  static OwnedBuffer take_over(LibraryBuffer buffer);

  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  OwnedBuffer(OwnedBuffer&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = {}; }
  ~OwnedBuffer() { release_buffer(buffer_); }

  std::span<const uint8_t> bytes() const { return {buffer_.data, static_cast<size_t>(buffer_.len)}; }
  const LibraryBuffer& raw() const { return buffer_; }
  // Gives up ownership and returns the buffer as it stands.
  LibraryBuffer hand_back() noexcept {
    LibraryBuffer out = buffer_;
    buffer_ = {};
    return out;
  }

 private:
  explicit OwnedBuffer(LibraryBuffer buffer) : buffer_(buffer) {}
  LibraryBuffer buffer_;
};

// Makes room for `additional` more bytes after len; contents and len are kept.
LibraryBuffer reserve_buffer(OwnedBuffer buffer, uint64_t additional);

// Checks a host byte span.
std::span<const uint8_t> read_foreign_bytes(ForeignBytes bytes);

}  // namespace corvane::bindings
