"""corvane-enhance on generated files: length and alignment at the usual rates
and layouts, the containers, speech labels, model files, the exits of a failed
run, arguments that name the same file, truncated and empty inputs, signals,
the progress bar and the defaults --help gives. The binary under test is built
on pass-through models (no network), so the enhanced output must equal the
(re-aligned) input.

Environment: CORVANE_ENHANCE (the binary), CORVANE_PASSTHROUGH_MODEL (the tool
that writes a pass-through model file).
"""
import errno
import fcntl
import glob
import io
import os
import pty
import re
import signal
import struct
import subprocess
import tempfile
import threading
import time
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


def open_pipe_to(fifo, process):
    """The writing end of `fifo` once `process` has opened it for reading
    (failing, instead of waiting for ever, should the process end first)."""
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO:  # ENXIO: no reader yet
                raise
        if process.poll() is not None:
            raise AssertionError(f"ended before reading its input: {process.communicate()}")
        time.sleep(0.005)
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    return os.fdopen(fd, "wb", buffering=0)  # unbuffered: closing it writes nothing more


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

    def test_containers_in_and_out(self):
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
        # MP3 in (libsndfile decodes it): the decoded samples, all of them, come back.
        mp3 = self.path("in.mp3")
        sf.write(mp3, x, rate, format="MP3")
        y, _ = self.enhance(mp3, self.path("from_mp3.wav"), "--bypass", "-q")
        np.testing.assert_array_equal(y, sf.read(mp3, dtype="float32", always_2d=True)[0])
        self.assertEqual(len(y), sf.info(mp3).frames)
        # Complete Wave64 and CAF files (their lengths read from their own headers) are not truncated.
        for name, subtype, fmt in [("in.w64", "PCM_24", "W64"), ("in.caf", "FLOAT", "CAF"),
                                   ("alac.caf", "ALAC_16", "CAF")]:
            with self.subTest(name=name):
                sf.write(self.path(name), x, rate, subtype=subtype, format=fmt)
                y, result = self.enhance(self.path(name), self.path(name + ".wav"), "--bypass", "-q")
                self.assertEqual(result.stderr, "")
                np.testing.assert_allclose(y, sf.read(self.path(name), dtype="float32")[0], atol=1e-6)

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

    def test_arguments_that_name_the_same_file_are_refused_and_nothing_is_touched(self):
        x = tones(16000, 1, 0.2)
        source = self.write("rec.wav", x, 16000, subtype="PCM_16")
        with open(source, "rb") as f:
            original = f.read()
        os.symlink("rec.wav", self.path("link.wav"))
        os.link(source, self.path("hard.wav"))
        os.mkdir(self.path("sub"))
        clean = self.path("clean.wav")
        relative = os.path.relpath(source)  # another spelling of the same path
        cases = [
            ([source, os.path.join(self.dir, ".", "rec.wav")], "INPUT", "OUTPUT"),
            ([source, os.path.join(self.dir, "sub", "..", "rec.wav")], "INPUT", "OUTPUT"),
            ([relative, source], "INPUT", "OUTPUT"),
            ([source, self.path("link.wav")], "INPUT", "OUTPUT"),
            ([self.path("link.wav"), source], "INPUT", "OUTPUT"),
            ([source, self.path("hard.wav")], "INPUT", "OUTPUT"),
            ([source, clean, "--vad-labels", source], "INPUT", "--vad-labels"),
            ([source, clean, "--vad-labels", self.path("hard.wav")], "INPUT", "--vad-labels"),
            ([source, clean, "--vad-labels", clean], "OUTPUT", "--vad-labels"),
            ([source, clean, "--vad-labels", os.path.join(self.dir, "sub", "..", "clean.wav")], "OUTPUT",
             "--vad-labels"),
        ]
        for args, first, second in cases:
            with self.subTest(args=args):
                result = self.run_cli(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                named = [a for a in args if not a.startswith("-")]
                shown = {"INPUT": named[0], "OUTPUT": named[1], "--vad-labels": named[-1]}
                self.assertIn(f"{first} {shown[first]} and {second} {shown[second]} are the same file",
                              result.stderr)
                for name in ("rec.wav", "hard.wav", "link.wav"):
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(), original, name)
                self.assertTrue(os.path.islink(self.path("link.wav")))
                self.assertEqual(sorted(os.listdir(self.dir)), ["hard.wav", "link.wav", "rec.wav", "sub"])
        # Labels beside a new output, under their own name, are fine.
        self.enhance(source, clean, "-q", "--vad-labels", self.path("labels.txt"))
        self.assertTrue(os.path.isfile(self.path("labels.txt")))

    def test_truncated_inputs_are_refused_unless_allowed(self):
        rate = 16000
        x = tones(rate, 2, 1.0)

        def cut(name, subtype, keep=0.5, drop=None, **kwargs):
            """The file cut as `head -c` leaves it (to `keep` of its length, or
            without its last `drop` bytes), and what the whole file decodes to."""
            buffer = io.BytesIO()
            sf.write(buffer, x, rate, subtype=subtype, **kwargs)
            data = buffer.getvalue()
            with open(self.path(name), "wb") as f:
                f.write(data[:len(data) - drop] if drop else data[:int(len(data) * keep)])
            return self.path(name), sf.read(io.BytesIO(data), dtype="float32", always_2d=True)[0]

        def claims_more(name):
            """A complete file whose header declares twice the samples it has."""
            buffer = io.BytesIO()
            sf.write(buffer, x, rate, subtype="PCM_16", format="WAV")
            data = bytearray(buffer.getvalue())
            at = data.index(b"data") + 4
            data[at:at + 4] = struct.pack("<I", 2 * struct.unpack("<I", data[at:at + 4])[0])
            with open(self.path(name), "wb") as f:
                f.write(data)
            return self.path(name), sf.read(io.BytesIO(buffer.getvalue()), dtype="float32", always_2d=True)[0]

        cases = [
            (cut("cut.wav", "PCM_16", format="WAV"), "header declares"),
            (cut("cut_float.wav", "FLOAT", format="WAV"), "header declares"),
            (claims_more("claims.wav"), "header declares"),
            (cut("cut.aiff", "PCM_24", format="AIFF"), "header declares"),
            (cut("cut.au", "PCM_16", format="AU"), "header declares"),
            (cut("cut.rf64", "PCM_16", format="RF64"), "header declares"),
            (cut("cut.w64", "PCM_16", format="W64"), "header declares"),
            (cut("cut_float.w64", "FLOAT", format="W64"), "header declares"),
            # libsndfile opens a CAF cut by less than its header's length (a
            # deeper cut it refuses as malformed); the packets of an ALAC one
            # that a cut leaves whole decode as a shorter file.
            (cut("cut.caf", "PCM_16", drop=1000, format="CAF"), "header declares"),
            (cut("cut_alac.caf", "ALAC_16", drop=1, format="CAF"), "header declares"),
            (cut("cut.flac", "PCM_16", format="FLAC"), "frames its header declares could be read"),
            (cut("cut.mp3", "MPEG_LAYER_III", format="MP3"), "frames its header declares could be read"),
        ]
        out = self.path("out.wav")
        for (source, whole), reason in cases:
            with self.subTest(source=os.path.basename(source)):
                result = self.run_cli(source, out, "--bypass")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{source} is truncated", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertIn("--allow-truncated", result.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(glob.glob(self.path(".*")), [])

                y, result = self.enhance(source, out, "--bypass", "--allow-truncated")
                self.assertIn(f"warning: {source} is truncated", result.stderr)
                # The start of the recording, as far as the file holds it (an
                # MP3 decoder may round the last bit differently when cut).
                self.assertGreater(len(y), 0)
                if reason == "header declares":
                    self.assertEqual(len(y), sf.info(source).frames)
                np.testing.assert_allclose(y, whole[:len(y)], rtol=0, atol=1e-6)
                os.remove(out)

        # A stream written without going back to fill in its length is complete.
        buffer = io.BytesIO()
        sf.write(buffer, x, rate, subtype="FLOAT", format="WAV")
        data = bytearray(buffer.getvalue())
        at = data.index(b"data") + 4
        data[4:8] = data[at:at + 4] = b"\xff\xff\xff\xff"
        with open(self.path("stream.wav"), "wb") as f:
            f.write(data)
        y, result = self.enhance(self.path("stream.wav"), out, "--bypass")
        self.assertNotIn("truncated", result.stderr)
        np.testing.assert_array_equal(y, x)

    def test_a_pipe_of_unknown_length_is_read_to_its_end(self):
        x = tones(48000, 2, 0.5)
        ogg = self.write("in.ogg", x, 48000, subtype="VORBIS")
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        process = subprocess.Popen([ENHANCE, fifo, self.path("out.wav"), "--bypass"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        with open_pipe_to(fifo, process) as f, open(ogg, "rb") as source:
            f.write(source.read())
        _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertNotIn("truncated", stderr)
        y = sf.read(self.path("out.wav"), dtype="float32")[0]
        np.testing.assert_array_equal(y, sf.read(ogg, dtype="float32")[0])

    def test_an_input_without_samples_is_refused(self):
        for name in ("empty.wav", "empty.aiff", "empty.w64", "empty.caf"):
            with self.subTest(name=name):
                sf.write(self.path(name), np.zeros((0, 1), np.float32), 16000, subtype="PCM_16")
                result = self.run_cli(self.path(name), self.path("out.wav"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{self.path(name)} holds no audio", result.stderr)
                self.assertFalse(os.path.exists(self.path("out.wav")))

    def test_interrupting_signals_remove_the_partial_output_and_exit_128_plus_the_signal(self):
        rate = 16000
        buffer = io.BytesIO()
        sf.write(buffer, tones(rate, 1, 2.0), rate, format="WAV", subtype="FLOAT")
        data = buffer.getvalue()
        fifo, out = self.path("live.wav"), self.path("out.wav")
        os.mkfifo(fifo)
        # (signal, ignored by the caller as nohup does): an ignored hang-up must not stop the run.
        for number, ignored in [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGHUP, False),
                                (signal.SIGHUP, True)]:
            with self.subTest(signal=number.name, ignored=ignored):
                with open(out, "wb") as f:
                    f.write(b"previous result")
                handler = signal.SIG_IGN if ignored else signal.SIG_DFL
                process = subprocess.Popen([ENHANCE, fifo, out, "--bypass"], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True,
                                           preexec_fn=lambda: signal.signal(number, handler))
                # The input arrives through a pipe and the rest is held back until
                # the signal is sent, so the run cannot finish before it.
                with open_pipe_to(fifo, process) as f:
                    f.write(data[:len(data) // 4])
                    while not glob.glob(self.path(".out.wav.partial-*")):
                        if process.poll() is not None:
                            self.fail(f"ended before the signal: {process.communicate()}")
                        time.sleep(0.005)
                    process.send_signal(number)
                    try:
                        f.write(data[len(data) // 4:])
                    except BrokenPipeError:
                        pass  # it has stopped reading
                _, stderr = process.communicate(timeout=60)
                self.assertEqual(glob.glob(self.path(".out.wav.partial-*")), [])
                if ignored:
                    self.assertEqual(process.returncode, 0, stderr)
                    self.assertEqual(sf.info(out).frames, 2 * rate)
                else:
                    self.assertEqual(process.returncode, 128 + number, stderr)
                    self.assertIn("interrupted", stderr)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), b"previous result")

    def test_the_progress_bar_shows_elapsed_and_remaining_time(self):
        source = self.write("long.wav", tones(8000, 1, 6.0), 8000)
        master, slave = pty.openpty()
        process = subprocess.Popen([ENHANCE, source, self.path("out.wav"), "--bypass"], stdout=subprocess.PIPE,
                                   stderr=slave)
        os.close(slave)
        chunks = []

        def drain():
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's other side closed
                    return
                if not chunk:
                    return
                chunks.append(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        process.communicate(timeout=60)
        reader.join(timeout=60)
        os.close(master)
        self.assertEqual(process.returncode, 0)
        screen = b"".join(chunks).decode()
        self.assertRegex(screen, r"\[#{40}\] 100%  \d+:\d\d elapsed, 0:00 left")
        for percent, elapsed, left in re.findall(r"\] +(\d+)%  (\S+) elapsed, (\S+) left", screen):
            self.assertRegex(elapsed, r"^\d+:\d\d$")
            self.assertRegex(left, r"^(\d+:\d\d|--:--)$")
        self.assertTrue(screen.endswith("\r\033[K"), "the bar is cleared at the end")

    def test_the_defaults_help_shows_are_the_ones_used(self):
        text = self.run_cli("--help").stdout
        self.assertIn("MP3", text)

        def default(option):
            match = re.search(re.escape(option) + r" [^\n]*(?:\n {20,}[^\n]*)*?\(default: ([0-9.]+)\)", text)
            self.assertIsNotNone(match, option)
            return match.group(1)

        levels = re.search(r"([0-9.]+) for plover-l, ([0-9.]+) for wren-s and wren-l", text)
        self.assertIsNotNone(levels)
        t = np.arange(int(1.5 * 16000)) / 16000
        burst = (0.3 * np.sin(2 * np.pi * 440 * t) * ((t >= 0.5) & (t < 1.0))).astype(np.float32)
        other = (0.15 * np.sin(2 * np.pi * 660 * t) * ((t >= 0.5) & (t < 1.0))).astype(np.float32)
        # Two channels, so that the level shows: it blends each channel with their mix.
        source = self.write("burst.wav", np.stack([burst, other], axis=1), 16000)
        for model, level in [("plover-l", levels.group(1)), ("wren-s", levels.group(2)),
                             ("wren-l", levels.group(2))]:
            with self.subTest(model=model):
                outputs = []
                for explicit in (False, True):
                    options = ["--model", model, "-q", "--vad-labels", self.path(f"labels{int(explicit)}.txt")]
                    if explicit:
                        options += ["--level", level]
                        options += [value for option in ("--voice-gain", "--vad-sensitivity", "--vad-hold",
                                                         "--vad-min-speech")
                                    for value in (option, default(option))]
                    y, _ = self.enhance(source, self.path(f"out{int(explicit)}.wav"), *options)
                    with open(self.path(f"labels{int(explicit)}.txt")) as f:
                        outputs.append((y, f.read()))
                np.testing.assert_array_equal(outputs[0][0], outputs[1][0])
                self.assertEqual(outputs[0][1], outputs[1][1])
                self.assertTrue(outputs[0][1], "the burst is detected as speech")


if __name__ == "__main__":
    unittest.main()
