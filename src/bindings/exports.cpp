// The exported C interface of libcorvane.so: the Enhancer object, the library
// buffers and the interface checks. Every function body runs inside
// guarded(), so no exception ever reaches a host.
#include <memory>
#include <vector>

#include "bindings/call.h"
#include "bindings/export.h"
#include "bindings/handle.h"
#include "bindings/records.h"
#include "corvane.h"
#include "enhancer/enhancer.h"

using corvane::bindings::buffer_from_slots;
using corvane::bindings::ConsumedHandle;
using corvane::bindings::fresh_status;
using corvane::bindings::guarded;
using corvane::bindings::lift_argument;
using corvane::bindings::set_declared_error;
using corvane::bindings::SharedObject;
using corvane::bindings::status_to_slots;
using corvane::enhancer::Enhancer;
using corvane::enhancer::NativeAudioBufferMut;

namespace {

// Values fixed by the interface the host bindings were generated for.
constexpr uint32_t kContractVersion = 30;
// The same four numbers stand in the operation constants of metadata.cpp; the two places must
// change together.
constexpr uint16_t kChecksumNew = 685;
constexpr uint16_t kChecksumProcess = 9700;
constexpr uint16_t kChecksumProcessWithVad = 36609;
constexpr uint16_t kChecksumProcessPlanar = 34627;

// The buffer holds only the encoded pointer and length of the samples, so releasing it here leaves
// the host's audio in place for the call that follows.
NativeAudioBufferMut lift_frame(LibraryBuffer frame) {
  return lift_argument(frame, "frame", corvane::bindings::read_audio_buffer);
}

}  // namespace

