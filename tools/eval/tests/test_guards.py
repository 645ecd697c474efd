"""The muting count, the held-vowel probe, the dev set's added rates, and the
ship rule's guards on cases whose answer is known.

Run: /usr/bin/python3 -m unittest discover -s tools/eval/tests
"""
import os
import sys
import tempfile
import types
import unittest

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import compare  # noqa: E402
import devset  # noqa: E402
import guards  # noqa: E402
import heldprobe  # noqa: E402
import metrics  # noqa: E402
from test_eval import noise_at, speech_like, write_fake_data  # noqa: E402


class MutingCount(unittest.TestCase):
    def test_speech_kept_by_the_least_squares_fit(self):
        clean = speech_like(2.0, 16000, 1)
        noise = noise_at(clean, 0, 2)
        cases = [  # output, speech kept (dB) or None for -inf, muted
            ("unchanged noisy input", clean + noise, 0.0, False),
            ("speech halved, noise left", 0.5 * clean + noise, -6.02, False),
            ("speech 19 dB down", 10 ** (-19 / 20) * clean + 0.01 * noise, -19.0, False),
            ("speech 26 dB down, noise removed", 0.05 * clean, -26.02, True),
            ("speech 26 dB down under loud noise", 0.05 * clean + noise, -26.02, True),
            ("inverted speech", -clean, None, True),
            ("silence", np.zeros_like(clean), None, True),
        ]
        for name, output, kept, muted in cases:
            got = metrics.speech_kept_db(clean, output)
            if kept is None:
                self.assertEqual(got, float("-inf"), name)
            else:
                # The noise is independent of the speech: it hardly moves the
                # fit (by chance correlation, most where the speech is faint).
                self.assertAlmostEqual(got, kept, delta=0.6, msg=name)
            self.assertEqual(metrics.is_muted(got), muted, name)

    def test_counts_per_rate_and_bucket(self):
        files = [types.SimpleNamespace(id=f"{r}/{b}/{i}", rate=r, bucket=b)
                 for r in (8000, 48000) for b in (0, 5) for i in range(3)]
        scores = {f.id: {"kept_db": -35.0 if (f.rate, f.bucket) == (8000, 0) and f.id.endswith("/1") else -2.0}
                  for f in files}
        self.assertEqual(guards.muted_counts(files, scores),
                         {(8000, 0): (1, 3), (8000, 5): (0, 3), (48000, 0): (0, 3), (48000, 5): (0, 3)})


