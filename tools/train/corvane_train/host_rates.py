"""Examples at the sample rates hosts run the library at.

For a stream below the model's own rate the library does not resample: its
STFT runs at the stream's rate with a hop of
nearest((num_bins - 1) / native_rate x rate) samples (in f32), so the bins
stay about as wide as the model's, and the network gets the lowest hop + 1
bins of that FFT and exact zeros above them (src/dsp/stft.cpp). A filtered
example never shows the network such empty bands, so a share of the training
mixtures is presented the same way: the mixture is resampled to a host rate
and analysed by the library's STFT at that rate. Those spectra are also what
the library would have played back, so the loss sees them on the model's
grid: their bins as the model's bins, at the native rate's scale, and only up
to the stream's Nyquist frequency.
"""
from dataclasses import dataclass
from math import gcd

import numpy as np
import scipy.signal
import torch

from . import dsp

# The rates hosts use, with the weight of each among the examples below the
# model's rate: telephony and wideband voice most often.
HOST_RATE_WEIGHTS = {8000: 3.0, 16000: 3.0, 22050: 1.0, 24000: 1.0, 32000: 1.0, 44100: 1.0}

# Share of mixtures presented at a host rate, by the model's native rate,
# when a run does not choose one.
DEFAULT_SHARE = {48000: 0.35, 16000: 0.20}

# The rate of an example presented at the model's own rate.
NATIVE = 0


def default_share(native_rate: int) -> float:
    return DEFAULT_SHARE.get(native_rate, 0.0)


def rates_below(native_rate: int):
    """(rates, probabilities) of the host rates under the model's rate."""
    rates = [r for r in HOST_RATE_WEIGHTS if r < native_rate]
    weights = np.array([HOST_RATE_WEIGHTS[r] for r in rates], dtype=np.float64)
    return rates, weights / weights.sum() if rates else weights


def library_hop(rate: int, native_rate: int, num_bins: int) -> int:
    """The library's STFT hop for a stream at `rate` (stft_hop, in f32 and
    rounded half away from zero)."""
    x = np.float32(num_bins - 1) / np.float32(native_rate) * np.float32(rate)
    return dsp.nearest(float(x))


def draw(rng, n: int, share: float, native_rate: int) -> np.ndarray:
    """[n] host rate of each example, NATIVE for those at the model's rate.
    Draws nothing at share 0, so that runs without host rates draw exactly
    the mixtures they always did."""
    rates = np.full(n, NATIVE, dtype=np.int64)
    choices, p = rates_below(native_rate)
    if share <= 0.0 or not choices:
        return rates
    chosen = rng.random(n) < share
    picks = rng.choice(len(choices), size=n, p=p)
    rates[chosen] = np.array(choices)[picks[chosen]]
    return rates


def resample(x: np.ndarray, rate_from: int, rate_to: int) -> np.ndarray:
    """[..., L] at rate_from to rate_to (polyphase, Kaiser-windowed sinc)."""
    g = gcd(rate_from, rate_to)
    return scipy.signal.resample_poly(x, rate_to // g, rate_from // g, axis=-1).astype(np.float32)


def stream_at(x: np.ndarray, rate: int, native_rate: int, num_bins: int, frames: int) -> np.ndarray:
    """The native-rate samples x [B, L] as a host's stream at `rate` of
    `frames` whole hops of the library's STFT there (cut, or padded with
    silence: at 22.05 kHz a hop is a little longer than the model's)."""
    hop = library_hop(rate, native_rate, num_bins)
    x = resample(np.asarray(x, dtype=np.float32), native_rate, rate)
    samples = frames * hop
    if x.shape[-1] < samples:
        x = np.pad(x, [(0, 0)] * (x.ndim - 1) + [(0, samples - x.shape[-1])])
    return np.ascontiguousarray(x[..., :samples])


def library_spectrum(stream: np.ndarray, rate: int, native_rate: int, num_bins: int) -> torch.Tensor:
    """What the library's STFT hands the network for the samples [B, L] of a
    stream at `rate` (whole hops): [B, 2, num_bins, L / hop], the bins above
    the stream's hop + 1 exactly zero."""
    hop = library_hop(rate, native_rate, num_bins)
    spec = dsp.Stft(hop).analyse(torch.from_numpy(stream))
    kept = min(hop + 1, num_bins)
    return torch.nn.functional.pad(spec[:, :, :kept], (0, 0, 0, num_bins - kept))


def played_weights(rate: int, native_rate: int, num_bins: int) -> torch.Tensor:
    """[num_bins] the weights the library's synthesis at `rate` gives the
    network's output bins (the same fade as on analysis; nothing above)."""
    hop = library_hop(rate, native_rate, num_bins)
    w = torch.zeros(num_bins)
    kept = min(hop + 1, num_bins)
    w[:kept] = torch.from_numpy(dsp.bin_weights(hop + 1, hop))[:kept]
    return w


@dataclass
class Presented:
    """A batch as the network and the loss see it."""
    noisy_spec: torch.Tensor   # [B, 2, F, T] the network's input
    clean_spec: torch.Tensor   # [B, 2, F, T] the target, on the same grid and scale
    loss_scale: torch.Tensor   # [B] factor that brings output and target to the native scale
    played: torch.Tensor       # [B, F] synthesis weights of the bins the library plays
    bandwidth: torch.Tensor    # [B] Hz on the model's grid, at most the stream's Nyquist
    clean_rms: torch.Tensor    # [B] RMS of the clean stream the example was presented from
    noisy_rms: torch.Tensor    # [B] RMS of the noisy stream


def rms(x: torch.Tensor) -> torch.Tensor:
    return x.pow(2).mean(dim=-1).sqrt()


def present(noisy: np.ndarray, clean: np.ndarray, bandwidth: np.ndarray, rates: np.ndarray,
            stft: dsp.Stft, native_rate: int, num_bins: int) -> Presented:
    """Spectra of a batch of native-rate mixtures [B, L], the examples with a
    host rate as the library analyses a stream at that rate."""
    noisy_t, clean_t = torch.from_numpy(noisy), torch.from_numpy(clean)
    noisy_spec, clean_spec = stft.analyse(noisy_t), stft.analyse(clean_t)
    b, frames = noisy.shape[0], noisy_spec.shape[-1]
    loss_scale = torch.ones(b)
    played = torch.ones(b, num_bins)
    bandwidth = torch.from_numpy(np.asarray(bandwidth, dtype=np.float32)).clone()
    clean_rms, noisy_rms = rms(clean_t), rms(noisy_t)
    for rate in sorted(set(int(r) for r in rates) - {NATIVE}):
        idx = np.flatnonzero(rates == rate)
        at_rate = stream_at(np.concatenate([noisy[idx], clean[idx]]), rate, native_rate, num_bins, frames)
        spec = library_spectrum(at_rate, rate, native_rate, num_bins)
        noisy_spec[idx], clean_spec[idx] = spec[:len(idx)], spec[len(idx):]
        loss_scale[idx] = stft.hop / library_hop(rate, native_rate, num_bins)
        played[idx] = played_weights(rate, native_rate, num_bins)
        bandwidth[idx] = torch.clamp(bandwidth[idx], max=rate / 2.0)
        noisy_rms[idx], clean_rms[idx] = rms(torch.from_numpy(at_rate)).split(len(idx))
    return Presented(noisy_spec, clean_spec, loss_scale, played, bandwidth, clean_rms, noisy_rms)
