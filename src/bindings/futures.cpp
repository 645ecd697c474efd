// The asynchronous-call family. No operation of this library is asynchronous,
// so no future handle is ever handed out; these exist so that bindings that
// bind the whole family can load the library. Every handle they receive is
// therefore foreign: poll reports "ready" at once so that no host waits
// forever, complete reports an internal failure, cancel and free do nothing.
#include <string>

#include "bindings/call.h"
#include "bindings/export.h"
#include "corvane.h"

namespace {

[[noreturn]] void refuse_future(uint64_t handle) {
  throw corvane::bindings::InternalFailure("no asynchronous call exists for handle " +
                                           std::to_string(handle));
}

constexpr int8_t kPollReady = 0;

}  // namespace

extern "C" {

CVN_EXPORT void ffi_plugins_corvane_bindings_library_future_cancel_u8(uint64_t handle) { (void)handle; }

#define CVN_FUTURE_CANCEL_ALIAS(kind)                                         \
  CVN_EXPORT void ffi_plugins_corvane_bindings_library_future_cancel_##kind( \
      uint64_t handle) __attribute__((alias("ffi_plugins_corvane_bindings_library_future_cancel_u8")));

#define CVN_FUTURE_FAMILY(kind, type)                                                                 \
  CVN_EXPORT void ffi_plugins_corvane_bindings_library_future_poll_##kind(                           \
      uint64_t handle, LibraryFutureContinuation callback, uint64_t callback_data) {                 \
    (void)handle;                                                                                     \
    if (callback != nullptr) callback(callback_data, kPollReady);                                     \
  }                                                                                                   \
  CVN_EXPORT type ffi_plugins_corvane_bindings_library_future_complete_##kind(uint64_t handle,       \
                                                                             CallStatus* status) {   \
    return corvane::bindings::guarded<type>(status, [&]() -> type { refuse_future(handle); });       \
  }                                                                                                   \
  CVN_EXPORT void ffi_plugins_corvane_bindings_library_future_free_##kind(uint64_t handle) { (void)handle; }

CVN_FUTURE_FAMILY(u8, uint8_t)
CVN_FUTURE_FAMILY(i8, int8_t)
CVN_FUTURE_FAMILY(u16, uint16_t)
CVN_FUTURE_FAMILY(i16, int16_t)
CVN_FUTURE_FAMILY(u32, uint32_t)
CVN_FUTURE_FAMILY(i32, int32_t)
CVN_FUTURE_FAMILY(u64, uint64_t)
CVN_FUTURE_FAMILY(i64, int64_t)
CVN_FUTURE_FAMILY(f32, float)
CVN_FUTURE_FAMILY(f64, double)
CVN_FUTURE_FAMILY(library_buffer, LibraryBuffer)
CVN_FUTURE_FAMILY(void, void)

CVN_FUTURE_CANCEL_ALIAS(i8)
CVN_FUTURE_CANCEL_ALIAS(u16)
CVN_FUTURE_CANCEL_ALIAS(i16)
CVN_FUTURE_CANCEL_ALIAS(u32)
CVN_FUTURE_CANCEL_ALIAS(i32)
CVN_FUTURE_CANCEL_ALIAS(u64)
CVN_FUTURE_CANCEL_ALIAS(i64)
CVN_FUTURE_CANCEL_ALIAS(f32)
CVN_FUTURE_CANCEL_ALIAS(f64)
CVN_FUTURE_CANCEL_ALIAS(library_buffer)
CVN_FUTURE_CANCEL_ALIAS(void)

}  // extern "C"
