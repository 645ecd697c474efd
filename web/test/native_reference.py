"""The native library's answers for the browser tests, through the Python
bindings: enhances raw float32 input in frames and writes the output and the
speech decisions; also prints the library's messages for refused settings
and frames, which the browser must give word for word.

usage: native_reference.py enhance IN OUT RATE CHANNELS FRAME [LEADING_ZEROS]
       native_reference.py refusals   (prints JSON)
Needs CORVANE_LIBRARY (libcorvane.so of a native build) and python/ on PYTHONPATH.
"""
import json
import sys

import numpy as np

import corvane
from corvane import _bindings


def enhance(path_in, path_out, rate, channels, frame, leading_zeros=0):
    x = np.fromfile(path_in, dtype=np.float32)
    # A host feeding the library smaller frames than a hop waits on the way
    # in: the library then sees this many zeros ahead of the signal.
    x = np.concatenate([np.zeros(leading_zeros * channels, np.float32), x])
    per_frame = frame * channels
    x = x[: len(x) // per_frame * per_frame]
    enhancer = corvane.Enhancer(rate, channels, frame, corvane.EnhancerModel.WrenS)
    speech = []
    for start in range(0, len(x), per_frame):
        chunk = x[start:start + per_frame].copy()
        speech.append(enhancer.process_with_vad(chunk))
        x[start:start + per_frame] = chunk
    enhancer.close()
    x.tofile(path_out)
    with open(path_out + '.vad.json', 'w') as f:
        json.dump([bool(s) for s in speech], f)


def message_of(call):
    try:
        call()
    except corvane.CorvaneError as e:
        return {'kind': type(e).__name__, 'message': str(e)}
    return None


def refusals():
    # The library's own refusals: the generated class, without the checks that
    # corvane.Enhancer makes (in its own words) before a call reaches the library.
    library = _bindings.Enhancer
    wren_s = corvane.EnhancerModel.WrenS
    cases = {
        'rate': lambda: library(7000, 1, 70, wren_s),
        'channels': lambda: library(48000, 0, 480, wren_s),
        'sensitivity': lambda: library(48000, 1, 480, wren_s, vad=corvane.VadSettings(sensitivity=-3.0)),
        'hold': lambda: library(48000, 1, 480, wren_s, vad=corvane.VadSettings(speech_hold_duration=1e9)),
    }

    def short_frame():
        enhancer = library(48000, 1, 480, wren_s)
        enhancer.process(np.zeros(100, np.float32))

    cases['frame'] = short_frame
    print(json.dumps({name: message_of(call) for name, call in cases.items()}))


if __name__ == '__main__':
    if sys.argv[1] == 'enhance':
        enhance(sys.argv[2], sys.argv[3], *map(int, sys.argv[4:]))
    else:
        refusals()
