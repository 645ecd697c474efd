"""Checks of the evaluation's measures and plumbing on a tiny generated set.

Run: /usr/bin/python3 -m unittest discover -s tools/eval/tests
"""
import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.dirname(HERE)
PROJECT = os.path.dirname(os.path.dirname(TOOL))
sys.path.insert(0, TOOL)

import cleancheck  # noqa: E402
import compare  # noqa: E402
import devset  # noqa: E402
import enhancer  # noqa: E402
import eval as evaltool  # noqa: E402
import metrics  # noqa: E402
import stats  # noqa: E402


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


def write_fake_data(root, speakers=3, noises=2, talkers=1, seconds=1.2, rate=16000):
    """A data folder shaped like the shared one: dev/manifest.csv with its
    class column, speech-like utterances with pauses, and backgrounds (white
    and pink-ish noise; a "talker" that is speech-like itself)."""
    rows = []
    dev = os.path.join(root, "dev")
    for kind in ("speech", "noise"):
        os.makedirs(os.path.join(dev, kind), exist_ok=True)
    for s in range(speakers):
        for u in range(2):
            rel = f"speech/{100 + s}-{u}.flac"
            sf.write(os.path.join(dev, rel), speech_like(seconds + 0.3 * u, rate, 10 * s + u), rate)
            rows.append(("speech", rel, seconds + 0.3 * u, str(100 + s), "speech"))
    rng = np.random.default_rng(5)
    for n in range(noises):
        x = rng.standard_normal(int(2.5 * rate))
        if n % 2:
            x = np.cumsum(x) * 0.05
            x -= np.convolve(x, np.ones(64) / 64, "same")
        rel = f"noise/bg{n}.flac"
        sf.write(os.path.join(dev, rel), 0.1 * x / np.max(np.abs(x)), rate)
        rows.append(("noise", rel, 2.5, "", "noise"))
    for t in range(talkers):
        rel = f"noise/talker{t}.flac"
        sf.write(os.path.join(dev, rel), speech_like(2.0, rate, 99 + t), rate)
        rows.append(("noise", rel, 2.0, "", "talkers"))
    with open(os.path.join(dev, "manifest.csv"), "w") as f:
        f.write("split,kind,source,path,orig_sr,dur_s,speaker,class\n")
        for kind, rel, dur, speaker, cls in rows:
            f.write(f"eval,{kind},fake,{rel},{rate},{dur},{speaker},{cls}\n")


class ActiveSpeech(unittest.TestCase):
    def test_pauses_are_not_active_and_do_not_lower_the_snr(self):
        rate = 16000
        talk = speech_like(1.0, rate, 4)
        clean = np.concatenate([talk, np.zeros(rate), talk])  # a third of it silent
        mask = metrics.active_speech_mask(clean, rate)
        self.assertFalse(mask[rate + 400:2 * rate - 400].any())
        self.assertGreater(mask[:rate].mean(), 0.7)
        noise = np.random.default_rng(1).standard_normal(len(clean))
        noise *= np.sqrt(np.mean(clean[mask] ** 2) / np.mean(noise[mask] ** 2)) * 10 ** (-5 / 20)
        self.assertAlmostEqual(metrics.active_snr(clean, clean + noise, rate), 5.0, places=6)
        # Over the whole file the silent third counts as speech-free time.
        self.assertLess(metrics.input_snr(clean, clean + noise), 4.0)

    def test_mixture_has_the_requested_active_snr_and_does_not_clip(self):
        speech = np.concatenate([speech_like(1.5, 16000, 4), np.zeros(8000)])
        noise = np.random.default_rng(2).standard_normal(5000) * 0.5  # shorter than the speech: looped
        for snr in (-5, 20):
            noisy, clean, _ = devset.mix(speech, noise, snr, np.random.default_rng(0), 16000)
            self.assertAlmostEqual(metrics.active_snr(clean, noisy, 16000), snr, delta=0.01)
            self.assertLessEqual(np.max(np.abs(noisy)), devset.PEAK_LIMIT + 1e-9)


