#!/usr/bin/python3
"""A stand-in for corvane-enhance with a known effect: it looks up the clean
speech next to a dev-set mixture (../clean/NAME) and writes the clean speech
plus a tenth of the noise, so the output's SI-SDR is close to the input's
plus 20 dB; a file with no clean speech beside it (a probe signal) passes
through. It takes the real tool's options and prints its summary line.
Standard library only (it starts once per file): 32-bit float WAV in and out.

usage: fake_enhance.py [--model-file F] [--model M] [--level X] INPUT OUTPUT"""
import os
import struct
import sys
from array import array


def read_wav(path):
    """(bytes before the samples, float samples) of a float WAV."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if tag == b"data":
            samples = array("f")
            samples.frombytes(data[pos + 8:pos + 8 + size])
            return data[:pos + 8], samples
        pos += 8 + size + (size & 1)
    raise SystemExit(f"corvane-enhance: cannot read {path}")


args = sys.argv[1:]
positional = []
while args:
    a = args.pop(0)
    if a in ("--model-file", "--model", "--level"):
        value = args.pop(0)
        if a == "--model-file" and not os.path.exists(value):
            print(f"corvane-enhance: cannot load model file {value}: not found", file=sys.stderr)
            sys.exit(1)
    else:
        positional.append(a)
src, dst = positional
head, noisy = read_wav(src)
clean_path = os.path.join(os.path.dirname(os.path.dirname(src)), "clean", os.path.basename(src))
if not os.path.exists(clean_path):  # a probe signal, not a mixture: passed through
    out = noisy
else:
    _, clean = read_wav(clean_path)
    # FAKE_ENHANCE_MUTE=TEXT: mixtures whose name holds TEXT lose their speech (60 dB down).
    mute = os.environ.get("FAKE_ENHANCE_MUTE")
    speech = 0.001 if mute and mute in os.path.basename(src) else 1.0
    out = array("f", (speech * c + 0.1 * (n - c) for n, c in zip(noisy, clean)))
with open(dst, "wb") as f:
    f.write(head)
    f.write(out.tobytes())
print(f"{dst}: {len(noisy)} samples in 0.01 s, real-time factor 0.001")
