"""What the plugin host tests share: a noisy speech file, corvane-enhance's
output for it, the plugins' reported latency read through their own entry
points (ctypes, the way a host reads the latency port), and the comparison
of a host's output with the CLI's after that latency.

Environment: CORVANE_ENHANCE (corvane-enhance, on the shipped models),
CORVANE_LADSPA_DIR and CORVANE_LV2_DIR (the built plugins), CORVANE_GST_DIR
(the built GStreamer element).
"""
import ctypes
import os
import subprocess
import tempfile

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

ENHANCE = os.environ["CORVANE_ENHANCE"]
LADSPA_DIR = os.environ.get("CORVANE_LADSPA_DIR", "")
LV2_DIR = os.environ.get("CORVANE_LV2_DIR", "")
GST_DIR = os.environ.get("CORVANE_GST_DIR", "")

# Relative RMS between two runs of the engine on the same samples: the
# engine's parity tolerance (tests/cross uses the same).
PARITY = 1e-4
# The plugins' control ports in order, after the audio ports.
CONTROLS = ["model", "level", "voice_gain", "bypass", "gate", "gate_hold", "gate_sensitivity"]
DEFAULTS = {"model": 0, "level": -1, "voice_gain": 1, "bypass": 0, "gate": 0, "gate_hold": 500,
            "gate_sensitivity": 6}

_speech_cache = {}


