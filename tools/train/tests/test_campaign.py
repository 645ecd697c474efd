"""The campaign runner keeps runs going across pauses, stops and lost machines."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import checkpoint, configs, modelfile  # noqa: E402
from tests.test_resume import make_corpus  # noqa: E402

RUNNER = os.path.join(os.path.dirname(__file__), "..", "campaign")


def wait_for(predicate, what, seconds=900):
    """Waits for a condition, however slowly a busy machine gets there; the bound only stops a hang."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


class CampaignTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        os.makedirs(os.path.join(d, "corpus"))
        make_corpus(os.path.join(d, "corpus"))
        from corvane_train.network import DfNet
        import torch
        torch.manual_seed(0)
        modelfile.write_model_file(os.path.join(d, "shipped.model"), configs.WREN_S,
                                   modelfile.bfloat16_values(DfNet(configs.WREN_S).export_tensors()))
        self.out = os.path.join(d, "runs", "small")
        self.file = os.path.join(d, "campaign.json")
        with open(self.file, "w") as f:
            json.dump({"corpus": "corpus", "runs": [{
                "name": "small", "model": "wren-s", "out": self.out, "init": "shipped.model",
                "planned_hours": 0.05, "threads": 2,
                # two workers: pause, stop and resume must reach every process of a run
                "options": ["--batch", "2", "--seconds", "0.3", "--dev-items", "2", "--save-every", "0.002",
                            "--workers", "2"]}]}, f)
        self.log = os.path.join(d, "campaign-log", "small.csv")

    def tearDown(self):
        self.campaign("stop")
        self.tmp.cleanup()

    def campaign(self, *command, status=0):
        # Niceness 1 rather than 19: the runs must not starve while the
        # suite's other tests keep the cores busy.
        env = dict(os.environ, CORVANE_CAMPAIGN_NICENESS="1")
        p = subprocess.run([sys.executable, RUNNER, "--file", self.file, *command], capture_output=True, text=True,
                           timeout=300, env=env)
        self.assertEqual(p.returncode, status, p.stderr)
        return p.stdout + p.stderr

    def step(self):
        try:
            return checkpoint.read(checkpoint.paths(self.out)[0])["step"]
        except (OSError, checkpoint.CheckpointError):
            return -1

    def train_log(self):
        path = os.path.join(self.out, "train.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def test_start_pause_continue_stop_and_start_again_on_a_machine_without_the_run(self):
        self.assertIn("starting from the shipped", self.campaign("start"))
        self.assertIn("already running", self.campaign("start"))
        wait_for(lambda: self.step() >= 2, "a few steps")
        # The run yields the CPU to other work also where the kernel shares it
        # out by session before nice values: its session has the niceness.
        with open(os.path.join(self.out, "campaign.pid")) as f:
            pid = int(f.read())
        if os.path.exists(f"/proc/{pid}/autogroup"):
            with open(f"/proc/{pid}/autogroup") as f:
                self.assertTrue(f.read().strip().endswith("nice 1"))
        self.assertIn("small (wren-s): paused", (self.campaign("pause"), self.campaign("status"))[1])
        paused_at = self.step()
        time.sleep(1.5)
        self.assertEqual(self.step(), paused_at)  # nothing moves while paused
        self.campaign("continue")
        wait_for(lambda: self.step() > paused_at, "steps after continuing")
        # A run is stopped by name; a name the file lacks stops nothing.
        self.assertIn("no run named smal in", self.campaign("stop", "smal", status=1))
        self.assertIn("only stop takes run names", self.campaign("start", "small", status=2))
        self.assertIn("small (wren-s): running", self.campaign("status"))
        self.assertIn("small: stopped with a checkpoint", self.campaign("stop", "small"))
        stopped_at = self.step()
        self.assertIn("signal 15", self.train_log())
        self.assertIn("threads 2 ", self.train_log())  # the run's own thread count, not the default
        self.assertIn("small (wren-s): stopped", self.campaign("status"))

        self.campaign("start")
        wait_for(lambda: f"resumed at step {stopped_at} of 150" in self.train_log(), "the resume")
        self.campaign("stop")
        # The machine is lost: the run starts again from the shipped file, and says so.
        shutil.rmtree(self.out)
        self.assertIn("restarting from the shipped", self.campaign("start"))

        def starts():
            if not os.path.exists(self.log):
                return []
            with open(self.log) as f:
                events = [line.strip().split(",")[-1] for line in f if not line.startswith("utc,")]
            return [e for e in events if e.startswith("start")]
        # The new run's first row, however long a busy machine takes to write it.
        wait_for(lambda: len(starts()) >= 2, "the new run's first progress row")
        self.campaign("stop")
        self.assertEqual(starts(), ["start from shipped.model"] * 2)
        self.assertIn("restarted from the shipped file 1 time", self.campaign("status"))


if __name__ == "__main__":
    unittest.main()