class HeldProbe(unittest.TestCase):
    def test_signals_at_every_rate(self):
        for rate in devset.DEFAULT_RATES:
            signals = heldprobe.signals(rate)
            self.assertEqual(len(signals), 7)
            for name, x in signals.items():
                self.assertTrue(np.isfinite(x).all(), (rate, name))
                self.assertAlmostEqual(20 * np.log10(np.sqrt(np.mean(x.astype(np.float64) ** 2))),
                                       heldprobe.LEVEL_DBFS, delta=0.01)

    def test_tone_has_its_partials_and_slow_envelope(self):
        rate = 16000
        x = heldprobe.held_tone(rate).astype(np.float64)
        spectrum = np.abs(np.fft.rfft(x))
        freqs = np.fft.rfftfreq(len(x), 1 / rate)
        peaks = sorted(freqs[np.argsort(spectrum)[-9:]])  # each partial and its two 3 Hz sidebands
        for f in heldprobe.TONE_PARTIALS_HZ:
            self.assertTrue(any(abs(p - f) < 1 for p in peaks), (f, peaks))
            self.assertTrue(any(abs(p - f - 3) < 1 for p in peaks), (f, peaks))
        # The envelope swings between 0.2 and 1.0 three times a second.
        frame = rate // 100
        middle = x[rate // 2: rate // 2 + rate]
        rms = np.sqrt(np.mean(middle[: len(middle) // frame * frame].reshape(-1, frame) ** 2, axis=1))
        self.assertGreater(rms.max() / rms.min(), 3.0)
        crossings = np.sum(np.diff(np.sign(rms - rms.mean())) != 0)
        self.assertIn(crossings, (5, 6, 7))

    def test_vowels_have_their_formants(self):
        rate = 16000
        for vowel, (formants, _) in heldprobe.VOWELS.items():
            x = heldprobe.held_vowel(vowel, 110.0, rate).astype(np.float64)
            spectrum = np.abs(np.fft.rfft(x)) ** 2
            freqs = np.fft.rfftfreq(len(x), 1 / rate)
            band = lambda lo, hi: spectrum[(freqs >= lo) & (freqs < hi)].mean()  # noqa: E731
            # More energy around the second formant than in a band well away from every formant.
            f2 = formants[1]
            quiet = 1700 if vowel == "u" else 1600 if vowel == "a" else 1100
            self.assertGreater(band(f2 - 100, f2 + 100), 3 * band(quiet - 100, quiet + 100), vowel)


class DevSetRates(unittest.TestCase):
    def test_added_rates_leave_the_16_and_48_khz_files_unchanged(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            write_fake_data(data, speakers=2, noises=1, talkers=0)
            common = dict(seed=3, per_bucket=2, talkers_per_bucket=0, min_seconds=1.0, max_seconds=1.4)
            v2 = devset.generate(data, os.path.join(tmp, "v2"), devset.Params(rates=(16000, 48000), **common))
            v3 = devset.generate(data, os.path.join(tmp, "v3"), devset.Params(rates=devset.DEFAULT_RATES, **common))
            self.assertEqual(set(v3), {("noise", r) for r in devset.DEFAULT_RATES})
            for rate in (16000, 48000):
                a, b = devset.read_mixtures(v2[("noise", rate)]), devset.read_mixtures(v3[("noise", rate)])
                self.assertEqual(a, b)
                for row in a:
                    for kind in ("noisy", "clean"):
                        x, _ = sf.read(os.path.join(v2[("noise", rate)], kind, row["id"] + ".wav"))
                        y, _ = sf.read(os.path.join(v3[("noise", rate)], kind, row["id"] + ".wav"))
                        np.testing.assert_array_equal(x, y)
            for rate in (8000, 44100):
                d = v3[("noise", rate)]
                for row in devset.read_mixtures(d):
                    clean, fs = sf.read(os.path.join(d, "clean", row["id"] + ".wav"))
                    noisy, _ = sf.read(os.path.join(d, "noisy", row["id"] + ".wav"))
                    self.assertEqual(fs, rate)
                    self.assertLess(abs(metrics.active_snr(clean, noisy, fs) - int(row["snr_db"])), 0.5)


def comparison(deltas, kept=None, ref_kept=None, spread=20.0, probe=None):
    """A Comparison on headline files at 8 and 16 kHz, two buckets, 8 files
    each: the candidate's SI-SDR is the reference's plus deltas[rate] (with a
    little jitter), OVRL equal; kept / ref_kept: {(rate, bucket, index):
    speech kept in dB} for the files that differ from -1 dB."""
    files, cand, ref = [], {}, {}
    for rate in (8000, 16000):
        for bucket in (0, 5):
            for i in range(8):
                f = types.SimpleNamespace(id=f"{rate}/{bucket}/{i}", set="noise", rate=rate, bucket=bucket)
                files.append(f)
                base = spread * np.sin(len(files))
                jitter = 0.05 * ((i % 3) - 1)
                ref[f.id] = {"si_sdr": base, "si_sdr_in": 0.0, "ovrl": 2.5, "kept_db": -1.0}
                cand[f.id] = {"si_sdr": base + deltas[rate] + jitter, "si_sdr_in": 0.0, "ovrl": 2.5,
                              "kept_db": -1.0}
                for scores, override in ((cand, kept), (ref, ref_kept)):
                    if override and (rate, bucket, i) in override:
                        scores[f.id]["kept_db"] = override[(rate, bucket, i)]
    probe = probe or ({8000: {"vowel_a": 20.0}, 16000: {"vowel_a": 20.0}},) * 2
    return compare.Comparison(files, cand, ref, *probe)


class ShipRuleGuards(unittest.TestCase):
    def test_guards_refuse_whatever_the_pooled_gain(self):
        good = {8000: 1.0, 16000: 1.0}
        probe_ok = ({8000: {"a": 19.5, "b": 30.0}, 16000: {"a": 25.0}}, {8000: {"a": 20.0}, 16000: {"a": 25.0}})
        probe_bad = ({8000: {"a": 18.5, "b": 30.0}, 16000: {"a": 25.0}}, {8000: {"a": 20.0}, 16000: {"a": 25.0}})
        cases = [  # name, comparison, ship, failed guards
            ("better everywhere", comparison(good, probe=probe_ok), True, []),
            ("mutes two files where the shipped model mutes none",
             comparison(good, kept={(8000, 0, 1): -30.0, (8000, 0, 4): -21.0}), False, ["muting"]),
            ("mutes the files the shipped model mutes too",
             comparison(good, kept={(8000, 0, 1): -30.0}, ref_kept={(8000, 0, 1): -25.0}), True, []),
            ("mutes one more than the shipped model",
             comparison(good, kept={(16000, 5, 1): -30.0, (16000, 5, 2): -30.0}, ref_kept={(16000, 5, 1): -25.0}),
             False, ["muting"]),
            ("held vowel 1.5 dB worse at 8 kHz", comparison(good, probe=probe_bad), False, ["held vowel"]),
            ("worse at 8 kHz, pooled better", comparison({8000: -0.2, 16000: 2.5}), False,
             ["SI-SDR at every rate"]),
        ]
        for name, c, ship, failed in cases:
            v = c.verdict()
            self.assertTrue(v.sdr_better, name)  # the pooled rule alone would ship each of them
            self.assertTrue(v.ovrl_kept, name)
            self.assertEqual(v.ship, ship, name)
            self.assertEqual(v.failed_guards, failed, name)
            last = v.lines()[-1]
            self.assertEqual(last.startswith("verdict: SHIP"), ship, (name, last))
            for guard in failed:
                self.assertIn(guard, last, name)

    def test_failures_say_where(self):
        c = comparison({8000: -0.2, 16000: 2.5}, kept={(8000, 0, 1): -30.0})
        text = "\n".join(c.verdict().lines())
        self.assertIn("8 kHz +0 dB: 1 of 8 files muted, the reference 0", text)
        self.assertIn("guard SI-SDR at every rate: FAILED", text)
        self.assertRegex(text, r"\n  8 kHz: -0\.2\d\d dB <= 2 x paired SE")
        self.assertIn("| 8 kHz | +0 dB |", c.table())
        self.assertIn("| 1 / 0 |", c.table())


if __name__ == "__main__":
    unittest.main()


class RecognitionWindows(unittest.TestCase):
    def test_files_of_one_bucket_share_windows_that_fit_the_recogniser(self):
        import eval as evaltool

        items = []
        for rate in (8000, 16000):
            for snr in (0, 5):
                for k in range(12):
                    it = evaltool.Item(f"{rate // 1000}k/noise_snr{snr:+03d}_{k:03d}", None, None, float(snr), "noise")
                    it.rate, it.clean = rate, np.zeros(int((4.0 + 0.2 * (k % 3)) * rate), np.float32)
                    items.append(it)
        held = evaltool.Item("held8k/tone", None, None, None, "held")
        held.rate, held.clean = 8000, np.zeros(8000, np.float32)
        chosen = evaltool.recognised_items(items + [held], per_bucket=10)
        self.assertEqual(len(chosen), 40)  # the first ten of each bucket, never the probe
        chunks = evaltool.recognition_chunks(chosen)
        seen = []
        for (set_name, rate, bucket), run in chunks:
            self.assertTrue(all((it.rate, it.snr_hint) == (rate, bucket) for it in run))
            seconds = sum(len(it.clean) / it.rate + evaltool.ASR_GAP_SECONDS for it in run)
            self.assertLessEqual(seconds, evaltool.ASR_WINDOW_SECONDS)
            self.assertGreaterEqual(len(run), 5)
            seen.extend(it.id for it in run)
        self.assertEqual(sorted(seen), sorted(it.id for it in chosen))
        joined = evaltool._joined([it.clean for it in chunks[0][1]], chunks[0][0][1])
        self.assertAlmostEqual(len(joined) / chunks[0][0][1],
                               sum(len(it.clean) / it.rate + evaltool.ASR_GAP_SECONDS for it in chunks[0][1]))