def noisy_speech(rate, channels=1, seconds=2.0):
    """espeak-ng's sentence in noise (tools/enhance/make_sample.py), cut to
    `seconds`, resampled to `rate`; further channels are the first one
    delayed and scaled, so a channel mix-up shows."""
    if "mono" not in _speech_cache:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "sample.wav")
            script = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "enhance", "make_sample.py")
            subprocess.run(["/usr/bin/python3", script, path], check=True, capture_output=True)
            audio, native = sf.read(path, dtype="float64")
        _speech_cache["mono"] = (audio, native)
    audio, native = _speech_cache["mono"]
    g = np.gcd(rate, native)
    x = resample_poly(audio, rate // g, native // g)[: int(seconds * rate)]
    cols = [x] + [0.7 * np.roll(x, 37 * c) for c in range(1, channels)]
    return np.stack(cols, axis=1).astype(np.float32)


def write(path, audio, rate, subtype="FLOAT"):
    sf.write(path, audio, rate, subtype=subtype)
    return path


def read(path):
    audio, rate = sf.read(path, dtype="float32", always_2d=True)
    return audio, rate


def cli_enhance(source, target, *options):
    result = subprocess.run([ENHANCE, "-q", source, target, *options], capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"corvane-enhance failed: {result.stderr}")
    return read(target)[0]


def relative_rms(got, expected):
    return float(np.sqrt(np.mean((got.astype(np.float64) - expected) ** 2)) /
                 max(np.sqrt(np.mean(expected.astype(np.float64) ** 2)), 1e-12))


def assert_matches_after_latency(test, got, expected, latency, source):
    """`got` is a stream that trails the input by `latency` frames;
    `expected` is the CLI's output, aligned with the input `source`."""
    n = min(expected.shape[0], got.shape[0] - latency)
    test.assertGreater(n, expected.shape[0] // 2, "the host's output is too short")
    test.assertLess(relative_rms(got[latency: latency + n], expected[:n]), PARITY)
    # The network ran: the output is far from the input.
    test.assertGreater(relative_rms(source[:n], expected[:n]), 0.05)


# ---- Reported latency, read through the plugin's own interface ------------

class _LadspaPortRangeHint(ctypes.Structure):
    _fields_ = [("hint", ctypes.c_int), ("lower", ctypes.c_float), ("upper", ctypes.c_float)]


class _LadspaDescriptor(ctypes.Structure):
    pass


_HANDLE = ctypes.c_void_p
_LadspaDescriptor._fields_ = [
    ("unique_id", ctypes.c_ulong), ("label", ctypes.c_char_p), ("properties", ctypes.c_int),
    ("name", ctypes.c_char_p), ("maker", ctypes.c_char_p), ("copyright", ctypes.c_char_p),
    ("port_count", ctypes.c_ulong), ("port_descriptors", ctypes.POINTER(ctypes.c_int)),
    ("port_names", ctypes.POINTER(ctypes.c_char_p)), ("port_range_hints", ctypes.POINTER(_LadspaPortRangeHint)),
    ("implementation_data", ctypes.c_void_p),
    ("instantiate", ctypes.CFUNCTYPE(_HANDLE, ctypes.POINTER(_LadspaDescriptor), ctypes.c_ulong)),
    ("connect_port", ctypes.CFUNCTYPE(None, _HANDLE, ctypes.c_ulong, ctypes.POINTER(ctypes.c_float))),
    ("activate", ctypes.CFUNCTYPE(None, _HANDLE)),
    ("run", ctypes.CFUNCTYPE(None, _HANDLE, ctypes.c_ulong)),
    ("run_adding", ctypes.c_void_p), ("set_run_adding_gain", ctypes.c_void_p),
    ("deactivate", ctypes.CFUNCTYPE(None, _HANDLE)),
    ("cleanup", ctypes.CFUNCTYPE(None, _HANDLE)),
]


class _Lv2Descriptor(ctypes.Structure):
    pass


_Lv2Descriptor._fields_ = [
    ("uri", ctypes.c_char_p),
    ("instantiate", ctypes.CFUNCTYPE(_HANDLE, ctypes.POINTER(_Lv2Descriptor), ctypes.c_double, ctypes.c_char_p,
                                     ctypes.c_void_p)),
    ("connect_port", ctypes.CFUNCTYPE(None, _HANDLE, ctypes.c_uint32, ctypes.c_void_p)),
    ("activate", ctypes.CFUNCTYPE(None, _HANDLE)),
    ("run", ctypes.CFUNCTYPE(None, _HANDLE, ctypes.c_uint32)),
    ("deactivate", ctypes.c_void_p),
    ("cleanup", ctypes.CFUNCTYPE(None, _HANDLE)),
    ("extension_data", ctypes.c_void_p),
]


def _run_for_latency(descriptor, instance, channels, controls, pointer_type):
    """Connects every port, runs one block and returns the latency port's value."""
    d = descriptor.contents
    ports = 2 * channels + len(CONTROLS) + 1
    buffers = [(ctypes.c_float * 64)() for _ in range(ports)]
    for name, value in {**DEFAULTS, **controls}.items():
        buffers[2 * channels + CONTROLS.index(name)][0] = value
    for p in range(ports):
        d.connect_port(instance, p, ctypes.cast(buffers[p], pointer_type))
    d.activate(instance)
    d.run(instance, 64)
    latency = buffers[-1][0]
    d.cleanup(instance)
    return int(latency)


def ladspa_latency(rate, channels=1, **controls):
    library = ctypes.CDLL(os.path.join(LADSPA_DIR, "corvane.so"))
    library.ladspa_descriptor.restype = ctypes.POINTER(_LadspaDescriptor)
    descriptor = library.ladspa_descriptor(channels - 1)
    instance = descriptor.contents.instantiate(descriptor, rate)
    assert instance, "the LADSPA plugin did not instantiate"
    return _run_for_latency(descriptor, instance, channels, controls, ctypes.POINTER(ctypes.c_float))


def lv2_latency(rate, channels=1, **controls):
    bundle = os.path.join(LV2_DIR, "corvane.lv2")
    library = ctypes.CDLL(os.path.join(bundle, "corvane.so"))
    library.lv2_descriptor.restype = ctypes.POINTER(_Lv2Descriptor)
    descriptor = library.lv2_descriptor(channels - 1)
    instance = descriptor.contents.instantiate(descriptor, float(rate), bundle.encode() + b"/", None)
    assert instance, "the LV2 plugin did not instantiate"
    return _run_for_latency(descriptor, instance, channels, controls, ctypes.c_void_p)
