"""Corvane as a LiveKit frame processor (`pip install "corvane[livekit]"`).

    from livekit import rtc
    from corvane.integrations.livekit import CorvaneFrameProcessor

    stream = rtc.AudioStream.from_track(track=track, noise_cancellation=CorvaneFrameProcessor())

or, in LiveKit Agents, as `room_io.AudioInputOptions(noise_cancellation=...)`
of the session's room input. Each
`rtc.AudioFrame` (int16, interleaved, any size; LiveKit's are 10 ms) is
enhanced in place and returned, `latency` samples later (30 ms with 10 ms
frames). A change of rate or channel count starts a new stream.

Two ways to switch it off: `bypass` True passes the audio unprocessed at the
same delay while the library keeps running, so switching back and forth is
seamless; `enabled` False (LiveKit's own switch) makes LiveKit skip the
processor, so the audio arrives 30 ms earlier, and re-enabling starts a new
stream (its first 30 ms silent) rather than play what was held back before.
`speech` holds the library's speech decision for the latest 10 ms.
"""
import numpy as np
from livekit import rtc

from ._stream import BlockEnhancer, StreamReports


class CorvaneFrameProcessor(StreamReports, rtc.FrameProcessor[rtc.AudioFrame]):
    """Enhances the speech in a stream of `rtc.AudioFrame`s.

    model: a corvane.EnhancerModel, or None for the one that suits the
    frames' rate (PloverL below 32 kHz, WrenL from 32 kHz); vad: a
    corvane.VadSettings for the speech decision."""

    def __init__(self, model=None, vad=None):
        self._model, self._vad = model, vad
        self._stream = None
        self._enabled = True
        self._bypass = False

    @property
    def enabled(self) -> bool:
        return self._enabled

    @enabled.setter
    def enabled(self, value: bool) -> None:
        if value and not self._enabled:
            self._close()
        self._enabled = bool(value)

    def process(self, frame: rtc.AudioFrame) -> rtc.AudioFrame:
        """Enhances `frame` in place (its data is copied into a new frame only
        when it is read-only) and returns it."""
        stream = self._stream
        if stream is None or (stream.sample_rate, stream.num_channels) != (frame.sample_rate, frame.num_channels):
            self._close()
            stream = self._stream = BlockEnhancer(frame.sample_rate, frame.num_channels, self._model, self._vad)
            stream.bypass = self._bypass
        samples = np.frombuffer(frame.data, np.int16)
        if not samples.flags.writeable:
            frame = rtc.AudioFrame(bytearray(frame.data), frame.sample_rate, frame.num_channels,
                                   frame.samples_per_channel)
            samples = np.frombuffer(frame.data, np.int16)
        samples[:] = stream.process(samples)
        return frame

    # The hooks LiveKit calls.
    def _process(self, frame: rtc.AudioFrame) -> rtc.AudioFrame:
        return self.process(frame)

    def _close(self) -> None:
        if self._stream is not None:
            self._stream.close()
            self._stream = None

