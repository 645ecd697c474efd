#!/usr/bin/python3
"""A stand-in for corvane-enhance with state: a suppressor that tracks the
noise floor per 10 ms frame (falling at once, rising 0.05 dB a frame) and
turns frames down by how far they stand above it. Silence pulls the floor
down to nothing, and it then takes seconds to climb back: the fault the
silence probe looks for. `--model recovering` holds the floor through
frames of (near) silence, so it suppresses again at once; `--model
stays-open` (or any other) does not. Output aligned, same length.

usage: fake_floor_enhance.py [--model M] [--level X] INPUT OUTPUT"""
import sys

import numpy as np

FRAME_S = 0.01
RISE = 10.0 ** (0.05 / 10.0)
SILENT_POWER = 1e-7  # -70 dBFS: what the recovering stand-in does not learn from
LOWEST_FLOOR = 1e-14


def suppress(x, rate, recovering):
    size = int(FRAME_S * rate)
    y = np.array(x, np.float64)
    floor = None
    for start in range(0, len(y), size):
        frame = y[start:start + size]
        power = float(np.mean(frame ** 2)) if len(frame) else 0.0
        learns = not (recovering and power < SILENT_POWER)
        if floor is None:
            floor = max(power, LOWEST_FLOOR) if learns else None
        elif learns:
            floor = max(min(power, floor * RISE), LOWEST_FLOOR)
        gain = max(0.1, 1.0 - floor / power) if floor is not None and power > 0.0 else 1.0
        y[start:start + size] = frame * gain
    return y.astype(np.float32)


if __name__ == "__main__":
    import soundfile as sf
    args, positional, model = sys.argv[1:], [], ""
    while args:
        a = args.pop(0)
        if a in ("--model", "--model-file", "--level"):
            value = args.pop(0)
            model = value if a == "--model" else model
        else:
            positional.append(a)
    src, dst = positional
    x, rate = sf.read(src, dtype="float32")
    sf.write(dst, suppress(x, rate, model == "recovering"), rate, subtype="FLOAT")
    print(f"{dst}: {len(x)} samples in 0.01 s, real-time factor 0.001")
