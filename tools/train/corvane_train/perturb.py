"""Changes of speed, tempo and pitch for the mixer: each voice of the corpus
heard faster or slower, higher or lower (so it counts for several), machines
running at other speeds, vowels held for seconds.

  * `resample` changes the length by band-limited interpolation: played
    at the same rate the audio is faster and higher, or slower and lower;
  * `stretch` changes the length and keeps the pitch (WSOLA: overlap-added
    windows, each shifted within a tolerance to continue the last one's
    waveform, so periods join without a click or a beat);
  * `pitch` = resample, then stretch back to the length;
  * `warp` reads a signal at a rate that varies over time (vibrato, a tune).
Everything is deterministic: the random draws are the callers'.
"""
from fractions import Fraction
from typing import Optional

import numpy as np

from .rooms import fft_size

FRAME_S = 0.03   # WSOLA window; its tolerance is a quarter of it (the longest period of a low voice)


def resample(x: np.ndarray, m: int) -> np.ndarray:
    """x brought to about m samples (then cut or padded to m) by polyphase
    band-limited interpolation at the nearest ratio of numbers up to 64: at
    3 s of 48 kHz audio a few milliseconds, where a transform of x's own
    length would often be one of a prime length."""
    n = len(x)
    if m == n:
        return np.asarray(x, dtype=np.float32)
    from scipy.signal import resample_poly
    ratio = Fraction(m, n).limit_denominator(64)
    y = resample_poly(np.asarray(x, dtype=np.float32), ratio.numerator, ratio.denominator)
    return (y[:m] if len(y) >= m else np.pad(y, (0, m - len(y)))).astype(np.float32)


def speed(x: np.ndarray, factor: float) -> np.ndarray:
    """x played `factor` times as fast (and as high)."""
    return resample(x, max(1, int(round(len(x) / factor))))


def stretch(x: np.ndarray, ratio: float, rate: int, length: Optional[int] = None) -> np.ndarray:
    """x lasting `ratio` times as long at the same pitch (WSOLA); at ratio 1
    it is x again. `length`: only so many samples of the output are made."""
    size, hop, tolerance = stretch_window(rate)
    m = int(round(len(x) * ratio)) if length is None else length
    # Padded so that the first and last windows' fades fall on silence.
    x = np.pad(np.asarray(x, dtype=np.float32), (hop, size + tolerance))
    window = np.hanning(size + 1)[:size].astype(np.float32)  # periodic: overlaps at half sum to one
    frames = (m + hop) // hop + 1
    out = np.zeros(frames * hop + size, dtype=np.float32)
    last = len(x) - size
    # The lags wanted (0 to 2 tolerance) never wrap around a transform as long as the region.
    fft_n = fft_size(size + 2 * tolerance)
    pos = 0
    for k in range(frames):
        # window k starts at output sample (k - 1) hop, which the tempo maps to this input sample
        nominal = int(round((k - 1) * hop / ratio)) + hop
        lo = int(np.clip(nominal - tolerance, 0, last))
        hi = int(np.clip(nominal + tolerance, 0, last))
        if k == 0:
            pos = int(np.clip(nominal, 0, last))
        else:
            # the window that best continues the last one's waveform
            start = min(pos + hop, last)
            target = x[start:start + size]
            region = x[lo:hi + size]
            corr = np.fft.irfft(np.fft.rfft(region, fft_n) * np.conj(np.fft.rfft(target, fft_n)), fft_n)
            # normalised by each candidate's energy, or louder windows would always win
            energy = np.cumsum(np.concatenate([[0.0], np.square(region, dtype=np.float64)]))
            candidates = energy[size:size + hi - lo + 1] - energy[:hi - lo + 1]
            pos = lo + int(np.argmax(corr[:hi - lo + 1] / np.sqrt(candidates + 1e-12)))
        out[k * hop:k * hop + size] += x[pos:pos + size] * window
    return out[hop:hop + m]


def stretch_window(rate: int):
    """(window, hop, tolerance) of stretch at this rate, in samples: the
    output made from x's last window and a tolerance runs into padding."""
    size = max(16, int(FRAME_S * rate)) // 2 * 2
    return size, size // 2, size // 4


def pitch(x: np.ndarray, factor: float, rate: int) -> np.ndarray:
    """x at `factor` times the pitch, same length."""
    faster = speed(x, factor)
    y = stretch(faster, len(x) / len(faster), rate)
    return y[:len(x)] if len(y) >= len(x) else np.pad(y, (0, len(x) - len(y)))


def warp(x: np.ndarray, rates: np.ndarray) -> np.ndarray:
    """x read at `rates[t]` input samples per output sample (a pitch that
    moves with it): len(rates) samples, the reading stopping at x's end. The
    signal is first upsampled by two so linear interpolation stays clean."""
    fine = resample(x, 2 * len(x))
    position = 2.0 * np.concatenate([[0.0], np.cumsum(rates[:-1])])
    position = np.minimum(position, len(fine) - 1)
    return np.interp(position, np.arange(len(fine)), fine).astype(np.float32)
