"""The wheel: `python -m build --wheel` makes one that carries libcorvane.so
and the lockstep library beside it, and a fresh venv (no system packages)
that installs it with plain pip enhances a frame with nothing else on the
machine's library path, and runs streams in lockstep as corvane-batch's
workers do, each as it comes out alone.

Environment: CORVANE_LIBRARY (the library to pack; libcorvane_lockstep.so
lies beside it). Needs `build` (the
'integrations' group of scripts/venv.sh) and pip's index for numpy and the
build backend; skipped without `build`.
"""
import glob
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NO_BUILD = None if importlib.util.find_spec("build") else \
    "the 'build' package is not installed; scripts/venv.sh integrations installs it"


@unittest.skipIf(NO_BUILD, NO_BUILD)
class WheelTest(unittest.TestCase):
    def test_a_built_wheel_installs_into_a_fresh_venv_and_enhances_a_frame(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Built from a copy, so the worktree gets no build/ or egg-info of setuptools.
            source = os.path.join(tmp, "source")
            os.makedirs(source)
            subprocess.run(["cp", "-r", *(os.path.join(ROOT, name) for name in ("pyproject.toml", "setup.py", "python")),
                            source], check=True)
            dist = os.path.join(tmp, "dist")
            result = subprocess.run([sys.executable, "-m", "build", "--wheel", "--outdir", dist, source],
                                    capture_output=True, text=True, timeout=600)
            self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
            [wheel] = glob.glob(os.path.join(dist, "corvane-*.whl"))
            self.assertRegex(os.path.basename(wheel), r"-py3-none-linux_[a-z0-9_]+\.whl$")
            with zipfile.ZipFile(wheel) as z:
                names = z.namelist()
            self.assertIn("corvane/libcorvane.so", names)
            self.assertIn("corvane/libcorvane_lockstep.so", names)
            self.assertIn("corvane/integrations/pipecat.py", names)

            venv = os.path.join(tmp, "fresh")
            subprocess.run(["/usr/bin/python3", "-m", "venv", venv], check=True)
            python = os.path.join(venv, "bin", "python")
            env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LIBRARY", "PYTHONPATH")}
            env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
            result = subprocess.run([python, "-m", "pip", "install", "-q", wheel], capture_output=True, text=True,
                                    env=env, cwd=tmp, timeout=600)
            self.assertEqual(result.returncode, 0, result.stderr[-3000:])
            check = ("import corvane, numpy as np; e = corvane.Enhancer(16000, 1, 160, corvane.EnhancerModel.PloverL); "
                     "f = np.ones(160, np.float32); e.process(f); assert np.isfinite(f).all(); "
                     "print(corvane._bindings._lib._name)")
            result = subprocess.run([python, "-c", check], capture_output=True, text=True, env=env, cwd=tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.strip().startswith(venv), result.stdout)

            # Two streams of the installed batch's lockstep path, against each alone.
            check = """if True:
                import threading, numpy as np, corvane
                from corvane.batch import lockstep
                assert lockstep.available(), lockstep._library_path()
                rate, hop, hops = 48000, 480, 40
                t = np.arange(hops * hop) / rate
                inputs = [(0.2 * np.sin(2 * np.pi * f * t)).astype(np.float32) for f in (220.0, 330.0)]
                def alone(x):
                    with corvane.Enhancer(rate, 1, hop, corvane.EnhancerModel.WrenS) as e:
                        y = x.copy()
                        for k in range(hops):
                            e.process(y[k * hop:(k + 1) * hop])
                        return y
                together = [x.copy() for x in inputs]
                def run(y):
                    with lockstep.make_enhancer(rate, 1, hop, corvane.EnhancerModel.WrenS) as e:
                        assert isinstance(e, lockstep.LockstepEnhancer), type(e)
                        e.process_hops(y, hops)
                threads = [threading.Thread(target=run, args=(y,)) for y in together]
                [th.start() for th in threads]
                [th.join(60) for th in threads]
                for x, y in zip(inputs, together):
                    assert np.array_equal(y, alone(x))
                    assert not np.array_equal(y, x)
                print(lockstep._library_path())
            """
            result = subprocess.run([python, "-c", check], capture_output=True, text=True, env=env, cwd=tmp,
                                    timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.strip().startswith(venv), result.stdout)


if __name__ == "__main__":
    unittest.main()
