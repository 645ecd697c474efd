#!/usr/bin/env bash
# Builds the model file fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer), writes its seed corpus with the model writer and
# fuzzes for a bounded time.
#   run_model_file_fuzz.sh [seconds=60] [work dir=build/fuzz]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
work=${2:-$root/build/fuzz}
cxx=${CLANGXX:-clang++}
mkdir -p "$work/seeds" "$work/corpus"

sources=(
  src/base/panic.cpp
  src/model/checksum.cpp
  src/model/utf8.cpp
  src/model/model_file.cpp
  src/model/model_writer.cpp
  src/model/definition_builder.cpp
  tests/fuzz/model_file_fuzz.cpp
)
binary="$work/model_file_fuzz"
# Rebuild only when a source is newer than the binary.
needs_build=0
[ -x "$binary" ] || needs_build=1
for s in "${sources[@]}" src/model/*.h src/model/*.inc tests/model/test_files.h; do
  [ "$root/$s" -nt "$binary" ] && needs_build=1
done
if [ "$needs_build" = 1 ]; then
  (cd "$root" && "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc -Itests "${sources[@]}" -lz -o "$binary")
fi

"$binary" -write_seeds="$work/seeds"
"$binary" -max_total_time="$seconds" -max_len=16384 -timeout=10 -print_final_stats=1 \
  "$work/corpus" "$work/seeds"
