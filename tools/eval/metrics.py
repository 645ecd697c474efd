"""Intrusive quality measures of an enhanced signal against its clean reference.

si_sdr: scale-invariant signal-to-distortion ratio in dB.
estoi:  extended short-time objective intelligibility (Jensen & Taal, 2016),
        written here from the published description: 10 kHz, 256-sample Hann
        frames with 50 % overlap, frames more than 40 dB below the loudest one
        removed, 15 one-third-octave bands from 150 Hz, 30-frame (384 ms)
        segments whose band envelopes are normalised first over time, then
        over frequency, and correlated.
"""
from math import gcd

import numpy as np
from scipy.signal import resample_poly

ESTOI_RATE = 10000
FRAME = 256
HOP = FRAME // 2
NFFT = 512
BANDS = 15
LOWEST_CENTRE_HZ = 150.0
SEGMENT = 30
DYNAMIC_RANGE_DB = 40.0
EPS = np.finfo(np.float64).eps


def si_sdr(reference, estimate):
    """SI-SDR in dB; +inf when the estimate is an exact scaled copy."""
    s = np.asarray(reference, np.float64)
    x = np.asarray(estimate, np.float64)
    n = min(len(s), len(x))
    s = s[:n] - s[:n].mean()
    x = x[:n] - x[:n].mean()
    s_energy = np.dot(s, s)
    if s_energy <= 0.0:
        return float("nan")
    target = (np.dot(x, s) / s_energy) * s
    residual = x - target
    r_energy = np.dot(residual, residual)
    t_energy = np.dot(target, target)
    if r_energy <= t_energy * 1e-20:
        return float("inf")
    if t_energy <= 0.0:
        return float("-inf")
    return float(10.0 * np.log10(t_energy / r_energy))


