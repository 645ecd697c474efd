"""A run stopped at any point, politely or not, continues exactly where it was."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import checkpoint, train  # noqa: E402
from corvane_train.__main__ import parser  # noqa: E402
from tests.test_training import write_corpus  # noqa: E402

TOOL = os.path.join(os.path.dirname(__file__), "..")
RATE = 48000
# Six planned steps: warm-up over two, batch norm frozen from step 3, bfloat16
# passes from step 4, so a split run crosses every phase change.
# The wall-clock bound is far beyond any run here: a run must end by its steps,
# however busy the machine (the tool's default of ten minutes is not).
RUN = ["--model", "wren-s", "--batch", "2", "--seconds", "0.3", "--dev-items", "2", "--planned-steps", "6",
       "--warmup-steps", "2", "--batch-norm-frozen-share", "0.5", "--bfloat16-share", "0.34", "--seed", "3",
       "--minutes", "600"]


def make_corpus(directory):
    rng = np.random.default_rng(8)
    t = np.arange(RATE) / RATE
    items = []
    for i, split in enumerate(("train", "train", "dev")):
        items.append(("speech", f"v{i}", 24000, np.sin(2 * np.pi * (150 + 40 * i) * t) * 6000 * (1 + rng.random()),
                      split))
        items.append(("noise", f"n{i}", 24000, rng.standard_normal(RATE) * 2000, split))
    write_corpus(directory, RATE, items)


def run(corpus, out, *extra):
    args = parser().parse_args(["train", "--corpus", corpus, "--out", out, *RUN, *extra])
    with mock.patch.object(train.signal, "signal"):  # the test runner keeps its own handlers
        train.train(args, "test")


def latest(out):
    return checkpoint.read(checkpoint.paths(out)[0])


def assert_same_state(test, a, b):
    test.assertEqual(a["step"], b["step"])
    for name in a["weights"]:
        test.assertTrue(torch.equal(a["weights"][name], b["weights"][name]), name)
    for key, value in a["optimizer"]["state"].items():
        for field in ("exp_avg", "exp_avg_sq"):
            test.assertTrue(torch.equal(value[field], b["optimizer"]["state"][key][field]), f"{key} {field}")
    test.assertEqual(a["rng"]["numpy"], b["rng"]["numpy"])


class WithCorpus(unittest.TestCase):
    """A small corpus in a folder of its own, for the class's tests."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.corpus = os.path.join(cls.tmp.name, "corpus")
        os.makedirs(cls.corpus)
        make_corpus(cls.corpus)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class RecipeResumeTest(WithCorpus):
    def test_a_run_of_the_new_recipe_resumes_exactly_and_only_with_its_room_bank(self):
        from corvane_train import mixing_recipes
        from tests.test_mixing_recipes import write_bank
        bank = os.path.join(self.tmp.name, "bank")
        os.makedirs(bank)
        write_bank(bank, np.random.default_rng(0), RATE)
        recipe = ["--recipe", "2", "--rooms", bank, "--reverb", "0.5", "--crowd", "0.5"]
        whole, split = os.path.join(self.tmp.name, "recipe-whole"), os.path.join(self.tmp.name, "recipe-split")
        run(self.corpus, whole, *recipe)
        run(self.corpus, split, *recipe, "--stop-after-steps", "3")
        run(self.corpus, split, *recipe, "--resume")
        assert_same_state(self, latest(split), latest(whole))
        self.assertEqual(latest(whole)["options"]["room_bank"], "d1")
        with open(os.path.join(whole, "train.log")) as f:
            self.assertIn("mixing recipe 2: rooms bank", f.read())
        self.assertEqual(latest(whole)["options"]["silence"], mixing_recipes.RECIPES["2"].silence)
        write_bank(bank, np.random.default_rng(1), RATE, digest="d2")  # another bank under the same name
        mixing_recipes._built.clear()
        with self.assertRaisesRegex(SystemExit, r"--room-bank d1 \(now d2\)"):
            run(self.corpus, split, *recipe, "--resume")

    def test_a_run_of_the_recipe_begun_before_silent_spans_resumes_mixing_as_it_did(self):
        """A checkpoint without the silence share (as the campaign's runs of
        recipe 2 hold) resumes without silent spans, though the recipe now
        has them: the same steps as the run mixing without them throughout."""
        from tests.test_mixing_recipes import write_bank
        bank = os.path.join(self.tmp.name, "bank-silence")
        os.makedirs(bank)
        write_bank(bank, np.random.default_rng(0), RATE)
        recipe = ["--recipe", "2", "--rooms", bank, "--reverb", "0.5"]
        whole, older = os.path.join(self.tmp.name, "silence-whole"), os.path.join(self.tmp.name, "silence-older")
        run(self.corpus, whole, *recipe, "--silence", "0")
        run(self.corpus, older, *recipe, "--silence", "0", "--stop-after-steps", "3")
        state = latest(older)
        del state["options"]["silence"]
        checkpoint.write(older, state)
        run(self.corpus, older, *recipe, "--resume")
        assert_same_state(self, latest(older), latest(whole))
        with open(os.path.join(older, "train.log")) as f:
            mixing_lines = [line for line in f if "mixing recipe 2" in line]
        self.assertTrue(mixing_lines[-1].rstrip().endswith(" silence 0"), mixing_lines[-1])  # the resume's
        with self.assertRaisesRegex(SystemExit, r"--silence 0.0 \(now 0.1\)"):
            run(self.corpus, older, *recipe, "--resume", "--silence", "0.1")


