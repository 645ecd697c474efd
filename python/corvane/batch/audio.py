"""Enhancing one file on a worker: read with libsndfile, run it through the
library in 10 ms frames as a real-time host would, remove the output delay so
the result lines up with the input, and write it atomically.

Everything here runs inside a Dask worker process (or any process: the
function takes plain values and returns a results row).
"""
import dataclasses
import glob
import math
import os
import secrets
import threading
import time
from typing import List, Optional

import numpy as np
import soundfile

import corvane

from . import inputs

# Model names as the command line uses them, and the library's slots.
MODELS = {
    "plover-l": corvane.EnhancerModel.PloverL,
    "wren-s": corvane.EnhancerModel.WrenS,
    "wren-l": corvane.EnhancerModel.WrenL,
}

# The look-ahead (in hops) each embedded model declares. The exported
# interface does not report the output delay, so it is computed here the way
# the processor computes it for frames of exactly one hop:
# (look-ahead + 1) hops, the extra hop being the STFT's.
LOOKAHEAD_HOPS = {"plover-l": 2, "wren-s": 2, "wren-l": 2}

# Containers a new output may be given with --format, and the sample format a
# file gets when its container changes (as corvane-enhance does).
OUTPUT_FORMATS = {
    "wav": ("WAV", "FLOAT", ".wav"),
    "flac": ("FLAC", "PCM_24", ".flac"),
    "ogg": ("OGG", "VORBIS", ".ogg"),
}
# An output whose extension differs from its input's gets the container its
# extension names.
EXTENSION_FORMATS = {".wav": "wav", ".flac": "flac", ".ogg": "ogg", ".oga": "ogg"}

# Sample formats that hold values beyond full scale; every other one is an
# integer-like format, into which the output is clipped rather than wrapped.
UNCLIPPED_SUBTYPES = {"FLOAT", "DOUBLE", "VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III"}

# Hidden temporary files are named ".<final name>" + PARTIAL_MARK + "<pid>-<random>".
PARTIAL_MARK = ".partial-"

# Hops read and processed per block: one second of audio.
HOPS_PER_BLOCK = 100

# Set when this process is asked to stop (a local worker on Ctrl-C or a
# hang-up): the file in progress is abandoned at its next block, leaving
# nothing behind, and its row says INTERRUPTED, which the table never records
# (the file is as if never started).
STOP = threading.Event()
INTERRUPTED = "interrupted"


class Stopped(Exception):
    """This process was asked to stop (STOP)."""


@dataclasses.dataclass(frozen=True)
class Settings:
    """What a run asks of every file. Only what the exported interface can set."""
    model: Optional[str] = None          # None: plover-l below 32 kHz, wren-l from 32 kHz
    vad_sensitivity: Optional[float] = None
    vad_hold: Optional[float] = None
    vad_min_speech: Optional[float] = None
    format: Optional[str] = None         # None: the input's own container and sample format
    vad_labels: bool = False

    def vad(self):
        return corvane.VadSettings(speech_hold_duration=self.vad_hold, sensitivity=self.vad_sensitivity,
                                   minimum_speech_duration=self.vad_min_speech)

    def key(self):
        """The settings as the results table records them; a rerun redoes rows that differ."""
        def show(value):
            return "" if value is None else repr(value)
        return (f"model={self.model or 'auto'};format={self.format or 'same'};labels={int(self.vad_labels)};"
                f"vad-sensitivity={show(self.vad_sensitivity)};vad-hold={show(self.vad_hold)};"
                f"vad-min-speech={show(self.vad_min_speech)}")


@dataclasses.dataclass(frozen=True)
class Job:
    """One file: where it is, where its results go, and how the table names them."""
    input: str                 # absolute path
    output: str                # absolute path
    labels: Optional[str]      # absolute path of the label file, when asked for
    name: str                  # the input as the results table shows it
    output_name: str           # the output as the results table shows it
    refusal: Optional[str] = None  # why the job is not run (a path it must not write); then no output


def model_for(rate, settings):
    # The model whose native rate is nearer the input's, as corvane-enhance picks.
    return settings.model or ("plover-l" if rate < 32000 else "wren-l")


def hop_length(rate):
    """Samples in one 10 ms hop at `rate`, rounded in single precision half
    away from zero exactly as the library does (22050 Hz gives 221). A frame of
    any other length would add re-blocking latency."""
    seconds = np.float32(160) / np.float32(16000)
    x = np.float32(np.float32(rate) * seconds)
    return int(np.float32(x + np.float32(0.49999997)))


