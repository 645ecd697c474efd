"""The GStreamer element "corvane" in real pipelines: gst-launch-1.0 from a
WAV file through wavparse and audioconvert, and from raw audio in buffers of
odd sizes, at several rates and channel counts, against corvane-enhance on
the same file; gst-inspect-1.0's view of the element; and, driven through
GObject introspection one buffer at a time, the latency query, a change of
buffer size, a block of NaN and bypass toggled while the stream runs.
"""
import os
import subprocess
import tempfile
import unittest

import numpy as np

import host_audio as h

try:
    import gi

    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
except (ImportError, ValueError) as error:  # the pipeline tests below say why they are skipped
    Gst = None
    GI_ERROR = str(error)


class GstLaunchTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        # A registry of our own, so the test neither reads nor writes the user's.
        self.env = {**os.environ, "GST_PLUGIN_PATH": h.GST_DIR,
                    "GST_REGISTRY": os.path.join(self.dir, "registry.bin")}

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def launch(self, pipeline):
        result = subprocess.run(["gst-launch-1.0", "-q", *pipeline.split()], capture_output=True, text=True,
                                timeout=120, env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_wav_pipeline_matches_the_cli_after_the_latency(self):
        for rate, channels, options, properties in [
            (16000, 1, [], ""),
            (48000, 2, [], ""),
            (44100, 1, [], ""),
            (8000, 1, ["--model", "wren-s", "--level", "0.5"], "model=wren-s level=0.5"),
        ]:
            with self.subTest(rate=rate, channels=channels, properties=properties):
                x = h.noisy_speech(rate, channels, seconds=1.0)
                source = h.write(self.path("in.wav"), x, rate)
                expected = h.cli_enhance(source, self.path("cli.wav"), *options)
                self.launch(f"filesrc location={source} ! wavparse ! audioconvert ! corvane {properties} ! "
                            f"audioconvert ! wavenc ! filesink location={self.path('out.wav')}")
                got, got_rate = h.read(self.path("out.wav"))
                # The delay does not depend on the channel count (the LV2
                # plugin's stereo variant tells the same).
                latency = h.lv2_latency(rate)
                self.assertEqual(got_rate, rate)
                # At end of stream the element pushes out what its delay still held.
                self.assertEqual(got.shape, (x.shape[0] + latency, channels))
                h.assert_matches_after_latency(self, got, expected, latency, x)

    def test_odd_buffer_sizes_match_the_cli(self):
        # rawaudioparse in push mode hands on filesrc's blocks as they come.
        for rate, channels, frames in [(16000, 1, 1), (16000, 2, 333), (48000, 3, 4097), (48000, 1, 479)]:
            with self.subTest(rate=rate, channels=channels, frames=frames):
                x = h.noisy_speech(rate, channels, seconds=0.6 if frames == 1 else 1.0)
                source = h.write(self.path("in.wav"), x, rate)
                expected = h.cli_enhance(source, self.path("cli.wav"))
                raw = self.path("in.raw")
                x.tofile(raw)
                self.launch(f"filesrc location={raw} blocksize={frames * channels * 4} ! queue ! "
                            f"rawaudioparse use-sink-caps=false format=pcm pcm-format=f32le sample-rate={rate} "
                            f"num-channels={channels} ! corvane ! wavenc ! filesink location={self.path('out.wav')}")
                got, _ = h.read(self.path("out.wav"))
                h.assert_matches_after_latency(self, got, expected, h.lv2_latency(rate), x)

    def test_inspect_lists_the_properties(self):
        result = subprocess.run(["gst-inspect-1.0", "corvane"], capture_output=True, text=True, env=self.env,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in h.CONTROLS:
            self.assertIn(name.replace("_", "-") + " ", result.stdout)
        for text in ["Filter/Effect/Audio", "rate: [ 8000, 192000 ]", "format: F32LE", "(3): wren-l"]:
            self.assertIn(text, result.stdout)


@unittest.skipIf(Gst is None, f"GStreamer's introspection data is missing: {'' if Gst else GI_ERROR}")
class GstPipelineTest(unittest.TestCase):
    """appsrc ! corvane ! appsink, one buffer in and the same buffer out at a
    time, so property changes land between known buffers."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        os.environ["GST_PLUGIN_PATH"] = h.GST_DIR
        os.environ["GST_REGISTRY"] = os.path.join(cls._tmp.name, "registry.bin")
        Gst.init(None)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def start(self, rate, channels, properties=""):
        caps = f"audio/x-raw,format=F32LE,rate={rate},channels={channels},layout=interleaved"
        self.pipeline = Gst.parse_launch(f"appsrc name=src format=time caps={caps} ! corvane name=filter {properties} ! "
                                         "appsink name=sink sync=false")
        self.src = self.pipeline.get_by_name("src")
        self.sink = self.pipeline.get_by_name("sink")
        self.filter = self.pipeline.get_by_name("filter")
        self.rate, self.channels, self.pushed = rate, channels, 0
        self.assertNotEqual(self.pipeline.set_state(Gst.State.PLAYING), Gst.StateChangeReturn.FAILURE)

    def tearDown(self):
        self.pipeline.set_state(Gst.State.NULL)

    def push(self, block):
        buffer = Gst.Buffer.new_wrapped(np.ascontiguousarray(block, dtype=np.float32).tobytes())
        buffer.pts = Gst.util_uint64_scale(self.pushed, Gst.SECOND, self.rate)
        buffer.duration = Gst.util_uint64_scale(block.shape[0], Gst.SECOND, self.rate)
        self.pushed += block.shape[0]
        self.assertEqual(self.src.emit("push-buffer", buffer), Gst.FlowReturn.OK)
        return self.pull()

    def pull(self):
        sample = self.sink.emit("try-pull-sample", 30 * Gst.SECOND)
        self.assertIsNotNone(sample, "the stream stopped")
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        data = np.frombuffer(info.data, dtype=np.float32).reshape(-1, self.channels).copy()
        buffer.unmap(info)
        return data

    def finish(self):
        self.src.emit("end-of-stream")
        tail = self.pull()
        message = self.pipeline.get_bus().timed_pop_filtered(30 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        self.assertIsNotNone(message)
        self.assertEqual(message.type, Gst.MessageType.EOS)
        return tail

    def test_latency_query_answers_the_plugins_delay(self):
        for rate, channels in [(16000, 1), (48000, 2), (22050, 1)]:
            with self.subTest(rate=rate):
                self.start(rate, channels)
                self.push(np.zeros((480, channels)))
                query = Gst.Query.new_latency()
                self.assertTrue(self.filter.get_static_pad("src").query(query))
                _, minimum, _ = query.parse_latency()
                expected = Gst.util_uint64_scale_round(h.lv2_latency(rate, channels), Gst.SECOND, rate)
                self.assertEqual(minimum, expected)
                self.pipeline.set_state(Gst.State.NULL)

    def test_stream_survives_size_changes_nan_and_bypass(self):
        rate = 16000
        x = h.noisy_speech(rate, 1, seconds=2.0)
        latency = h.lv2_latency(rate, 1)
        # Buffers of changing sizes; one of them all NaN, later a stretch bypassed.
        sizes = [160, 1, 7, 1000, 4096, 333, 160, 2]
        blocks, position = [], 0
        while position < x.shape[0]:
            n = min(sizes[len(blocks) % len(sizes)], x.shape[0] - position)
            blocks.append((position, position + n))
            position += n
        nan_block = next(b for b in blocks if b[0] <= 12000 < b[1])
        x[nan_block[0]: nan_block[1]] = np.nan
        bypassed = [b for b in blocks if 18000 <= b[0] < 24000]
        # corvane-enhance on the same samples, NaN included (the library takes
        # them as silence and starts the network over).
        with tempfile.TemporaryDirectory() as tmp:
            expected = h.cli_enhance(h.write(os.path.join(tmp, "in.wav"), x, rate), os.path.join(tmp, "cli.wav"))

        self.start(rate, 1)
        out = []
        for first, end in blocks:
            self.filter.set_property("bypass", (first, end) in bypassed)
            got = self.push(x[first:end])
            self.assertEqual(got.shape, (end - first, 1))
            out.append(got)
        out.append(self.finish())
        y = np.concatenate(out)
        self.assertEqual(y.shape[0], x.shape[0] + latency)
        self.assertTrue(np.isfinite(y).all())
        # What comes out while bypassed is the input, bit for bit, after the
        # latency. Bypass acts where the output is made, which is the latency
        # less one hop after the input went in.
        a, b = bypassed[0][0] + 160, bypassed[-1][1] - latency
        np.testing.assert_array_equal(y[a + latency: b + latency], x[a:b])
        # Everywhere else the stream is the CLI's, whatever the buffer sizes:
        # before the NaN block, after it, and after bypass (the network ran on
        # through the bypassed stretch).
        for part in (slice(0, bypassed[0][0] - latency), slice(b + 320, x.shape[0])):
            self.assertLess(h.relative_rms(y[part.start + latency: part.stop + latency], expected[part]), h.PARITY,
                            part)


if __name__ == "__main__":
    unittest.main()
