#!/usr/bin/env bash
# Instructions per hop of each shipped model on 64-bit ARM, portable kernels
# against NEON, counted under qemu-user by our own TCG plugin
# (bench/qemu_insn_count.c): every executed guest instruction of the process.
# Each model and path runs twice, with FEW and MANY hops; the difference over
# MANY - FEW hops is the cost of a hop without loading, set-up and exit.
# An emulator's time says nothing about an ARM core's, so none is reported.
#
#   bench/count-instructions-aarch64.sh [FEW MANY]     (default 20 120)
#
# Needs the cross build (scripts/cross-aarch64.sh installs the packages).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
few=${1:-20}
many=${2:-120}
dir=build/aarch64
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target hop_instructions >/dev/null
plugin=$dir/bench/qemu_insn_count.so
cc -shared -fPIC -O2 bench/qemu_insn_count.c -o "$plugin"

count() {  # model path hops -> guest instructions of the whole run
  qemu-aarch64 -plugin "$plugin" -L / "$dir/bench/hop_instructions" "$1" "$2" "$3" 2>&1 >/dev/null |
    sed -n 's/^guest instructions: //p'
}

printf '| model | path | instructions per hop |\n|---|---|---|\n'
for model in models/*.cvm; do
  for path in portable neon; do
    a=$(count "$model" "$path" "$few")
    b=$(count "$model" "$path" "$many")
    printf '| %s | %s | %s |\n' "$(basename "$model" .cvm)" "$path" "$(( (b - a) / (many - few) ))"
  done
done
