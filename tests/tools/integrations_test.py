"""The voice-agent integrations inside their real frameworks: a noisy file
through a Pipecat pipeline (a file-fed input transport, CorvaneFilter, a sink)
and through a LiveKit audio stream (an AudioSource's local track read by an
AudioStream with CorvaneFrameProcessor) comes out as the Python bindings
enhance the same frames; block-size changes, extreme blocks and bypass
toggled mid-stream keep the stream going with the output still exact; a block
allocates nothing audio-sized beyond the bytes Pipecat's interface returns.

Environment: CORVANE_LIBRARY (libcorvane.so with the shipped models). Needs
the 'integrations' group of scripts/venv.sh; skipped without it.
"""
import asyncio
import os
import sys
import tempfile
import unittest
import warnings

import numpy as np
import soundfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
import corvane  # noqa: E402

# Only a missing framework skips; a failing integration module must fail.
try:
    from pipecat.frames.frames import EndFrame, FilterEnableFrame, InputAudioRawFrame
    from pipecat.pipeline.pipeline import Pipeline
    from pipecat.pipeline.runner import PipelineRunner
    from pipecat.pipeline.task import PipelineParams, PipelineTask
    from pipecat.processors.frame_processor import FrameDirection, FrameProcessor
    from pipecat.transports.base_input import BaseInputTransport
    from pipecat.transports.base_transport import TransportParams
    PIPECAT = None
except ImportError as e:
    PIPECAT = f"Pipecat is not installed ({e}); scripts/venv.sh integrations installs it"
try:
    from livekit import rtc
    LIVEKIT = None
except ImportError as e:
    LIVEKIT = f"LiveKit is not installed ({e}); scripts/venv.sh integrations installs it"
if PIPECAT is None:
    from corvane.integrations import pipecat as corvane_pipecat
    # The names of Pipecat's pipelines that its releases since 1.3 call deprecated.
    warnings.filterwarnings("ignore", message=".*deprecated since 1.3.0", category=DeprecationWarning)
if LIVEKIT is None:
    from corvane.integrations import livekit as corvane_livekit

HOPS_OF_DELAY = 3


