#!/usr/bin/env bash
# Instructions per hop of each shipped model on x86-64, counted by callgrind
# (valgrind), which the machine's load does not move. Each model runs twice,
# with FEW and MANY hops; the difference over MANY - FEW hops is the cost of a
# hop without loading, set-up and exit. Valgrind runs the AVX2 kernels (it
# does not emulate AVX-512); `portable` counts the baseline ones.
#
#   bench/count-instructions.sh [BUILD_DIR [BASELINE_BUILD_DIR]]
#
# BUILD_DIR (default build/bench) must hold bench/hop_instructions. With a
# BASELINE_BUILD_DIR (a build of another commit, e.g. from `git worktree
# add`), both are counted in the same run and the table gives their ratio.
# PATH=avx2|portable, FEW=10 and MANY=60 in the environment change the rest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=${1:-build/bench}
baseline=${2:-}
path=${PATH_KERNELS:-avx2}
few=${FEW:-10}
many=${MANY:-60}
for d in "$dir" $baseline; do
  [ -x "$d/bench/hop_instructions" ] || { echo "no $d/bench/hop_instructions: build that target first (bench/README.md)" >&2; exit 1; }
done

per_hop() {  # build-dir model -> instructions per hop
  local a b
  a=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1/bench/hop_instructions" "$2" "$path" "$few" 2>&1 |
      sed -n 's/.*Collected : //p')
  b=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1/bench/hop_instructions" "$2" "$path" "$many" 2>&1 |
      sed -n 's/.*Collected : //p')
  echo $(( (b - a) / (many - few) ))
}

if [ -z "$baseline" ]; then
  printf '| model | kernels | instructions per hop |\n|---|---|---|\n'
else
  printf '| model | kernels | baseline | this build | this / baseline |\n|---|---|---|---|---|\n'
fi
for model in models/*.cvm; do
  now=$(per_hop "$dir" "$model")
  if [ -z "$baseline" ]; then
    printf '| %s | %s | %s |\n' "$(basename "$model" .cvm)" "$path" "$now"
  else
    base=$(per_hop "$baseline" "$model")
    printf '| %s | %s | %s | %s | %s |\n' "$(basename "$model" .cvm)" "$path" "$base" "$now" \
      "$(awk -v a="$now" -v b="$base" 'BEGIN { printf "%.3f", a / b }')"
  fi
done
