"""The processor's STFT at the model's native rate, and the ERB filterbank.

Analysis and synthesis follow the library exactly: N = 2H, periodic Hann
analysis window, weighted overlap-add synthesis window, the raised-cosine
bin weights that fade out the top 5 % of the band, and one hop of delay.
"""
import math

import numpy as np
import torch


def nearest(x: float) -> int:
    if not x > 0:
        return 0
    return int(math.floor(x + 0.5))


def bin_weights(length: int, cutoff: int) -> np.ndarray:
    t = nearest(np.float32(0.05) * np.float32(cutoff))
    if t < 5:
        t = 4
    start = 0 if t > cutoff else cutoff - t
    end = min(cutoff + t, length - 1)
    w = np.zeros(length, dtype=np.float32)
    for i in range(length):
        if i <= start:
            w[i] = 1.0
        elif i < end:
            w[i] = np.float32(0.5) * (np.float32(1.0) + np.cos(np.float32(3.1415927) * np.float32(i - start)
                                                             / np.float32(end - start), dtype=np.float32))
    w[length - 1] = 0.0
    w[0] = 1.0
    return w


def windows(n: int):
    idx = np.arange(n, dtype=np.float32)
    a = (np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(6.2831855) * idx / np.float32(n),
                                                    dtype=np.float32)).astype(np.float32)
    h = n // 2
    norm = a[:h] ** 2 + a[h:] ** 2
    s = (a / np.concatenate([norm, norm])).astype(np.float32)
    return a, s


class Stft(torch.nn.Module):
    """Framewise analysis/synthesis at the native rate (caller rate = native rate)."""

    def __init__(self, hop: int):
        super().__init__()
        self.hop = hop
        self.n = 2 * hop
        a, s = windows(self.n)
        w = bin_weights(hop + 1, hop)
        self.register_buffer("analysis_window", torch.from_numpy(a))
        self.register_buffer("synthesis_window", torch.from_numpy(s))
        self.register_buffer("weights", torch.from_numpy(w))

    def analyse(self, x: torch.Tensor) -> torch.Tensor:
        """x [B, L] with L a multiple of the hop -> spectrum [B, 2, F, T], T = L / hop.
        Frame t holds samples (t - 1) H .. (t + 1) H, zeros before the start."""
        b, length = x.shape
        assert length % self.hop == 0
        xp = torch.nn.functional.pad(x, (self.hop, 0))
        frames = xp.unfold(-1, self.n, self.hop)  # [B, T, N]
        spec = torch.fft.rfft(frames * self.analysis_window, dim=-1) * self.weights
        return torch.stack([spec.real, spec.imag], dim=1).transpose(2, 3).contiguous()

    def synthesise(self, spec: torch.Tensor) -> torch.Tensor:
        """spectrum [B, 2, F, T] -> [B, T * hop]; output hop t overlaps frames t and t - 1,
        so the signal comes out one hop late, as in the library."""
        z = torch.complex(spec[:, 0], spec[:, 1]).transpose(1, 2) * self.weights  # [B, T, F]
        frames = torch.fft.irfft(z, n=self.n, dim=-1) * self.synthesis_window  # [B, T, N]
        first, second = frames[..., :self.hop], frames[..., self.hop:]
        prev = torch.nn.functional.pad(second, (0, 0, 1, 0))[:, :-1]
        return (first + prev).reshape(spec.shape[0], -1)


def hz_to_erb(f):
    return 21.4 * np.log10(1.0 + 0.00437 * np.asarray(f, dtype=np.float64))


def erb_to_hz(e):
    return (10.0 ** (np.asarray(e, dtype=np.float64) / 21.4) - 1.0) / 0.00437


def erb_band_widths(num_bins: int, sample_rate: int, bands: int, min_width: int) -> list:
    """Band widths in bins: equal steps on the ERB scale from 0 Hz to Nyquist,
    but never narrower than `min_width` bins. Each band is placed from the
    bins still free, so the low bands that hit the minimum push the rest up."""
    nyquist = sample_rate / 2.0
    bin_hz = nyquist / (num_bins - 1)
    widths = []
    start = 0
    for i in range(bands):
        left = bands - i
        if left == 1:
            widths.append(num_bins - start)
            break
        lo = hz_to_erb(start * bin_hz)
        hi = hz_to_erb(nyquist + bin_hz)
        edge_hz = erb_to_hz(lo + (hi - lo) / left)
        w = max(min_width, int(round(edge_hz / bin_hz)) - start)
        w = min(w, num_bins - start - min_width * (left - 1))
        widths.append(w)
        start += w
    assert sum(widths) == num_bins and min(widths) >= 1
    return widths


def erb_matrices(num_bins: int, sample_rate: int, bands: int = 32, min_width: int = 2):
    """Pooling [F, E] (power average over each band) and expansion [E, F]
    (linear interpolation of the band gains between band centres; every
    column sums to 1, bins below the first and above the last centre take
    that band's gain)."""
    widths = erb_band_widths(num_bins, sample_rate, bands, min_width)
    fb = np.zeros((num_bins, bands), dtype=np.float32)
    centres = []
    start = 0
    for b, w in enumerate(widths):
        fb[start:start + w, b] = 1.0 / w
        centres.append(start + (w - 1) / 2.0)
        start += w
    inv = np.zeros((bands, num_bins), dtype=np.float32)
    for f in range(num_bins):
        if f <= centres[0]:
            inv[0, f] = 1.0
        elif f >= centres[-1]:
            inv[-1, f] = 1.0
        else:
            b = int(np.searchsorted(centres, f, side="right")) - 1
            frac = (f - centres[b]) / (centres[b + 1] - centres[b])
            inv[b, f] = 1.0 - frac
            inv[b + 1, f] = frac
    return fb, inv, widths