def output_delay(model, rate):
    return (LOOKAHEAD_HOPS[model] + 1) * hop_length(rate)


def file_stamp(path):
    """Size and modification time: what tells a rerun that a file is unchanged."""
    st = os.stat(path)
    return f"{st.st_size}:{st.st_mtime_ns}"


def partial_pattern(final_path):
    directory, name = os.path.split(final_path)
    return os.path.join(glob.escape(directory), "." + glob.escape(name) + PARTIAL_MARK + "*")


def remove_partials(final_path):
    """Removes the temporary files that writers of `final_path` left behind."""
    for path in glob.glob(partial_pattern(final_path)):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


class PendingFile:
    """A hidden file next to the final one, renamed over it only once complete,
    so a failed, killed or interrupted task never leaves a truncated file under
    the final name. The pid in the name tells which process is writing it."""

    def __init__(self, final_path):
        directory, name = os.path.split(final_path)
        self.final = final_path
        self.path = os.path.join(directory, f".{name}{PARTIAL_MARK}{os.getpid()}-{secrets.token_hex(4)}")

    def commit(self):
        os.replace(self.path, self.final)

    def discard(self):
        try:
            os.remove(self.path)
        except FileNotFoundError:
            pass


def extension(path):
    return os.path.splitext(path)[1].lower()


def output_format(input_path, output_path, input_format, input_subtype):
    """(container, sample format) of the output, from its extension: the
    input's own when the container stays, so a 16-bit WAV stays 16-bit; else
    the container's usual one."""
    if extension(output_path) == extension(input_path):
        return input_format, input_subtype
    name = EXTENSION_FORMATS.get(extension(output_path))
    if name is None:
        raise ValueError(f"cannot tell the output format from {os.path.basename(output_path)} "
                         f"(use .wav, .flac or .ogg)")
    container, subtype, _ = OUTPUT_FORMATS[name]
    if container == input_format:
        return input_format, input_subtype
    return container, subtype


class SpeechTrack:
    """The detector's decision per hop, placed on the aligned output."""

    def __init__(self, hop, delay):
        self.hop, self.delay = hop, delay
        self.decisions = bytearray()

    def add(self, speech):
        self.decisions.append(1 if speech else 0)

    def segments(self, length):
        """[start, end) sample ranges of speech within the first `length` aligned samples."""
        found, start = [], None
        for k, speech in enumerate(self.decisions):
            first = k * self.hop - self.delay
            if first >= length:
                break
            if speech and start is None:
                start = max(first, 0)
            elif not speech and start is not None:
                if first > start:
                    found.append((start, first))
                start = None
        if start is not None:
            end = min(len(self.decisions) * self.hop - self.delay, length)
            if end > start:
                found.append((start, end))
        return found

    def fraction(self, length):
        if length <= 0:
            return None
        return sum(end - start for start, end in self.segments(length)) / length

    def write_labels(self, path, length, rate):
        with open(path, "w") as f:
            for start, end in self.segments(length):
                f.write(f"{start / rate:.6f}\t{end / rate:.6f}\tspeech\n")


def level_dbfs(sum_of_squares, samples):
    """RMS level over every sample of every channel, in dB re full scale (a
    full-scale square wave is 0 dBFS); None for no samples, -inf for silence."""
    if samples == 0:
        return None
    if sum_of_squares <= 0:
        return float("-inf")
    return 10.0 * math.log10(sum_of_squares / samples)


