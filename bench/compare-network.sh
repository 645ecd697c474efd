#!/usr/bin/env bash
# One hop of each network (network_bench's `cached` rows, thread CPU time) of
# this build against a baseline build of another commit, in one run: the two
# programs alternate round by round on the same core, and the table gives the
# median of this / baseline over the rounds with its range.
#
#   bench/compare-network.sh BASELINE_BUILD_DIR [BUILD_DIR]
#
# Both build directories must hold bench/network_bench (bench/README.md shows
# how to build another commit). ROUNDS=7, CPU=0 (the core to pin both to) and
# MIN_TIME=0.3 (seconds per row and round) in the environment change the rest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
baseline=${1:?usage: $0 BASELINE_BUILD_DIR [BUILD_DIR]}
dir=${2:-build/bench}
rounds=${ROUNDS:-7}
cpu=${CPU:-0}
min_time=${MIN_TIME:-0.3}
for d in "$baseline" "$dir"; do
  [ -x "$d/bench/network_bench" ] || { echo "no $d/bench/network_bench: build that target first" >&2; exit 1; }
done

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for round in $(seq "$rounds"); do
  for which in baseline this; do
    d=$baseline
    [ $which = this ] && d=$dir
    taskset -c "$cpu" "$d/bench/network_bench" --benchmark_filter=/cached --benchmark_min_time="$min_time" \
      --benchmark_format=csv 2>/dev/null |
      awk -F, -v w=$which -v r="$round" 'NR > 1 && $1 ~ /cached/ { gsub(/"/, "", $1); print r, w, $1, $4 }' >>"$rows"
  done
done

printf 'rounds: %s, pinned to core %s, thread CPU time per hop\n\n' "$rounds" "$cpu"
printf '| network | baseline, us | this build, us | this / baseline (range) |\n|---|---|---|---|\n'
for name in $(awk '{ print $3 }' "$rows" | sort -u); do
  awk -v n="$name" '
    $3 == n && $2 == "baseline" { b[$1] = $4 }
    $3 == n && $2 == "this" { t[$1] = $4 }
    function median(a, k,   m, i, j, x, s) {
      m = 0
      for (i in a) s[++m] = a[i]
      for (i = 2; i <= m; i++) { x = s[i]; for (j = i - 1; j >= 1 && s[j] > x; j--) s[j + 1] = s[j]; s[j + 1] = x }
      return m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2
    }
    END {
      lo = 1e9; hi = 0
      for (r in b) { q[r] = t[r] / b[r]; if (q[r] < lo) lo = q[r]; if (q[r] > hi) hi = q[r] }
      printf "| %s | %.1f | %.1f | **%.3f** (%.3f-%.3f) |\n", n, median(b), median(t), median(q), lo, hi
    }' "$rows"
done
