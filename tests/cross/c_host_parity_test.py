"""A cross-built library against the native one: the C example host, compiled
for the target, loads the target's libcorvane.so under the emulator and
enhances generated noisy speech-like files; the native host does the same with
the native library. Both outputs must agree to 1e-4 relative RMS, the engine's
parity tolerance, while differing from the input by far more (the network ran).

Environment: CORVANE_EMULATOR (command line of the emulator),
CORVANE_TARGET_EXAMPLE, CORVANE_TARGET_LIBRARY (the cross build's host and
library), CORVANE_NATIVE_EXAMPLE, CORVANE_NATIVE_LIBRARY (the native ones).
"""
import os
import shlex
import subprocess
import tempfile
import unittest

import numpy as np
import soundfile as sf

EMULATOR = shlex.split(os.environ["CORVANE_EMULATOR"])
TARGET_EXAMPLE = os.environ["CORVANE_TARGET_EXAMPLE"]
TARGET_LIBRARY = os.environ["CORVANE_TARGET_LIBRARY"]
NATIVE_EXAMPLE = os.environ["CORVANE_NATIVE_EXAMPLE"]
NATIVE_LIBRARY = os.environ["CORVANE_NATIVE_LIBRARY"]
PARITY = 1e-4


def noisy_speech_like(rate, channels, seconds, seed):
    """A gliding harmonic source with syllable-like bursts, plus noise at about 5 dB SNR."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    pitch = 130 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voice = sum(np.sin(h * phase) / h for h in range(1, 12) if h * 170 < rate / 2)
    syllables = np.clip(np.sin(2 * np.pi * 2.5 * t), 0, None) ** 2
    speech = 0.1 * voice * syllables
    noise = rng.standard_normal((len(t), channels))
    noise *= np.sqrt(np.mean(speech**2) / 10 ** 0.5)
    return (speech[:, None] + noise).astype(np.float32)


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))


class CrossBuiltHostTest(unittest.TestCase):
    def setUp(self):
        for path in (NATIVE_EXAMPLE, NATIVE_LIBRARY):
            if not os.path.exists(path):
                self.fail(f"{path} is missing: build the native tree first (cmake --build build/release)")
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def enhance(self, command, library, noisy, name):
        out = os.path.join(self.dir, name)
        result = subprocess.run(command + [noisy, out, library], capture_output=True, text=True, timeout=500)
        self.assertEqual(result.returncode, 0, result.stderr)
        audio, _ = sf.read(out, dtype="float32", always_2d=True)
        return audio

    def test_target_output_matches_native_output(self):
        # 16 kHz runs PloverL, 48 kHz WrenL (the example's choice by rate).
        for rate, channels in ((16000, 1), (48000, 2)):
            with self.subTest(rate=rate, channels=channels):
                noisy = noisy_speech_like(rate, channels, 1.0, seed=rate + channels)
                path = os.path.join(self.dir, f"noisy_{rate}.wav")
                sf.write(path, noisy, rate, subtype="FLOAT")
                native = self.enhance([NATIVE_EXAMPLE], NATIVE_LIBRARY, path, f"native_{rate}.wav")
                target = self.enhance(EMULATOR + [TARGET_EXAMPLE], TARGET_LIBRARY, path, f"target_{rate}.wav")
                self.assertEqual(native.shape, noisy.shape)
                self.assertEqual(target.shape, noisy.shape)
                difference = rms(target - native) / rms(native)
                changed = rms(native - noisy) / rms(noisy)
                print(f"{rate} Hz x{channels}: relative RMS difference {difference:.2e}, "
                      f"output vs input {changed:.2f}")
                self.assertGreater(changed, 0.1)
                self.assertLess(difference, PARITY)


if __name__ == "__main__":
    unittest.main()
