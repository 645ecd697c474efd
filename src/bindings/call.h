#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/codec.h"
#include "bindings/library_buffer.h"
#include "corvane.h"
#include "enhancer/enhancer.h"

namespace corvane::bindings {

inline constexpr int8_t kStatusSuccess = 0;
inline constexpr int8_t kStatusDeclaredError = 1;
inline constexpr int8_t kStatusInternalFailure = 2;

inline constexpr std::string_view kUnknownFailureMessage = "internal failure of an unknown kind";

// Status 2 with `message`. Never throws: if even the message cannot be
// copied, the status still says internal failure, with an empty message.
void set_internal_failure(CallStatus* status, std::string_view message) noexcept;
// Status 1 with the encoded error.
void set_declared_error(CallStatus* status, const enhancer::EnhancerError& error);

// Runs the body of an exported function. Whatever it throws becomes an
// internal failure in `status` and the zero value of T is returned: nothing
// ever unwinds into the host.
template <class T, class Body>
T guarded(CallStatus* status, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    const std::string_view text = e.what();
    set_internal_failure(status, text.empty() ? kUnknownFailureMessage : text);
  } catch (...) {
    set_internal_failure(status, kUnknownFailureMessage);
  }
  if constexpr (!std::is_void_v<T>) return T{};
}

// Takes an argument buffer over and decodes exactly one value from it with
// `read`. The buffer is released whatever happens; a decoding failure names
// the argument.
template <class Read>
auto lift_argument(LibraryBuffer buffer, std::string_view name, Read read) {
  OwnedBuffer owned = OwnedBuffer::take_over(buffer);
  Reader in(owned.bytes());
  try {
    auto value = read(in);
    in.finish();
    return value;
  } catch (const DecodeError& e) {
    std::string message = "Failed to convert arg '";
    message.append(name);
    message.append("':\n");
    message.append(e.what());
    throw InternalFailure(message);
  }
}

// The slot-array form's view of a LibraryBuffer: capacity, len, data.
inline LibraryBuffer buffer_from_slots(const BindingsSlot* slots) {
  return LibraryBuffer{slots[0].u64, slots[1].u64, static_cast<uint8_t*>(slots[2].ptr)};
}

// The four status slots: code, then the error buffer's capacity, len, data.
inline void status_to_slots(const CallStatus& status, BindingsSlot* slots) {
  slots[0].i64 = status.code;
  slots[1].u64 = status.error_buf.capacity;
  slots[2].u64 = status.error_buf.len;
  slots[3].ptr = status.error_buf.data;
}

// The status a slot-array call starts from, so that success is written too.
inline CallStatus fresh_status() { return CallStatus{kStatusSuccess, empty_buffer()}; }

}  // namespace corvane::bindings