def _enhance(job, settings, row, started, make_enhancer):
    with soundfile.SoundFile(job.input) as source:
        inputs.check_opened(job.input, source)
        rate, channels = source.samplerate, source.channels
        row.update(sample_rate=rate, channels=channels)
        model = model_for(rate, settings)
        row["model"] = model
        hop, delay = hop_length(rate), output_delay(model, rate)
        container, subtype = output_format(job.input, job.output, source.format, source.subtype)
        if not soundfile.check_format(container, subtype):
            raise ValueError(f"libsndfile cannot write {container} with {subtype} samples (choose one with --format)")
        clip = subtype not in UNCLIPPED_SUBTYPES
        # A fresh enhancer for every file: the exported interface cannot reset
        # one, and a reused one would start this file with the last one's
        # network and detector state. The library keeps the model loaded.
        try:
            enhancer = make_enhancer(rate, channels, hop, MODELS[model], vad=settings.vad())
        except corvane.EnhancerArgumentError as e:
            if e.parameter != "sample_rate":
                raise
            # Worded as corvane-enhance words it.
            raise ValueError(f"sample rate {rate} Hz is not supported ({e.low} to {e.high} Hz)") from None

        os.makedirs(os.path.dirname(job.output) or ".", exist_ok=True)
        audio = PendingFile(job.output)
        labels = PendingFile(job.labels) if job.labels else None
        try:
            with enhancer, soundfile.SoundFile(audio.path, "w", rate, channels, subtype, format=container) as sink:
                block = np.zeros((HOPS_PER_BLOCK * hop, channels), dtype=np.float32)
                speech = SpeechTrack(hop, delay)
                read_total = produced = written = 0
                in_squares = out_squares = 0.0
                at_end = False
                # The processor's output sample j is input sample j - delay: the
                # first `delay` samples are dropped, and after the end zeros are
                # fed until every input sample has come out.
                while not at_end or written < read_total:
                    if STOP.is_set():
                        raise Stopped
                    if at_end:
                        block.fill(0.0)
                        got = 0
                        hops = min(HOPS_PER_BLOCK, -(-(read_total + delay - produced) // hop))
                    else:
                        got = inputs.read_block(source, block, read_total)
                        block[got:] = 0.0
                        at_end = got < len(block)
                        read_total += got
                        flat = block[:got].reshape(-1)
                        in_squares += float(np.dot(flat, flat))
                        hops = -(-got // hop)
                    if hasattr(enhancer, "process_hops"):  # the block in one call (batch/lockstep.py)
                        decisions = enhancer.process_hops(block, hops)
                    else:
                        decisions = [enhancer.process_with_vad(block[k * hop:(k + 1) * hop].reshape(-1))
                                     for k in range(hops)]
                    for decision in decisions:
                        speech.add(decision)
                    first = produced - delay  # aligned index of the block's first sample
                    produced += hops * hop
                    lo, hi = max(written, first), min(produced - delay, read_total)
                    if hi > lo:
                        out = block[lo - first:hi - first]
                        if clip:
                            np.clip(out, -1.0, 1.0, out=out)
                        sink.write(out)
                        flat = out.reshape(-1)
                        out_squares += float(np.dot(flat, flat))
                        written = hi
            if labels:
                speech.write_labels(labels.path, written, rate)
                labels.commit()
                row["vad_labels"] = os.path.basename(job.labels)
            audio.commit()
        finally:
            audio.discard()
            if labels:
                labels.discard()

    seconds = time.perf_counter() - started
    duration = read_total / rate
    row.update(duration_s=duration, status="done", processing_s=seconds,
               real_time_factor=seconds / duration if duration > 0 else None,
               speech_fraction=speech.fraction(written),
               level_in_dbfs=level_dbfs(in_squares, read_total * channels),
               level_out_dbfs=level_dbfs(out_squares, written * channels),
               output_stamp=file_stamp(job.output))


def enhance_file(job, settings, make_enhancer=corvane.Enhancer):
    """Enhances one file and returns its results row. A file that cannot be
    read, processed or written gives a row with status "failed" and the reason;
    nothing is left under the output's name then. `make_enhancer` takes
    corvane.Enhancer's arguments and gives what processes the file's frames
    (the lockstep module's enhancer runs it together with other files)."""
    started = time.perf_counter()
    row = dict(input=job.name, output=job.output_name, model=settings.model or "", settings=settings.key())
    try:
        if STOP.is_set():
            raise Stopped
        row["input_stamp"] = file_stamp(job.input)
        _enhance(job, settings, row, started, make_enhancer)
    except Stopped:
        row.update(status=INTERRUPTED, error="interrupted", processing_s=time.perf_counter() - started)
    except Exception as e:  # noqa: BLE001 - every failure of one file becomes its row
        message = getattr(e, "message", None) or str(e) or type(e).__name__
        row.update(status="failed", error=" ".join(message.split()), processing_s=time.perf_counter() - started)
    return row


def enhance_files(jobs: List[Job], settings: Settings):
    """The same, in this process one after the other (no Dask)."""
    return [enhance_file(job, settings) for job in jobs]
