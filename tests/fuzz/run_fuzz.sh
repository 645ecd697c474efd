#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, through tests/fuzz/project) and fuzzes each for
# a bounded time, starting from the seed corpus kept in tests/fuzz/corpus/.
#   run_fuzz.sh [seconds per target=60] [target...]
# Targets: model, bindings, processing (default: all). 0 seconds only builds.
# Environment: FUZZ_DIR (build and work directory, default build/fuzz),
# FUZZ_JOBS (build jobs, default 1), CC/CXX (default clang/clang++).
# New corpus entries go to $FUZZ_DIR/corpus/<target>; a crash leaves its input
# in $FUZZ_DIR/artifacts/<target>/ and fails the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(model bindings processing)
work=${FUZZ_DIR:-$root/build/fuzz}
jobs=${FUZZ_JOBS:-1}

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
if [ ! -f "$work/CMakeCache.txt" ]; then
  CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root/tests/fuzz/project" -B "$work" \
    -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build "$work" -j"$jobs" --target "${build_targets[@]}" >/dev/null
[ "$seconds" != 0 ] || exit 0

# Leaks are failures too; a leak found at exit is reported like a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  echo "== $t: ${seconds}s"
  log="$work/$t.log"
  if ! "$work/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" \
      "$work/corpus/$t" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    status=1
    tail -n 60 "$log"
    echo "== $t: FAILED (input in $work/artifacts/$t/)"
    continue
  fi
  # The last progress line (coverage, features, corpus) and the final counts.
  grep -E '^#[0-9]+' "$log" | tail -n 1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' '
  echo
done
exit $status
