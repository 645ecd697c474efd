// The catalogue's model files for the WebAssembly build, embedded whole in a
// data segment of the module (the ELF directives of embedded_models.S do not
// exist there). Each array starts on a 64-byte boundary because the model
// reader refuses unaligned files. A slot whose CVN_MODEL_FILE_* is not set
// is left out of the build: its array is empty and the model refuses to load.

#define EMBED_MODEL(name, path)            \
  .section .rodata.name,"",@;              \
  .p2align 6;                              \
  .globl name;                             \
name:                                      \
  .incbin path;                            \
.L##name##_end:                            \
  .size name, .L##name##_end - name;       \
  .section .rodata.name##_size,"",@;       \
  .p2align 3;                              \
  .globl name##_size;                      \
name##_size:                               \
  .int64 .L##name##_end - name;            \
  .size name##_size, 8

#define EMPTY_MODEL(name)                  \
  .section .rodata.name,"",@;              \
  .p2align 6;                              \
  .globl name;                             \
name:                                      \
  .int8 0;                                 \
  .size name, 1;                           \
  .section .rodata.name##_size,"",@;       \
  .p2align 3;                              \
  .globl name##_size;                      \
name##_size:                               \
  .int64 0;                                \
  .size name##_size, 8

#ifdef CVN_MODEL_FILE_PLOVER_L
EMBED_MODEL(cvn_model_plover_l, CVN_MODEL_FILE_PLOVER_L)
#else
EMPTY_MODEL(cvn_model_plover_l)
#endif
#ifdef CVN_MODEL_FILE_WREN_S
EMBED_MODEL(cvn_model_wren_s, CVN_MODEL_FILE_WREN_S)
#else
EMPTY_MODEL(cvn_model_wren_s)
#endif
#ifdef CVN_MODEL_FILE_WREN_L
EMBED_MODEL(cvn_model_wren_l, CVN_MODEL_FILE_WREN_L)
#else
EMPTY_MODEL(cvn_model_wren_l)
#endif
