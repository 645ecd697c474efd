"""A run's checkpoint: everything a resumed run needs to continue bit for bit.

The file is the magic, the SHA-256 of the payload and the payload (a
`torch.save` of a dict). It is written to a temporary file, synced and
renamed over the last one, which first moves to `checkpoint.prev.pt`: a run
killed at any moment leaves at least one whole checkpoint behind, and a
truncated or corrupt one is recognised by its checksum rather than loaded.
"""
import hashlib
import io
import os

import torch

MAGIC = b"CVTCKPT1"
HEADER = len(MAGIC) + 32
NAME = "checkpoint.pt"
PREVIOUS = "checkpoint.prev.pt"


class CheckpointError(Exception):
    pass


def paths(out_dir):
    """(latest, previous) checkpoint paths of a run directory."""
    return os.path.join(out_dir, NAME), os.path.join(out_dir, PREVIOUS)


def exists(out_dir) -> bool:
    return any(os.path.exists(p) for p in paths(out_dir))


def _sync_directory(directory):
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write(out_dir, state: dict) -> str:
    latest, previous = paths(out_dir)
    buffer = io.BytesIO()
    torch.save(state, buffer)
    payload = buffer.getvalue()
    tmp = latest + ".tmp"
    with open(tmp, "wb") as f:
        f.write(MAGIC + hashlib.sha256(payload).digest() + payload)
        f.flush()
        os.fsync(f.fileno())
    if os.path.exists(latest):
        os.replace(latest, previous)
    os.replace(tmp, latest)
    _sync_directory(out_dir)
    return latest


def read(path) -> dict:
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER or data[:len(MAGIC)] != MAGIC:
        raise CheckpointError(f"{path}: not a checkpoint of this tool, or cut short "
                              f"({len(data)} bytes)")
    payload = data[HEADER:]
    if hashlib.sha256(payload).digest() != data[len(MAGIC):HEADER]:
        raise CheckpointError(f"{path}: truncated or corrupt (its checksum does not match)")
    try:
        return torch.load(io.BytesIO(payload))
    except Exception as e:  # a payload that matches its checksum but not this tool's layout
        raise CheckpointError(f"{path}: unreadable ({e})") from e


def read_latest(out_dir, log) -> dict:
    """The newest whole checkpoint of a run: the latest, or the previous one
    when the latest is missing or damaged (said through `log`)."""
    problems = []
    for path in paths(out_dir):
        if not os.path.exists(path):
            problems.append(f"{path}: missing")
            continue
        try:
            state = read(path)
        except CheckpointError as e:
            problems.append(str(e))
            log(f"{e}; trying the previous checkpoint")
            continue
        if problems:
            log(f"resuming from {path}: " + "; ".join(problems))
        return state
    raise SystemExit("cannot resume: " + "; ".join(problems))
