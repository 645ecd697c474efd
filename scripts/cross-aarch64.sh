#!/usr/bin/env bash
# Cross build for 64-bit ARM (aarch64) with Debian's cross compiler and the
# arm64 multiarch packages, into build/aarch64; the tests run under qemu-user.
#
#   scripts/cross-aarch64.sh                 install what is missing, build everything but the benchmarks
#   scripts/cross-aarch64.sh --ci            build and run the emulated subset that scripts/test.sh runs
#   scripts/cross-aarch64.sh --test [REGEX]  build everything, run the emulated tests (all, or matching REGEX)
#
# The native packages stay in scripts/packages.d (scripts/install-deps.sh);
# this script installs only what the cross build needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=build/aarch64
jobs=$(nproc)

# The emulated tests of scripts/test.sh: kernels (every ISA path against the
# portable one and double-precision references), layers, the runner's parity
# vectors, the processor end to end, the exported interface through dlopen and
# from a C host compared with the native build, the model file, and the
# threaded tests. Left out (README.md): dsp_tests, catalogue_tests and one
# slow case of sdk_tests.
ci_targets=(nerva_tests runner_tests sdk_tests bindings_tests model_tests enhancer_tests
            sdk_concurrency_tests enhancer_concurrency_tests corvane enhance_file_example)
ci_tests='^(nerva_tests|runner_tests|sdk_tests|bindings_tests|model_tests|enhancer_tests|sdk_concurrency_tests|enhancer_concurrency_tests|c_host_parity)$'
# One case of sdk_tests takes 220 s under emulation, the rest of it 35 s: it
# runs natively and with --test.
ci_skipped_cases='-HostileAudio.BurstsNeverReachTheOutputAndTheStreamRecovers'

packages=(g++-aarch64-linux-gnu qemu-user
          libc6:arm64 libstdc++6:arm64
          libfftw3-dev:arm64 zlib1g-dev:arm64 libsndfile1-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)

install_missing() {
  local SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  local added=0
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    added=1
  fi
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ] || [ $added = 1 ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

mode=build
regex=
case "${1:-}" in
  --ci) mode=ci ;;
  --test) mode=test; regex=${2:-} ;;
  "") ;;
  *) echo "usage: $0 [--ci | --test [REGEX]]" >&2; exit 2 ;;
esac

install_missing
# The parity test compares with the native build of scripts/test.sh.
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=OFF -DCORVANE_NATIVE_BUILD_DIR="$root/build/release" >/dev/null
if [ $mode = ci ]; then
  cmake --build "$dir" -j"$jobs" --target "${ci_targets[@]}"
  GTEST_FILTER="$ci_skipped_cases" ctest --test-dir "$dir" --output-on-failure -j"$jobs" -R "$ci_tests"
else
  cmake --build "$dir" -j"$jobs"
  if [ $mode = test ]; then
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" ${regex:+-R "$regex"}
  fi
fi
