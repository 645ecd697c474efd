"""The generated Python bindings: current with the library, enhancing numpy
frames in place, and raising with the library's own message.

Environment: CORVANE_LIBRARY (a build of libcorvane.so; the test build that
embeds pass-through models, whose output is the input delayed).
"""
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIBRARY = os.environ["CORVANE_LIBRARY"]
BINDGEN = os.path.join(ROOT, "tools", "bindgen", "bindgen.py")
MODULE = os.path.join(ROOT, "python", "corvane", "_bindings.py")
sys.path.insert(0, os.path.join(ROOT, "python"))
import corvane  # noqa: E402


def load_module_from(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def tone_frames(rate, channels, frames, length):
    t = np.arange(frames * length) / rate
    fade = np.minimum(1.0, t / 0.02)
    cols = [fade * (0.25 * np.sin(2 * np.pi * (180 + 110 * c) * t) + 0.15 * np.sin(2 * np.pi * 1250 * t))
            for c in range(channels)]
    return np.stack(cols, axis=1).astype(np.float32).reshape(frames, length, channels)


class GeneratorTest(unittest.TestCase):
    def test_committed_module_is_what_the_library_generates(self):
        result = subprocess.run([sys.executable, BINDGEN, "--check", LIBRARY, MODULE], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_refuses_a_file_without_an_interface_description(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = subprocess.run([sys.executable, BINDGEN, sys.executable, os.path.join(tmp, "x.py")],
                                    capture_output=True, text=True)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("no interface description", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "x.py")))

    def test_load_refuses_a_library_of_another_contract_or_checksum(self):
        with open(MODULE) as f:
            text = f.read()
        for old, new in [("CONTRACT_VERSION = 30", "CONTRACT_VERSION = 31"),
                         ("checksum_method_enhancer_process': 9700", "checksum_method_enhancer_process': 9701")]:
            with self.subTest(changed=new), tempfile.TemporaryDirectory() as tmp:
                self.assertIn(old, text)
                path = os.path.join(tmp, "stale.py")
                with open(path, "w") as f:
                    f.write(text.replace(old, new))
                with self.assertRaises(ImportError) as caught:
                    load_module_from(path, "stale")
                self.assertEqual(type(caught.exception).__name__, "ContractError")
                self.assertIn("these bindings", str(caught.exception))


class EnhancerTest(unittest.TestCase):
    def test_frames_are_enhanced_in_place_and_delayed_by_three_hops(self):
        # The placeholder networks return the mono mix three 10 ms hops later.
        for rate, model in [(16000, corvane.EnhancerModel.PloverL), (48000, corvane.EnhancerModel.WrenS)]:
            with self.subTest(rate=rate):
                length = rate // 100
                frames = tone_frames(rate, 1, 40, length)
                with corvane.Enhancer(rate, 1, length, model) as enhancer:
                    out = frames.copy()
                    for frame in out:
                        view = frame.reshape(-1)
                        self.assertIsNone(enhancer.process(view))
                x, y = frames.reshape(-1), out.reshape(-1)
                delay = 3 * length
                np.testing.assert_allclose(y[delay:], x[:-delay], atol=2e-4, rtol=0)
                self.assertLess(np.abs(y[:delay]).max(), 2e-4)

    def test_planar_and_interleaved_give_the_same_output_and_vad_reports_a_bool(self):
        rate, length = 48000, 480
        frames = tone_frames(rate, 2, 12, length)
        vad = corvane.VadSettings(speech_hold_duration=0.05, sensitivity=6.0)
        interleaved = corvane.Enhancer(rate, 2, length, corvane.EnhancerModel.WrenL, vad=vad)
        planar = corvane.Enhancer(rate, 2, length, corvane.EnhancerModel.WrenL, vad=vad)
        decisions = []
        for frame in frames:
            a = frame.copy()
            channels = [np.ascontiguousarray(frame[:, c]) for c in range(2)]
            decisions.append(interleaved.process_with_vad(a))
            planar.process_planar(channels)
            np.testing.assert_array_equal(a, np.stack(channels, axis=1))
        self.assertTrue(all(isinstance(d, bool) for d in decisions))
        self.assertTrue(decisions[-1], "a steady tone well above the threshold is speech to the energy detector")
        self.assertFalse(decisions[0], "nothing has come out of the delay yet")

    def test_a_bad_frame_raises_the_library_message_and_the_enhancer_stays_usable(self):
        enhancer = corvane.Enhancer(16000, 1, 160, corvane.EnhancerModel.PloverL)
        with self.assertRaises(corvane.EnhancerError) as caught:
            enhancer.process(np.zeros(159, np.float32))
        self.assertEqual(str(caught.exception), "Model error: Audio buffer configuration differs from the one "
                                                "provided during initialization")
        self.assertIsInstance(caught.exception, corvane.EnhancerErrorModel)
        for bad, error in [(np.zeros(160, np.float64), TypeError), (np.zeros(320, np.float32)[::2], ValueError),
                           ([0.0] * 160, TypeError)]:
            with self.subTest(bad=type(bad).__name__), self.assertRaises(error):
                enhancer.process(bad)
        enhancer.process(np.zeros(160, np.float32))
        # A null buffer is an internal failure (status 2); the library then
        # refuses the enhancer for good.
        with self.assertRaises(corvane.InternalError) as caught:
            enhancer.process(corvane.NativeAudioBufferMut(ptr=0, len=160))
        self.assertEqual(str(caught.exception), "Foreign language passed a null pointer")
        enhancer.close()
        with self.assertRaises(ValueError):
            enhancer.process(np.zeros(160, np.float32))

    def test_refused_settings_raise_at_construction(self):
        cases = [dict(sample_rate=4000, num_channels=1, samples_per_channel=40),
                 dict(sample_rate=16000, num_channels=0, samples_per_channel=160),
                 dict(sample_rate=16000, num_channels=1, samples_per_channel=160,
                      vad=corvane.VadSettings(sensitivity=99.0))]
        for case in cases:
            with self.subTest(**{k: v for k, v in case.items() if k != "vad"}):
                with self.assertRaises(corvane.EnhancerError) as caught:
                    corvane.Enhancer(model=corvane.EnhancerModel.PloverL, **case)
                self.assertTrue(str(caught.exception).startswith("Model error: "), caught.exception)


class PackageTest(unittest.TestCase):
    def test_pip_installs_offline_into_a_venv(self):
        with tempfile.TemporaryDirectory() as tmp:
            venv = os.path.join(tmp, "venv")
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
            python = os.path.join(venv, "bin", "python")
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            result = subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", ROOT],
                                    capture_output=True, text=True, env=env, cwd=tmp, timeout=180)
            self.assertEqual(result.returncode, 0, result.stderr)
            env.pop("CORVANE_LIBRARY", None)  # the packed library must be found on its own
            check = ("import corvane, numpy as np; e = corvane.Enhancer(16000, 1, 160, corvane.EnhancerModel.PloverL); "
                     "f = np.ones(160, np.float32); e.process(f); print(corvane.__file__, float(abs(f).max()))")
            result = subprocess.run([python, "-c", check], capture_output=True, text=True, env=env, cwd=tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(venv, result.stdout)
            self.assertEqual(result.stdout.split()[-1], "0.0")


if __name__ == "__main__":
    unittest.main()
