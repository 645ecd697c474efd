#!/usr/bin/env bash
# The main job: build the library and the command-line enhancer, then enhance a
# file. With no arguments it enhances a short noisy sample generated here
# (espeak-ng speech mixed with generated noise) and says where the result is;
# with arguments it runs corvane-enhance on them, e.g.
#   scripts/main.sh noisy.wav clean.wav --model wren-l
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target corvane corvane-enhance >/dev/null
enhance=build/release/tools/corvane-enhance
if [ $# -gt 0 ]; then
  exec "$enhance" "$@"
fi
out=build/output
mkdir -p "$out"
/usr/bin/python3 tools/enhance/make_sample.py "$out/noisy_sample.wav"
"$enhance" "$out/noisy_sample.wav" "$out/enhanced_sample.wav" --vad-labels "$out/enhanced_sample_speech.txt"
echo "Noisy input:     $root/$out/noisy_sample.wav"
echo "Enhanced output: $root/$out/enhanced_sample.wav"
echo "Speech segments: $root/$out/enhanced_sample_speech.txt (Audacity: File > Import > Labels)"
