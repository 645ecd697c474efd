#!/usr/bin/env bash
# Builds and runs the whole test suite: a release build, a cross build for
# 64-bit ARM with its tests under emulation, the WebAssembly module with its
# tests in headless Chromium, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the concurrency tests
# under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
start=$(date +%s)
phase() { echo "== $(( ($(date +%s) - start) / 60 )) min: $*"; }
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCORVANE_BUILD_BENCH=OFF "$@" >/dev/null
}

phase "release build and tests"
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

# 64-bit ARM: the cross build and its emulated subset under qemu-user, with the
# ARM output compared to build/release's (README.md lists the tests left out).
if [ "${CORVANE_SKIP_AARCH64:-0}" != 1 ]; then
  phase "64-bit ARM cross build and emulated tests"
  scripts/cross-aarch64.sh --ci
fi

# The browser: the WebAssembly module browsers load (SIMD128; the variant
# without SIMD runs the portable kernels the native suite covers) and the web
# package's tests in headless Chromium, against build/release's library.
# npm ci installs puppeteer-core only, never a browser.
if [ "${CORVANE_SKIP_WEB:-0}" != 1 ]; then
  phase "WebAssembly module and browser tests"
  scripts/build-wasm.sh --simd-only
  (cd web/test && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
  CORVANE_LIBRARY=build/release/src/bindings/libcorvane.so node web/test/run-tests.mjs
fi

if [ "${CORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  # -O1 with line tables keeps sanitizer builds quick to compile and their reports readable.
  sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
                   "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")
  phase "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
  configure build/asan -DCORVANE_SANITIZE=ON "${sanitizer_flags[@]}"
  cmake --build build/asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j"$jobs"

  phase "ThreadSanitizer build and concurrency tests"
  configure build/tsan -DCORVANE_TSAN=ON "${sanitizer_flags[@]}"
  cmake --build build/tsan -j"$jobs" --target sdk_concurrency_tests enhancer_concurrency_tests
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j"$jobs" -R Concurrency
fi
phase "all passed"