class ResumeTest(WithCorpus):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.whole = os.path.join(cls.tmp.name, "whole")
        # The run ends at its planned six steps; the bound only stops a hang.
        run(cls.corpus, cls.whole, "--export-steps", "4")

    def test_a_run_split_in_three_takes_the_same_steps_as_one_that_never_stopped(self):
        split = os.path.join(self.tmp.name, "split")
        csv_path = os.path.join(self.tmp.name, "split.csv")
        run(self.corpus, split, "--stop-after-steps", "2", "--progress-csv", csv_path)
        run(self.corpus, split, "--resume", "--stop-after-steps", "2", "--progress-csv", csv_path)
        at_four = latest(split)
        run(self.corpus, split, "--resume", "--progress-csv", csv_path)
        final, whole = latest(split), latest(self.whole)
        self.assertEqual(final["step"], 6)
        assert_same_state(self, final, whole)
        # The schedule went on from where it was: no second warm-up after a resume.
        with open(os.path.join(split, "train.log")) as f:
            resumed = [line for line in f if "resumed at step" in line]
        self.assertEqual(len(resumed), 2)
        self.assertIn(f"lr {train.learning_rate(1e-3, 2, 6, 2):.2e}", resumed[0])
        # Batch norm froze at step 3: its statistics did not move over steps 4-6, the weights did.
        self.assertTrue(at_four["batch_norm_frozen"])
        stats = [n for n in final["weights"] if n.endswith(("running_mean", "running_var"))]
        self.assertGreater(len(stats), 0)
        for name in stats:
            self.assertTrue(torch.equal(at_four["weights"][name], final["weights"][name]), name)
        moved = [n for n in final["weights"] if n not in stats
                 and not torch.equal(at_four["weights"][n], final["weights"][n])]
        self.assertGreater(len(moved), 10)
        with open(csv_path) as f:
            rows = [line.split(",") for line in f if not line.startswith("utc,")]
        self.assertEqual([int(r[1]) for r in rows], [0, 2, 4, 6])
        # The run that never stopped also exported at its step mark (4), beside its start and end.
        kept = sorted(os.listdir(os.path.join(self.whole, "exports")))
        self.assertEqual([int(n.rsplit("-step", 1)[1].split(".")[0]) for n in kept], [0, 4, 6])

    def test_a_damaged_checkpoint_gives_way_to_the_previous_one(self):
        out = os.path.join(self.tmp.name, "damaged")
        run(self.corpus, out, "--stop-after-steps", "1")
        run(self.corpus, out, "--resume", "--stop-after-steps", "1")
        latest_path, previous_path = checkpoint.paths(out)
        self.assertEqual(checkpoint.read(previous_path)["step"], 1)
        with open(latest_path, "r+b") as f:  # cut short, as by a full disk
            f.truncate(os.path.getsize(latest_path) // 2)
        with self.assertRaisesRegex(checkpoint.CheckpointError, "truncated or corrupt"):
            checkpoint.read(latest_path)
        run(self.corpus, out, "--resume", "--stop-after-steps", "1")
        with open(os.path.join(out, "train.log")) as f:
            log = f.read()
        self.assertIn("resumed at step 1 of 6", log)
        self.assertIn("truncated or corrupt", log)
        for path in checkpoint.paths(out):  # one flipped byte each
            data = bytearray(open(path, "rb").read())
            data[len(data) // 2] ^= 0xFF
            open(path, "wb").write(bytes(data))
        with self.assertRaisesRegex(SystemExit, "cannot resume.*corrupt.*corrupt"):
            run(self.corpus, out, "--resume")

    def test_a_resume_with_another_model_or_other_options_is_refused_by_name(self):
        cases = [
            (["--resume", "--batch", "3"], r"--batch 2 \(now 3\)"),
            (["--resume", "--lr", "5e-4", "--reverb", "0.5"], r"--lr 0.001 \(now 0.0005\).*--reverb 0.2 \(now 0.5\)"),
            (["--resume", "--model", "wren-l"], "trains wren-s-48khz-kg8kp9qm-v52, not wren-l"),
            ([], "holds a run: continue it with --resume"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra), self.assertRaisesRegex(SystemExit, message):
                run(self.corpus, self.whole, *extra)
        # An option the tool gained after the run began: taken at its default, refused otherwise;
        # host rates, which a run without the option never had, at share 0 whatever the model's default.
        state = latest(self.whole)
        self.assertEqual(state["options"]["host_rate_share"], 0.35)
        self.assertEqual(state["options"]["draws"], "balanced")
        del state["options"]["sisdr_weight"]
        del state["options"]["host_rate_share"]
        del state["options"]["draws"]
        state["step"] = 5
        out = os.path.join(self.tmp.name, "older")
        os.makedirs(out)
        checkpoint.write(out, state)
        run(self.corpus, out, "--resume")
        with open(os.path.join(out, "train.log")) as f:
            log = f.read()
        self.assertIn("host-rate share 0 ", log)
        self.assertIn("sources drawn by file", log)  # as the run drew before the scene classes
        with self.assertRaisesRegex(SystemExit, r"--sisdr-weight 0.0 \(now 0.5\)"):
            run(self.corpus, out, "--resume", "--sisdr-weight", "0.5")
        with self.assertRaisesRegex(SystemExit, r"--host-rate-share 0.0 \(now 0.35\)"):
            run(self.corpus, out, "--resume", "--host-rate-share", "0.35")
        with self.assertRaisesRegex(SystemExit, r"--draws files \(now balanced\)"):
            run(self.corpus, out, "--resume", "--draws", "balanced")
        with self.assertRaisesRegex(SystemExit, "holds no checkpoint"):
            run(self.corpus, os.path.join(self.tmp.name, "nothing"), "--resume")
        self.assertEqual(latest(self.whole)["step"], 6)  # left as it was

    def test_a_killed_run_resumes_from_its_last_checkpoint(self):
        out = os.path.join(self.tmp.name, "killed")
        cmd = [sys.executable, "-m", "corvane_train", "train", "--corpus", self.corpus, "--out", out,
               *RUN, "--planned-steps", "1000", "--save-every", "0.002", "--minutes", "600"]
        proc = subprocess.Popen(cmd, cwd=TOOL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            saved = 0
            # Three saved steps, however slowly a busy machine takes them; the bound only stops a hang.
            deadline = time.time() + 1800
            while saved < 3 and time.time() < deadline and proc.poll() is None:
                time.sleep(0.2)
                try:
                    saved = latest(out)["step"]
                except (OSError, checkpoint.CheckpointError):
                    pass  # not written yet
            proc.send_signal(signal.SIGKILL)
        finally:
            proc.wait()
        self.assertGreaterEqual(saved, 3)
        # A kill between the two renames of a save leaves only the previous
        # checkpoint, which is what a resume then continues from.
        at_kill = checkpoint.read_latest(out, log=lambda message: None)["step"]
        run(self.corpus, out, "--planned-steps", "1000", "--resume", "--stop-after-steps", "1")
        with open(os.path.join(out, "train.log")) as f:
            self.assertIn(f"resumed at step {at_kill} of 1000", f.read())
        self.assertEqual(latest(out)["step"], at_kill + 1)


if __name__ == "__main__":
    unittest.main()

class WorkersTest(WithCorpus):
    """A run of two worker processes is one run: it resumes bit for bit, every
    step learns from both workers' mixtures, and it counts the hours of both."""

    def test_two_workers_resume_exactly_and_train_on_both_workers_mixtures(self):
        whole, split, alone = (os.path.join(self.tmp.name, n) for n in ("whole", "split", "alone"))
        run(self.corpus, whole, "--workers", "2", "--planned-steps", "4")
        run(self.corpus, split, "--workers", "2", "--planned-steps", "4", "--stop-after-steps", "3")
        self.assertEqual(latest(split)["step"], 3)
        run(self.corpus, split, "--workers", "2", "--planned-steps", "4", "--resume")
        a, b = latest(split), latest(whole)
        assert_same_state(self, a, b)
        self.assertEqual(a["audio_seconds"], b["audio_seconds"])
        self.assertEqual(len(a["worker_rng"]), 2)
        self.assertNotEqual(a["worker_rng"][0]["numpy"], a["worker_rng"][1]["numpy"])
        for x, y in zip(a["worker_rng"], b["worker_rng"]):
            self.assertEqual(x["numpy"], y["numpy"])
        # One worker alone draws the first worker's mixtures: the weights differ,
        # and each step counts half the audio.
        run(self.corpus, alone, "--planned-steps", "4")
        one = latest(alone)
        self.assertAlmostEqual(b["audio_seconds"], 2 * one["audio_seconds"])
        differ = [n for n in one["weights"] if not torch.equal(one["weights"][n], b["weights"][n])]
        self.assertGreater(len(differ), 10)
        with self.assertRaisesRegex(SystemExit, r"--workers 2 \(now 1\)"):
            run(self.corpus, whole, "--planned-steps", "4", "--resume")
        # A planned length in hours counts the mixtures of every worker.
        args = parser().parse_args(["train", "--corpus", "", "--out", "", "--model", "wren-s",
                                    "--planned-hours", "1", "--workers", "4"])
        single = parser().parse_args(["train", "--corpus", "", "--out", "", "--model", "wren-s",
                                      "--planned-hours", "1"])
        cfg = train.by_name("wren-s")
        self.assertEqual(train.planned_steps(args, cfg), -(-train.planned_steps(single, cfg) // 4))