extern "C" {

// ---- Enhancer ---------------------------------------------------------------

CVN_EXPORT uint64_t bindings_plugins_corvane_bindings_fn_constructor_enhancer_new(LibraryBuffer settings,
                                                                                  CallStatus* status) {
  return guarded<uint64_t>(status, [&]() -> uint64_t {
    const auto decoded = lift_argument(settings, "settings", corvane::bindings::read_enhancer_settings);
    auto made = Enhancer::create(decoded);
    if (!made.ok()) {
      // Invalid settings are an ordinary outcome with status 1, not an exception. The 0 returned
      // with it is no usable handle, since from_handle refuses it.
      set_declared_error(status, made.error());
      return 0;
    }
    // The new handle starts with one reference. A clone makes the count 2, a process call brings
    // it back to 1, and a free then destroys the object. Each method call uses up a reference, so
    // the host clones first to keep its own.
    return SharedObject<Enhancer>::into_handle(std::move(made.value()));
  });
}

CVN_EXPORT void bindings_plugins_corvane_bindings_fn_method_enhancer_process(uint64_t handle,
                                                                             LibraryBuffer frame,
                                                                             CallStatus* status) {
  guarded<void>(status, [&] {
    // Made before the frame is decoded, so the reference is dropped even when decoding throws. A
    // null handle gets past this line and fails at self.object(), by which time the frame buffer
    // has been released.
    ConsumedHandle<Enhancer> self(handle);
    const NativeAudioBufferMut decoded = lift_frame(frame);
    const auto result = self.object().process(decoded);
    if (!result.ok()) set_declared_error(status, result.error());
  });
}

CVN_EXPORT int8_t bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(uint64_t handle,
                                                                                       LibraryBuffer frame,
                                                                                       CallStatus* status) {
  return guarded<int8_t>(status, [&]() -> int8_t {
    ConsumedHandle<Enhancer> self(handle);
    const NativeAudioBufferMut decoded = lift_frame(frame);
    auto result = self.object().process_with_vad(decoded);
    // A declared error and an internal failure both return 0, the same as a false result, so the
    // value means something only when status is success.
    if (!result.ok()) {
      set_declared_error(status, result.error());
      return 0;
    }
    return result.value() ? 1 : 0;
  });
}

CVN_EXPORT void bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar(uint64_t handle,
                                                                                    LibraryBuffer channels,
                                                                                    CallStatus* status) {
  guarded<void>(status, [&] {
    ConsumedHandle<Enhancer> self(handle);
    // One buffer carries the whole sequence, so a single take-over releases it; the decoded vector
    // lives until process_planar has returned.
    const std::vector<NativeAudioBufferMut> decoded =
        lift_argument(channels, "channels", corvane::bindings::read_audio_buffers);
    const auto result = self.object().process_planar(decoded);
    if (!result.ok()) set_declared_error(status, result.error());
  });
}

// The same handle value comes back, now standing for one more reference that needs its own free or
// method call. If handle is null or the count overflows, 0 is returned with status 2.
CVN_EXPORT uint64_t bindings_plugins_corvane_bindings_fn_clone_enhancer(uint64_t handle, CallStatus* status) {
  return guarded<uint64_t>(status, [&] {
    SharedObject<Enhancer>::from_handle(handle).add_reference();
    return handle;
  });
}

// Destroys the enhancer only when this was the last reference. A null handle is reported as an
// internal failure, not ignored.
CVN_EXPORT void bindings_plugins_corvane_bindings_fn_free_enhancer(uint64_t handle, CallStatus* status) {
  guarded<void>(status, [&] { SharedObject<Enhancer>::from_handle(handle).drop_reference(); });
}

CVN_EXPORT uint16_t bindings_plugins_corvane_bindings_checksum_constructor_enhancer_new(void) {
  return kChecksumNew;
}
CVN_EXPORT uint16_t bindings_plugins_corvane_bindings_checksum_method_enhancer_process(void) {
  return kChecksumProcess;
}
CVN_EXPORT uint16_t bindings_plugins_corvane_bindings_checksum_method_enhancer_process_with_vad(void) {
  return kChecksumProcessWithVad;
}
CVN_EXPORT uint16_t bindings_plugins_corvane_bindings_checksum_method_enhancer_process_planar(void) {
  return kChecksumProcessPlanar;
}

// Slot-array forms: the same calls, with arguments and results in 8-byte
// slots and the status always written.

CVN_EXPORT void bindings_ffibuffer_plugins_corvane_bindings_fn_constructor_enhancer_new(
    const BindingsSlot* args, BindingsSlot* results) {
  // The direct form writes status only on failure, so it must start as success here.
  CallStatus status = fresh_status();
  // Slots 0 to 2 of args hold the settings buffer; the handle goes to result slot 0 and the status
  // to slots 1 to 4.
  results[0].u64 = bindings_plugins_corvane_bindings_fn_constructor_enhancer_new(buffer_from_slots(args), &status);
  status_to_slots(status, results + 1);
}

CVN_EXPORT void bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process(
    const BindingsSlot* args, BindingsSlot* results) {
  CallStatus status = fresh_status();
  // The handle is argument slot 0 and the buffer slots 1 to 3. With no return value, the status
  // starts at result slot 0.
  bindings_plugins_corvane_bindings_fn_method_enhancer_process(args[0].u64, buffer_from_slots(args + 1),
                                                               &status);
  status_to_slots(status, results);
}

CVN_EXPORT void bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(
    const BindingsSlot* args, BindingsSlot* results) {
  CallStatus status = fresh_status();
  // Only the slot's first byte carries the boolean; the rest stays as it was.
  results[0].i8 = bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(
      args[0].u64, buffer_from_slots(args + 1), &status);
  status_to_slots(status, results + 1);
}

CVN_EXPORT void bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_planar(
    const BindingsSlot* args, BindingsSlot* results) {
  CallStatus status = fresh_status();
  bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar(args[0].u64, buffer_from_slots(args + 1),
                                                                      &status);
  status_to_slots(status, results);
}

// ---- Library-wide ---------------------------------------------------------------

CVN_EXPORT uint32_t ffi_plugins_corvane_bindings_bindings_contract_version(void) { return kContractVersion; }

CVN_EXPORT LibraryBuffer ffi_plugins_corvane_bindings_library_buffer_alloc(uint64_t size, CallStatus* status) {
  // Size 0 gives the shared empty buffer; a failed allocation gives all-zero fields with status 2,
  // which take_over accepts as an empty buffer.
  return guarded<LibraryBuffer>(status, [&] { return corvane::bindings::allocate_buffer(size); });
}

CVN_EXPORT LibraryBuffer ffi_plugins_corvane_bindings_library_buffer_from_bytes(ForeignBytes bytes,
                                                                                CallStatus* status) {
  return guarded<LibraryBuffer>(status, [&] {
    return corvane::bindings::buffer_from(corvane::bindings::read_foreign_bytes(bytes));
  });
}

CVN_EXPORT void ffi_plugins_corvane_bindings_library_buffer_free(LibraryBuffer buffer, CallStatus* status) {
  // The owner is a temporary, so its destructor releases the storage at the end of this statement.
  // A malformed buffer throws before it is owned and is not released.
  guarded<void>(status, [&] { corvane::bindings::OwnedBuffer::take_over(buffer); });
}

CVN_EXPORT LibraryBuffer ffi_plugins_corvane_bindings_library_buffer_reserve(LibraryBuffer buffer,
                                                                             uint64_t additional,
                                                                             CallStatus* status) {
  return guarded<LibraryBuffer>(status, [&] {
    // Once taken over, the host's buffer is used up and only the returned one may be used. If
    // growing fails, the old storage is released as well.
    return corvane::bindings::reserve_buffer(corvane::bindings::OwnedBuffer::take_over(buffer), additional);
  });
}

}  // extern "C"
