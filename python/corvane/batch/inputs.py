"""What an input must be before its enhancement can be trusted: complete, and
holding audio.

libsndfile takes a data length that runs past the end of a WAV, Wave64, CAF,
AIFF or AU file as a mistake of the header and reports the frames present without a
word, so a cut-off recording (a copy that stopped, a full disk) would pass as
a shorter, complete one. The header's own length tells them apart; for other
containers the decoder stopping before the frames it announced does.
"""
import os
import stat
import struct

import soundfile

# A length field that stands for "not known when the header was written".
UNKNOWN_LENGTH = 0xFFFFFFFF
# The frames libsndfile reports for a stream whose length it cannot tell (Ogg from a pipe).
UNKNOWN_FRAMES = 2 ** 63 - 1


class InputError(ValueError):
    """The input is truncated or holds no audio."""


def _riff(f, size, endian, rf64):
    # Chunks of 4-byte identifiers and 4-byte lengths, padded to even lengths,
    # from byte 12; an RF64 file keeps its 64-bit lengths in the "ds64" chunk.
    ds64_data, at = None, 12
    while at + 8 <= size:
        f.seek(at)
        name, length = struct.unpack(endian + "4sI", f.read(8))
        if name == b"ds64":
            sizes = f.read(16)
            if len(sizes) == 16:
                ds64_data = struct.unpack("<Q", sizes[8:])[0]
        elif name == b"data":
            if length != UNKNOWN_LENGTH:
                return length, at + 8
            if rf64 and ds64_data is not None:
                return ds64_data, at + 8
            return None
        at += 8 + length + (length & 1)
    return None


def _aiff(f, size):
    # Big-endian chunks from byte 12; "SSND" starts with an offset and a block size.
    at = 12
    while at + 16 <= size:
        f.seek(at)
        name, length, offset = struct.unpack(">4sII", f.read(12))
        if name == b"SSND":
            if length < 8 or offset > length - 8:
                return None
            return length - 8 - offset, at + 16 + offset
        at += 8 + length + (length & 1)
    return None


# Sony Wave64's identifiers: 16-byte GUIDs whose first four bytes spell the RIFF names.
W64_RIFF = b"riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00"
W64_WAVE = b"wave\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a"
W64_DATA = b"data\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a"


def _wave64(f, size):
    # GUIDs and 64-bit little-endian lengths that count the 24-byte chunk
    # header, chunks aligned to 8 bytes, from byte 40.
    at = 40
    while at + 24 <= size:
        f.seek(at)
        guid, length = struct.unpack("<16sQ", f.read(24))
        if length < 24:
            return None
        if guid == W64_DATA:
            return length - 24, at + 24
        if length > size - at:
            return None
        at += (length + 7) & ~7
    return None


def _caf(f, size):
    # 4-byte types and signed 64-bit big-endian lengths from byte 8. "data"
    # starts with a 4-byte edit count; a length of -1 means "up to the end of
    # the file", which leaves nothing to compare.
    at = 8
    while at + 12 <= size:
        f.seek(at)
        name, length = struct.unpack(">4sq", f.read(12))
        if name == b"data":
            return None if length == -1 or length < 4 else (length - 4, at + 16)
        if length < 0 or length > size - at:
            return None
        at += 12 + length
    return None


def data_extent(path):
    """(bytes of audio the header declares, bytes the file holds after the
    header) of a WAV (RIFF, RIFX, RF64), Wave64, CAF, AIFF/AIFC or AU file;
    None for other containers, for a header that leaves the length open (a
    stream written without going back), or when the header cannot be read."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        magic = f.read(40)
        if len(magic) < 12:
            return None
        if magic[:16] == W64_RIFF and magic[24:40] == W64_WAVE:
            found = _wave64(f, size)
        elif magic[:4] == b"caff":
            found = _caf(f, size)
        elif magic[8:12] == b"WAVE" and magic[:4] in (b"RIFF", b"RIFX", b"RF64", b"BW64"):
            found = _riff(f, size, ">" if magic[:4] == b"RIFX" else "<", magic[:4] in (b"RF64", b"BW64"))
        elif magic[:4] == b"FORM" and magic[8:12] in (b"AIFF", b"AIFC"):
            found = _aiff(f, size)
        elif magic[:4] in (b".snd", b"dns."):
            # AU: the data's offset and length follow the magic number.
            offset, length = struct.unpack((">" if magic[:4] == b".snd" else "<") + "II", magic[4:12])
            found = None if length == UNKNOWN_LENGTH else (length, offset)
        else:
            found = None
    if found is None:
        return None
    declared, start = found
    return declared, max(0, size - start)


def check_opened(path, source):
    """Refuses an input (open as `source`) whose header declares more audio
    than the file holds, or that holds no samples."""
    # Only a regular file has a size to compare with; a pipe is read once.
    if stat.S_ISREG(os.stat(path).st_mode):
        extent = data_extent(path)
        if extent is not None and extent[1] < extent[0]:
            raise InputError(f"truncated: its header declares {extent[0]} bytes of audio, "
                             f"the file holds {extent[1]}")
    if source.frames <= 0:
        raise InputError("holds no audio (its header declares no samples)")


def read_block(source, block, read_total):
    """Reads the next block into `block` and returns how many frames came;
    fewer than asked only at the end of the frames the header declares."""
    if source.frames == UNKNOWN_FRAMES:
        return len(source.read(len(block), dtype="float32", always_2d=True, out=block))
    wanted = min(len(block), max(0, source.frames - read_total))
    try:
        got = len(source.read(wanted, dtype="float32", always_2d=True, out=block[:wanted])) if wanted else 0
    except soundfile.LibsndfileError as e:  # a decoder that loses its way in a cut FLAC
        raise InputError(f"truncated or damaged: the {source.frames} frames its header declares cannot all "
                         f"be read ({e})") from None
    if got < wanted:
        raise InputError(f"truncated: only {read_total + got} of the {source.frames} frames its header "
                         f"declares could be read")
    return got
