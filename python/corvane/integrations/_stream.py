"""The stream that the voice-agent integrations share: int16 PCM blocks of any
size in, blocks of the same size out, through the library's 10 ms frames.

Every buffer is made when the stream is made (or when a block larger than any
before arrives); a block only moves samples between them.
"""
import numpy as np

from ..enhancer import Enhancer, library_hop
from .._bindings import EnhancerModel

# Every embedded model looks two hops ahead; the STFT adds one more.
LIBRARY_DELAY_HOPS = 3
INT16_SCALE = 32768.0


def default_model(sample_rate):
    """The model whose native rate is nearer `sample_rate`, as corvane-enhance picks."""
    return EnhancerModel.PloverL if sample_rate < 32000 else EnhancerModel.WrenL


class BlockEnhancer:
    """Enhances one stream of interleaved int16 samples in blocks of any size.

    Each block comes back with as many samples as it brought, delayed by
    `latency` samples per channel: the library's own delay (three 10 ms hops)
    plus the re-blocking delay, which stays 0 while blocks are whole hops and
    grows (once, by less than a hop) when a block leaves a hop unfinished.
    When `bypass` is set the input comes out unprocessed at the same delay;
    the library keeps running, so switching either way is seamless."""

    def __init__(self, sample_rate, num_channels=1, model=None, vad=None):
        self.sample_rate, self.num_channels = sample_rate, num_channels
        self.model = EnhancerModel(model) if model is not None else default_model(sample_rate)
        self.hop = library_hop(sample_rate)
        self._enhancer = Enhancer(sample_rate, num_channels, self.hop, self.model, vad)
        self._frame = self.hop * num_channels
        self.library_delay = LIBRARY_DELAY_HOPS * self.hop
        self.reblock_delay = 0
        self.bypass = False
        self.speech = False
        # The dry input of the last frames, one slot per frame of delay, for bypass.
        self._dry = np.zeros((LIBRARY_DELAY_HOPS + 1, self._frame), np.float32)
        self._frames_done = 0
        self._start = self._done = self._end = 0
        self._allocate(4 * self._frame)

    @property
    def latency(self):
        """Samples per channel from a sample's arrival to its output."""
        return self.library_delay + self.reblock_delay

    @property
    def latency_seconds(self):
        return self.latency / self.sample_rate

    def _allocate(self, capacity):
        # [start, done) enhanced and not yet returned, [done, end) waiting for a whole frame.
        self._buffers = [np.zeros(capacity, np.float32), np.zeros(capacity, np.float32)]
        self._out = np.zeros(capacity, np.int16)
        self._scratch = np.zeros(capacity, np.float32)

    def _make_room(self, n):
        buf = self._buffers[0]
        if self._end + n <= len(buf):
            return
        kept, enhanced = self._end - self._start, self._done - self._start
        if kept + n > len(buf):
            # A block larger than any before: the only time a block allocates.
            old = buf[self._start:self._end].copy()
            self._allocate(2 * (kept + n) + 2 * self._frame)
            self._buffers[0][:kept] = old
        else:
            self._buffers[1][:kept] = buf[self._start:self._end]
            self._buffers.reverse()
        self._start, self._done, self._end = 0, enhanced, kept

    def process(self, block):
        """Enhances `block` (a 1-D int16 array of whole sample frames) and
        returns a view of this stream's output array holding as many samples;
        the view is valid until the next call."""
        n = len(block)
        if n % self.num_channels:
            raise ValueError(f"a block of {n} samples does not hold whole frames of {self.num_channels} channels")
        self._make_room(n)
        buf = self._buffers[0]
        # Cast, then scale in place: a ufunc that casts on the way allocates a buffer.
        incoming = buf[self._end:self._end + n]
        np.copyto(incoming, block, casting="unsafe")
        np.multiply(incoming, np.float32(1.0 / INT16_SCALE), out=incoming)
        self._end += n
        frame, slots = self._frame, len(self._dry)
        while self._end - self._done >= frame:
            view = buf[self._done:self._done + frame]
            slot = self._frames_done % slots
            self._dry[slot] = view
            self.speech = self._enhancer.process_with_vad(view)
            if self.bypass:
                # The input of LIBRARY_DELAY_HOPS frames ago: the slot written next.
                view[:] = self._dry[(slot + 1) % slots]
            self._frames_done += 1
            self._done += frame
        # A block that leaves a frame unfinished makes the output wait for it
        # from now on: the samples it lacks are silence, once.
        missing = max(0, n - (self._done - self._start))
        self.reblock_delay += missing // self.num_channels
        taken = n - missing
        out, scratch = self._out[:n], self._scratch[:taken]
        out[:missing] = 0
        np.multiply(buf[self._start:self._start + taken], np.float32(INT16_SCALE), out=scratch)
        np.clip(scratch, np.float32(-INT16_SCALE), np.float32(INT16_SCALE - 1), out=scratch)
        np.rint(scratch, out=scratch)
        np.copyto(out[missing:], scratch, casting="unsafe")
        self._start += taken
        return out

    def close(self):
        self._enhancer.close()


class StreamReports:
    """What a host's filter reports of its BlockEnhancer (`self._stream`,
    None until the host's first block or after it stops), and its bypass
    switch (`self._bypass`, kept for a stream made later)."""

    @property
    def bypass(self):
        return self._bypass

    @bypass.setter
    def bypass(self, value):
        self._bypass = bool(value)
        if self._stream is not None:
            self._stream.bypass = self._bypass

    @property
    def speech(self):
        """True when the library hears speech in the latest 10 ms frame it processed."""
        return self._stream is not None and self._stream.speech

    @property
    def latency(self):
        """Samples per channel from a sample's arrival to its output (None before the first block)."""
        return self._stream.latency if self._stream is not None else None

    @property
    def latency_seconds(self):
        return self._stream.latency_seconds if self._stream is not None else None