def noisy_file(directory, rate, seconds=1.2, seed=3):
    """Voiced bursts in noise, as int16 PCM in a WAV file; returns its path."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    envelope = np.clip(np.sin(2 * np.pi * 1.7 * t), 0, None) ** 2
    voiced = sum(np.sin(2 * np.pi * 140 * k * t) / k for k in range(1, 12) if 140 * k < 0.4 * rate)
    x = 0.3 * envelope * voiced + 0.05 * rng.standard_normal(len(t))
    path = os.path.join(directory, f"noisy{rate}.wav")
    soundfile.write(path, x, rate, subtype="PCM_16")
    return path


def read_int16(path):
    samples, rate = soundfile.read(path, dtype="int16")
    return samples, rate


def bindings_output(samples, rate, channels=1):
    """The bindings' output for every whole 10 ms frame of `samples` (int16,
    interleaved), converted back to int16 as a host would."""
    hop = corvane.library_hop(rate)
    frame = hop * channels
    whole = len(samples) // frame * frame
    x = samples[:whole].astype(np.float32) / np.float32(32768)
    model = corvane.EnhancerModel.PloverL if rate < 32000 else corvane.EnhancerModel.WrenL
    with corvane.Enhancer(rate, channels, hop, model) as enhancer:
        for k in range(0, whole, frame):
            enhancer.process(x[k:k + frame])
    return np.clip(np.rint(x * np.float32(32768)), -32768, 32767).astype(np.int16)


def expected_stream(x, rate, sizes, latencies, bypassed, delay):
    """What the stream gives, chunk by chunk, for int16 mono input `x` cut into
    chunks of `sizes`, with the stream's latency after each chunk. A sample
    comes from the bindings' output, or, when the frame that produced it was
    completed by a bypassed chunk, from the input `delay` samples earlier;
    each chunk first holds the silence by which it made the latency grow."""
    edges, hop = np.cumsum([0] + list(sizes)), corvane.library_hop(rate)
    enhanced = bindings_output(x, rate)
    n = len(enhanced)
    completed_by = np.searchsorted(edges, (np.arange(n) // hop + 1) * hop - 1, side="right") - 1
    dry = np.concatenate([np.zeros(delay, np.int16), x])[:n]
    stream = np.where(np.asarray(bypassed)[completed_by], dry, enhanced)
    chunks, position = [], 0
    for size, before, after in zip(sizes, [delay] + list(latencies[:-1]), latencies):
        grown = after - before
        chunks.append(np.concatenate([np.zeros(grown, np.int16), stream[position:position + size - grown]]))
        position += size - grown
    return chunks


# ---- Pipecat ---------------------------------------------------------------

if PIPECAT is None:
    class FileInput(BaseInputTransport):
        """An input transport that plays int16 chunks of a file; `script`
        maps a chunk index to a control frame handled before that chunk,
        once the chunks before it have been filtered."""

        def __init__(self, chunks, rate, script, params):
            super().__init__(params)
            self._chunks, self._rate, self._script = chunks, rate, script
            self.latencies = []

        async def start(self, frame):
            await super().start(frame)
            await self.set_transport_ready(frame)
            self._feeder = self.create_task(self._feed())

        async def _feed(self):
            for index, chunk in enumerate(self._chunks):
                if index in self._script:
                    await self._audio_in_queue.join()
                    await self.process_frame(self._script[index], FrameDirection.DOWNSTREAM)
                await self.push_audio_frame(InputAudioRawFrame(audio=chunk.tobytes(), sample_rate=self._rate,
                                                               num_channels=1))
                await self._audio_in_queue.join()
                self.latencies.append(self._params.audio_in_filter.latency)

    class Collector(FrameProcessor):
        def __init__(self, expected_bytes):
            super().__init__()
            self.chunks, self._expected, self.done = [], expected_bytes, asyncio.Event()

        async def process_frame(self, frame, direction):
            await super().process_frame(frame, direction)
            if isinstance(frame, InputAudioRawFrame):
                self.chunks.append(np.frombuffer(frame.audio, np.int16).copy())
                if sum(len(c) for c in self.chunks) * 2 >= self._expected:
                    self.done.set()
            await self.push_frame(frame, direction)


def run_pipecat(chunks, rate, script=None):
    """Plays `chunks` through a Pipecat pipeline with a CorvaneFilter; returns
    the chunks the sink got and the filter's latency after each chunk."""
    async def main():
        audio_filter = corvane_pipecat.CorvaneFilter()
        params = TransportParams(audio_in_enabled=True, audio_in_sample_rate=rate, audio_in_filter=audio_filter,
                                 audio_in_passthrough=True)
        source = FileInput(chunks, rate, script or {}, params)
        sink = Collector(sum(c.nbytes for c in chunks))
        task = PipelineTask(Pipeline([source, sink]), params=PipelineParams(audio_in_sample_rate=rate), enable_rtvi=False)
        run = asyncio.create_task(PipelineRunner(handle_sigint=False).run(task))
        await asyncio.wait_for(sink.done.wait(), timeout=120)
        await task.queue_frame(EndFrame())
        await asyncio.wait_for(run, timeout=60)
        return sink.chunks, source.latencies
    return asyncio.run(main())


