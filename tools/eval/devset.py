"""Generates the development set: clean speech mixed with real noise at fixed
SNRs and fixed seeds, from speakers and noises never used in training.

Layout written under OUT/<rate in kHz>k/: noisy/<id>.wav, clean/<id>.wav
(32-bit float WAV) and mixtures.csv (id, rate, snr_db, speech, noise,
noise_offset_s). The same seed always gives the same files.
"""
import csv
import os
import zlib

import numpy as np
import soundfile as sf

from metrics import SNR_BUCKETS, resample

SPEECH_LEVEL_DBFS = -25.0
PEAK_LIMIT = 0.99


def _read_manifest(data_dir):
    speech, noise = [], []
    with open(os.path.join(data_dir, "dev", "manifest.csv"), newline="") as f:
        for row in csv.DictReader(f):
            path = os.path.join(data_dir, "dev", row["path"])
            (speech if row["kind"] == "speech" else noise).append(path)
    if not speech or not noise:
        raise SystemExit(f"no speech or no noise listed in {data_dir}/dev/manifest.csv")
    return sorted(speech), sorted(noise)


def _mono(x):
    return x.mean(axis=1) if x.ndim == 2 else x


def _load(path, rate, cache):
    key = (path, rate)
    if key not in cache:
        x, fs = sf.read(path, dtype="float64", always_2d=False)
        cache[key] = resample(_mono(x), fs, rate)
    return cache[key]


def mix(speech, noise, snr_db, rng):
    """Speech at the reference level plus a random excerpt of the noise (looped
    when shorter) at `snr_db`, both scaled down together if the sum would
    clip. Returns (noisy, clean, noise offset in samples)."""
    n = len(speech)
    offset = int(rng.integers(0, max(1, len(noise) - n))) if len(noise) > n else 0
    reps = int(np.ceil((offset + n) / len(noise)))
    excerpt = np.tile(noise, reps)[offset:offset + n]
    speech_rms = np.sqrt(np.mean(speech ** 2)) + 1e-12
    clean = speech * (10 ** (SPEECH_LEVEL_DBFS / 20) / speech_rms)
    noise_rms = np.sqrt(np.mean(excerpt ** 2)) + 1e-12
    scaled_noise = excerpt * (np.sqrt(np.mean(clean ** 2)) / noise_rms) * 10 ** (-snr_db / 20)
    noisy = clean + scaled_noise
    peak = np.max(np.abs(noisy))
    if peak > PEAK_LIMIT:
        noisy *= PEAK_LIMIT / peak
        clean *= PEAK_LIMIT / peak
    return noisy, clean, offset


def generate(data_dir, out_dir, rates, per_snr, seed, max_seconds):
    speech_files, noise_files = _read_manifest(data_dir)
    cache = {}
    written = []
    for rate in rates:
        target = os.path.join(out_dir, f"{rate // 1000}k")
        os.makedirs(os.path.join(target, "noisy"), exist_ok=True)
        os.makedirs(os.path.join(target, "clean"), exist_ok=True)
        rows = []
        for snr in SNR_BUCKETS:
            for k in range(per_snr):
                # One generator per mixture, so adding mixtures or rates never
                # changes the ones already defined.
                rng = np.random.default_rng([seed, snr + 100, k])
                speech_path = speech_files[int(rng.integers(len(speech_files)))]
                noise_path = noise_files[int(rng.integers(len(noise_files)))]
                speech = _load(speech_path, rate, cache)[: int(max_seconds * rate)]
                noise = _load(noise_path, rate, cache)
                noisy, clean, offset = mix(speech, noise, snr, rng)
                name = f"snr{snr:+03d}_{k:03d}_{zlib.crc32(speech_path.encode()) & 0xFFFF:04x}"
                sf.write(os.path.join(target, "noisy", name + ".wav"), noisy.astype(np.float32), rate, subtype="FLOAT")
                sf.write(os.path.join(target, "clean", name + ".wav"), clean.astype(np.float32), rate, subtype="FLOAT")
                rows.append({"id": name, "rate": rate, "snr_db": snr,
                             "speech": os.path.relpath(speech_path, data_dir),
                             "noise": os.path.relpath(noise_path, data_dir),
                             "noise_offset_s": f"{offset / rate:.3f}"})
        with open(os.path.join(target, "mixtures.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
            w.writeheader()
            w.writerows(rows)
        written.append(target)
    return written
