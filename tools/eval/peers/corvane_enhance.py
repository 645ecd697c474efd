#!/usr/bin/python3
"""Runs the command-line enhancer over raw float files, speaking the drivers'
protocol (see common.h): for a model file or an enhancement level, which the
exported interface does not take.

usage: corvane_enhance.py RATE LIST ENHANCER [ENHANCER OPTIONS ...]
The enhancer returns its output aligned with the input; the caller's delay
search then finds 0. The time printed is the enhancer's own measure of its
read-process-write loop (model loading excluded)."""
import os
import sys
import tempfile

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import enhancer  # noqa: E402


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    rate, lst, options = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    if not os.access(options[0], os.X_OK):
        print(f"init-failed\t{options[0]} not found (build the corvane-enhance target)")
        return 3
    with open(lst) as f:
        jobs = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.wav")
        for i, (raw_in, raw_out) in enumerate(jobs):
            sf.write(src, np.fromfile(raw_in, np.float32), rate, subtype="FLOAT")
            try:
                seconds = enhancer.run_one(options, src, dst)
            except enhancer.EnhancerError as e:
                if i == 0:  # the model does not load or run at this rate at all
                    print(f"init-failed\t{e}")
                    return 3
                print(f"fail\t{raw_out}\t{e}")
                continue
            y, _ = sf.read(dst, dtype="float32")
            y.tofile(raw_out)
            print(f"ok\t{raw_out}\t{seconds:.6f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
