"""The `Enhancer` that Python code uses: the generated one, with every setting
and frame that the library would refuse refused here first, as an exception
that names the parameter, the value and what is accepted.

The library itself answers a bad setting with one fixed text for all of them
("Audio configuration (samplerate, num_channels, num_frames) is not
supported") and a bad frame with another; the limits below are the library's
own (its processor's and its detector's), so a value accepted here is one the
library accepts.
"""
import numbers

import numpy as np

from . import _bindings

MIN_SAMPLE_RATE, MAX_SAMPLE_RATE = 8000, 192000
MAX_CHANNELS = 0xFFFF
MAX_SAMPLES_PER_CHANNEL = 1 << 24
# Planar frames pass their channel pointers through a fixed table of 16.
MAX_PLANAR_CHANNELS = 16
SENSITIVITY_RANGE = (1.0, 15.0)
MINIMUM_SPEECH_RANGE = (0.0, 1.0)
# The detector holds speech for at most 20 hops (0.2 s with 10 ms hops).
MAX_HOLD_HOPS = 20


class EnhancerArgumentError(_bindings.EnhancerError, ValueError):
    """A setting or frame the library would refuse, caught before the call.

    `parameter` names it as the constructor or method does (`sample_rate`,
    `vad.sensitivity`, `frame`), `value` is what was given and `low`..`high`
    (in `unit`) what is accepted."""

    def __init__(self, parameter, value, low, high, unit="", message=None):
        self.parameter, self.value, self.low, self.high, self.unit = parameter, value, low, high, unit
        suffix = f" {unit}" if unit else ""
        super().__init__(message or f"{parameter} is {_shown(value)}{suffix}, outside the accepted {_accepted(low, high, unit)}")

    def __reduce__(self):
        # Pickled whole (as Dask sends a worker's exceptions), not from args.
        return type(self), (self.parameter, self.value, self.low, self.high, self.unit, self.message)


def library_hop(sample_rate):
    """Samples in one 10 ms hop at `sample_rate`, rounded in single precision
    half away from zero exactly as the library does (22050 Hz gives 221)."""
    x = np.float32(np.float32(np.float32(160) / np.float32(16000)) * np.float32(sample_rate))
    return int(np.float32(x + np.float32(0.49999997)))


def max_speech_hold(sample_rate):
    """The longest detector hold the library accepts at `sample_rate`, in seconds (single precision)."""
    return np.float32(np.float32(MAX_HOLD_HOPS) * np.float32(library_hop(sample_rate))) / np.float32(sample_rate)


def _shown(value):
    return str(value) if isinstance(value, numbers.Integral) else f"{value:g}"


def _accepted(low, high, unit):
    return f"{_shown(low)} to {_shown(high)}" + (f" {unit}" if unit else "")


def _integer(name, value, low, high, unit=""):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer from {_accepted(low, high, unit)}, "
                        f"not {type(value).__name__} ({value!r})")
    if not low <= value <= high:
        raise EnhancerArgumentError(name, value, low, high, unit)


def _number(name, value, low, high, unit=""):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number from {_accepted(low, high, unit)}, "
                        f"not {type(value).__name__} ({value!r})")
    # The library compares the single-precision value; NaN fails every test.
    if not low <= np.float32(value) <= high:
        raise EnhancerArgumentError(name, value, float(low), float(high), unit)


def check_settings(sample_rate, num_channels, samples_per_channel, vad=None):
    """Raises TypeError or EnhancerArgumentError for a setting the library would refuse."""
    _integer("sample_rate", sample_rate, MIN_SAMPLE_RATE, MAX_SAMPLE_RATE, "Hz")
    _integer("num_channels", num_channels, 1, MAX_CHANNELS)
    _integer("samples_per_channel", samples_per_channel, 1, MAX_SAMPLES_PER_CHANNEL)
    if vad is None:
        return
    if not isinstance(vad, _bindings.VadSettings):
        raise TypeError(f"vad must be a corvane.VadSettings, not {type(vad).__name__}")
    if vad.speech_hold_duration is not None:
        _number("vad.speech_hold_duration", vad.speech_hold_duration, 0.0, max_speech_hold(sample_rate), "s")
    if vad.sensitivity is not None:
        _number("vad.sensitivity", vad.sensitivity, *SENSITIVITY_RANGE)
    if vad.minimum_speech_duration is not None:
        _number("vad.minimum_speech_duration", vad.minimum_speech_duration, *MINIMUM_SPEECH_RANGE, "s")


