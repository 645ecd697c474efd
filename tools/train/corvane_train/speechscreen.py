"""A voice-activity screen for noise files: is this one talker in the foreground?

Noise that is really a person speaking teaches a model to remove speech, but
crowds, cafes and babble are noise that real input holds, so the screen must
tell one voice from many. It looks at 4-second windows (16 kHz):

* voiced frames: a clear pitch period between 70 and 400 Hz (normalised
  autocorrelation of the 60-1000 Hz band above 0.6). One voice is voiced for
  most of its active frames; in babble the overlapping pitches blur each
  other and few frames hold a clear period, and noise holds none;
* voiced runs of syllable length (median 50-600 ms, 1-9 per second), where
  music holds long notes and crowds leave only fragments of a few frames;
* a pitch that moves smoothly from frame to frame (percussion and effects
  jump) and sits at 60-300 Hz, where birds and whistles sit higher;
* a spectrum that has not given up its upper band (2-7 kHz no more than 25 dB
  under 0.1-2 kHz), which hums and engine tones lack.

A window that meets all of these is speech-like; a file is one foreground
talker when at least half of its windows are. The thresholds were set on
the shared data's speech (files of one talker: about a quarter meet them,
so the screen is strict) and noise (crowds, cafes and chatter all pass).
"""
from dataclasses import dataclass

import numpy as np

RATE = 16000
WINDOW_S = 4.0
HOP = 160           # 10 ms
FRAME = 640         # 40 ms
ACTIVE_DB = 30.0    # active frames: within this of the window's 95th percentile

VOICING = 0.6       # autocorrelation peak of a voiced frame
VOICED_SHARE = 0.65
RUN_MEDIAN_S = (0.05, 0.6)
RUNS_PER_S = (1.0, 9.0)
MIN_RUN_S = 0.03
SMOOTH_STEP_OCT = 0.08   # frame-to-frame pitch change counted as smooth
SMOOTH_SHARE = 0.85
PITCH_HZ = (60.0, 300.0)
UPPER_BAND_DB = -25.0
FILE_SHARE = 0.5


@dataclass
class WindowFeatures:
    voiced_share: float
    runs_per_s: float
    run_median_s: float
    smooth_share: float
    pitch_hz: float
    upper_band_db: float

    def speech_like(self) -> bool:
        return (self.voiced_share >= VOICED_SHARE
                and RUNS_PER_S[0] <= self.runs_per_s <= RUNS_PER_S[1]
                and RUN_MEDIAN_S[0] <= self.run_median_s <= RUN_MEDIAN_S[1]
                and self.smooth_share >= SMOOTH_SHARE
                and PITCH_HZ[0] <= self.pitch_hz <= PITCH_HZ[1]
                and self.upper_band_db >= UPPER_BAND_DB)


def _window_correction():
    w = np.hanning(FRAME)
    acw = np.fft.irfft(np.abs(np.fft.rfft(w, 2 * FRAME)) ** 2, 2 * FRAME)[:FRAME]
    return acw / acw[0]


_ACW = _window_correction()


def window_features(x: np.ndarray) -> WindowFeatures:
    """Features of one window of 16 kHz audio (at least one frame long)."""
    n = (len(x) - FRAME) // HOP + 1
    frames = x[np.arange(FRAME)[None, :] + HOP * np.arange(n)[:, None]] * np.hanning(FRAME)
    energy = 10.0 * np.log10(np.mean(frames ** 2, axis=1) + 1e-12)
    active = energy > np.percentile(energy, 95) - ACTIVE_DB
    spec = np.fft.rfft(frames, 2 * FRAME)
    power = np.abs(spec) ** 2
    freqs = np.fft.rfftfreq(2 * FRAME, 1.0 / RATE)
    band = (freqs > 60.0) & (freqs < 1000.0)
    ac = np.fft.irfft(power * band, 2 * FRAME)[:, :FRAME]
    ac = ac / (ac[:, :1] + 1e-12) / np.maximum(_ACW, 1e-3)
    lo, hi = int(RATE / 400), int(RATE / 70)
    peak = ac[:, lo:hi].max(axis=1)
    pitch = np.log2(RATE / (ac[:, lo:hi].argmax(axis=1) + lo))
    voiced = (peak > VOICING) & active
    edges = np.diff(np.concatenate([[0], voiced.astype(int), [0]]))
    runs = (np.nonzero(edges == -1)[0] - np.nonzero(edges == 1)[0]) * HOP / RATE
    runs = runs[runs >= MIN_RUN_S]
    pairs = voiced[1:] & voiced[:-1]
    upper = power[active][:, (freqs >= 2000.0) & (freqs < 7000.0)].sum()
    lower = power[active][:, (freqs >= 100.0) & (freqs < 2000.0)].sum()
    return WindowFeatures(
        voiced_share=float(voiced.sum() / max(1, active.sum())),
        runs_per_s=len(runs) / (n * HOP / RATE),
        run_median_s=float(np.median(runs)) if len(runs) else 0.0,
        smooth_share=float(np.mean(np.abs(np.diff(pitch))[pairs] < SMOOTH_STEP_OCT)) if pairs.any() else 0.0,
        pitch_hz=float(2.0 ** np.median(pitch[voiced])) if voiced.any() else 0.0,
        upper_band_db=float(10.0 * np.log10((upper + 1e-12) / (lower + 1e-12))),
    )


def speech_share(x: np.ndarray) -> float:
    """Share of the 4-second windows of 16 kHz audio that are speech-like
    (a last partial window counts when it holds at least half a second)."""
    size = int(WINDOW_S * RATE)
    windows = [x[s:s + size] for s in range(0, max(1, len(x)), size)]
    windows = [w for w in windows if len(w) >= max(FRAME * 4, RATE // 2)] or [x]
    if len(windows[0]) < FRAME * 4:
        return 0.0
    return float(np.mean([window_features(w).speech_like() for w in windows]))


def is_foreground_speech(x: np.ndarray) -> bool:
    """True when 16 kHz audio is mostly one talker in the foreground."""
    return speech_share(x) >= FILE_SHARE
