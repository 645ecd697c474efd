"""The silence probe: a stand-in suppressor that holds its noise floor through
silence recovers at once, one whose floor silence pulls down stays open for
seconds; the span sits where the case says and is measured over the same
samples as the straight run; and `figures` reports it through the enhancer.

Run: /usr/bin/python3 -m unittest discover -s tools/eval/tests
"""
import os
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import compare  # noqa: E402
import devset  # noqa: E402
import silenceprobe as sp  # noqa: E402
from fake_floor_enhance import suppress  # noqa: E402
from test_eval import noise_at, speech_like, write_fake_data  # noqa: E402

RATE = 8000


def mixtures(count=2, seconds=4.0):
    out = []
    for i in range(count):
        clean = speech_like(seconds, RATE, 40 + i)
        out.append(((clean + noise_at(clean, 0.0, 50 + i)).astype(np.float32), clean.astype(np.float32)))
    return out


def system(process):
    return lambda signals: [process(x) for x in signals]


class SilenceProbe(unittest.TestCase):
    def test_the_span_is_where_the_case_puts_it(self):
        noisy = np.arange(1, 3 * RATE + 1, dtype=np.float32)
        for case in sp.CASES:
            name, at_s, length_s, kind = case
            with self.subTest(case=name):
                x, start, end = sp.with_span(noisy, RATE, case)
                self.assertEqual((start, end - start), (int(at_s * RATE), int(length_s * RATE)))
                np.testing.assert_array_equal(np.concatenate([x[:start], x[end:]]), noisy)
                span = x[start:end].astype(np.float64)
                if kind == "zeros":
                    self.assertFalse(np.any(span))
                else:
                    self.assertAlmostEqual(10 * np.log10(np.mean(span ** 2)), sp.LOW_LEVEL_DBFS, delta=0.1)

    def test_systems_without_state_show_no_after_effect(self):
        # The probe's output is compared with the straight run over the same
        # samples of the mixture: off by one window, or with the span left in,
        # even a system without memory would seem to differ.
        cases = [("pass-through", lambda x: x, 0.0), ("a fixed gain", lambda x: 0.5 * x, 20 * np.log10(0.5))]
        for label, process, ratio_db in cases:
            with self.subTest(system=label):
                result = sp.measure(mixtures(), RATE, system(process))
                self.assertEqual(set(result), {c[0] for c in sp.CASES})
                for name, r in result.items():
                    self.assertEqual(r["recovery_s"], 0.0, name)
                    self.assertLess(np.max(np.abs(r["excess_db"])), 1e-6, name)
                    self.assertAlmostEqual(r["first_second_db"], ratio_db, delta=0.01)
                    self.assertAlmostEqual(r["straight_first_second_db"], ratio_db, delta=0.01)

    def test_a_suppressor_that_holds_through_silence_recovers_and_one_that_does_not_stays_open(self):
        holds = sp.measure(mixtures(), RATE, system(lambda x: suppress(x, RATE, recovering=True)))
        drops = sp.measure(mixtures(), RATE, system(lambda x: suppress(x, RATE, recovering=False)))
        for name in holds:
            with self.subTest(case=name):
                # The straight run suppresses: the probe has something to lose.
                self.assertLess(holds[name]["straight_first_second_db"], -6.0)
                self.assertIsNotNone(holds[name]["recovery_s"])
                self.assertLessEqual(holds[name]["recovery_s"], 0.2)
                self.assertLess(holds[name]["first_second_db"] - holds[name]["straight_first_second_db"], 1.0)
                # Its floor climbs 5 dB a second from nothing: open for longer than is measured.
                self.assertIsNone(drops[name]["recovery_s"])
                self.assertGreater(drops[name]["first_second_db"] - drops[name]["straight_first_second_db"], 5.0)
                self.assertIn(">", sp.recovery_label(drops[name]))

    def test_recovery_time_is_when_the_excess_stays_within_the_bound(self):
        w = sp.WINDOW_S
        cases = [([0.0, 0.5, 0.2], 0.0), ([9.0, 3.0, 0.5, 0.0], 2 * w), ([9.0, 0.0, 4.0, 0.0], 3 * w),
                 ([9.0, 0.0, 0.0, 4.0], None), ([float("nan"), 0.0], 0.0), ([], None)]
        for excess, want in cases:
            with self.subTest(excess=excess):
                got = sp.recovery_s(excess)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want)


class SilenceProbeThroughTheEnhancer(unittest.TestCase):
    def test_figures_report_each_stand_in_at_every_rate(self):
        fake = os.path.join(HERE, "fake_floor_enhance.py")
        with tempfile.TemporaryDirectory() as tmp:
            data, work = os.path.join(tmp, "data"), os.path.join(tmp, "work")
            write_fake_data(data, speakers=2, noises=2, talkers=0, seconds=3.0, rate=16000)
            params = devset.Params(rates=(8000, 16000), seed=3, per_bucket=2, talkers_per_bucket=1,
                                   min_seconds=2.8, max_seconds=3.0)
            files = compare.dev_files(devset.ensure(data, work, params), ("noise",), params.rates)
            chosen = compare.silence_mixtures(files)
            # One 0 dB mixture per background and rate.
            self.assertEqual({r: len(fs) for r, fs in chosen.items()}, {8000: 2, 16000: 2})
            self.assertTrue(all(f.bucket == 0 for fs in chosen.values() for f in fs))
            results = {}
            for name in ("recovering", "stays-open"):
                model = compare.Model(builtin=name)
                results[name] = compare.score_silence(model, files, work, fake, log=lambda *a: None)
                self.assertEqual(compare.score_silence(model, files, work, fake, log=lambda *a: None),
                                 results[name])  # the second time from the cache
            for rate in ("8000", "16000"):
                for case in results["recovering"][rate]:
                    self.assertLessEqual(results["recovering"][rate][case]["recovery_s"], 0.2)
                    self.assertIsNone(results["stays-open"][rate][case]["recovery_s"])
            figures = {"model": "stays-open", "rates": [8000], "held": {"8000": {"worst_file": "x", "si_sdr": 9.0}},
                       "buckets": {"8000": {"0": {"si_sdr_gain": 1.0, "muted": 0, "files": 2},
                                            "mean": {"si_sdr_gain": 1.0, "muted": 0, "files": 2}}},
                       "silence": {"8000": results["stays-open"]["8000"]}}
            text = compare.figures_table(figures)
            self.assertIn("silence: slowest recovery (s)", text)
            self.assertIn("| 8 kHz | pause 2 s | > ", text)


if __name__ == "__main__":
    unittest.main()
