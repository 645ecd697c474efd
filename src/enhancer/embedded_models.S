// The catalogue's model files, embedded whole and unchanged in read-only
// data. Each array starts on a 64-byte boundary because the model reader
// refuses unaligned files: its weights are used in place. The file paths come
// from the build (CVN_MODEL_FILE_*).

#define EMBED_MODEL(name, path)          \
  .section .rodata.cvn_models, "a", @progbits; \
  .balign 64;                            \
  .globl name;                           \
  .hidden name;                          \
  .type name, @object;                   \
name:                                    \
  .incbin path;                          \
name##_end:                              \
  .size name, name##_end - name;         \
  .balign 8;                             \
  .globl name##_size;                    \
  .hidden name##_size;                   \
  .type name##_size, @object;            \
name##_size:                             \
  .quad name##_end - name;               \
  .size name##_size, 8

EMBED_MODEL(cvn_model_plover_l, CVN_MODEL_FILE_PLOVER_L)
EMBED_MODEL(cvn_model_wren_s, CVN_MODEL_FILE_WREN_S)
EMBED_MODEL(cvn_model_wren_l, CVN_MODEL_FILE_WREN_L)

// No executable stack for the library.
.section .note.GNU-stack, "", @progbits