class DevSet(unittest.TestCase):
    """The generator on a small fake data folder: SNRs over active speech,
    backgrounds and speakers balanced, talkers kept out of the headline set,
    the same files from the same seed."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls._tmp.name, "data")
        write_fake_data(cls.data, speakers=2)
        cls.params = devset.Params(rates=(16000, 48000), seed=3, per_bucket=4, talkers_per_bucket=2,
                                   min_seconds=1.0, max_seconds=1.4)
        cls.dir = devset.ensure(cls.data, os.path.join(cls._tmp.name, "work"), cls.params)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def mixtures(self, set_name, rate):
        d = os.path.join(self.dir, set_name, f"{rate // 1000}k")
        return d, devset.read_mixtures(d)

    def test_every_file_is_at_its_bucket_over_active_speech(self):
        for set_name, buckets in (("noise", metrics.SNR_BUCKETS), ("talkers", devset.TALKER_BUCKETS)):
            for rate in (16000, 48000):
                d, rows = self.mixtures(set_name, rate)
                self.assertEqual(sorted({int(r["snr_db"]) for r in rows}), list(buckets))
                for r in rows:
                    clean, fs = sf.read(os.path.join(d, "clean", r["id"] + ".wav"))
                    noisy, _ = sf.read(os.path.join(d, "noisy", r["id"] + ".wav"))
                    self.assertEqual(fs, rate)
                    self.assertLess(abs(metrics.active_snr(clean, noisy, fs) - int(r["snr_db"])), 0.5, r["id"])

    def test_backgrounds_and_speakers_are_balanced_and_talkers_stay_apart(self):
        from collections import Counter
        for rate in (16000, 48000):
            _, rows = self.mixtures("noise", rate)
            self.assertEqual(len(rows), 4 * len(metrics.SNR_BUCKETS))
            for b in metrics.SNR_BUCKETS:
                at = [r for r in rows if int(r["snr_db"]) == b]
                self.assertEqual(Counter(r["noise"] for r in at), {"dev/noise/bg0.flac": 2, "dev/noise/bg1.flac": 2})
                self.assertEqual(Counter(r["speaker"] for r in at), {"100": 2, "101": 2})
            # Speakers meet every background somewhere in the set.
            self.assertEqual(len({(r["speaker"], r["noise"]) for r in rows}), 4)
            _, talk = self.mixtures("talkers", rate)
            self.assertEqual({r["noise"] for r in talk}, {"dev/noise/talker0.flac"})
        # Each rate has mixtures of its own.
        self.assertNotEqual([r["speech"] + r["noise_offset_s"] for r in self.mixtures("noise", 16000)[1]],
                            [r["speech"] + r["noise_offset_s"] for r in self.mixtures("noise", 48000)[1]])

    def test_same_seed_same_files_and_ensure_reuses_the_set(self):
        again = os.path.join(self._tmp.name, "again")
        devset.generate(self.data, again, self.params)
        for name in ("noise/16k/noisy/noise_snr+05_003.wav", "talkers/48k/clean/talkers_snr+10_001.wav"):
            a, _ = sf.read(os.path.join(self.dir, name))
            b, _ = sf.read(os.path.join(again, name))
            np.testing.assert_array_equal(a, b)
        stamp = os.path.getmtime(os.path.join(self.dir, "params.json"))
        self.assertEqual(devset.ensure(self.data, os.path.join(self._tmp.name, "work"), self.params), self.dir)
        self.assertEqual(os.path.getmtime(os.path.join(self.dir, "params.json")), stamp)


    def test_a_set_at_more_rates_serves_fewer(self):
        work = os.path.join(self._tmp.name, "work")
        before = sorted(os.listdir(work))
        self.assertEqual(devset.ensure(self.data, work, self.params.at_rates((48000,))), self.dir)
        self.assertEqual(sorted(os.listdir(work)), before)
        # Another seed or a rate the set lacks is another set.
        for other in (devset.Params(rates=(16000,), seed=4, per_bucket=4, talkers_per_bucket=2, min_seconds=1.0,
                                    max_seconds=1.4), self.params.at_rates((16000, 8000))):
            with self.subTest(params=other.as_dict()):
                self.assertIsNone(devset._covering_set(work, other))


class PairedStatistics(unittest.TestCase):
    """Paired differences and the ship rule on cases whose answer is known."""

    @staticmethod
    def pair(diffs, spread=30.0):
        # Files of very different difficulty: the per-file level cancels in
        # the paired difference, so only `diffs` may decide.
        base = {f"f{i}": spread * np.sin(i) for i in range(len(diffs))}
        return {k: v + d for (k, v), d in zip(base.items(), diffs)}, base

    def test_mean_standard_error_and_95_percent_interval(self):
        p = stats.Paired(*self.pair([1.0, 2.0, 3.0, 4.0, 5.0]))
        self.assertEqual(p.n, 5)
        self.assertAlmostEqual(p.mean, 3.0)
        self.assertAlmostEqual(p.se, np.sqrt(2.5 / 5))  # sample SD sqrt(2.5) over sqrt(n)
        self.assertAlmostEqual(p.low, 3.0 - 2.776445 * np.sqrt(0.5), places=5)  # t(0.975, 4 df)
        self.assertAlmostEqual(p.high, 3.0 + 2.776445 * np.sqrt(0.5), places=5)
        # Unpaired, the spread of the files would swamp the same difference.
        a, b = self.pair([1.0, 2.0, 3.0, 4.0, 5.0])
        self.assertGreater(stats.mean_se(list(a.values()))[1], 5 * p.se)
        # Only files both systems have, with finite values, count.
        a["extra"] = 1.0
        b["f0"] = float("nan")
        self.assertEqual(stats.Paired(a, b).n, 4)

    def test_a_system_against_itself_differs_by_exactly_zero(self):
        a, _ = self.pair([0.3, -1.0, 2.0])
        p = stats.Paired(a, dict(a))
        self.assertEqual((p.mean, p.se, p.low, p.high), (0.0, 0.0, 0.0, 0.0))
        verdict = stats.Verdict(p, stats.Paired(a, dict(a)))
        self.assertFalse(verdict.ship)
        self.assertIn("verdict: do not ship", verdict.lines())

    def test_ship_rule_both_ways(self):
        better = [0.4, 0.5, 0.6, 0.5, 0.5, 0.45, 0.55]     # +0.5 dB, SE 0.026
        noise_only = [0.5, -0.5, 1.5, -1.0, 0.5, -0.3, 0.4]  # +0.16 dB, SE 0.31: inside 2 SE
        ovrl_same = [-0.1, 0.0, 0.1, 0.0, 0.0, 0.05, -0.05]
        ovrl_lower = [-0.25, -0.2, -0.15, -0.2, -0.2, -0.22, -0.18]
        cases = [(better, ovrl_same, True), (noise_only, ovrl_same, False), (better, ovrl_lower, False),
                 (noise_only, ovrl_lower, False)]
        for sdr, ovrl, ship in cases:
            v = stats.Verdict(stats.Paired(*self.pair(sdr)), stats.Paired(*self.pair(ovrl, spread=1.0)))
            self.assertEqual(v.ship, ship, (sdr, ovrl))
            self.assertTrue(v.lines()[-1].startswith("verdict: SHIP" if ship else "verdict: do not ship"), v.lines())
        # SI-SDR alone (quick mode) never says ship.
        quick = stats.Verdict(stats.Paired(*self.pair(better)), None)
        self.assertTrue(quick.sdr_better)
        self.assertFalse(quick.ship)

    def test_compare_judges_the_headline_set_only(self):
        files, cand, ref = [], {}, {}
        for i in range(8):
            for set_name, delta in (("noise", 0.5 + 0.01 * (i % 3)), ("talkers", -5.0)):
                f = types.SimpleNamespace(id=f"16k/{set_name}_{i}", set=set_name, rate=16000, bucket=5 * (i % 2))
                files.append(f)
                ref[f.id] = {"si_sdr": 3.0 * i, "si_sdr_in": 0.0, "ovrl": 2.0 + 0.1 * i}
                cand[f.id] = {"si_sdr": 3.0 * i + delta, "si_sdr_in": 0.0, "ovrl": 2.0 + 0.1 * i}
        comparison = compare.Comparison(files, cand, ref)
        verdict = comparison.verdict()
        self.assertEqual(verdict.si_sdr.n, 8)
        self.assertAlmostEqual(verdict.si_sdr.mean, 0.5 + 0.01 * np.mean([i % 3 for i in range(8)]))
        self.assertTrue(verdict.ship)
        table = comparison.table()
        self.assertIn("| 16 kHz | +0 dB |", table)
        self.assertIn("| 16 kHz | all |", table)


def fake_model_file(path, ident):
    """Just the header a model file starts with: enough to say what it is."""
    header = enhancer.MODEL_FILE_MAGIC + bytes([1, len(ident)]) + ident.encode()
    with open(path, "wb") as f:
        f.write(len(header).to_bytes(2, "little") + header + bytes(64))


class QuickMode(unittest.TestCase):
    """The quick command end to end on a fake data folder, with a stand-in
    enhancer that removes 90 % of the noise amplitude (+20 dB)."""

    def test_json_has_the_buckets_of_both_sets_at_the_files_rate(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            write_fake_data(data, speakers=2, noises=1)
            model = os.path.join(tmp, "stage.model")
            fake_model_file(model, "wren-l-16khz-abcdefgh-v1")
            params = devset.Params(rates=(16000, 48000), seed=3, per_bucket=2, talkers_per_bucket=1,
                                   min_seconds=1.0, max_seconds=1.4)
            # The stand-in takes the speech out of the -5 dB mixtures: one headline file, no talker file.
            with mock.patch.dict(os.environ, {"FAKE_ENHANCE_MUTE": "snr-05"}):
                result = compare.run_quick(model, data=data, work=os.path.join(tmp, "work"),
                                           enhancer_path=os.path.join(HERE, "fake_enhance.py"), params=params)
            self.assertEqual(result["rate"], 16000)
            self.assertEqual(result["muted"], {"noise": 1, "talkers": 0})
            # The probe signals pass through the stand-in untouched: its worst file is the clip's top.
            self.assertEqual(result["held_vowel_worst"], compare.SI_SDR_CLIP[1])
            # Only the file's own rate is generated in the work folder.
            [generated] = [d for d in os.listdir(os.path.join(tmp, "work")) if d.startswith("devset-")]
            self.assertEqual(os.listdir(os.path.join(tmp, "work", generated, "noise")), ["16k"])
            # One mixture per background and bucket at 16 kHz only: 1 x 6 headline, 1 x 5 talkers.
            self.assertEqual(result["files"], 11)
            self.assertEqual(set(result), {"model_file", "rate", "files", "seconds", "si_sdr_gain", "si_sdr",
                                           "muted", "held_vowel_worst", "domain_gap"})
            # The fake data folder has no training half: no domain cells, and it says so.
            self.assertIn("manifest.csv", result["domain_gap"]["skipped"])
            for key in ("si_sdr_gain", "si_sdr"):
                self.assertEqual(list(result[key]["noise"]), ["-5", "0", "5", "10", "15", "20", "mean"])
                self.assertEqual(list(result[key]["talkers"]), ["0", "5", "10", "15", "20", "mean"])
            for set_name in ("noise", "talkers"):
                for bucket, gain in result["si_sdr_gain"][set_name].items():
                    if set_name == "noise" and bucket in ("-5", "mean"):
                        continue  # the muted bucket
                    self.assertAlmostEqual(gain, 20.0, delta=0.5, msg=(set_name, bucket))
            # The output's own SI-SDR climbs with the input's SNR.
            absolute = [result["si_sdr"]["noise"][str(b)] for b in metrics.SNR_BUCKETS]
            self.assertEqual(absolute, sorted(absolute))
            self.assertGreater(absolute[-1] - absolute[0], 15.0)

    def test_command_writes_json_or_fails_with_a_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            write_fake_data(data, speakers=1, noises=1, talkers=0)
            not_a_model = os.path.join(tmp, "notes.txt")
            with open(not_a_model, "w") as f:
                f.write("hello")
            out = os.path.join(tmp, "out.json")
            with self.assertRaises(SystemExit) as caught:
                evaltool.main(["quick", "--model-file", not_a_model, "--data", data, "--work", tmp,
                               "--enhancer", os.path.join(HERE, "fake_enhance.py"), "--json", out])
            self.assertIn("not a Corvane model file", str(caught.exception.code))
            self.assertFalse(os.path.exists(out))


class Figures(unittest.TestCase):
    """The figures command at the rates asked for, on a fake data folder."""

    @staticmethod
    def two_rate_data(tmp):
        """(data, work, model file, params) of a fake data folder whose dev set has 16 and 48 kHz."""
        data, work = os.path.join(tmp, "data"), os.path.join(tmp, "work")
        write_fake_data(data, speakers=2, noises=1, talkers=0)
        model_file = os.path.join(tmp, "stage.model")
        fake_model_file(model_file, "wren-l-16khz-abcdefgh-v1")
        params = devset.Params(rates=(16000, 48000), seed=3, per_bucket=1, talkers_per_bucket=1,
                               min_seconds=1.0, max_seconds=1.4)
        return data, work, model_file, params

    def test_only_the_rates_asked_for_are_generated_and_scored(self):
        with tempfile.TemporaryDirectory() as tmp:
            data, work, model_file, params = self.two_rate_data(tmp)
            model = compare.Model(model_file=model_file)
            run = dict(data=data, work=work, enhancer_path=os.path.join(HERE, "fake_enhance.py"),
                       log=lambda *a: None, params=params)
            result = compare.run_figures(model, (16000,), **run)
            self.assertEqual(result["rates"], [16000])
            self.assertEqual(set(result["buckets"]), {"16000"})
            self.assertEqual(result["buckets"]["16000"]["mean"]["files"], len(metrics.SNR_BUCKETS))
            self.assertEqual(set(result["held"]), {"16000"})
            [generated] = [d for d in os.listdir(work) if d.startswith("devset-")]
            self.assertEqual(sorted(os.listdir(os.path.join(work, generated))), ["noise", "params.json"])
            self.assertEqual(os.listdir(os.path.join(work, generated, "noise")), ["16k"])
            self.assertEqual(os.listdir(os.path.join(work, "heldprobe")), ["16000"])
            with self.assertRaisesRegex(ValueError, r"no 22050 Hz files \(its rates: 16000, 48000\)"):
                compare.run_figures(model, (16000, 22050), **run)

    def test_a_comparison_at_one_rate_generates_that_rate_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            data, work, model_file, params = self.two_rate_data(tmp)
            comparison, *_ = compare.run_compare(model_file, quick=True, data=data, work=work,
                                                 enhancer_path=os.path.join(HERE, "fake_enhance.py"),
                                                 log=lambda *a: None, params=params)
            self.assertEqual({f.rate for f in comparison.files}, {16000})
            [generated] = [d for d in os.listdir(work) if d.startswith("devset-")]
            self.assertEqual(os.listdir(os.path.join(work, generated, "noise")), ["16k"])


class DefaultWork(unittest.TestCase):
    """Without --work, files go to the user's cache folder, not a folder of this project's machines."""

    def test_the_cache_folder_of_the_user(self):
        home = os.path.join(os.sep, "home", "someone")
        cases = [("/var/cache/me", "/var/cache/me/corvane-eval"),
                 (None, f"{home}/.cache/corvane-eval"),
                 ("", f"{home}/.cache/corvane-eval"),
                 ("relative/cache", f"{home}/.cache/corvane-eval")]  # not absolute: not a cache folder
        for xdg, expected in cases:
            with self.subTest(xdg=xdg):
                env = {"HOME": home, **({} if xdg is None else {"XDG_CACHE_HOME": xdg})}
                saved = {k: os.environ.get(k) for k in ("HOME", "XDG_CACHE_HOME")}
                try:
                    for k in saved:
                        os.environ.pop(k, None)
                    os.environ.update(env)
                    self.assertEqual(compare.default_work(), expected)
                    # The command's default is that folder too.
                    with self.assertRaises(SystemExit), contextlib.redirect_stdout(io.StringIO()) as out:
                        evaltool.main(["quick", "--help"])
                    self.assertIn(expected, "".join(out.getvalue().split()))  # help may wrap the path
                finally:
                    for k, v in saved.items():
                        os.environ.pop(k, None)
                        if v is not None:
                            os.environ[k] = v


class ParallelScoring(unittest.TestCase):
    """Files enhanced several at a time score as they do one at a time, and a
    file the enhancer refuses still stops the run."""

    def test_jobs_give_the_same_scores_and_a_failure_is_raised(self):
        with tempfile.TemporaryDirectory() as tmp:
            data, work = os.path.join(tmp, "data"), os.path.join(tmp, "work")
            write_fake_data(data, speakers=2, noises=1)
            model_path = os.path.join(tmp, "stage.model")
            fake_model_file(model_path, "wren-l-16khz-abcdefgh-v1")
            params = devset.Params(rates=(16000,), seed=3, per_bucket=2, talkers_per_bucket=1,
                                   min_seconds=1.0, max_seconds=1.4)
            files = compare.dev_files(devset.ensure(data, work, params), ("noise",), (16000,))
            self.assertEqual(len(files), 12)
            fake = os.path.join(HERE, "fake_enhance.py")
            one = compare.score(compare.Model(model_file=model_path), files, os.path.join(tmp, "w1"), fake)
            three = compare.score(compare.Model(model_file=model_path), files, os.path.join(tmp, "w3"), fake,
                                  jobs=3)
            self.assertEqual(one, three)
            jobs = [(f.noisy_path, os.path.join(tmp, f"{i}.wav")) for i, f in enumerate(files)]
            jobs[5] = (os.path.join(tmp, "missing.wav"), os.path.join(tmp, "5.wav"))
            with self.assertRaises(enhancer.EnhancerError):
                enhancer.run_many(compare.Model(model_file=model_path).options(fake), jobs, workers=3)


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

            # Both at once, as `--jobs 2` runs them: the same outputs, and the
            # refused one skipped with its reason.
            fresh = {s.key: s for s in evaltool.make_systems(args)}
            together = evaltool.run_systems(list(fresh.values()), items, work, jobs=2)
            for it in items:
                np.testing.assert_array_equal(together["corvane_PloverL"][it.id][0], out[it.id][0])
            self.assertIn("refused by the fake library", fresh["corvane_WrenS"].skipped)


if __name__ == "__main__":
    unittest.main()
