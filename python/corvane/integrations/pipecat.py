"""Corvane as a Pipecat audio filter (`pip install "corvane[pipecat]"`).

    from corvane.integrations.pipecat import CorvaneFilter

    transport = SomeTransport(params=TransportParams(audio_in_enabled=True,
                                                     audio_in_filter=CorvaneFilter()))

The transport's audio (int16 PCM at its rate, in chunks of any size) is
enhanced before its VAD and speech recognition see it. Each chunk comes back
with as many bytes, `latency` samples later (30 ms; see BlockEnhancer for the
re-blocking of chunks that are not whole 10 ms frames). `speech` holds the
library's speech decision for the latest 10 ms. A `FilterEnableFrame(False)`
bypasses the enhancement (the audio then passes unprocessed, at the same
delay), `FilterEnableFrame(True)` brings it back; a `FilterUpdateSettingsFrame`
may set "bypass" the same way.
"""
from loguru import logger
import numpy as np
from pipecat.audio.filters.base_audio_filter import BaseAudioFilter
from pipecat.frames.frames import FilterControlFrame, FilterEnableFrame, FilterUpdateSettingsFrame

from ._stream import BlockEnhancer, StreamReports


class CorvaneFilter(StreamReports, BaseAudioFilter):
    """Enhances the speech in a transport's audio.

    model: a corvane.EnhancerModel, or None for the one that suits the
    transport's rate (PloverL below 32 kHz, WrenL from 32 kHz); vad: a
    corvane.VadSettings for the speech decision; num_channels: the
    transport's input channels (interleaved)."""

    def __init__(self, model=None, vad=None, num_channels=1):
        self._model, self._vad, self._num_channels = model, vad, num_channels
        self._stream = None
        self._bypass = False

    async def start(self, sample_rate: int):
        if self._stream is not None:
            self._stream.close()
        self._stream = BlockEnhancer(sample_rate, self._num_channels, self._model, self._vad)
        self._stream.bypass = self._bypass

    async def stop(self):
        if self._stream is not None:
            self._stream.close()
            self._stream = None

    async def process_frame(self, frame: FilterControlFrame):
        if isinstance(frame, FilterEnableFrame):
            self.bypass = not frame.enable
        elif isinstance(frame, FilterUpdateSettingsFrame):
            for name, value in frame.settings.items():
                if name == "bypass":
                    self.bypass = bool(value)
                else:
                    logger.warning(f"{self}: no setting '{name}' (the filter has 'bypass')")

    async def filter(self, audio: bytes) -> bytes:
        if self._stream is None:
            raise RuntimeError("CorvaneFilter.filter before start: the transport gives the rate at start")
        if len(audio) % 2:
            raise ValueError(f"{len(audio)} bytes of int16 PCM is not a whole number of samples")
        # The framework's bytes in and out are the only per-chunk allocations.
        return self._stream.process(np.frombuffer(audio, np.int16)).tobytes()

