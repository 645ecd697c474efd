# The WebAssembly build (emcmake cmake, see scripts/build-wasm.sh): the library
# as one ES module, corvane.mjs + corvane.wasm, for browsers.
option(CORVANE_WASM_SIMD "Build the WebAssembly module with SIMD128 (and its kernels)" ON)
option(CORVANE_WASM_LARGE_MODELS "Embed PloverL and WrenL too (about 70 MB more); WrenS always" OFF)

# No FFTW or zlib for this target: the project's own FFT and CRC-32.
set(CORVANE_USE_FFTW OFF CACHE BOOL "Real FFTs through FFTW" FORCE)
set(CORVANE_USE_ZLIB OFF CACHE BOOL "CRC-32 through zlib" FORCE)

# WebAssembly exception handling: errors become status codes at the exported
# boundary as on every other host, without the cost of JavaScript-side
# unwinding on every call.
add_compile_options(-fwasm-exceptions)
add_link_options(-fwasm-exceptions)
# size_t is 32 bits wide there: spans built from 64-bit counts are narrowing
# conversions, which clang refuses in braces. Every such count is far below
# 4 GiB (the whole address space of the module).
add_compile_options(-Wno-c++11-narrowing)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-include>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/wasm_std_compat.h>")
if(CORVANE_WASM_SIMD)
  add_compile_options(-msimd128)
  add_link_options(-msimd128)
endif()
