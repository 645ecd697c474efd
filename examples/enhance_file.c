/*
 * A minimal C host of libcorvane.so: loads the library at run time, creates
 * an Enhancer through the exported interface and enhances an audio file in
 * 10 ms frames, exactly as a real-time host would feed it.
 *
 *   cc enhance_file.c -o enhance_file $(pkg-config --cflags corvane sndfile) $(pkg-config --libs sndfile) -ldl
 *   ./enhance_file noisy.wav enhanced.wav [path/to/libcorvane.so]
 *
 * The output keeps the input's length and is delayed by the library's
 * latency (30 ms with the embedded models); corvane-enhance removes that
 * delay, this example shows only the calls a host makes.
 *
 * C++ hosts use the same header; everything below compiles as C++ as well.
 */
#include <dlfcn.h>
#include <sndfile.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"

/* The exported functions this host calls, looked up by name. */
struct Corvane {
  void* library;
  uint32_t (*contract_version)(void);
  LibraryBuffer (*buffer_from_bytes)(ForeignBytes, CallStatus*);
  void (*buffer_free)(LibraryBuffer, CallStatus*);
  uint64_t (*enhancer_new)(LibraryBuffer, CallStatus*);
  int8_t (*process_with_vad)(uint64_t, LibraryBuffer, CallStatus*);
  uint64_t (*clone)(uint64_t, CallStatus*);
  void (*free_enhancer)(uint64_t, CallStatus*);
};

static int load(struct Corvane* api, const char* path) {
  api->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!api->library) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 0;
  }
#define FIND(field, name)                                                 \
  *(void**)(&api->field) = dlsym(api->library, name);                     \
  if (!api->field) {                                                      \
    fprintf(stderr, "%s does not export %s\n", path, name);               \
    return 0;                                                             \
  }
  FIND(contract_version, "ffi_plugins_corvane_bindings_bindings_contract_version")
  FIND(buffer_from_bytes, "ffi_plugins_corvane_bindings_library_buffer_from_bytes")
  FIND(buffer_free, "ffi_plugins_corvane_bindings_library_buffer_free")
  FIND(enhancer_new, "bindings_plugins_corvane_bindings_fn_constructor_enhancer_new")
  FIND(process_with_vad, "bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad")
  FIND(clone, "bindings_plugins_corvane_bindings_fn_clone_enhancer")
  FIND(free_enhancer, "bindings_plugins_corvane_bindings_fn_free_enhancer")
#undef FIND
  if (api->contract_version() != 30) {
    fprintf(stderr, "%s implements interface contract %u, this host was written for 30\n", path,
            api->contract_version());
    return 0;
  }
  return 1;
}

/* Arguments travel as big-endian encoded values in library buffers. */
struct Bytes {
  uint8_t data[64];
  int32_t len;
};

static void put(struct Bytes* b, uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) b->data[b->len++] = (uint8_t)(value >> shift);
}

static LibraryBuffer lower(const struct Corvane* api, const struct Bytes* b) {
  ForeignBytes bytes = {b->len, b->data};
  CallStatus status = {0};
  return api->buffer_from_bytes(bytes, &status);
}

/* Prints and releases the message of a failed call; returns 1 if it failed. */
static int failed(const struct Corvane* api, CallStatus* status, const char* what) {
  if (status->code == 0) return 0;
  const LibraryBuffer* e = &status->error_buf;
  /* Status 1: i32 variant, i32 length, UTF-8 message. Status 2: the message. */
  const uint8_t* text = e->data;
  uint64_t len = e->len;
  if (status->code == 1 && len >= 8) {
    text += 8;
    len -= 8;
  }
  fprintf(stderr, "%s failed: %.*s\n", what, (int)len, text ? (const char*)text : "");
  CallStatus ignored = {0};
  api->buffer_free(status->error_buf, &ignored);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s INPUT OUTPUT [libcorvane.so]\n", argv[0]);
    return 2;
  }
  struct Corvane api;
  if (!load(&api, argc == 4 ? argv[3] : "libcorvane.so")) return 1;

  SF_INFO info;
  memset(&info, 0, sizeof info);
  SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
  if (!in) {
    fprintf(stderr, "cannot read %s: %s\n", argv[1], sf_strerror(NULL));
    return 1;
  }
  const uint32_t rate = (uint32_t)info.samplerate;
  const uint16_t channels = (uint16_t)info.channels;
  const uint32_t frame = rate / 100; /* 10 ms */

  /* EnhancerSettings: u32 rate, u16 channels, u32 frame length, i32 model,
   * then VadSettings as three optional f32 (tag 0: keep the default). */
  struct Bytes settings = {{0}, 0};
  put(&settings, rate, 4);
  put(&settings, channels, 2);
  put(&settings, frame, 4);
  put(&settings, rate < 32000 ? 1 /* PloverL */ : 3 /* WrenL */, 4);
  put(&settings, 0, 1);
  put(&settings, 0, 1);
  put(&settings, 0, 1);
  CallStatus status = {0};
  const uint64_t enhancer = api.enhancer_new(lower(&api, &settings), &status);
  if (failed(&api, &status, "creating the enhancer")) {
    sf_close(in);
    return 1;
  }

  SF_INFO out_info = info;
  SNDFILE* out = sf_open(argv[2], SFM_WRITE, &out_info);
  if (!out) {
    fprintf(stderr, "cannot write %s: %s\n", argv[2], sf_strerror(NULL));
    sf_close(in);
    return 1;
  }
  float* samples = (float*)calloc((size_t)frame * channels, sizeof(float));
  long speech_frames = 0, total_frames = 0;
  int ok = 1;
  sf_count_t got;
  while (ok && (got = sf_readf_float(in, samples, frame)) > 0) {
    memset(samples + got * channels, 0, (size_t)(frame - got) * channels * sizeof(float));
    /* NativeAudioBufferMut: u64 address, u64 sample count. */
    struct Bytes buffer = {{0}, 0};
    put(&buffer, (uint64_t)(uintptr_t)samples, 8);
    put(&buffer, (uint64_t)frame * channels, 8);
    /* A method consumes the handle it is given: pass a fresh clone. */
    CallStatus clone_status = {0};
    const uint64_t handle = api.clone(enhancer, &clone_status);
    const int8_t speech = api.process_with_vad(handle, lower(&api, &buffer), &status);
    ok = !failed(&api, &status, "processing");
    speech_frames += speech == 1;
    ++total_frames;
    if (ok) sf_writef_float(out, samples, got);
  }
  printf("%ld frames of %u samples, speech in %ld\n", total_frames, frame, speech_frames);

  free(samples);
  sf_close(out);
  sf_close(in);
  api.free_enhancer(enhancer, &status);
  /* The library stays loaded until the process ends: unloading it also
   * unloads the FFT library it uses, whose planner memory is then lost. */
  if (!ok) remove(argv[2]); /* never leave a half-enhanced file behind */
  return ok ? 0 : 1;
}
