/* A stand-in for libcorvane.so with the same exported C functions, for
 * testing the evaluation driver without the real enhancer: it decodes the
 * settings and frames exactly as the interface defines them, and "enhances"
 * by delaying the signal by three 10 ms frames. The WrenS model is refused
 * the way the library refuses a configuration (status 1, EnhancerError). */
#include <stdlib.h>
#include <string.h>

#include "corvane.h"

/* Implements the library side of the interface with a reference-counted delay line. The
   constructor decodes the big-endian settings and returns a Fake's address as the handle; clone
   adds a reference, while process and free each drop one through release. Buffers passed as
   arguments are freed by the function that receives them, on refusal as well as on success.
   Refusals go through fail, which fills the status and leaves its error buffer for the caller to
   release. */
#define EXPORT __attribute__((visibility("default")))
#define DELAY_FRAMES 3

typedef struct Fake {
  int refs;
  uint32_t rate, frame;
  float* line; /* delay line of DELAY_FRAMES * frame samples */
} Fake;

/* Reads big-endian bytes back into a number: 1 then 224 gives 1, then 1 * 256 + 224 = 480. */
static uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

/* Allocates at least one byte, so even an empty buffer asks for real memory that can be freed like
   the others. */
static LibraryBuffer make_buffer(const void* bytes, size_t len) {
  LibraryBuffer b = {len, len, (uint8_t*)malloc(len ? len : 1)};
  if (len) memcpy(b.data, bytes, len);
  return b;
}

/* Code 1 carries a variant number and a length before the text; other codes carry the bare text. A
   40-character message gives a 48-byte buffer with enc[7] = 40. Code 1 messages must fit in the
   248 bytes left after the header. */
static void fail(CallStatus* status, int8_t code, const char* message) {
  status->code = code;
  if (code == 1) {
    uint8_t enc[256];
    const uint32_t n = (uint32_t)strlen(message);
    enc[0] = enc[1] = enc[2] = 0;
    enc[3] = 1;
    enc[4] = (uint8_t)(n >> 24), enc[5] = (uint8_t)(n >> 16), enc[6] = (uint8_t)(n >> 8), enc[7] = (uint8_t)n;
    memcpy(enc + 8, message, n);
    status->error_buf = make_buffer(enc, 8 + n);
  } else {
    status->error_buf = make_buffer(message, strlen(message));
  }
}

EXPORT uint32_t ffi_plugins_corvane_bindings_bindings_contract_version(void) { return 30; }

EXPORT LibraryBuffer ffi_plugins_corvane_bindings_library_buffer_from_bytes(ForeignBytes bytes, CallStatus* s) {
  (void)s;
  return make_buffer(bytes.data, (size_t)bytes.len);
}

EXPORT void ffi_plugins_corvane_bindings_library_buffer_free(LibraryBuffer b, CallStatus* s) {
  (void)s;
  free(b.data);
}

EXPORT uint64_t bindings_plugins_corvane_bindings_fn_constructor_enhancer_new(LibraryBuffer settings,
                                                                              CallStatus* status) {
  /* Stays 0 on each refusal, which the driver also treats as failure. */
  uint64_t handle = 0;
  if (settings.len != 17 || settings.data[14] || settings.data[15] || settings.data[16]) {
    fail(status, 2, "Failed to convert arg 'settings': unexpected encoding");
  } else {
    const uint32_t rate = (uint32_t)get_be(settings.data, 4);
    const uint32_t channels = (uint32_t)get_be(settings.data + 4, 2);
    const uint32_t frame = (uint32_t)get_be(settings.data + 6, 4);
    const uint32_t model = (uint32_t)get_be(settings.data + 10, 4);
    if (model < 1 || model > 3) {
      fail(status, 2, "Failed to convert arg 'settings': Invalid EnhancerModel enum value");
    } else if (model == 2) {
      fail(status, 1, "Model error: refused by the fake library");
    } else if (channels != 1 || frame != (rate + 50) / 100) {
      /* Uses the same rounding as the driver, so 11025 Hz must come with 110 samples. */
      fail(status, 1, "Model error: unexpected channel count or frame length");
    } else {
      Fake* f = (Fake*)calloc(1, sizeof(Fake));
      /* This first reference belongs to the caller. Each clone raises the count to 2, process
         brings it back to 1, and the final free reaches 0 and releases the memory. */
      f->refs = 1;
      f->rate = rate;
      f->frame = frame;
      f->line = (float*)calloc((size_t)DELAY_FRAMES * frame, sizeof(float));
      handle = (uint64_t)(uintptr_t)f;
    }
  }
  free(settings.data);
  return handle;
}

static void release(Fake* f) {
  if (--f->refs == 0) {
    free(f->line);
    free(f);
  }
}

EXPORT uint64_t bindings_plugins_corvane_bindings_fn_clone_enhancer(uint64_t handle, CallStatus* s) {
  (void)s;
  ((Fake*)(uintptr_t)handle)->refs++;
  return handle;
}

EXPORT void bindings_plugins_corvane_bindings_fn_free_enhancer(uint64_t handle, CallStatus* s) {
  (void)s;
  release((Fake*)(uintptr_t)handle);
}

EXPORT void bindings_plugins_corvane_bindings_fn_method_enhancer_process(uint64_t handle, LibraryBuffer frame,
                                                                         CallStatus* status) {
  Fake* f = (Fake*)(uintptr_t)handle;
  if (frame.len != 16) {
    fail(status, 2, "Failed to convert arg 'frame'");
  } else {
    float* samples = (float*)(uintptr_t)get_be(frame.data, 8);
    const uint64_t len = get_be(frame.data + 8, 8);
    /* The copies below rely on this check, because the delay line is sized in whole frames of
       f->frame samples. */
    if (len != f->frame) {
      fail(status, 1, "Model error: Audio buffer configuration differs from the one provided during initialization");
    } else {
      const size_t total = (size_t)DELAY_FRAMES * f->frame;
      float* out = (float*)malloc(len * sizeof(float));
      /* The oldest frame is saved first, the rest moves forward and the new input goes in at the
         end before samples is overwritten. With 480-sample frames, 960 samples move and the input
         lands at offset 960, so it comes out three calls later; the first three outputs are the
         zeros from calloc. */
      memcpy(out, f->line, len * sizeof(float));
      memmove(f->line, f->line + len, (total - len) * sizeof(float));
      memcpy(f->line + total - len, samples, len * sizeof(float));
      memcpy(samples, out, len * sizeof(float));
      free(out);
    }
  }
  free(frame.data);
  /* Runs after a refused frame too, since the caller handed over its reference either way. */
  release(f);
}
