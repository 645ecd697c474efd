#!/usr/bin/env bash
# The main job: build, then run the engine benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)"
for b in build/release/bench/*_bench; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.05
done
