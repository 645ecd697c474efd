/* Runs one of Corvane's embedded models over raw float files through the
 * shared library's exported C interface, exactly as a host would: dlopen the
 * library, check the contract, create an Enhancer per file with the file's
 * rate, one channel and 10 ms frames, and process frame by frame in place.
 *
 * usage: corvane_driver LIBRARY MODEL RATE LIST
 *   MODEL: PloverL | WrenS | WrenL
 * The output keeps the library's latency; the caller aligns it. */
#include <dlfcn.h>
#include <stdint.h>

#include "common.h"
#include "corvane.h"

/* Drives a shared library through function pointers looked up by name at run time. load_api fills
   the table and checks the contract version before anything else uses it. main then builds a
   throwaway enhancer and, for each job, a new one, passes the zero-padded samples through
   process_frame in order and writes them out at their original length. Arguments are serialized
   big-endian by put_be and handed over in buffers the library allocates, while errors come back in
   a CallStatus that starts zeroed. describe_failure turns a failed status into the reason printed
   on the result line. */
typedef struct Api {
  uint64_t (*enhancer_new)(LibraryBuffer, CallStatus*);
  void (*process)(uint64_t, LibraryBuffer, CallStatus*);
  uint64_t (*clone)(uint64_t, CallStatus*);
  void (*free_enhancer)(uint64_t, CallStatus*);
  uint32_t (*contract_version)(void);
  LibraryBuffer (*buffer_from_bytes)(ForeignBytes, CallStatus*);
  void (*buffer_free)(LibraryBuffer, CallStatus*);
} Api;

/* Stores the low `bytes` bytes of value, most significant first, whatever the host's byte order.
   For value 480 and 4 bytes, i = 2 shifts by 8 and stores 1, i = 3 shifts by 0 and stores 224,
   giving 0 0 1 224. */
static void put_be(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = (uint8_t)(value >> (8 * (bytes - 1 - i)));
}

/* Code 0 counts as success and a null error_buf.data means there is nothing to release, so a
   status has to start zeroed for both checks to mean anything. */
static CallStatus fresh_status(void) {
  CallStatus status;
  memset(&status, 0, sizeof status);
  return status;
}

/* Describes a failed call in `message`; releases the error buffer. */
static void describe_failure(const Api* api, CallStatus* status, char* message, size_t size) {
  const LibraryBuffer buf = status->error_buf;
  if (status->code == 1 && buf.len >= 8) {
    /* EnhancerError: i32 variant, then the message as an i32-prefixed string. */
    uint32_t n = ((uint32_t)buf.data[4] << 24) | ((uint32_t)buf.data[5] << 16) | ((uint32_t)buf.data[6] << 8) |
                 buf.data[7];
    /* The length prefix is capped to what follows the 8-byte header, so the print stays inside the
       buffer: a 20-byte buffer yields at most 12 characters. */
    if (n > buf.len - 8) n = (uint32_t)(buf.len - 8);
    snprintf(message, size, "%.*s", (int)n, (const char*)buf.data + 8);
  } else if (status->code == 2) {
    snprintf(message, size, "internal failure: %.*s", (int)buf.len, buf.len ? (const char*)buf.data : "");
  } else {
    snprintf(message, size, "call failed with status %d", status->code);
  }
  if (buf.data) {
    CallStatus ignored = fresh_status();
    api->buffer_free(buf, &ignored);
  }
}

/* The driver does not free the returned buffer: ownership passes to the call that receives it, as
   in the fake library, where the constructor and process both free their argument. */
static LibraryBuffer library_bytes(const Api* api, const uint8_t* bytes, int32_t len) {
  ForeignBytes foreign = {len, bytes};
  CallStatus status = fresh_status();
  return api->buffer_from_bytes(foreign, &status);
}

static uint64_t create_enhancer(const Api* api, uint32_t rate, uint32_t frame, int32_t model, char* message,
                                size_t size) {
  /* EnhancerSettings: rate u32, channels u16, samples per channel u32, model
   * i32, then the three optional detector values, all absent. */
  uint8_t settings[17];
  put_be(settings, rate, 4);
  put_be(settings + 4, 1, 2);
  put_be(settings + 6, frame, 4);
  put_be(settings + 10, (uint32_t)model, 4);
  settings[14] = settings[15] = settings[16] = 0;
  CallStatus status = fresh_status();
  uint64_t handle = api->enhancer_new(library_bytes(api, settings, sizeof settings), &status);
  /* A zero handle counts as failure even when the code is 0; the message then reads "call failed
     with status 0". */
  if (status.code != 0 || handle == 0) {
    describe_failure(api, &status, message, size);
    return 0;
  }
  return handle;
}

static int process_frame(const Api* api, uint64_t handle, float* samples, uint32_t count, char* message,
                         size_t size) {
  CallStatus status = fresh_status();
  /* process gives up one reference to the handle it is passed, so it gets a clone and the caller's
     handle stays valid for the next frame and for the final free_enhancer. */
  const uint64_t clone = api->clone(handle, &status);
  if (status.code != 0) {
    describe_failure(api, &status, message, size);
    return -1;
  }
  /* The frame is encoded as the samples' address and their count, 8 bytes each. The library works
     directly on the caller's array, which must therefore stay allocated until process returns. */
  uint8_t frame[16];
  put_be(frame, (uint64_t)(uintptr_t)samples, 8);
  put_be(frame + 8, count, 8);
  api->process(clone, library_bytes(api, frame, sizeof frame), &status);
  if (status.code != 0) {
    describe_failure(api, &status, message, size);
    return -1;
  }
  return 0;
}

