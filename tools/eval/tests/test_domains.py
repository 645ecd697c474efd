"""`eval.py domains` on a small fixture: the four cells take their speech and
noise from the right halves (never from the training tool's training split),
are mixed at their SNRs, and the gaps to RNNoise and the swap costs come out
as the known outputs make them.

Run: /usr/bin/python3 -m unittest discover -s tools/eval/tests
"""
import csv
import json
import os
import subprocess
import sys
import tempfile
import unittest
from collections import Counter
from unittest import mock

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import domains  # noqa: E402
import eval as evaltool  # noqa: E402
import metrics  # noqa: E402
from test_eval import PROJECT, speech_like, write_fake_data  # noqa: E402

RATE = 16000


def names(prefix, count, dev, suffix=""):
    """`count` names whose group the training tool puts in (or out of) its dev half."""
    source, stem = prefix.split(":")
    found = [f"{stem}{i}{suffix}" for i in range(1000) if domains.is_dev(f"{source}:{stem}{i}{suffix}") == dev]
    return found[:count]


def write_train_half(data):
    """data/train/manifest.csv with speakers and noise files of both halves
    of the training tool's split."""
    base = os.path.join(data, "train")
    rows = []
    rng = np.random.default_rng(9)
    for dev in (True, False):
        for s, speaker in enumerate(names("toolspeech:spk", 2, dev)):
            for u in range(3):  # short utterances: the cell joins them
                rel = f"speech/toolspeech/{speaker}_{u}.flac"
                os.makedirs(os.path.dirname(os.path.join(base, rel)), exist_ok=True)
                sf.write(os.path.join(base, rel), speech_like(0.6, RATE, 50 + 10 * s + u + 100 * dev), RATE)
                rows.append(("train", "speech", "toolspeech", rel, speaker))
        for i, name in enumerate(names("toolnoise:hum", 3, dev, ".flac")):
            rel = f"noise/toolnoise/{name}"
            os.makedirs(os.path.dirname(os.path.join(base, rel)), exist_ok=True)
            rows.append(("train", "noise", "toolnoise", rel, ""))
            if i == 0:  # a file that does not decode: left out, as the training tool does
                with open(os.path.join(base, rel), "wb") as f:
                    f.write(b"fLaC" + bytes(200))
                continue
            t = np.arange(2 * RATE) / RATE
            x = np.sin(2 * np.pi * 100 * t) + 0.3 * rng.standard_normal(len(t))
            sf.write(os.path.join(base, rel), 0.1 * x / np.max(np.abs(x)), RATE)
    with open(os.path.join(base, "manifest.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["split", "kind", "source", "path", "orig_sr", "dur_s", "speaker", "licence"])
        for split, kind, source, rel, speaker in rows:
            w.writerow([split, kind, source, rel, RATE, 1.0, speaker, "CC0"])


class Domains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls._tmp.name, "data")
        write_fake_data(cls.data, speakers=2, noises=2, talkers=1)
        write_train_half(cls.data)
        cls.params = domains.Params(per_snr=3, seed=4, min_seconds=1.0, max_seconds=1.4)
        cls.cells = domains.build(cls.data, os.path.join(cls._tmp.name, "cells"), RATE, cls.params)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def rows(self, cell):
        with open(os.path.join(self.cells[cell], "mixtures.csv"), newline="") as f:
            return list(csv.DictReader(f))

    def test_cells_take_speech_and_noise_from_their_halves(self):
        tool_speakers = {f"toolspeech:{s}" for s in names("toolspeech:spk", 2, True)}
        # The first of the dev half's noise files is broken and never used.
        tool_noise = {f"train/noise/toolnoise/{n}" for n in names("toolnoise:hum", 3, True, ".flac")[1:]}
        dev_noise = {"dev/noise/bg0.flac", "dev/noise/bg1.flac"}  # never the talker recording
        for cell, (speech_from, noise_from) in domains.CELLS.items():
            rows = self.rows(cell)
            self.assertEqual(Counter(int(r["snr_db"]) for r in rows), {s: 3 for s in domains.SNRS})
            speakers = {r["speaker"] for r in rows}
            self.assertEqual(speakers, tool_speakers if speech_from == "tool" else {"100", "101"}, cell)
            self.assertEqual({r["noise"] for r in rows}, tool_noise if noise_from == "tool" else dev_noise, cell)
            for r in rows:
                clean, fs = sf.read(os.path.join(self.cells[cell], "clean", r["id"] + ".wav"))
                noisy, _ = sf.read(os.path.join(self.cells[cell], "noisy", r["id"] + ".wav"))
                self.assertEqual(fs, RATE)
                self.assertGreaterEqual(len(clean), int(self.params.min_seconds * RATE), r["id"])
                self.assertLess(abs(metrics.active_snr(clean, noisy, RATE) - int(r["snr_db"])), 0.5, r["id"])

    def test_gaps_to_rnnoise_and_swap_costs(self):
        # The "model" leaves a share of the noise that depends on the cell,
        # RNNoise always 0.3: the SI-SDR gap is 20 log10(0.3 / share).
        share = {"A": 0.1, "B": 0.2, "C": 0.15, "D": 0.3}
        scores = {"model": {}, "rnnoise": {}}
        for cell in domains.CELLS:
            for r in self.rows(cell):
                clean, _ = sf.read(os.path.join(self.cells[cell], "clean", r["id"] + ".wav"))
                noisy, _ = sf.read(os.path.join(self.cells[cell], "noisy", r["id"] + ".wav"))
                ident = f"{cell}/{r['id']}"
                for system, left, ovrl in (("model", share[cell], 3.0 - share[cell]), ("rnnoise", 0.3, 2.8)):
                    y = clean + left * (noisy - clean)
                    scores[system][ident] = {"si_sdr": metrics.si_sdr(clean, y), "ovrl": ovrl}
        gaps = domains.gaps(scores, "model")
        for cell, s in share.items():
            self.assertAlmostEqual(gaps["si_sdr"][cell].mean, 20 * np.log10(0.3 / s), delta=0.3, msg=cell)
            self.assertEqual(gaps["si_sdr"][cell].n, 12)
            self.assertAlmostEqual(gaps["ovrl"][cell].mean, 0.2 - s, places=9)
        for cell in ("B", "C", "D"):
            cost = gaps["si_sdr"][f"{cell}-A"]
            self.assertAlmostEqual(cost.mean, gaps["si_sdr"][cell].mean - gaps["si_sdr"]["A"].mean, places=9)
            self.assertAlmostEqual(cost.se, np.hypot(gaps["si_sdr"][cell].se, gaps["si_sdr"]["A"].se), places=9)
        self.assertAlmostEqual(gaps["ovrl"]["D-A"].mean, -0.2, places=9)
        table = domains.table([("WrenS 16 kHz", gaps)])
        self.assertIn("| WrenS 16 kHz SI-SDR gain (dB) | +9.5", table)
        self.assertIn("| WrenS 16 kHz DNSMOS OVRL | +0.10 ± 0.00 |", table)

        # A second model on the same mixtures, 1 dB better in cell B only
        # (plus a per-file wobble): set against the first, its swap cost B - A
        # is 1 dB smaller, with the error of the wobble alone.
        rng = np.random.default_rng(0)
        scores["other"] = {f: dict(v, si_sdr=v["si_sdr"] + (1.0 if f.startswith("B/") else 0.0)
                                   + rng.normal(0, 0.05))
                           for f, v in scores["model"].items()}
        versus = domains.gaps(scores, "other", reference="model")
        self.assertAlmostEqual(versus["si_sdr"]["B-A"].mean, 1.0, delta=0.1)
        self.assertAlmostEqual(versus["si_sdr"]["D-A"].mean, 0.0, delta=0.1)
        self.assertLess(versus["si_sdr"]["B-A"].se, 0.05)
        self.assertIn("| Candidate − against | A (", domains.table([("x", versus)], head="Candidate − against"))

    def test_command_runs_one_cell_at_a_time_and_pairs_every_file(self):
        # The stand-in library passes the input through (three frames late)
        # and serves as RNNoise too, at the cells' own rate: every gap is
        # exactly zero, over every file of every cell.
        lib = os.path.join(self._tmp.name, "libcorvane.so")
        subprocess.run(["gcc", "-shared", "-fPIC", "-fvisibility=hidden", "-I" + os.path.join(PROJECT, "include"),
                        os.path.join(HERE, "fake_corvane.c"), "-o", lib], check=True)
        make_systems, run_systems = evaltool.make_systems, evaltool.run_systems

        def systems_with_a_stand_in_rnnoise(args):
            found = make_systems(args)
            plover = next(s for s in found if s.key == "corvane_PloverL")
            for s in found:
                if s.key == "rnnoise":
                    s.skipped, s.command, s.rates = None, plover.command, None
            return found

        cells_per_run = []

        def recording_run_systems(systems, items, work, jobs=1):
            cells_per_run.append({it.id.split("/")[-1][0] for it in items})
            return run_systems(systems, items, work, jobs)

        work, report = os.path.join(self._tmp.name, "work"), os.path.join(self._tmp.name, "report")
        out = os.path.join(self._tmp.name, "domains.json")
        with mock.patch.object(evaltool, "make_systems", systems_with_a_stand_in_rnnoise), \
                mock.patch.object(evaltool, "run_systems", recording_run_systems), \
                mock.patch.object(domains, "Params", lambda *a: self.params):
            evaltool.main(["domains", "--data", self.data, "--work", work, "--report", report, "--corvane-lib", lib,
                           "--systems", "corvane_PloverL", "--no-dnsmos", "--jobs", "2", "--json", out])
        self.assertEqual(cells_per_run, [{c} for c in domains.CELLS])
        with open(out) as f:
            figures = json.load(f)
        self.assertEqual(list(figures), ["Corvane PloverL 16 kHz"])
        per_cell = figures["Corvane PloverL 16 kHz"]["si_sdr"]
        for cell in domains.CELLS:
            self.assertEqual((per_cell[cell]["mean"], per_cell[cell]["n"]), (0.0, 12), cell)
        self.assertEqual(per_cell["D-A"]["mean"], 0.0)
        with open(os.path.join(report, "DOMAINS.md")) as f:
            self.assertIn("| Corvane PloverL 16 kHz SI-SDR gain (dB) | +0.00 ± 0.00 |", f.read())


if __name__ == "__main__":
    unittest.main()
