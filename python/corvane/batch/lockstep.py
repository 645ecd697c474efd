"""Files of one worker enhanced in lockstep: the worker runs several tasks at
once, one thread each, and every file's next 10 ms hop waits for the hops of
the other files of its model, so that all of them go through the network in
one call of libcorvane_lockstep.so (each weight read once for all files).
A file joins when its task starts and leaves when it ends; the others carry
on undisturbed, and each comes out as it would on its own.

The library is looked up in $CORVANE_LOCKSTEP_LIBRARY, then beside the
libcorvane.so the package loaded; without it the worker enhances its files
one stream each, as before.
"""
import ctypes
import os
import threading

import numpy as np

import corvane
from corvane import _bindings

# Streams of one model that a worker steps together: enough for the
# products to read each weight once for several files, few enough for one
# core to run them within the tasks' patience.
STREAMS_PER_WORKER = 8
# Hops one library call may run (the speech decisions' buffer).
_MAX_HOPS_PER_CALL = 128


class _Stream(ctypes.Structure):
    _fields_ = [("sample_rate", ctypes.c_uint32), ("channels", ctypes.c_uint16), ("level", ctypes.c_float),
                ("voice_gain", ctypes.c_float), ("speech_hold_duration", ctypes.c_float),
                ("sensitivity", ctypes.c_float), ("minimum_speech_duration", ctypes.c_float)]


def _library_path():
    if os.environ.get("CORVANE_LOCKSTEP_LIBRARY"):
        return os.environ["CORVANE_LOCKSTEP_LIBRARY"]
    # Beside the libcorvane.so the package loaded, else the loader's search.
    directory = os.path.dirname(getattr(_bindings._lib, "_name", "") or "")
    return os.path.join(directory, "libcorvane_lockstep.so") if directory else "libcorvane_lockstep.so"


def _load():
    try:
        lib = ctypes.CDLL(_library_path())
    except OSError:
        return None
    lib.corvane_lockstep_create.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int32, ctypes.c_uint32]
    lib.corvane_lockstep_create.restype = ctypes.c_int32
    lib.corvane_lockstep_destroy.argtypes = [ctypes.c_void_p]
    lib.corvane_lockstep_destroy.restype = None
    lib.corvane_lockstep_open.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Stream), ctypes.POINTER(ctypes.c_uint32)]
    lib.corvane_lockstep_open.restype = ctypes.c_int32
    lib.corvane_lockstep_close.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.corvane_lockstep_close.restype = ctypes.c_int32
    lib.corvane_lockstep_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                             ctypes.POINTER(ctypes.c_uint8)]
    lib.corvane_lockstep_process.restype = ctypes.c_int32
    lib.corvane_lockstep_process_hops.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint32,
                                                  ctypes.POINTER(ctypes.c_uint8)]
    lib.corvane_lockstep_process_hops.restype = ctypes.c_int32
    return lib


_lib = None
_lib_loaded = False
_groups = {}
_groups_lock = threading.Lock()


def available():
    """Whether this process can run files in lockstep."""
    global _lib, _lib_loaded
    with _groups_lock:
        if not _lib_loaded:
            _lib, _lib_loaded = _load(), True
        return _lib is not None


class LockstepError(RuntimeError):
    pass


def _check(status, what):
    if status != 0:
        raise LockstepError(f"lockstep {what} failed with status {status}")


