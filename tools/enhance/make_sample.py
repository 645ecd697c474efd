#!/usr/bin/env python3
"""Writes a short noisy speech sample for trying the enhancer: a sentence
spoken by espeak-ng, mixed at a chosen signal-to-noise ratio with generated
noise (pink noise, a mains hum and a fan-like tone), as 32-bit float WAV.

usage: make_sample.py OUTPUT.wav [--snr DB] [--seed N]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

TEXT = ("Corvane removes the noise around a voice in real time, "
        "ten milliseconds at a time.")


def speech(text):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        try:
            subprocess.run(["espeak-ng", "-s", "150", "-w", path, text], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except FileNotFoundError:
            sys.exit("make_sample.py: espeak-ng is not installed (scripts/install-deps.sh installs it)")
        audio, rate = sf.read(path, dtype="float32")
    return audio, rate


def pink_noise(n, rng):
    # White noise shaped to 1/f power in the frequency domain.
    spectrum = np.fft.rfft(rng.standard_normal(n))
    scale = 1.0 / np.sqrt(np.maximum(np.arange(spectrum.size), 1))
    noise = np.fft.irfft(spectrum * scale, n)
    return noise / np.sqrt(np.mean(noise ** 2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--snr", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    voice, rate = speech(TEXT)
    # Half a second of noise alone before and after the sentence.
    pad = np.zeros(rate // 2, dtype=np.float32)
    voice = np.concatenate([pad, voice, pad])
    n = voice.size
    t = np.arange(n) / rate
    rng = np.random.default_rng(args.seed)
    noise = (pink_noise(n, rng) + 0.5 * np.sin(2 * np.pi * 50 * t) + 0.3 * np.sin(2 * np.pi * 50 * 3 * t)
             + 0.2 * np.sin(2 * np.pi * 1170 * t) * (1 + 0.3 * np.sin(2 * np.pi * 0.7 * t)))
    speech_power = np.mean(voice[voice != 0] ** 2)
    noise *= np.sqrt(speech_power / np.mean(noise ** 2) / 10 ** (args.snr / 10))
    mix = voice + noise
    mix *= 0.5 / np.max(np.abs(mix))
    sf.write(args.output, mix.astype(np.float32), rate, subtype="FLOAT")


if __name__ == "__main__":
    main()
