"""The held-vowel probe: clean signals a model must give back unchanged
although they stay the same for seconds, the way a sung or held vowel does.

  * held vowels: a glottal-like pulse train (slight vibrato) through three
    formant resonances of /a/, /i/ and /u/, at a low and a high voice's
    pitch, 2.5 s with soft onset and release;
  * a held harmonic tone with a slow envelope: 220 + 660 + 1320 Hz under a
    3 Hz amplitude modulation, 3 s.

A model that takes such a signal for stationary noise fades it; the probe's
figure is the worst file's SI-SDR of the aligned output against the input.
Signals are generated, not read, so the probe is the same on every machine.
"""
import os

import numpy as np
import soundfile as sf
from scipy.signal import lfilter

LEVEL_DBFS = -25.0
VOWEL_SECONDS = 2.5
TONE_SECONDS = 3.0
# First three formants (Hz) and bandwidths (Hz) of adult vowels.
VOWELS = {"a": ((730, 1090, 2440), (90, 110, 170)),
          "i": ((270, 2290, 3010), (60, 100, 170)),
          "u": ((300, 870, 2240), (60, 90, 170))}
PITCHES_HZ = (110.0, 220.0)
TONE_PARTIALS_HZ = (220.0, 660.0, 1320.0)
TONE_MODULATION_HZ = 3.0


def _level(x):
    rms = np.sqrt(np.mean(x ** 2)) + 1e-12
    return (x * (10 ** (LEVEL_DBFS / 20) / rms)).astype(np.float32)


def _fade(n, rate, seconds=0.15):
    ramp = min(n // 2, int(seconds * rate))
    env = np.ones(n)
    env[:ramp] = np.sin(0.5 * np.pi * np.arange(ramp) / ramp) ** 2
    env[n - ramp:] = env[:ramp][::-1]
    return env


def held_vowel(vowel, pitch, rate):
    n = int(VOWEL_SECONDS * rate)
    t = np.arange(n) / rate
    f0 = pitch * (1 + 0.01 * np.sin(2 * np.pi * 5.0 * t))  # a singer's slight vibrato
    phase = np.cumsum(f0) / rate
    pulses = np.diff(np.floor(phase), prepend=0.0)  # one impulse per period
    source = lfilter([1.0], [1.0, -0.97], pulses)  # the glottal spectrum's tilt
    x = source
    for f, bw in zip(*VOWELS[vowel]):
        if f >= 0.45 * rate:
            continue
        r = np.exp(-np.pi * bw / rate)
        x = lfilter([1 - r], [1.0, -2 * r * np.cos(2 * np.pi * f / rate), r * r], x)
    return _level(x * _fade(n, rate))


def held_tone(rate):
    n = int(TONE_SECONDS * rate)
    t = np.arange(n) / rate
    x = sum(np.sin(2 * np.pi * f * t) / (i + 1) for i, f in enumerate(TONE_PARTIALS_HZ))
    envelope = 0.6 + 0.4 * np.sin(2 * np.pi * TONE_MODULATION_HZ * t)
    return _level(x * envelope * _fade(n, rate))


def signals(rate):
    """{name: signal} of the probe at `rate`."""
    out = {f"vowel_{v}_{int(p)}hz": held_vowel(v, p, rate) for v in VOWELS for p in PITCHES_HZ}
    out["tone_220_660_1320_am3hz"] = held_tone(rate)
    return out


def write(directory, rate):
    """Writes the probe at `rate` as noisy/NAME.wav and clean/NAME.wav (the
    same signal: no noise) under directory; returns [(name, path)]."""
    written = []
    for name, x in signals(rate).items():
        for kind in ("noisy", "clean"):
            os.makedirs(os.path.join(directory, kind), exist_ok=True)
            path = os.path.join(directory, kind, name + ".wav")
            if not os.path.exists(path):
                part = path + f".{os.getpid()}.part.wav"
                sf.write(part, x, rate, subtype="FLOAT")
                os.replace(part, path)
        written.append((name, os.path.join(directory, "noisy", name + ".wav")))
    return written

