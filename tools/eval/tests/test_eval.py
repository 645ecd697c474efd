"""Checks of the evaluation's measures and plumbing on a tiny generated set.

Run: /usr/bin/python3 -m unittest discover -s tools/eval/tests
"""
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.dirname(HERE)
PROJECT = os.path.dirname(os.path.dirname(TOOL))
sys.path.insert(0, TOOL)

import cleancheck  # noqa: E402
import devset  # noqa: E402
import eval as evaltool  # noqa: E402
import metrics  # noqa: E402


def speech_like(seconds, rate, seed):
    """Voiced syllables: harmonics of a gliding pitch under a 4 Hz syllable
    envelope with pauses, so band envelopes fluctuate the way speech does."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    pitch = 120 + 30 * np.sin(2 * np.pi * 0.7 * t + rng.uniform(0, 6))
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    x = np.zeros_like(t)
    for h in range(1, 25):
        if h * 180 > rate / 2:
            break
        formant = np.exp(-((h * pitch - 500 - 1500 * (0.5 + 0.5 * np.sin(2 * np.pi * 1.3 * t))) / 600) ** 2)
        x += formant * np.sin(h * phase + rng.uniform(0, 6)) / h
    # Fricative noise between the vowels reaches the upper bands.
    frication = np.clip(np.sin(2 * np.pi * 4 * t + 2.5), 0, None) ** 4 * rng.standard_normal(len(t)) * 0.3
    envelope = np.clip(np.sin(2 * np.pi * 4 * t + rng.uniform(0, 6)), 0, None) ** 2
    pauses = np.sin(2 * np.pi * 0.4 * t) > -0.6
    x = (x * envelope + frication) * pauses + 1e-4 * rng.standard_normal(len(t))
    return 0.1 * x / np.max(np.abs(x))


def noise_at(clean, snr_db, seed):
    n = np.random.default_rng(seed).standard_normal(len(clean))
    return n * np.sqrt(np.mean(clean ** 2) / np.mean(n ** 2)) * 10 ** (-snr_db / 20)


class SiSdr(unittest.TestCase):
    def setUp(self):
        self.clean = speech_like(2.0, 16000, 1)

    def test_scaled_copy_is_infinite_and_independent_noise_very_low(self):
        for gain in (1.0, 0.3, 5.0):
            self.assertEqual(metrics.si_sdr(self.clean, gain * self.clean), float("inf"))
        noise = np.random.default_rng(7).standard_normal(len(self.clean))
        self.assertLess(metrics.si_sdr(self.clean, noise), -25.0)

    def test_added_noise_gives_its_snr_whatever_the_output_level(self):
        for snr in (-5, 0, 10, 20):
            noisy = self.clean + noise_at(self.clean, snr, 3)
            self.assertAlmostEqual(metrics.si_sdr(self.clean, noisy), snr, delta=0.3)
            self.assertAlmostEqual(metrics.si_sdr(self.clean, 0.1 * noisy), metrics.si_sdr(self.clean, noisy), 6)
            self.assertAlmostEqual(metrics.input_snr(self.clean, noisy), snr, delta=0.01)


class Estoi(unittest.TestCase):
    def setUp(self):
        self.clean = speech_like(3.0, 16000, 2)

    def test_clean_signal_scores_one_at_any_level_and_rate(self):
        self.assertAlmostEqual(metrics.estoi(self.clean, self.clean, 16000), 1.0, places=6)
        self.assertAlmostEqual(metrics.estoi(self.clean, 0.05 * self.clean, 16000), 1.0, places=6)
        clean48 = speech_like(3.0, 48000, 2)
        self.assertAlmostEqual(metrics.estoi(clean48, clean48, 48000), 1.0, places=6)

    def test_independent_noise_scores_near_zero(self):
        noise = np.random.default_rng(11).standard_normal(len(self.clean))
        self.assertLess(abs(metrics.estoi(self.clean, noise, 16000)), 0.1)

    def test_score_falls_as_noise_rises(self):
        scores = [metrics.estoi(self.clean, self.clean + noise_at(self.clean, snr, 5), 16000)
                  for snr in (30, 15, 5, -5, -15)]
        self.assertTrue(all(a > b for a, b in zip(scores, scores[1:])), scores)
        self.assertGreater(scores[0], 0.9)

    def test_frames_silent_in_the_clean_signal_do_not_count(self):
        # Noise only where the clean signal is silent leaves the score at 1.
        silence = np.zeros(16000)
        clean = np.concatenate([self.clean, silence])
        processed = np.concatenate([self.clean, 0.01 * np.random.default_rng(1).standard_normal(16000)])
        self.assertGreater(metrics.estoi(clean, processed, 16000), 0.99)

    def test_too_short_to_score_is_nan(self):
        self.assertTrue(np.isnan(metrics.estoi(self.clean[:3000], self.clean[:3000], 16000)))

    def test_snr_buckets(self):
        self.assertEqual(metrics.snr_bucket(-7.9), -5)
        self.assertEqual(metrics.snr_bucket(12.4), 10)
        self.assertEqual(metrics.snr_bucket(33.0), 20)
        self.assertIsNone(metrics.snr_bucket(float("inf")))


class Mixing(unittest.TestCase):
    def test_mixture_has_the_requested_snr_and_does_not_clip(self):
        speech = speech_like(2.0, 16000, 4)
        noise = np.random.default_rng(2).standard_normal(5000) * 0.5  # shorter than the speech: looped
        for snr in (-5, 20):
            noisy, clean, _ = devset.mix(speech, noise, snr, np.random.default_rng(0))
            self.assertAlmostEqual(metrics.input_snr(clean, noisy), snr, delta=0.01)
            self.assertLessEqual(np.max(np.abs(noisy)), devset.PEAK_LIMIT + 1e-9)


class Alignment(unittest.TestCase):
    def test_known_delay_is_found(self):
        x = speech_like(1.0, 16000, 6)
        for lag in (0, 1, 160, 480, 3199):
            y = np.concatenate([np.zeros(lag), 0.5 * x, np.zeros(4000)])
            self.assertEqual(evaltool.estimate_lag(x, y, 3200), lag)


class CleanInput(unittest.TestCase):
    def test_high_band_ratio_sees_what_the_output_kept_above_8_khz(self):
        rate = 48000
        x = np.random.default_rng(3).standard_normal(rate).astype(np.float32)
        spectrum = np.fft.rfft(x)
        high = np.fft.rfftfreq(len(x), 1.0 / rate) > 8000
        halved = np.fft.irfft(np.where(high, 0.5 * spectrum, spectrum), len(x))
        cut = np.fft.irfft(np.where(high, 0.0, spectrum), len(x))
        self.assertAlmostEqual(cleancheck.high_band_ratio_db(x, 3.0 * x, rate), 20 * np.log10(3.0), places=4)
        self.assertAlmostEqual(cleancheck.high_band_ratio_db(x, halved, rate), -6.02, places=2)
        self.assertLess(cleancheck.high_band_ratio_db(x, cut, rate), -100)

    def test_rows_per_system_and_rate_with_the_worst_file(self):
        system = types.SimpleNamespace(key="corvane_WrenS", name="Corvane WrenS")
        items, outputs = [], {}
        for i, gain in enumerate((1.0, 0.5)):
            it = evaltool.Item(f"fullband48k/f{i}", None, None, None)
            it.rate = 48000
            it.clean = it.noisy = speech_like(1.0, 48000, i).astype(np.float32)
            items.append(it)
            outputs[it.id] = (it.clean * gain, 0.0, 0)
        rows = cleancheck.score(items, [system], {"corvane_WrenS": outputs})
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["files"], 2)
        self.assertGreater(rows[0]["si_sdr_min"], 100)  # a scaled copy is the same speech
        self.assertAlmostEqual(rows[0]["high_worst"], -6.02, places=2)
        self.assertAlmostEqual(rows[0]["high"], -3.01, places=2)


@unittest.skipUnless(shutil.which("gcc"), "needs gcc to build the driver")
class CorvaneDriver(unittest.TestCase):
    """The driver speaks the exported interface to a stand-in library that
    delays by three frames; the tool must undo the delay exactly, and skip a
    model the library refuses with the library's own message."""

    def test_outputs_are_aligned_and_a_refused_model_is_reported(self):
        with tempfile.TemporaryDirectory() as work:
            lib = os.path.join(work, "libcorvane.so")
            subprocess.run(["gcc", "-shared", "-fPIC", "-fvisibility=hidden", "-I" + os.path.join(PROJECT, "include"),
                            os.path.join(HERE, "fake_corvane.c"), "-o", lib], check=True)
            args = types.SimpleNamespace(work=work, corvane_lib=lib, systems="corvane_PloverL,corvane_WrenS")
            systems = {s.key: s for s in evaltool.make_systems(args)}
            items = []
            for i, rate in enumerate((16000, 48000, 16000)):
                it = evaltool.Item(f"set/file{i}", None, None, None)
                it.rate = rate
                it.noisy = speech_like(1.0 + 0.1 * i, rate, i).astype(np.float32)
                items.append(it)

            plover = systems["corvane_PloverL"]
            self.assertIsNone(plover.skipped)
            out = evaltool.run_system(plover, items, work)
            self.assertEqual(plover.rate_failures, {})
            for it in items:
                aligned, seconds, lag = out[it.id]
                self.assertEqual(lag, 3 * it.rate // 100)
                np.testing.assert_array_equal(aligned, it.noisy)
                self.assertGreaterEqual(seconds, 0.0)

            wren = systems["corvane_WrenS"]
            self.assertEqual(evaltool.run_system(wren, items, work), {})
            self.assertEqual(set(wren.rate_failures), {16000, 48000})
            self.assertIn("refused by the fake library", wren.rate_failures[16000])


if __name__ == "__main__":
    unittest.main()
