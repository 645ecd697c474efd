"""Held vowels and sung phrases made from the training speech: a steady
voiced stretch of an utterance (a vowel) is found by its periodicity, held
for 0.5-3 s at the same pitch (perturb.stretch), and sung: a slow vibrato on
a held note, or a short tune of notes a few semitones apart, under a
singer's swell and fade. A model that has only heard running speech takes
a vowel that does not end for a tone, and removes it."""
from typing import Optional, Tuple

import numpy as np

from . import perturb

FRAME_S, HOP_S = 0.03, 0.01
LOWEST_F0, HIGHEST_F0 = 70.0, 400.0
VOICED = 0.75           # normalised autocorrelation at the period
STEADY = 0.06           # largest change of the period between frames
LOUD_DB = 20.0          # voiced frames within this of the loudest frame
SHORTEST_S, LONGEST_S = 0.08, 0.2
HELD_S = (0.5, 3.0)


def voicing(x: np.ndarray, rate: int):
    """Per frame (FRAME_S, every HOP_S): energy, the periodicity (normalised
    autocorrelation at the best lag for 70-400 Hz, unbiased for the
    window) and that lag's frequency."""
    size, hop = int(FRAME_S * rate), int(HOP_S * rate)
    count = max(0, (len(x) - size) // hop + 1)
    if count == 0:
        return np.zeros(0), np.zeros(0), np.zeros(0)
    index = np.arange(size)[None, :] + hop * np.arange(count)[:, None]
    window = np.hanning(size)
    frames = x[index] * window
    n = 1 << int(np.ceil(np.log2(2 * size)))
    r = np.fft.irfft(np.abs(np.fft.rfft(frames, n, axis=1)) ** 2, n, axis=1)
    w = np.fft.irfft(np.abs(np.fft.rfft(window, n)) ** 2, n)
    lo, hi = int(rate / HIGHEST_F0), int(rate / LOWEST_F0)
    # The lag by the plain autocorrelation, which falls with the lag and so
    # prefers the period to its multiples; the periodicity there unbiased
    # for the window's own fall.
    plain = r[:, lo:hi] / (r[:, :1] + 1e-12)
    k = np.argmax(plain, axis=1)
    best = np.minimum(plain[np.arange(count), k] * w[0] / w[lo + k], 1.0)
    lag = lo + k
    return r[:, 0], best, rate / lag


def steady_vowel(x: np.ndarray, rate: int) -> Optional[Tuple[int, int, float]]:
    """(start, length, f0) of the longest steady voiced stretch of x (at most
    LONGEST_S, around its middle), or None when none lasts SHORTEST_S."""
    energy, periodic, f0 = voicing(x, rate)
    if len(energy) == 0:
        return None
    good = (periodic >= VOICED) & (energy >= energy.max() * 10.0 ** (-LOUD_DB / 10.0))
    steady = np.concatenate([[False], np.abs(f0[1:] / f0[:-1] - 1.0) <= STEADY])
    best, start = (0, 0), None  # frames [first, end) of the longest run
    for i in range(len(good)):
        if good[i] and start is not None and steady[i]:
            continue
        if start is not None and i - start > best[1] - best[0]:
            best = (start, i)
        start = i if good[i] else None
    if start is not None and len(good) - start > best[1] - best[0]:
        best = (start, len(good))
    hop, size = int(HOP_S * rate), int(FRAME_S * rate)
    first, end = best
    length = (end - first - 1) * hop + size if end > first else 0
    if length < SHORTEST_S * rate:
        return None
    start = first * hop
    keep = min(length, int(LONGEST_S * rate))
    start += (length - keep) // 2
    return start, keep, float(np.median(f0[first:end]))


def pitch_curve(rng, n: int, rate: int) -> np.ndarray:
    """Reading rates (pitch factors) over n samples: a held note with a
    vibrato of 4.5-6.5 Hz and up to 2 %, or (half of the time) a tune of 2-6
    notes up to 4 semitones from the first, joined by 40 ms glides."""
    t = np.arange(n) / rate
    vibrato = 1.0 + rng.uniform(0.0, 0.02) * np.sin(2 * np.pi * rng.uniform(4.5, 6.5) * t + rng.uniform(0, 6.3))
    if rng.random() < 0.5:
        return vibrato
    notes = int(rng.integers(2, 7))
    edges = np.sort(rng.uniform(0, n, notes - 1)).astype(int)
    semitones = rng.integers(-4, 5, notes)
    semitones[0] = 0
    steps = np.zeros(n)
    for edge, s in zip(np.concatenate([[0], edges]), semitones):
        steps[edge:] = s
    glide = max(1, int(0.04 * rate))
    steps = np.convolve(np.pad(steps, (glide, glide), mode="edge"), np.ones(glide) / glide, mode="same")[glide:-glide]
    return vibrato * 2.0 ** (steps / 12.0)


def envelope(rng, n: int, rate: int) -> np.ndarray:
    """A swell of 20-120 ms, a fade of 50-300 ms, and a slow tremolo (2-6 Hz, up to 30 %)."""
    t = np.arange(n) / rate
    env = 1.0 - rng.uniform(0.0, 0.3) * 0.5 * (1.0 + np.sin(2 * np.pi * rng.uniform(2.0, 6.0) * t))
    attack = min(n, int(rng.uniform(0.02, 0.12) * rate))
    release = min(n - attack, int(rng.uniform(0.05, 0.3) * rate))
    env[:attack] *= 0.5 - 0.5 * np.cos(np.pi * np.arange(attack) / attack)
    if release:
        env[n - release:] *= 0.5 + 0.5 * np.cos(np.pi * np.arange(release) / release)
    return env


def held_vowel(rng, speech: np.ndarray, rate: int, n: int) -> Optional[np.ndarray]:
    """n samples holding a vowel of `speech` sung for 0.5-3 s (at most n)
    at a random place over silence or, half of the time, in place of that
    stretch of the speech; None when the speech has no steady vowel."""
    found = steady_vowel(speech, rate)
    if found is None:
        return None
    start, length, _ = found
    vowel = speech[start:start + length]
    d = min(n, int(rng.uniform(*HELD_S) * rate))
    rates = pitch_curve(rng, d, rate)
    # The stretch spreads the vowel over more than the output needs, so that
    # the output never reaches its last window, which runs into padding.
    size, _, tolerance = perturb.stretch_window(rate)
    needed = int(np.ceil(np.sum(rates))) + 2
    held = perturb.warp(perturb.stretch(vowel, needed / (length - size - tolerance), rate, needed), rates)
    held *= envelope(rng, d, rate).astype(np.float32)
    held *= np.float32(np.sqrt(np.mean(np.square(vowel)) / (np.mean(np.square(held)) + 1e-12)))
    at = int(rng.integers(0, n - d + 1))
    out = speech.copy() if rng.random() < 0.5 else np.zeros(n, dtype=np.float32)
    fade = min(d // 2, int(0.01 * rate))
    gap = np.ones(d, dtype=np.float32)  # the speech fades out under the held note, and back in
    gap[fade:d - fade] = 0.0
    if fade:
        gap[:fade] = np.linspace(1.0, 0.0, fade)
        gap[d - fade:] = np.linspace(0.0, 1.0, fade)
    out[at:at + d] = out[at:at + d] * gap + held
    return out
