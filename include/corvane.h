/*
 * Corvane: real-time speech enhancement behind a flat C interface.
 *
 * Conventions shared by every function below:
 *  - Every constructor, method, clone, free, buffer and future-complete
 *    function takes a CallStatus pointer last. Set code to 0 and error_buf to
 *    an empty buffer before the call. code 0: success (the normal form leaves
 *    the structure untouched); 1: the operation's declared error, encoded in
 *    error_buf; 2: internal failure, error_buf holds the UTF-8 message without
 *    a length prefix. A filled error_buf belongs to the caller, who releases it
 *    with ffi_plugins_corvane_bindings_library_buffer_free.
 *  - Compound arguments travel as one LibraryBuffer holding one big-endian
 *    encoded value; the library takes every such buffer over and releases it.
 *  - An Enhancer is a uint64_t handle standing for one counted reference. A
 *    method consumes the handle it is given (also when it fails): clone the
 *    handle before every method call and pass the clone.
 *  - The interface-description symbols BINDINGS_META_* are read by binding
 *    generators out of the library file; their layout is described in
 *    src/bindings/metadata.h.
 */
#ifndef CORVANE_H
#define CORVANE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A byte buffer whose memory belongs to the library's allocator. */
typedef struct LibraryBuffer {
  uint64_t capacity; /* bytes allocated */
  uint64_t len;      /* bytes in use, never more than capacity */
  uint8_t* data;     /* null only together with capacity 0 and len 0 */
} LibraryBuffer;

/* A read-only span of host memory. */
typedef struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
} ForeignBytes;

typedef struct CallStatus {
  int8_t code;
  LibraryBuffer error_buf;
} CallStatus;

/* One 8-byte slot of the slot-array calling form. */
typedef union BindingsSlot {
  uint8_t u8;
  int8_t i8;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  int64_t i64;
  float f32;
  double f64;
  void* ptr;
} BindingsSlot;

/* poll_result: 0 ready, 1 poll again. */
typedef void (*LibraryFutureContinuation)(uint64_t callback_data, int8_t poll_result);

/* ---- Enhancer ---------------------------------------------------------- */

/* settings: EnhancerSettings. Returns a handle holding one reference, or 0. */
uint64_t bindings_plugins_corvane_bindings_fn_constructor_enhancer_new(LibraryBuffer settings,
                                                                       CallStatus* status);
/* frame: NativeAudioBufferMut (interleaved). */
void bindings_plugins_corvane_bindings_fn_method_enhancer_process(uint64_t handle, LibraryBuffer frame,
                                                                  CallStatus* status);
/* frame: NativeAudioBufferMut (interleaved). Returns 1 when speech is detected. */
int8_t bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(uint64_t handle,
                                                                            LibraryBuffer frame,
                                                                            CallStatus* status);
/* channels: sequence of NativeAudioBufferMut, one per channel. */
void bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar(uint64_t handle,
                                                                         LibraryBuffer channels,
                                                                         CallStatus* status);
uint64_t bindings_plugins_corvane_bindings_fn_clone_enhancer(uint64_t handle, CallStatus* status);
void bindings_plugins_corvane_bindings_fn_free_enhancer(uint64_t handle, CallStatus* status);

uint16_t bindings_plugins_corvane_bindings_checksum_constructor_enhancer_new(void);
uint16_t bindings_plugins_corvane_bindings_checksum_method_enhancer_process(void);
uint16_t bindings_plugins_corvane_bindings_checksum_method_enhancer_process_with_vad(void);
uint16_t bindings_plugins_corvane_bindings_checksum_method_enhancer_process_planar(void);

/* Slot-array forms. A LibraryBuffer argument takes three slots (capacity, len,
 * data); results are the return value (if any) followed by four status slots
 * (code, error capacity, len, data), always written. */
void bindings_ffibuffer_plugins_corvane_bindings_fn_constructor_enhancer_new(const BindingsSlot* args,
                                                                             BindingsSlot* results);
void bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process(const BindingsSlot* args,
                                                                            BindingsSlot* results);
void bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(
    const BindingsSlot* args, BindingsSlot* results);
void bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_planar(
    const BindingsSlot* args, BindingsSlot* results);

/* ---- Library-wide ------------------------------------------------------ */

uint32_t ffi_plugins_corvane_bindings_bindings_contract_version(void);

LibraryBuffer ffi_plugins_corvane_bindings_library_buffer_alloc(uint64_t size, CallStatus* status);
LibraryBuffer ffi_plugins_corvane_bindings_library_buffer_from_bytes(ForeignBytes bytes,
                                                                     CallStatus* status);
void ffi_plugins_corvane_bindings_library_buffer_free(LibraryBuffer buffer, CallStatus* status);
LibraryBuffer ffi_plugins_corvane_bindings_library_buffer_reserve(LibraryBuffer buffer, uint64_t additional,
                                                                  CallStatus* status);

/* Asynchronous-call family. No operation of this library is asynchronous, so
 * no handle these functions accept is ever handed out. */
#define CORVANE_DECLARE_FUTURE(kind, type)                                                             \
  void ffi_plugins_corvane_bindings_library_future_poll_##kind(                                       \
      uint64_t handle, LibraryFutureContinuation callback, uint64_t callback_data);                  \
  void ffi_plugins_corvane_bindings_library_future_cancel_##kind(uint64_t handle);                   \
  type ffi_plugins_corvane_bindings_library_future_complete_##kind(uint64_t handle, CallStatus* status); \
  void ffi_plugins_corvane_bindings_library_future_free_##kind(uint64_t handle);
CORVANE_DECLARE_FUTURE(u8, uint8_t)
CORVANE_DECLARE_FUTURE(i8, int8_t)
CORVANE_DECLARE_FUTURE(u16, uint16_t)
CORVANE_DECLARE_FUTURE(i16, int16_t)
CORVANE_DECLARE_FUTURE(u32, uint32_t)
CORVANE_DECLARE_FUTURE(i32, int32_t)
CORVANE_DECLARE_FUTURE(u64, uint64_t)
CORVANE_DECLARE_FUTURE(i64, int64_t)
CORVANE_DECLARE_FUTURE(f32, float)
CORVANE_DECLARE_FUTURE(f64, double)
CORVANE_DECLARE_FUTURE(library_buffer, LibraryBuffer)
CORVANE_DECLARE_FUTURE(void, void)
#undef CORVANE_DECLARE_FUTURE

/* ---- Interface description (read from the file, never called) ---------- */

extern const uint8_t BINDINGS_META_NAMESPACE_PLUGINS_CORVANE_BINDINGS[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_INTERFACE_ENHANCER[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_CONSTRUCTOR_ENHANCER_NEW[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_METHOD_ENHANCER_PROCESS[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_METHOD_ENHANCER_PROCESS_WITH_VAD[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_METHOD_ENHANCER_PROCESS_PLANAR[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_RECORD_ENHANCERSETTINGS[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_RECORD_VADSETTINGS[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_RECORD_NATIVEAUDIOBUFFERMUT[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_ENUM_ENHANCERMODEL[];
extern const uint8_t BINDINGS_META_PLUGINS_CORVANE_BINDINGS_ERROR_ENHANCERERROR[];

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
