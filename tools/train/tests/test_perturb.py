"""Speed, tempo and pitch changes, and held vowels made from speech: what
each promises about length, pitch and smoothness, on signals whose pitch
is known."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import perturb, vowels  # noqa: E402


def harmonic(rate, seconds, f0, formant=700.0):
    """A voiced sound: harmonics of f0 weighted by one broad formant, under a
    slow 2 Hz swell."""
    t = np.arange(int(seconds * rate)) / rate
    x = sum(np.exp(-0.5 * ((k * f0 - formant) / 500.0) ** 2) * np.sin(2 * np.pi * k * f0 * t + k)
            for k in range(1, int(4000 / f0)))
    return (x * (1.0 + 0.3 * np.sin(2 * np.pi * 2.0 * t))).astype(np.float32)


def fundamental(x, rate):
    """The fundamental by the normalised autocorrelation's best lag (70-400 Hz)."""
    _, periodic, f0 = vowels.voicing(x, rate)
    return float(np.median(f0[periodic > 0.8])), float(np.mean(periodic > 0.8))


def roughness_db(x, rate):
    """Largest level change between Hann-windowed 40 ms frames 10 ms apart:
    a click or a period cancelled by a bad join shows as a few dB."""
    size, hop = int(0.04 * rate), int(0.01 * rate)
    frames = np.lib.stride_tricks.sliding_window_view(x.astype(np.float64), size)[::hop] * np.hanning(size)
    level = 10 * np.log10(np.mean(frames ** 2, axis=1) + 1e-20)
    return float(np.max(np.abs(np.diff(level))))