class _Group:
    """The streams of one model in this process and their shared steps.

    A member hands over a block of hops at a time. Once every member has one,
    the thread that completed the set runs as many hops as the shortest
    block holds, all members together, in one library call; members whose
    block is done go on (reading their next block), the others wait for the
    next set. Synchronising per block instead of per hop keeps the threads'
    hand-overs off the per-hop cost."""

    def __init__(self, model):
        handle = ctypes.c_void_p()
        _check(_lib.corvane_lockstep_create(ctypes.byref(handle), int(model), STREAMS_PER_WORKER), "creation")
        self.handle = handle
        self.cond = threading.Condition()
        self.members = set()   # open slots
        self.pending = {}      # slot -> [address of its next frame, hops left, bytes per frame, decisions]
        self.failure = None
        self.frames = (ctypes.c_void_p * STREAMS_PER_WORKER)()
        self.speech = (ctypes.c_uint8 * (STREAMS_PER_WORKER * _MAX_HOPS_PER_CALL))()

    def open(self, stream):
        slot = ctypes.c_uint32()
        with self.cond:
            # More tasks than slots (a worker with more threads): wait for one.
            while len(self.members) == STREAMS_PER_WORKER:
                self.cond.wait()
            _check(_lib.corvane_lockstep_open(self.handle, ctypes.byref(stream), ctypes.byref(slot)), "open")
            self.members.add(slot.value)
        return slot.value

    def close(self, slot):
        with self.cond:
            self.members.discard(slot)
            self.pending.pop(slot, None)
            self.frames[slot] = None
            _check(_lib.corvane_lockstep_close(self.handle, slot), "close")
            # The others may all be waiting for this one.
            self._run_while_complete()
            self.cond.notify_all()

    def process_hops(self, slot, block, hops, frame_samples):
        """Enhances `hops` consecutive frames of `block` in place; one speech decision per hop."""
        if hops == 0:
            return []
        entry = [block.ctypes.data, hops, frame_samples * 4, []]
        with self.cond:
            self.pending[slot] = entry
            self._run_while_complete()
            while entry[1] > 0 and self.failure is None:
                self.cond.wait()
            if self.failure:
                raise LockstepError(self.failure)
        return entry[3]

    def _run_while_complete(self):
        while self.members and self.failure is None and len(self.pending) == len(self.members):
            hops = min(min(e[1] for e in self.pending.values()), _MAX_HOPS_PER_CALL)
            for s, e in self.pending.items():
                self.frames[s] = e[0]
            status = _lib.corvane_lockstep_process_hops(self.handle, self.frames, hops, self.speech)
            if status != 0:
                self.failure = f"lockstep processing failed with status {status}"
                break
            for s, e in list(self.pending.items()):
                e[3].extend(bool(self.speech[i * STREAMS_PER_WORKER + s]) for i in range(hops))
                e[0] += hops * e[2]
                e[1] -= hops
                if e[1] == 0:
                    del self.pending[s]
        self.cond.notify_all()


def _group(model):
    """The model's group in this process, or None for a model that cannot
    run in lockstep (one without a network, as in test builds)."""
    with _groups_lock:
        if model not in _groups:
            try:
                _groups[model] = _Group(model)
            except LockstepError:
                _groups[model] = None
        return _groups[model]


class LockstepEnhancer:
    """What audio.py uses of corvane.Enhancer, for one file of a lockstep
    group: frames of one hop, enhanced in place, with the detector's verdict."""

    def __init__(self, group, rate, channels, hop, vad=None):
        def setting(value):
            return -1.0 if value is None else float(value)
        vad = vad or corvane.VadSettings()
        stream = _Stream(rate, channels, -1.0, -1.0, setting(vad.speech_hold_duration), setting(vad.sensitivity),
                         setting(vad.minimum_speech_duration))
        self._group = group
        self._slot = group.open(stream)
        self._samples = hop * channels

    def process_with_vad(self, frame):
        return self.process_hops(frame, 1)[0]

    def process_hops(self, block, hops):
        """The first `hops` frames of `block` (frame after frame, C order),
        enhanced in place; the detector's decision for each."""
        if block.dtype != np.float32 or not block.flags.c_contiguous or block.size < hops * self._samples:
            raise ValueError(f"lockstep frames are {self._samples} contiguous float32 samples each")
        return self._group.process_hops(self._slot, block, hops, self._samples)

    def close(self):
        if getattr(self, "_slot", None) is not None:
            self._group.close(self._slot)
            self._slot = None

    # A task that fails between making its enhancer and using it must still
    # leave the group, or the other files would wait for its hops for ever.
    __del__ = close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def make_enhancer(rate, channels, hop, model, vad=None):
    """corvane.Enhancer's arguments: a lockstep member of the model's group,
    or an Enhancer of its own where lockstep is not possible."""
    # The same checks and messages as an Enhancer of its own, before a slot is taken.
    corvane.enhancer.check_settings(rate, channels, hop, vad)
    group = _group(model) if available() else None
    if group is None:
        return corvane.Enhancer(rate, channels, hop, model, vad=vad)
    return LockstepEnhancer(group, rate, channels, hop, vad)


def enhance_file(job, settings):
    """audio.enhance_file, in lockstep with this worker's other files."""
    from . import audio
    return audio.enhance_file(job, settings, make_enhancer=make_enhancer)
