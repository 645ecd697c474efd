"""corvane-enhance on generated files: length and alignment at the usual rates
and layouts, the three containers, speech labels, model files and the exits
of a failed run. The binary under test is built on pass-through models (no
network), so the enhanced output must equal the (re-aligned) input.

Environment: CORVANE_ENHANCE (the binary), CORVANE_PASSTHROUGH_MODEL (the tool
that writes a pass-through model file).
"""
import os
import subprocess
import tempfile
import unittest

import numpy as np
import soundfile as sf

ENHANCE = os.environ["CORVANE_ENHANCE"]
MODEL_TOOL = os.environ.get("CORVANE_PASSTHROUGH_MODEL")


def tones(rate, channels, seconds=0.73):
    # Well inside every model's pass band; a different mix per channel so a
    # swapped or mixed-down channel shows.
    t = np.arange(int(rate * seconds)) / rate
    cols = [0.25 * np.sin(2 * np.pi * (180 + 110 * c) * t + c) + 0.15 * np.sin(2 * np.pi * (1250 - 70 * c) * t)
            for c in range(channels)]
    audio = np.stack(cols, axis=1)
    # Faded in and out, so the edges add no broadband click the placeholder
    # network's band limit would shave off.
    fade = min(rate // 50, audio.shape[0] // 2)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(fade) / fade)
    audio[:fade] *= ramp[:, None]
    audio[audio.shape[0] - fade:] *= ramp[::-1, None]
    return audio.astype(np.float32)


class CliTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, audio, rate, subtype="FLOAT"):
        sf.write(self.path(name), audio, rate, subtype=subtype)
        return self.path(name)

    def run_cli(self, *args):
        return subprocess.run([ENHANCE, *args], capture_output=True, text=True, timeout=60)

    def enhance(self, source, target, *options):
        result = self.run_cli(source, target, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        audio, _ = sf.read(target, dtype="float32", always_2d=True)
        return audio, result

    def test_output_keeps_length_and_lines_up_with_input(self):
        # (rate, channels, model's default enhancement level: plover-l below 32 kHz, wren-l above)
        for rate, channels, level in [(16000, 1, 0.6), (16000, 2, 0.6), (44100, 1, 1.0), (44100, 2, 1.0),
                                      (48000, 1, 1.0), (48000, 2, 1.0)]:
            with self.subTest(rate=rate, channels=channels):
                x = tones(rate, channels)
                source = self.write(f"in_{rate}_{channels}.wav", x, rate)
                y, result = self.enhance(source, self.path("out.wav"))
                self.assertEqual(y.shape, x.shape)
                # The placeholder network passes the channels' mono mix, mixed in by the level.
                expected = level * x.mean(axis=1, keepdims=True) + (1 - level) * x
                np.testing.assert_allclose(y, expected, atol=2e-4, rtol=0)
                self.assertIn("real-time factor", result.stdout)
                # Bypassed or at level 0 the input comes back bit for bit.
                for options in (["--bypass"], ["--level", "0"]):
                    y, _ = self.enhance(source, self.path("out.wav"), "-q", *options)
                    np.testing.assert_array_equal(y, x, err_msg=" ".join(options))

    def test_any_rate_and_frame_count_and_every_model(self):
        for rate, channels, model in [(8000, 3, "plover-l"), (22050, 1, "wren-s"), (192000, 1, "wren-l"),
                                      (11025, 2, "wren-l")]:
            with self.subTest(rate=rate, model=model):
                x = tones(rate, channels, seconds=0.3)[: int(rate * 0.3) - 7]  # not a whole number of frames
                source = self.write("odd.wav", x, rate)
                y, _ = self.enhance(source, self.path("odd_out.wav"), "--model", model, "--bypass", "-q")
                np.testing.assert_array_equal(y, x)

    def test_flac_and_ogg_in_and_out(self):
        rate = 48000
        x = tones(rate, 2)
        flac = self.write("in.flac", x, rate, subtype="PCM_24")
        y, _ = self.enhance(flac, self.path("out.flac"), "--bypass", "-q")
        self.assertEqual(sf.info(self.path("out.flac")).subtype, "PCM_24")
        np.testing.assert_allclose(y, sf.read(flac, dtype="float32")[0], atol=1e-6)
        y, _ = self.enhance(flac, self.path("out.ogg"), "-q")
        self.assertEqual(sf.info(self.path("out.ogg")).format, "OGG")
        self.assertEqual(y.shape, x.shape)
        z, _ = self.enhance(self.path("out.ogg"), self.path("again.wav"), "-q")
        self.assertEqual(z.shape, x.shape)

    def test_speech_labels_follow_the_aligned_output(self):
        rate = 16000
        t = np.arange(int(1.5 * rate)) / rate
        x = (0.3 * np.sin(2 * np.pi * 440 * t) * ((t >= 0.5) & (t < 1.0))).astype(np.float32)
        source = self.write("burst.wav", x, rate)
        for hold in ("0", "0.1"):
            with self.subTest(hold=hold):
                labels = self.path(f"labels_{hold}.txt")
                self.enhance(source, self.path("burst_out.wav"), "-q", "--vad-labels", labels, "--vad-hold", hold)
                with open(labels) as f:
                    rows = [line.rstrip("\n").split("\t") for line in f]
                self.assertEqual(len(rows), 1, rows)
                start, end, name = float(rows[0][0]), float(rows[0][1]), rows[0][2]
                self.assertEqual(name, "speech")
                self.assertAlmostEqual(start, 0.5, delta=0.02)
                self.assertGreaterEqual(end, 0.99)
                self.assertLessEqual(end, 1.0 + float(hold) + 0.03)

    @unittest.skipUnless(MODEL_TOOL, "needs CORVANE_PASSTHROUGH_MODEL")
    def test_model_file(self):
        model = self.path("plover.cvm")
        subprocess.run([MODEL_TOOL, "plover-l", model], check=True, capture_output=True)
        x = tones(16000, 1)
        source = self.write("in.wav", x, 16000)
        from_file, _ = self.enhance(source, self.path("a.wav"), "-q", "--model-file", model)
        embedded, _ = self.enhance(source, self.path("b.wav"), "-q", "--model", "plover-l")
        np.testing.assert_array_equal(from_file, embedded)
        middle = os.path.getsize(model) // 2
        with open(model, "r+b") as f:  # a flipped byte fails the file's checksums
            f.seek(middle)
            byte = f.read(1)
            f.seek(middle)
            f.write(bytes([byte[0] ^ 0xFF]))
        result = self.run_cli(source, self.path("c.wav"), "--model-file", model)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot load model file", result.stderr)
        self.assertFalse(os.path.exists(self.path("c.wav")))

    def test_failures_exit_with_a_message_and_leave_no_output(self):
        good = self.write("good.wav", tones(16000, 1, 0.2), 16000)
        slow = self.write("slow.wav", tones(7000, 1, 0.2), 7000)
        with open(self.path("junk.wav"), "wb") as f:
            f.write(b"RIFF\x00\x00junk" * 10)
        out = self.path("out.wav")
        cases = [
            ([self.path("missing.wav"), out], 1, "cannot read"),
            ([self.path("junk.wav"), out], 1, "cannot read"),
            ([slow, out], 1, "7000 Hz is not supported"),
            ([good, self.path("no/such/dir/out.wav")], 1, "cannot write"),
            ([good, self.path("out.mp9")], 2, "output format"),
            ([good, out, "--level", "1.5"], 2, "--level must be between 0 and 1"),
            ([good, out, "--level", "loud"], 2, "expects a number"),
            ([good, out, "--voice-gain", "9"], 2, "--voice-gain must be"),
            ([good, out, "--model", "heron"], 2, "unknown model"),
            ([good, out, "--frobnicate"], 2, "unknown option"),
            ([good, out, "--vad-labels", self.path("l.txt"), "--vad-sensitivity", "99"], 2, "--vad-sensitivity"),
            ([good, out, "--vad-hold", "0.1"], 2, "need --vad-labels"),
            ([good], 2, "expected INPUT and OUTPUT"),
            ([good, good], 2, "must be different"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args[1:]):
                result = self.run_cli(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("corvane-enhance: "), result.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), ["good.wav", "junk.wav", "slow.wav"])

    def test_a_failed_run_keeps_an_existing_output_intact(self):
        source = self.write("in.wav", tones(16000, 1, 0.2), 16000)
        out = self.path("out.wav")
        with open(out, "wb") as f:
            f.write(b"previous result")
        result = self.run_cli(source, out, "--model-file", self.path("missing.cvm"))
        self.assertEqual(result.returncode, 1)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"previous result")


if __name__ == "__main__":
    unittest.main()