class PerturbTest(unittest.TestCase):
    RATE = 16000

    def test_stretch_keeps_pitch_and_changes_length(self):
        x = harmonic(self.RATE, 2.0, 150.0)
        np.testing.assert_allclose(perturb.stretch(x, 1.0, self.RATE), x, atol=1e-5)  # ratio 1: the input
        for ratio in (0.9, 1.1, 4.0):
            with self.subTest(ratio=ratio):
                y = perturb.stretch(x, ratio, self.RATE)
                self.assertEqual(len(y), round(len(x) * ratio))
                f0, voiced = fundamental(y, self.RATE)
                self.assertAlmostEqual(f0, 150.0, delta=2.0)
                self.assertGreater(voiced, 0.95)
                inner = y[int(0.05 * self.RATE):-int(0.05 * self.RATE)]
                self.assertLess(roughness_db(inner, self.RATE), 1.5)

    def test_speed_and_pitch_move_the_fundamental_by_their_factor(self):
        x = harmonic(self.RATE, 2.0, 150.0)
        for factor in (0.9, 1.1):
            with self.subTest(factor=factor):
                faster = perturb.speed(x, factor)
                self.assertAlmostEqual(len(faster), len(x) / factor, delta=1)
                self.assertAlmostEqual(fundamental(faster, self.RATE)[0], 150.0 * factor, delta=2.0)
                shifted = perturb.pitch(x, factor, self.RATE)
                self.assertEqual(len(shifted), len(x))
                self.assertAlmostEqual(fundamental(shifted, self.RATE)[0], 150.0 * factor, delta=2.0)
                self.assertLess(roughness_db(shifted[800:-800], self.RATE), 1.5)

    def test_resample_keeps_the_band_and_drops_what_no_longer_fits(self):
        t = np.arange(self.RATE) / self.RATE
        x = (np.sin(2 * np.pi * 1000 * t) + np.sin(2 * np.pi * 7500 * t)).astype(np.float32)
        y = perturb.resample(x, int(0.8 * self.RATE))  # played at the rate: 1.25 times as fast
        freqs = np.fft.rfftfreq(len(y), 1.0 / self.RATE)
        power = np.abs(np.fft.rfft(y * np.hanning(len(y)))) ** 2
        self.assertAlmostEqual(freqs[np.argmax(power)], 1250.0, delta=2.0)
        # 7.5 kHz would land at 9.4 kHz, past the Nyquist: gone, not folded back
        self.assertLess(np.sum(power[freqs > 1500]), 1e-3 * np.sum(power))

    def test_warp_reads_at_the_rate_given(self):
        x = harmonic(self.RATE, 1.0, 150.0)
        for rate in (0.8, 1.25):
            y = perturb.warp(x, np.full(self.RATE // 2, rate))
            self.assertAlmostEqual(fundamental(y, self.RATE)[0], 150.0 * rate, delta=2.5)
        # past the end of x it holds x's last sample instead of reading beyond it
        y = perturb.warp(x, np.full(self.RATE, 2.0))
        self.assertTrue(np.all(y[self.RATE // 2 + 10:] == y[-1]))


class HeldVowelTest(unittest.TestCase):
    RATE = 16000

    def utterance(self, rng, f0):
        """Noise-like consonants around one steady 150 ms vowel at f0 (from 1.0 s), then silence."""
        x = np.zeros(3 * self.RATE, dtype=np.float32)
        for at, length in ((3200, 4800), (18400, 3200), (25600, 6400)):
            x[at:at + length] = 0.3 * rng.standard_normal(length)
        x[self.RATE:self.RATE + 2400] = harmonic(self.RATE, 0.15, f0)
        return x

    def test_finds_the_steady_vowel(self):
        rng = np.random.default_rng(0)
        for f0 in (110.0, 220.0):
            with self.subTest(f0=f0):
                start, length, found = vowels.steady_vowel(self.utterance(rng, f0), self.RATE)
                self.assertAlmostEqual(found, f0, delta=0.03 * f0)
                self.assertGreaterEqual(start, int(0.98 * self.RATE))
                self.assertLessEqual(start + length, int(1.16 * self.RATE))
                self.assertGreaterEqual(length, vowels.SHORTEST_S * self.RATE)
        self.assertIsNone(vowels.steady_vowel(0.3 * rng.standard_normal(self.RATE).astype(np.float32), self.RATE))

    def test_held_vowel_is_a_sung_note_of_the_speech_0_5_to_3_s_long(self):
        rng = np.random.default_rng(1)
        n = 4 * self.RATE
        durations, modes = [], {"in place": 0, "over silence": 0}
        for _ in range(30):
            speech = np.pad(self.utterance(rng, 160.0), (0, self.RATE))
            out = vowels.held_vowel(rng, speech, self.RATE, n)
            self.assertEqual(len(out), n)
            held = np.nonzero((np.abs(out - speech) > 1e-4) & (np.abs(out) > 1e-4))[0]
            span = out[held[0]:held[-1] + 1]
            durations.append(len(span) / self.RATE)
            energy, periodic, f0 = vowels.voicing(span, self.RATE)
            loud = energy > 0.01 * energy.max()  # the fade's last frames are too faint to judge
            voiced = loud & (periodic > 0.8)
            self.assertGreater(np.sum(voiced) / np.sum(loud), 0.9)
            # the speaker's note, sung at most 4 semitones away with a 2 % vibrato
            self.assertTrue(np.all((f0[voiced] > 160.0 * 2 ** (-4 / 12) * 0.97)
                                   & (f0[voiced] < 160.0 * 2 ** (4 / 12) * 1.03)))
            self.assertLess(roughness_db(span[1920:-4800], self.RATE), 3.0)  # past the swell, before the fade
            outside = np.ones(n, dtype=bool)
            outside[held[0]:held[-1] + 1] = False
            in_place = np.allclose(out[outside], speech[outside], rtol=0.0, atol=1e-4)
            modes["in place" if in_place else "over silence"] += 1
            if not in_place:
                self.assertLessEqual(np.max(np.abs(out[outside])), 1e-4)  # only the held note
        self.assertGreaterEqual(min(durations), 0.45)
        self.assertLessEqual(max(durations), 3.0)
        self.assertGreater(max(durations) - min(durations), 1.5)
        self.assertGreater(min(modes.values()), 5, modes)
        self.assertIsNone(vowels.held_vowel(rng, np.zeros(n, np.float32), self.RATE, n))

if __name__ == "__main__":
    unittest.main()
