# The WebAssembly module: the exported C interface (the same functions as
# libcorvane.so) linked into corvane.mjs + corvane.wasm. The JavaScript
# package in web/ calls these functions only, so the browser gets the
# library's own checks and messages.
set(corvane_wasm_exports
  bindings_plugins_corvane_bindings_fn_constructor_enhancer_new
  bindings_plugins_corvane_bindings_fn_method_enhancer_process
  bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad
  bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar
  bindings_plugins_corvane_bindings_fn_clone_enhancer
  bindings_plugins_corvane_bindings_fn_free_enhancer
  bindings_plugins_corvane_bindings_checksum_constructor_enhancer_new
  bindings_plugins_corvane_bindings_checksum_method_enhancer_process
  bindings_plugins_corvane_bindings_checksum_method_enhancer_process_with_vad
  bindings_plugins_corvane_bindings_checksum_method_enhancer_process_planar
  bindings_ffibuffer_plugins_corvane_bindings_fn_constructor_enhancer_new
  bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process
  bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_with_vad
  bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_planar
  ffi_plugins_corvane_bindings_bindings_contract_version
  ffi_plugins_corvane_bindings_library_buffer_alloc
  ffi_plugins_corvane_bindings_library_buffer_from_bytes
  ffi_plugins_corvane_bindings_library_buffer_free
  ffi_plugins_corvane_bindings_library_buffer_reserve
  malloc
  free)
list(TRANSFORM corvane_wasm_exports PREPEND "_")
list(JOIN corvane_wasm_exports "," corvane_wasm_export_list)

# The interface-description symbols (metadata.cpp) are left out: they are
# read out of libcorvane.so by binding generators, never from this module,
# and emscripten's C++ library cannot build them at compile time.
add_executable(corvane_wasm ${PROJECT_SOURCE_DIR}/src/bindings/exports.cpp ${PROJECT_SOURCE_DIR}/src/bindings/futures.cpp)
target_include_directories(corvane_wasm PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(corvane_wasm PRIVATE cvn_bindings)
# corvane.mjs + corvane.wasm; scripts/build-wasm.sh renames the .wasm after
# its variant (corvane-simd.wasm, corvane-nosimd.wasm). Both variants export
# the same functions, so one corvane.mjs loads either.
set_target_properties(corvane_wasm PROPERTIES OUTPUT_NAME corvane SUFFIX .mjs)
# The embedded models are static data, which the initial memory must hold:
# 9 MB for WrenS, about 83 MB with the large models.
if(CORVANE_WASM_LARGE_MODELS)
  set(corvane_wasm_initial_memory 134217728)
else()
  set(corvane_wasm_initial_memory 33554432)
endif()
target_link_options(corvane_wasm PRIVATE
  --no-entry
  -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createCorvaneModule
  # Pages, workers and audio worklets; the package hands the module its bytes.
  -sENVIRONMENT=web,worker
  -sWASM_BIGINT=1
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=${corvane_wasm_initial_memory}
  -sFILESYSTEM=0
  # Function names stay in the module (a name section of about 100 KB), so
  # browser profilers show where a hop's time goes.
  --profiling-funcs
  -sEXPORTED_FUNCTIONS=${corvane_wasm_export_list}
  -sEXPORTED_RUNTIME_METHODS=[])