def resample(x, rate_from, rate_to):
    if rate_from == rate_to:
        return np.asarray(x, np.float64)
    g = gcd(int(rate_from), int(rate_to))
    return resample_poly(np.asarray(x, np.float64), rate_to // g, rate_from // g)


def _window():
    # Hann window without its zero end points.
    return np.hanning(FRAME + 2)[1:-1]


def _frames(x):
    count = 1 + (len(x) - FRAME) // HOP if len(x) >= FRAME else 0
    idx = np.arange(FRAME)[None, :] + HOP * np.arange(count)[:, None]
    return x[idx] * _window()[None, :]


def _overlap_add(frames):
    if len(frames) == 0:
        return np.zeros(0)
    out = np.zeros((len(frames) - 1) * HOP + FRAME)
    for i, f in enumerate(frames):
        out[i * HOP:i * HOP + FRAME] += f
    return out


def remove_silent_frames(clean, processed):
    """Drops the frames in which the clean signal is more than 40 dB below its
    loudest frame, from both signals, and rebuilds both by overlap-add."""
    cf = _frames(clean)
    pf = _frames(processed)
    energy = 20.0 * np.log10(np.linalg.norm(cf, axis=1) + EPS)
    keep = energy > energy.max(initial=-np.inf) - DYNAMIC_RANGE_DB
    return _overlap_add(cf[keep]), _overlap_add(pf[keep])


def third_octave_bands():
    """Band matrix [bands, NFFT/2+1] mapping power bins to band power."""
    freqs = np.linspace(0, ESTOI_RATE, NFFT + 1)[: NFFT // 2 + 1]
    k = np.arange(BANDS, dtype=np.float64)
    centres = LOWEST_CENTRE_HZ * 2.0 ** (k / 3.0)
    lows = LOWEST_CENTRE_HZ * 2.0 ** ((2 * k - 1) / 6.0)
    highs = LOWEST_CENTRE_HZ * 2.0 ** ((2 * k + 1) / 6.0)
    matrix = np.zeros((BANDS, len(freqs)))
    for b in range(BANDS):
        lo = int(np.argmin((freqs - lows[b]) ** 2))
        hi = int(np.argmin((freqs - highs[b]) ** 2))
        matrix[b, lo:hi] = 1.0
    return matrix, centres


_BAND_MATRIX, _ = third_octave_bands()


def _band_envelopes(x):
    spectrum = np.fft.rfft(_frames(x), n=NFFT, axis=1)
    return np.sqrt(_BAND_MATRIX @ (np.abs(spectrum) ** 2).T)  # [bands, frames]


def _normalise(m, axis):
    m = m - m.mean(axis=axis, keepdims=True)
    return m / (np.linalg.norm(m, axis=axis, keepdims=True) + EPS)


def estoi(clean, processed, rate):
    """ESTOI of `processed` against `clean`, both at `rate`. Close to 1 for the
    clean signal itself, near 0 for unrelated signals. NaN when fewer than 30
    non-silent frames remain (under about 0.4 s of speech)."""
    n = min(len(clean), len(processed))
    c = resample(np.asarray(clean[:n], np.float64), rate, ESTOI_RATE)
    p = resample(np.asarray(processed[:n], np.float64), rate, ESTOI_RATE)
    c, p = remove_silent_frames(c, p)
    C = _band_envelopes(c)
    P = _band_envelopes(p)
    frames = C.shape[1]
    if frames < SEGMENT:
        return float("nan")
    scores = []
    for end in range(SEGMENT, frames + 1):
        cs = _normalise(_normalise(C[:, end - SEGMENT:end], axis=1), axis=0)
        ps = _normalise(_normalise(P[:, end - SEGMENT:end], axis=1), axis=0)
        scores.append(np.sum(cs * ps) / SEGMENT)
    return float(np.mean(scores))


def input_snr(clean, noisy):
    """SNR of a noisy mixture in dB, taking noisy − clean as the noise."""
    n = min(len(clean), len(noisy))
    s = np.asarray(clean[:n], np.float64)
    d = np.asarray(noisy[:n], np.float64) - s
    ps, pd = np.dot(s, s), np.dot(d, d)
    if pd <= 0.0:
        return float("inf")
    if ps <= 0.0:
        return float("-inf")
    return float(10.0 * np.log10(ps / pd))


# Active speech: 20 ms frames of the clean speech within this range of its
# loudest frame (the rule ESTOI uses to drop silent frames).
ACTIVE_FRAME_SECONDS = 0.02
ACTIVE_RANGE_DB = 40.0


def active_speech_mask(clean, rate):
    """Per-sample mask of the frames in which the clean speech is active:
    non-overlapping 20 ms frames whose energy is within 40 dB of the loudest
    frame's. A trailing part frame belongs to the last whole frame's verdict."""
    x = np.asarray(clean, np.float64)
    frame = max(1, int(round(ACTIVE_FRAME_SECONDS * rate)))
    count = max(1, len(x) // frame)
    whole = x[: count * frame] if len(x) >= frame else np.pad(x, (0, frame - len(x)))
    energy = np.sum(whole.reshape(count, frame) ** 2, axis=1)
    level = 10.0 * np.log10(energy + 1e-30)
    keep = level > level.max() - ACTIVE_RANGE_DB
    mask = np.repeat(keep, frame)
    if len(mask) < len(x):
        mask = np.concatenate([mask, np.full(len(x) - len(mask), keep[-1])])
    return mask[: len(x)]


def active_snr(clean, noisy, rate):
    """SNR in dB over the frames of active speech, taking noisy - clean as the
    noise: speech power and noise power are both measured in those frames."""
    n = min(len(clean), len(noisy))
    s = np.asarray(clean[:n], np.float64)
    d = np.asarray(noisy[:n], np.float64) - s
    mask = active_speech_mask(s, rate)
    ps, pd = np.sum(s[mask] ** 2), np.sum(d[mask] ** 2)
    if pd <= 0.0:
        return float("inf")
    if ps <= 0.0:
        return float("-inf")
    return float(10.0 * np.log10(ps / pd))


SNR_BUCKETS = (-5, 0, 5, 10, 15, 20)


def snr_bucket(snr):
    """The nearest of the −5 … 20 dB buckets, or None when the SNR is unknown."""
    if snr is None or not np.isfinite(snr):
        return None
    return min(SNR_BUCKETS, key=lambda b: abs(b - snr))


# A file is muted when the speech left in the output is this far below the
# speech in the input.
MUTED_BELOW_DB = -20.0


def speech_kept_db(clean, output):
    """Level of the speech in `output` relative to the input's speech, in dB:
    the gain of the least-squares fit of the output on the clean speech (the
    input holds the clean speech at gain 1). -inf when the fit's gain is zero
    or negative: nothing of the speech is left."""
    s = np.asarray(clean, np.float64)
    y = np.asarray(output, np.float64)
    n = min(len(s), len(y))
    s, y = s[:n], y[:n]
    energy = np.dot(s, s)
    if energy <= 0.0:
        return float("nan")
    gain = np.dot(y, s) / energy
    return float(20.0 * np.log10(gain)) if gain > 0.0 else float("-inf")


def is_muted(kept_db):
    return bool(kept_db < MUTED_BELOW_DB)


def rate_label(rate):
    """"8 kHz", "44.1 kHz"."""
    return f"{rate / 1000:g} kHz"
