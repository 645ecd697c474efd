"""Running model files through the command-line enhancer, and what a model
file says about itself.

The exported C interface only runs the models embedded in the library, at
their default level; `corvane-enhance` also loads a model file by path,
takes an enhancement level, and returns its output already aligned with the
input (it knows the processor's delay) and of the same length.
"""
import os
import re
import struct
import subprocess
import time
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor, wait

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_ENHANCER = os.path.join(PROJECT, "build", "release", "tools", "corvane-enhance")

MODEL_FILE_MAGIC = bytes([0xA1, 0xC0, 0x05, 0x71, 0xC5])
# Catalogue families and their native rates. A training stage of a family at
# the other rate carries the family's identifier with the rate changed
# ("wren-l-16khz-..."); the enhancer loads it too.
FAMILIES = {"plover-l": 16000, "wren-s": 48000, "wren-l": 48000}
FAMILY_SYSTEM_NAMES = {"plover-l": "PloverL", "wren-s": "WrenS", "wren-l": "WrenL"}


class EnhancerError(RuntimeError):
    pass


def _varint(data, pos):
    first = data[pos]
    if first <= 250:
        return first, pos + 1
    width = {0xFB: 2, 0xFC: 4, 0xFD: 8}.get(first)
    if width is None:
        raise ValueError("bad varint")
    return int.from_bytes(data[pos + 1:pos + 1 + width], "little"), pos + 1 + width


def model_id(path):
    """The identifier in a model file's header, e.g. "wren-s-48khz-kg8kp9qm-v52"."""
    with open(path, "rb") as f:
        head = f.read(2)
        if len(head) < 2:
            raise ValueError(f"{path}: too short for a model file")
        header = f.read(struct.unpack("<H", head)[0])
    if header[:5] != MODEL_FILE_MAGIC:
        raise ValueError(f"{path}: not a Corvane model file (bad magic)")
    _, pos = _varint(header, 5)  # format version
    length, pos = _varint(header, pos)
    return header[pos:pos + length].decode("utf-8")


class ModelInfo:
    """family ("wren-s"), rate (the file's native rate) and whether it is a
    catalogue model (its family at the family's own rate) or a training stage."""

    def __init__(self, ident):
        self.id = ident
        self.family = next((f for f in sorted(FAMILIES, key=len, reverse=True) if ident.startswith(f + "-")), None)
        m = re.search(r"-(\d+)khz-", ident)
        self.rate = int(m.group(1)) * 1000 if m else None
        if self.rate is None and self.family:
            self.rate = FAMILIES[self.family]
        self.catalogue = self.family is not None and self.rate == FAMILIES[self.family]

    @property
    def system_name(self):
        return FAMILY_SYSTEM_NAMES.get(self.family, self.family or self.id)


def model_info(path):
    return ModelInfo(model_id(path))


def check_enhancer(path):
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise EnhancerError(f"enhancer {path} not found: build it (cmake --build build/release --target "
                            "corvane-enhance) or pass --enhancer")


def command(enhancer, model=None, model_file=None, level=None):
    """The enhancer's options for one model: a catalogue name (wren-s, ...) or a file."""
    cmd = [enhancer]
    if model_file:
        cmd += ["--model-file", model_file]
    elif model:
        cmd += ["--model", model]
    if level is not None:
        cmd += ["--level", f"{float(level):g}"]
    return cmd


SUMMARY = re.compile(r" in ([0-9.]+) s, real-time factor")


def run_one(options, src, dst):
    """Enhances src into dst; returns the seconds of processing the enhancer
    reports (its read-process-write loop, model loading excluded)."""
    started = time.time()
    try:
        p = subprocess.run(options + [src, dst], capture_output=True, text=True)
    except OSError as e:  # e.g. the binary is being relinked by a build right now
        raise EnhancerError(f"cannot run {options[0]}: {e.strerror}") from e
    if p.returncode != 0:
        last = (p.stderr.strip().splitlines() or [f"exit status {p.returncode}"])[-1]
        raise EnhancerError(last)
    m = SUMMARY.search(p.stdout)
    return float(m.group(1)) if m else time.time() - started


def run_many(options, jobs, progress=None, workers=1):
    """jobs: [(src, dst)], run `workers` at a time. Stops at the first failure
    (a model file that does not load fails on every file alike): no new file
    starts after it, and it is raised."""
    if workers <= 1:
        seconds = {}
        for i, (src, dst) in enumerate(jobs):
            seconds[dst] = run_one(options, src, dst)
            if progress:
                progress(i + 1, len(jobs))
        return seconds
    seconds = {}
    with ThreadPoolExecutor(max_workers=workers) as pool:
        pending = {pool.submit(run_one, options, src, dst): dst for src, dst in jobs}
        while pending:
            done, _ = wait(pending, return_when=FIRST_EXCEPTION)
            for future in done:
                dst = pending.pop(future)
                if future.exception() is not None:
                    for other in pending:
                        other.cancel()
                    raise future.exception()
                seconds[dst] = future.result()
                if progress:
                    progress(len(seconds), len(jobs))
    return seconds