static int load_api(const char* path, Api* api, char* message, size_t size) {
  /* RTLD_NOW makes unresolved symbols fail here, not in the middle of a timed run. The library
     stays loaded, since the table points into it. */
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    snprintf(message, size, "cannot load %s: %s", path, dlerror());
    return -1;
  }
  struct {
    const char* name;
    void** slot;
  } symbols[] = {
      {"bindings_plugins_corvane_bindings_fn_constructor_enhancer_new", (void**)&api->enhancer_new},
      {"bindings_plugins_corvane_bindings_fn_method_enhancer_process", (void**)&api->process},
      {"bindings_plugins_corvane_bindings_fn_clone_enhancer", (void**)&api->clone},
      {"bindings_plugins_corvane_bindings_fn_free_enhancer", (void**)&api->free_enhancer},
      {"ffi_plugins_corvane_bindings_bindings_contract_version", (void**)&api->contract_version},
      {"ffi_plugins_corvane_bindings_library_buffer_from_bytes", (void**)&api->buffer_from_bytes},
      {"ffi_plugins_corvane_bindings_library_buffer_free", (void**)&api->buffer_free},
  };
  for (size_t i = 0; i < sizeof symbols / sizeof symbols[0]; ++i) {
    *symbols[i].slot = dlsym(lib, symbols[i].name);
    if (!*symbols[i].slot) {
      snprintf(message, size, "%s does not export %s", path, symbols[i].name);
      return -1;
    }
  }
  /* Checked before any call that passes buffers, because those rely on both sides agreeing on the
     layout. */
  if (api->contract_version() != 30) {
    snprintf(message, size, "%s speaks contract version %u, expected 30", path, api->contract_version());
    return -1;
  }
  return 0;
}

/* Returns the number sent in the settings, or 0 for an unknown name, which main rejects. */
static int32_t model_number(const char* name) {
  if (strcmp(name, "PloverL") == 0) return 1;
  if (strcmp(name, "WrenS") == 0) return 2;
  if (strcmp(name, "WrenL") == 0) return 3;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s LIBRARY PloverL|WrenS|WrenL RATE LIST\n", argv[0]);
    return 2;
  }
  const int32_t model = model_number(argv[2]);
  const long rate = strtol(argv[3], NULL, 10);
  if (model == 0 || rate < 1000) {
    fprintf(stderr, "bad model or rate\n");
    return 2;
  }
  /* Rounds to the nearest whole sample: 11025 Hz gives 11075 / 100 = 110. The lower limit of 1000
     on rate keeps frame at 10 or more, so the divisions by it below are valid. */
  const uint32_t frame = (uint32_t)((rate + 50) / 100);
  char message[1024];
  Api api;
  if (load_api(argv[1], &api, message, sizeof message) != 0) {
    printf("init-failed\t%s\n", message);
    return 3;
  }
  /* A first enhancer loads the model, so no file's timing pays for it, and
   * tells early whether this model can run at all at this rate. */
  uint64_t probe = create_enhancer(&api, (uint32_t)rate, frame, model, message, sizeof message);
  if (probe == 0) {
    printf("init-failed\tno Enhancer for %s at %ld Hz: %s\n", argv[2], rate, message);
    return 3;
  }
  CallStatus status = fresh_status();
  api.free_enhancer(probe, &status);

  FILE* list = fopen(argv[4], "r");
  if (!list) {
    printf("init-failed\tcannot open job list %s\n", argv[4]);
    return 3;
  }
  char line[4096];
  char* out;
  float* samples;
  size_t count;
  while (peer_next_job(list, line, sizeof line, &out, &samples, &count)) {
    /* Rounds up so a partial last frame is processed too: 1000 samples in frames of 480 give 1479
       / 480 = 3 frames, the last 440 samples being zeros. The extra element keeps the allocation
       size above zero for an empty input. */
    const size_t frames = (count + frame - 1) / frame;
    float* padded = (float*)calloc(frames * frame + 1, sizeof(float));
    memcpy(padded, samples, count * sizeof(float));
    free(samples);
    uint64_t handle = create_enhancer(&api, (uint32_t)rate, frame, model, message, sizeof message);
    if (handle == 0) {
      printf("fail\t%s\t%s\n", out, message);
      free(padded);
      continue;
    }
    int failed = 0;
    /* The clock starts after the enhancer exists and stops before it is freed, so only the frame
       calls are timed. */
    const double start = peer_now();
    for (size_t i = 0; i < frames && !failed; ++i)
      failed = process_frame(&api, handle, padded + i * frame, frame, message, sizeof message);
    const double seconds = peer_now() - start;
    status = fresh_status();
    api.free_enhancer(handle, &status);
    /* A failed frame ends the loop, and no output file is written for that job. */
    if (failed) {
      printf("fail\t%s\t%s\n", out, message);
    } else if (peer_write_floats(out, padded, count) != 0) {
      printf("fail\t%s\tcannot write\n", out);
    } else {
      printf("ok\t%s\t%.6f\n", out, seconds);
    }
    fflush(stdout);
    free(padded);
  }
  fclose(list);
  return 0;
}