@unittest.skipIf(PIPECAT, PIPECAT)
class PipecatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.x, cls.rate = read_int16(noisy_file(cls.tmp.name, 16000))
        cls.enhanced = bindings_output(cls.x, cls.rate)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_a_file_through_a_pipeline_comes_out_as_the_bindings_enhance_it(self):
        # 20 ms chunks, as transports deliver them: whole hops, no re-blocking.
        chunks = [self.x[k:k + 320] for k in range(0, len(self.x) // 320 * 320, 320)]
        got, latencies = run_pipecat(chunks, self.rate)
        self.assertEqual([len(c) for c in got], [len(c) for c in chunks])
        self.assertEqual(set(latencies), {HOPS_OF_DELAY * 160})
        y = np.concatenate(got)
        np.testing.assert_array_equal(y, self.enhanced[:len(y)])
        self.assertGreater(np.abs(y.astype(float) - self.x[:len(y)]).max(), 1000, "the noise is taken out")

    def test_block_sizes_extreme_blocks_and_bypass_mid_stream_keep_the_output_exact(self):
        sizes = [320] * 10 + [112] * 9 + [1, 7, 333, 480] + [160] * 10 + [1000] * 3 + [50] * 20
        edges = np.cumsum([0] + sizes)
        x = self.x[:edges[-1]].copy()
        x[edges[12]:edges[14]] = np.where(np.arange(edges[14] - edges[12]) % 2, 32767, -32768)  # full scale
        chunks = [x[a:b] for a, b in zip(edges[:-1], edges[1:])]
        bypassed = [30 <= i < 45 for i in range(len(chunks))]
        script = {30: FilterEnableFrame(enable=False), 45: FilterEnableFrame(enable=True)}
        got, latencies = run_pipecat(chunks, self.rate, script)
        self.assertEqual([len(c) for c in got], sizes)
        self.assertLess(latencies[-1], (HOPS_OF_DELAY + 1) * 160, "re-blocking adds less than a hop")
        self.assertGreater(latencies[-1], HOPS_OF_DELAY * 160, "112-sample chunks leave hops unfinished")
        expected = expected_stream(x, self.rate, sizes, latencies, bypassed, HOPS_OF_DELAY * 160)
        for index, (a, b) in enumerate(zip(got, expected)):
            with self.subTest(chunk=index, size=sizes[index], bypassed=bypassed[index]):
                np.testing.assert_array_equal(a, b)


def peak_allocation(step, repeats=5):
    """The most memory that `repeats` calls of `step` held at once beyond
    what was held before, as Python's allocation tracer (which numpy reports
    its arrays to) sees it; `step` runs three times first."""
    import tracemalloc
    for _ in range(3):
        step()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(repeats):
            step()
        return tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()


# Python objects of bookkeeping (array views, ctypes records) for the twenty
# library calls of a block: far less than any audio-sized buffer for the
# blocks of 9600 samples below (a float32 copy of one is 38400 bytes).
BOOKKEEPING_BYTES = 8192


@unittest.skipIf(PIPECAT or LIVEKIT, PIPECAT or LIVEKIT)
class AllocationTest(unittest.TestCase):
    def test_a_block_allocates_nothing_audio_sized_but_the_bytes_a_framework_takes(self):
        x = (3000 * np.random.default_rng(1).standard_normal(9600)).astype(np.int16)
        audio_filter = corvane_pipecat.CorvaneFilter()
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(audio_filter.start(48000))
            audio = x.tobytes()
            peak = peak_allocation(lambda: loop.run_until_complete(audio_filter.filter(audio)))
            loop.run_until_complete(audio_filter.stop())
        finally:
            loop.close()
        self.assertLess(peak, len(audio) + BOOKKEEPING_BYTES, "beyond the bytes Pipecat's filter returns")
        processor = corvane_livekit.CorvaneFrameProcessor()
        frame = rtc.AudioFrame(bytearray(audio), 48000, 1, len(x))
        self.assertLess(peak_allocation(lambda: processor._process(frame)), BOOKKEEPING_BYTES)
        processor._close()


# ---- LiveKit ---------------------------------------------------------------

class Recording(corvane_livekit.CorvaneFrameProcessor if LIVEKIT is None else object):
    """Keeps a copy of every frame LiveKit hands the processor."""

    def __init__(self):
        super().__init__()
        self.inputs = []

    def _process(self, frame):
        self.inputs.append(np.frombuffer(frame.data, np.int16).copy())
        return super()._process(frame)


def leading_silence(inputs):
    """Samples in the all-zero frames that open `inputs`."""
    count = 0
    for frame in inputs:
        if frame.any():
            break
        count += len(frame)
    return count


def run_livekit(samples, rate, channels, processor):
    """Captures `samples` through an AudioSource's local track and reads them
    back through an AudioStream that runs `processor`; returns the frames read."""
    async def main():
        # Captured as one frame, so the source's queue holds it all before
        # playout starts: fed frame by frame from this loop, which also runs
        # the processor, it could run dry and play silence.
        source = rtc.AudioSource(rate, channels, queue_size_ms=1000 * len(samples) // (rate * channels) + 1000)
        track = rtc.LocalAudioTrack.create_audio_track("noisy", source)
        stream = rtc.AudioStream.from_track(track=track, sample_rate=rate, num_channels=channels,
                                            noise_cancellation=processor)
        frames = []

        async def read():
            async for event in stream:
                frames.append(np.frombuffer(event.frame.data, np.int16).copy())
        reader = asyncio.create_task(read())
        step = corvane.library_hop(rate) * channels
        whole = len(samples) // step * step
        await source.capture_frame(rtc.AudioFrame(samples[:whole].tobytes(), rate, channels, whole // channels))
        await source.wait_for_playout()

        # Every frame processed and read back before the stream closes (closing
        # drops what the reader has not taken yet), however slowly this runs;
        # the bound only stops a hang. A stream that starts pulling before the
        # capture lands plays silence first (on a busy machine it does): the
        # file ends that much later, and the stream goes on with silence, so
        # waiting for the leading silence as well always ends.
        def processed():
            return sum(len(f) for f in processor.inputs)

        async def all_processed_and_read():
            while (processed() < whole + leading_silence(processor.inputs)
                   or sum(len(f) for f in frames) < processed()):
                await asyncio.sleep(0.02)
        await asyncio.wait_for(all_processed_and_read(), timeout=600)
        await stream.aclose()
        await reader
        await source.aclose()
        return frames
    return asyncio.run(main())


@unittest.skipIf(LIVEKIT, LIVEKIT)
class LiveKitTest(unittest.TestCase):
    def test_a_file_through_an_audio_stream_comes_out_as_the_bindings_enhance_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            for rate, channels in [(48000, 1), (16000, 2)]:
                with self.subTest(rate=rate, channels=channels):
                    mono, _ = read_int16(noisy_file(tmp, rate))
                    x = np.stack([mono, np.roll(mono, 37)], axis=1).reshape(-1) if channels == 2 else mono
                    processor = Recording()
                    frames = run_livekit(x, rate, channels, processor)
                    seen = np.concatenate(processor.inputs)
                    # The frames LiveKit gave the processor are the file's, whole
                    # and in order, after any silence the stream played before the
                    # capture landed (then the silence a stream goes on with). The
                    # file itself may open with silent frames, so each frame
                    # boundary inside the leading silence is a candidate start.
                    whole = len(x) // (corvane.library_hop(rate) * channels) * corvane.library_hop(rate) * channels
                    starts = [0] + list(np.cumsum([len(f) for f in processor.inputs]))
                    starts = [k for k in starts if k <= leading_silence(processor.inputs)]
                    self.assertTrue(any(np.array_equal(seen[k:k + whole], x[:whole]) for k in starts),
                                    "the file's samples did not reach the processor whole and in order")
                    y = np.concatenate(frames)[:len(seen)]
                    np.testing.assert_array_equal(y, bindings_output(seen, rate, channels))
                    self.assertEqual(processor.latency, HOPS_OF_DELAY * corvane.library_hop(rate))

    def test_frame_size_rate_and_switches_changed_mid_stream_keep_it_going(self):
        rng = np.random.default_rng(5)
        processor = corvane_livekit.CorvaneFrameProcessor()
        x = (3000 * rng.standard_normal(16000)).astype(np.int16)
        x[4000:4160] = 32767
        sizes = [160] * 10 + [80] * 10 + [441, 7, 160, 1000] + [160] * 40
        edges = np.cumsum([0] + sizes)
        outputs = []
        for index, (a, b) in enumerate(zip(edges[:-1], edges[1:])):
            processor.bypass = 30 <= index < 45
            frame = rtc.AudioFrame(bytearray(x[a:b].tobytes()), 16000, 1, b - a)
            out = processor._process(frame)
            self.assertIs(out, frame, "processed in place")
            self.assertEqual(out.samples_per_channel, b - a)
            outputs.append(np.frombuffer(out.data, np.int16).copy())
        latency = processor.latency
        self.assertTrue(HOPS_OF_DELAY * 160 < latency < (HOPS_OF_DELAY + 1) * 160, latency)
        # The last chunks were bypassed or enhanced at a fixed delay; the
        # bypassed stretch is the input exactly, `latency` samples late.
        y = np.concatenate(outputs)
        lo, hi = edges[31] + latency, edges[45] - 160
        np.testing.assert_array_equal(y[lo:hi], x[lo - latency:hi - latency])
        self.assertFalse(np.array_equal(y[edges[50]:], x[edges[50] - latency:len(y) - latency]))
        # A new rate starts a new stream; LiveKit's own switch restarts it too.
        out = processor._process(rtc.AudioFrame(np.zeros(960, np.int16).tobytes(), 48000, 2, 480))
        self.assertEqual((out.sample_rate, out.num_channels, processor.latency), (48000, 2, HOPS_OF_DELAY * 480))
        processor.enabled = False
        processor.enabled = True
        self.assertIsNone(processor.latency)
        processor._process(rtc.AudioFrame(np.zeros(480, np.int16).tobytes(), 48000, 1, 480))
        self.assertEqual(processor.latency, HOPS_OF_DELAY * 480)
        processor._close()


if __name__ == "__main__":
    unittest.main()
