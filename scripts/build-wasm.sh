#!/usr/bin/env bash
# Builds the WebAssembly module of the library into build/wasm and copies it
# into the JavaScript package (web/dist): corvane-module.js, the module's loader,
# and corvane-simd.wasm (SIMD128) and corvane-nosimd.wasm for browsers
# without it. Installs Debian's
# emscripten first when it is missing.
#
#   scripts/build-wasm.sh                 # both variants, WrenS embedded
#   scripts/build-wasm.sh --simd-only     # the SIMD128 variant only
#   scripts/build-wasm.sh --large-models  # PloverL and WrenL embedded too
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

variants=(simd nosimd)
large=OFF
for arg in "$@"; do
  case $arg in
    --simd-only) variants=(simd) ;;
    --large-models) large=ON ;;
    *) echo "usage: $0 [--simd-only] [--large-models]" >&2; exit 2 ;;
  esac
done

if ! command -v emcmake >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  packages=$(sed 's/#.*//' scripts/packages.d/web.txt | tr -s ' \n' ' ')
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $packages
fi
# Debian's emscripten runs its JavaScript tools with the system's node, which
# finds Debian's node-acorn only through NODE_PATH.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

mkdir -p web/dist
for variant in "${variants[@]}"; do
  simd=ON
  [ "$variant" = simd ] || simd=OFF
  dir=build/wasm/$variant
  emcmake cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
    -DCORVANE_WASM_SIMD=$simd -DCORVANE_WASM_LARGE_MODELS=$large >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target corvane_wasm
  cp "$dir/src/bindings/corvane.mjs" web/dist/corvane-module.js
  cp "$dir/src/bindings/corvane.wasm" "web/dist/corvane-$variant.wasm"
done
# A module of the other variant left from an earlier build would embed that
# build's models and code beside this one's: web/dist holds one build only.
if [ "${variants[*]}" = simd ] && [ -e web/dist/corvane-nosimd.wasm ]; then
  rm web/dist/corvane-nosimd.wasm
  echo "removed web/dist/corvane-nosimd.wasm of an earlier build (build without --simd-only to remake it)"
fi
ls -l web/dist