class Enhancer(_bindings.Enhancer):
    """Corvane audio enhancer: one stream of `num_channels` channels at
    `sample_rate`, handed `samples_per_channel` samples per channel per call
    (10 ms, `library_hop(sample_rate)`, adds no re-blocking latency)."""

    def __init__(self, sample_rate, num_channels, samples_per_channel, model, vad=None):
        """Refuses a setting the library would refuse (TypeError, or
        EnhancerArgumentError, an EnhancerError and a ValueError), naming it."""
        check_settings(sample_rate, num_channels, samples_per_channel, vad)
        super().__init__(sample_rate, num_channels, samples_per_channel, model, vad)
        self.sample_rate, self.num_channels, self.samples_per_channel = sample_rate, num_channels, samples_per_channel
        self._frame_size = num_channels * samples_per_channel

    def _check_interleaved(self, frame):
        if not isinstance(frame, np.ndarray):
            return  # the generated layer names what it wants
        channels, length = self.num_channels, self.samples_per_channel
        if frame.ndim > 1 and frame.shape != (length, channels):
            raise EnhancerArgumentError(
                "frame", frame.size, self._frame_size, self._frame_size,
                message=f"frame has shape {frame.shape}; an interleaved frame of this enhancer has shape "
                        f"({length}, {channels}) (samples, channels) or ({self._frame_size},); "
                        f"for one array per channel use process_planar")
        if frame.size != self._frame_size:
            raise EnhancerArgumentError(
                "frame", frame.size, self._frame_size, self._frame_size,
                message=f"frame holds {frame.size} samples; this enhancer takes {self._frame_size} "
                        f"({channels} channel{'s' if channels > 1 else ''} x {length} samples per channel)")

    def process(self, frame):
        """Enhances one interleaved frame in place: a float32 array of shape
        (samples_per_channel, num_channels) or (samples_per_channel * num_channels,)."""
        self._check_interleaved(frame)
        super().process(frame)

    def process_with_vad(self, frame):
        """As `process`; returns True when the detector hears speech after this frame."""
        self._check_interleaved(frame)
        return super().process_with_vad(frame)

    def process_planar(self, channels):
        """Enhances one frame given as one float32 array of samples_per_channel
        samples per channel (a list of arrays, or an array of shape
        (num_channels, samples_per_channel)), in place."""
        if self.num_channels > MAX_PLANAR_CHANNELS:
            raise EnhancerArgumentError(
                "channels", self.num_channels, 1, MAX_PLANAR_CHANNELS,
                message=f"planar frames take at most {MAX_PLANAR_CHANNELS} channels and this enhancer has "
                        f"{self.num_channels}; use process with an interleaved frame")
        count = len(channels)
        if count != self.num_channels:
            raise EnhancerArgumentError(
                "channels", count, self.num_channels, self.num_channels,
                message=f"channels holds {count} arrays; this enhancer takes {self.num_channels}, one per channel")
        for i, channel in enumerate(channels):
            size = getattr(channel, "size", None)
            if isinstance(channel, np.ndarray) and (channel.ndim != 1 or size != self.samples_per_channel):
                raise EnhancerArgumentError(
                    f"channels[{i}]", size, self.samples_per_channel, self.samples_per_channel,
                    message=f"channels[{i}] has shape {channel.shape}; every channel of this enhancer is "
                            f"({self.samples_per_channel},)")
        super().process_planar(channels)
