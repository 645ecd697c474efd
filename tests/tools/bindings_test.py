"""The generated Python bindings: current with the library, enhancing numpy
frames in place, and raising with the library's own message.

Environment: CORVANE_LIBRARY (a build of libcorvane.so; the test build that
embeds pass-through models, whose output is the input delayed).
"""
import importlib.util
import os
import pickle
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

    def test_a_bad_frame_is_refused_by_name_and_the_enhancer_stays_usable(self):
        enhancer = corvane.Enhancer(16000, 1, 160, corvane.EnhancerModel.PloverL)
        with self.assertRaises(corvane.EnhancerError) as caught:
            enhancer.process(np.zeros(159, np.float32))
        self.assertEqual(str(caught.exception), "frame holds 159 samples; this enhancer takes 160 "
                                                "(1 channel x 160 samples per channel)")
        self.assertIsInstance(caught.exception, ValueError)
        for bad, error in [(np.zeros(160, np.float64), TypeError), (np.zeros(320, np.float32)[::2], ValueError),
                           ([0.0] * 160, TypeError)]:
            with self.subTest(bad=type(bad).__name__), self.assertRaises(error):
                enhancer.process(bad)
        enhancer.process(np.zeros(160, np.float32))
        # What reaches the library unchecked still comes back with its own
        # message: a record of the wrong length, then a null buffer, an
        # internal failure (status 2) after which the library refuses the
        # enhancer for good.
        memory = np.ones(160, np.float32)
        with self.assertRaises(corvane.EnhancerErrorModel) as caught:
            enhancer.process(corvane.NativeAudioBufferMut(ptr=memory.ctypes.data, len=159))
        self.assertEqual(str(caught.exception), "Model error: Audio buffer configuration differs from the one "
                                                "provided during initialization")
        with self.assertRaises(corvane.InternalError) as caught:
            enhancer.process(corvane.NativeAudioBufferMut(ptr=0, len=160))
        self.assertEqual(str(caught.exception), "Foreign language passed a null pointer")
        enhancer.close()
        with self.assertRaises(ValueError):
            enhancer.process(np.zeros(160, np.float32))

    def test_frames_whose_shape_is_not_the_layout_are_refused_naming_it(self):
        stereo = corvane.Enhancer(48000, 2, 480, corvane.EnhancerModel.WrenS)
        mono = corvane.Enhancer(16000, 1, 160, corvane.EnhancerModel.PloverL)
        # (2, 480) holds as many samples as one stereo frame, but its shape
        # says planar: read as interleaved it would mix the channels up.
        cases = [(stereo, "process", np.zeros((2, 480), np.float32), "use process_planar"),
                 (stereo, "process_with_vad", np.zeros((2, 480), np.float32), "use process_planar"),
                 (stereo, "process", np.zeros((480, 2, 1), np.float32), "has shape (480, 2, 1)"),
                 (mono, "process", np.zeros((1, 160), np.float32), "use process_planar"),
                 (stereo, "process_planar", np.zeros((1, 480), np.float32), "holds 1 arrays; this enhancer takes 2"),
                 (stereo, "process_planar", np.zeros((2, 481), np.float32), "channels[0] has shape (481,)"),
                 (stereo, "process_planar", np.zeros((480, 2), np.float32), "holds 480 arrays")]
        for enhancer, method, frame, message in cases:
            with self.subTest(method=method, shape=np.shape(frame)):
                frame[...] = 0.5
                with self.assertRaises(corvane.EnhancerArgumentError) as caught:
                    getattr(enhancer, method)(frame)
                self.assertIn(message, str(caught.exception))
                self.assertTrue(np.all(np.asarray(frame) == 0.5), "a refused frame is left untouched")
        # The layouts the shapes say are accepted, and give the same output.
        frames = tone_frames(48000, 2, 4, 480)
        planar = corvane.Enhancer(48000, 2, 480, corvane.EnhancerModel.WrenS)
        for frame in frames:
            interleaved, channels = frame.copy(), np.ascontiguousarray(frame.T)
            stereo.process(interleaved)
            planar.process_planar(channels)
            np.testing.assert_array_equal(interleaved, channels.T)
        mono.process(np.zeros((160, 1), np.float32))

    def test_refused_settings_name_the_parameter_the_value_and_the_range_before_the_library(self):
        pl = corvane.EnhancerModel.PloverL
        vad = corvane.VadSettings
        cases = [
            ((4000, 1, 40, pl), None, corvane.EnhancerArgumentError,
             "sample_rate is 4000 Hz, outside the accepted 8000 to 192000 Hz"),
            ((192001, 1, 1920, pl), None, corvane.EnhancerArgumentError, "sample_rate is 192001 Hz"),
            ((48000.5, 1, 480, pl), None, TypeError,
             "sample_rate must be an integer from 8000 to 192000 Hz, not float (48000.5)"),
            (("16000", 1, 160, pl), None, TypeError, "sample_rate must be an integer from 8000 to 192000 Hz, not str"),
            ((16000, 0, 160, pl), None, corvane.EnhancerArgumentError, "num_channels is 0, outside the accepted 1 to 65535"),
            ((16000, 70000, 160, pl), None, corvane.EnhancerArgumentError, "num_channels is 70000"),
            ((16000, 1, 0, pl), None, corvane.EnhancerArgumentError, "samples_per_channel is 0, outside the accepted 1 to"),
            ((16000, 1, 160.0, pl), None, TypeError, "samples_per_channel must be an integer from 1 to 16777216"),
            ((16000, 1, 160, 7), None, ValueError, "model is 7, not one of PloverL (1), WrenS (2), WrenL (3)"),
            ((16000, 1, 160, pl), vad(sensitivity=99.0), corvane.EnhancerArgumentError,
             "vad.sensitivity is 99, outside the accepted 1 to 15"),
            ((16000, 1, 160, pl), vad(sensitivity=float("nan")), corvane.EnhancerArgumentError, "vad.sensitivity is nan"),
            ((16000, 1, 160, pl), vad(speech_hold_duration=0.25), corvane.EnhancerArgumentError,
             "vad.speech_hold_duration is 0.25 s, outside the accepted 0 to 0.2 s"),
            ((16000, 1, 160, pl), vad(minimum_speech_duration=-0.1), corvane.EnhancerArgumentError,
             "vad.minimum_speech_duration is -0.1 s, outside the accepted 0 to 1 s"),
            ((16000, 1, 160, pl), vad(sensitivity="high"), TypeError, "vad.sensitivity must be a number from 1 to 15, not str"),
            ((16000, 1, 160, pl), {"sensitivity": 3.0}, TypeError, "vad must be a corvane.VadSettings"),
        ]
        for arguments, settings, error, message in cases:
            with self.subTest(arguments=arguments, vad=settings):
                with self.assertRaises(error) as caught:
                    corvane.Enhancer(*arguments, vad=settings)
                self.assertIn(message, str(caught.exception))
                if error is corvane.EnhancerArgumentError:
                    self.assertIsInstance(caught.exception, corvane.EnhancerError)
                    self.assertIsInstance(caught.exception, ValueError)
                    # As Dask carries a worker's exception back.
                    again = pickle.loads(pickle.dumps(caught.exception))
                    self.assertEqual((str(again), again.parameter, again.low, again.high),
                                     (str(caught.exception), caught.exception.parameter, caught.exception.low,
                                      caught.exception.high))
        # The edges of every range are accepted: the limits are the library's.
        for rate in (8000, 22050, 192000):
            hold = float(corvane.enhancer.max_speech_hold(rate))
            corvane.Enhancer(rate, 1, corvane.library_hop(rate), pl,
                             vad=vad(speech_hold_duration=hold, sensitivity=15.0, minimum_speech_duration=1.0)).close()
            corvane.Enhancer(rate, 1, 1, pl, vad=vad(speech_hold_duration=0.0, sensitivity=1.0,
                                                    minimum_speech_duration=0.0)).close()

    def test_the_generated_layer_names_what_its_encoding_cannot_hold(self):
        # Below the hand-written checks, the generated encoder refuses what
        # would otherwise surface as a bare struct.error.
        raw = corvane._bindings.Enhancer
        for arguments, error, message in [
                ((48000.5, 1, 480, 1), TypeError, "sample_rate must be an integer, not float (48000.5)"),
                ((2 ** 32, 1, 480, 1), ValueError, "sample_rate is 4294967296, outside 0 to 4294967295"),
                ((48000, -1, 480, 1), ValueError, "num_channels is -1, outside 0 to 65535"),
                ((48000, 1, 480, 0), ValueError, "model is 0, not one of")]:
            with self.subTest(arguments=arguments), self.assertRaises(error) as caught:
                raw(*arguments)
            self.assertIn(message, str(caught.exception))
        with self.assertRaises(ValueError) as caught:
            raw(16000, 1, 160, 1, vad=corvane.VadSettings(sensitivity=1e40))
        self.assertIn("vad.sensitivity is 1e+40, beyond the range of a 32-bit float", str(caught.exception))
        with self.assertRaises(TypeError) as caught:
            raw(16000, 1, 160, 1).process(corvane.NativeAudioBufferMut(ptr=None, len=160))
        self.assertIn("frame.ptr must be an integer, not NoneType", str(caught.exception))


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
