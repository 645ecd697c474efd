"""Reading and writing Corvane model files.

The file is a small header (magic, version, model id, body length and two
CRC-32s), a varint-serialized definition, and a 64-byte aligned region of
little-endian f32 tensors. The same structural walk (`walk_definition`)
drives the writer, the reader and the tensor layout, so the three cannot
disagree about the order of records.
"""
import struct
import zlib
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from .configs import NetConfig

MAGIC = bytes([0xA1, 0xC0, 0x05, 0x71, 0xC5])
FORMAT_VERSION = 1
ALIGN = 64

ACTIVATIONS = {"relu": 0, "sigmoid": 1, "tanh": 2, "linear": 3}


def encode_varint(value: int) -> bytes:
    if value < 0:
        raise ValueError("varints are unsigned")
    if value <= 250:
        return bytes([value])
    if value <= 0xFFFF:
        return b"\xfb" + struct.pack("<H", value)
    if value <= 0xFFFFFFFF:
        return b"\xfc" + struct.pack("<I", value)
    if value <= 0xFFFFFFFFFFFFFFFF:
        return b"\xfd" + struct.pack("<Q", value)
    raise ValueError("varint too wide")


def align_up(n: int, a: int = ALIGN) -> int:
    return (n + a - 1) // a * a


def right_aligned(shape) -> Tuple[List[int], List[int]]:
    shape = [int(s) for s in shape]
    if not 1 <= len(shape) <= 4:
        raise ValueError(f"tensor rank {len(shape)} not in 1..4")
    full = [1] * (4 - len(shape)) + shape
    strides = [1] * 4
    for i in range(2, -1, -1):
        strides[i] = strides[i + 1] * full[i + 1]
    return full, strides


# ---------------------------------------------------------------------------
# The structure of a DfNet definition, shared by writer, reader and layout.
# `io` offers: u(v), boolean(v), f32(v), opt(present) -> bool, tensor(name, shape).

def _conv_params(io, name, shape):
    io.tensor(f"{name}.weight", shape)
    io.opt(False)  # convolutions carry no bias


def _batch_norm(io, name, channels):
    for part in ("gamma", "beta", "mean", "var"):
        io.tensor(f"{name}.{part}", [channels])


def _conv_norm_act(cfg: NetConfig, io, name, cin, cout, kernel):
    g = cfg.groups(cin, cout)
    _conv_params(io, f"{name}.conv", [cout, cin // g * kernel[0] * kernel[1]])
    if io.opt(cfg.uses_pointwise(cin, cout, kernel)):
        _conv_params(io, f"{name}.pointwise", [cout, cout])
    if io.opt(True):
        _batch_norm(io, f"{name}.norm", cout)


def _pixel_shuffle(cfg: NetConfig, io, name, c):
    kt, kf = cfg.kernel
    if cfg.separable:
        _conv_params(io, f"{name}.conv", [c, kt * kf])
    else:
        _conv_params(io, f"{name}.conv", [2 * c, c * kt * kf])
    if io.opt(cfg.separable):
        _conv_params(io, f"{name}.pointwise", [2 * c, c])
    _batch_norm(io, f"{name}.norm", 2 * c)


def _grouped_linear(cfg: NetConfig, io, name, fin, fout):
    g = cfg.linear_groups
    io.u(g)
    for i in range(8):
        if io.opt(i < g):
            io.tensor(f"{name}.g{i}.weight", [fin // g, fout // g])
            if io.opt(True):
                io.tensor(f"{name}.g{i}.bias", [fout // g])


def _squeezed_gru(cfg: NetConfig, io, name, fin, hidden, layers, fout=None):
    _grouped_linear(cfg, io, f"{name}.linear_in", fin, hidden)
    io.u(layers)
    for layer in range(2):
        if io.opt(layer < layers):
            p = f"{name}.gru.l{layer}"
            io.tensor(f"{p}.weight_ih", [hidden, 3 * hidden])
            io.tensor(f"{p}.weight_hh", [hidden, 3 * hidden])
            if io.opt(True):
                io.tensor(f"{p}.bias_ih", [3 * hidden])
            if io.opt(True):
                io.tensor(f"{p}.bias_hh", [3 * hidden])
    if io.opt(fout is not None):
        _grouped_linear(cfg, io, f"{name}.linear_out", hidden, fout)


def walk_definition(cfg: NetConfig, io) -> None:
    F, E, D, K = cfg.num_bins, cfg.erb_bands, cfg.df_bins, cfg.df_order
    C, H = cfg.channels, cfg.embedding_size
    io.u(cfg.state_bytes)
    io.u(cfg.stack_arena_bytes)
    io.u(cfg.heap_arena_bytes)
    io.u(cfg.native_sample_rate)
    io.u(cfg.num_bins)
    io.u(cfg.lookahead_hops)
    io.u(cfg.network_index)
    # DfNetParams hyper-parameters
    for v in (cfg.fft_size, cfg.hop_size, E, D, K, cfg.df_lookahead, cfg.conv_lookahead,
              cfg.input_kernel[0], cfg.input_kernel[1], cfg.kernel[0], cfg.kernel[1], C):
        io.u(v)
    io.boolean(cfg.separable)
    io.u(0)  # pixel-shuffle upsampling
    for v in (H, cfg.encoder_gru_layers, cfg.erb_gru_layers, cfg.df_gru_layers, cfg.linear_groups,
              ACTIVATIONS[cfg.mask_activation], ACTIVATIONS[cfg.df_activation]):
        io.u(v)
    # weights
    io.tensor("erb_filterbank", [F, E])
    _conv_norm_act(cfg, io, "erb_conv0", 1, C, cfg.input_kernel)
    for i in (1, 2, 3):
        _conv_norm_act(cfg, io, f"erb_conv{i}", C, C, cfg.kernel)
    _conv_norm_act(cfg, io, "df_conv0", 2, C, cfg.input_kernel)
    _conv_norm_act(cfg, io, "df_conv1", C, C, cfg.kernel)
    _grouped_linear(cfg, io, "df_embedding", C * D // 2, C * E // 4)
    _squeezed_gru(cfg, io, "encoder_gru", 2 * C * E // 4, H, cfg.encoder_gru_layers)
    _squeezed_gru(cfg, io, "erb_gru", H, H, cfg.erb_gru_layers, fout=C * E // 4)
    _conv_norm_act(cfg, io, "erb_path3", C, C, (1, 1))
    _conv_norm_act(cfg, io, "erb_up3", C, C, cfg.kernel)
    _conv_norm_act(cfg, io, "erb_path2", C, C, (1, 1))
    _pixel_shuffle(cfg, io, "erb_up2", C)
    _conv_norm_act(cfg, io, "erb_path1", C, C, (1, 1))
    _pixel_shuffle(cfg, io, "erb_up1", C)
    _conv_norm_act(cfg, io, "erb_path0", C, C, (1, 1))
    _conv_norm_act(cfg, io, "erb_out", C, 1, cfg.kernel)
    _squeezed_gru(cfg, io, "df_gru", H, H, cfg.df_gru_layers)
    _conv_norm_act(cfg, io, "df_path", C, 2 * K, (1, 1))
    _grouped_linear(cfg, io, "df_out", H, D * 2 * K)
    io.tensor("erb_inverse", [E, F])
    # trailing optional fields, both always written
    if io.opt(cfg.default_level is not None):
        io.f32(cfg.default_level)
    if io.opt(cfg.secondary_mix is not None):
        io.f32(cfg.secondary_mix)


# ---------------------------------------------------------------------------

class _LayoutCollector:
    def __init__(self):
        self.tensors: List[Tuple[str, List[int]]] = []

    def u(self, v): pass
    def boolean(self, v): pass
    def f32(self, v): pass
    def opt(self, present): return present

    def tensor(self, name, shape):
        self.tensors.append((name, list(shape)))


def tensor_layout(cfg: NetConfig) -> List[Tuple[str, List[int]]]:
    """The model's tensors in definition order, with their shapes."""
    c = _LayoutCollector()
    walk_definition(cfg, c)
    return c.tensors


class _Serializer:
    def __init__(self):
        self.out = bytearray()
        self.data_len = 0
        self.placements: List[Tuple[str, int, int]] = []  # name, start, end

    def u(self, v): self.out += encode_varint(int(v))
    def boolean(self, v): self.out += b"\x01" if v else b"\x00"
    def f32(self, v): self.out += struct.pack("<f", float(v))

    def opt(self, present):
        self.out += b"\x01" if present else b"\x00"
        return present

    def tensor(self, name, shape):
        full, strides = right_aligned(shape)
        count = int(np.prod(shape))
        start = align_up(self.data_len)
        end = start + 4 * count
        self.data_len = end
        self.placements.append((name, start, end))
        self.u(start)
        self.u(end)
        self.u(len(shape))
        for s in full:
            self.u(s)
        for s in strides:
            self.u(s)


def serialize_definition(cfg: NetConfig):
    """Definition bytes, tensor placements in the data region and its length."""
    s = _Serializer()
    walk_definition(cfg, s)
    return bytes(s.out), s.placements, s.data_len


def build_header(model_id: str, body: bytes) -> bytes:
    fields = bytearray(MAGIC)
    fields += encode_varint(FORMAT_VERSION)
    ident = model_id.encode("utf-8")
    fields += encode_varint(len(ident)) + ident
    fields += encode_varint(len(body))
    fields += encode_varint(zlib.crc32(body) & 0xFFFFFFFF)
    fields += encode_varint(zlib.crc32(bytes(fields)) & 0xFFFFFFFF)
    if len(fields) > 0xFFFF:
        raise ValueError("header too long")
    return struct.pack("<H", len(fields)) + bytes(fields)


def build_model_file(cfg: NetConfig, tensors: Dict[str, np.ndarray], model_id: Optional[str] = None) -> bytes:
    """Complete model file bytes. `tensors` maps every layout name to an array
    whose element count matches the layout shape (values are stored as f32)."""
    definition, placements, data_len = serialize_definition(cfg)
    shapes = dict(tensor_layout(cfg))
    data = bytearray(data_len)
    for name, start, end in placements:
        if name not in tensors:
            raise KeyError(f"missing tensor {name}")
        arr = np.ascontiguousarray(np.asarray(tensors[name], dtype="<f4"))
        if arr.size * 4 != end - start:
            raise ValueError(f"tensor {name}: {arr.shape} does not fit layout {shapes[name]}")
        data[start:end] = arr.tobytes()
    return assemble_file(model_id or cfg.model_id, definition, bytes(data))


def assemble_file(model_id: str, definition: bytes, data: bytes) -> bytes:
    """Header, definition, padding and data region as one file."""
    # The data region starts at a multiple of 64 from the file start, so the
    # padding depends on the header length, which depends on the body's CRC.
    # In the rare case where it oscillates (a CRC whose varint width flips with
    # the padding), the shorter header is filled up with zero bytes after
    # header_crc, which readers ignore.
    header_len_guess = 64
    for attempt in range(16):
        pad = (ALIGN - (6 + header_len_guess + len(definition)) % ALIGN) % ALIGN
        body = struct.pack("<I", len(definition)) + definition + bytes(pad) + data
        header = build_header(model_id, body)
        if len(header) - 2 == header_len_guess:
            return header + body
        if attempt >= 4 and len(header) - 2 < header_len_guess:
            fields = header[2:] + bytes(header_len_guess - (len(header) - 2))
            return struct.pack("<H", len(fields)) + fields + body
        header_len_guess = len(header) - 2
    raise RuntimeError("header length did not settle")


def bfloat16_values(tensors: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
    """Every weight rounded to the nearest bfloat16 value (ties to even), kept
    as f32. The engine streams a file whose weights are all such values as
    bfloat16, half the bytes per hop, with the same results as the floats."""
    rounded = {}
    for name, arr in tensors.items():
        bits = np.ascontiguousarray(arr, dtype="<f4").view("<u4").astype(np.uint64)
        bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
        rounded[name] = bits.astype("<u4").view("<f4").reshape(np.shape(arr))
    return rounded


def write_model_file(path: str, cfg: NetConfig, tensors: Dict[str, np.ndarray], model_id=None) -> int:
    blob = build_model_file(cfg, tensors, model_id)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(blob)
    import os
    os.replace(tmp, path)
    return len(blob)


# ---------------------------------------------------------------------------

class ModelFileError(ValueError):
    pass


class _Reader:
    def __init__(self, definition: bytes, data: memoryview):
        self.buf = definition
        self.pos = 0
        self.data = data
        self.tensors: Dict[str, np.ndarray] = {}
        self.floats: List[Optional[float]] = []

    def _take(self, n):
        if self.pos + n > len(self.buf):
            raise ModelFileError("definition ended early")
        b = self.buf[self.pos:self.pos + n]
        self.pos += n
        return b

    def read_varint(self):
        b = self._take(1)[0]
        if b <= 250:
            return b
        if b == 251:
            return struct.unpack("<H", self._take(2))[0]
        if b == 252:
            return struct.unpack("<I", self._take(4))[0]
        if b == 253:
            return struct.unpack("<Q", self._take(8))[0]
        raise ModelFileError(f"rejected varint marker {b}")

    def u(self, v):
        got = self.read_varint()
        if got != v:
            raise ModelFileError(f"definition value {got} at byte {self.pos} differs from expected {v}")

    def boolean(self, v):
        got = self._take(1)[0]
        if got != (1 if v else 0):
            raise ModelFileError(f"bool {got} differs from expected {v}")

    def f32(self, v):
        self.floats.append(struct.unpack("<f", self._take(4))[0])

    def opt(self, present):
        tag = self._take(1)[0]
        if tag not in (0, 1):
            raise ModelFileError(f"bad optional tag {tag}")
        if bool(tag) != bool(present):
            raise ModelFileError(f"optional record at byte {self.pos} is {'present' if tag else 'absent'}, "
                                 f"expected {'present' if present else 'absent'}")
        return present

    def tensor(self, name, shape):
        start, end, rank = self.read_varint(), self.read_varint(), self.read_varint()
        full = [self.read_varint() for _ in range(4)]
        strides = [self.read_varint() for _ in range(4)]
        want_full, want_strides = right_aligned(shape)
        if rank != len(shape) or full != want_full or strides != want_strides:
            raise ModelFileError(f"tensor {name}: shape {full[4-rank:]} differs from expected {shape}")
        if end < start or end > len(self.data) or (end - start) % 4:
            raise ModelFileError(f"tensor {name}: bad byte range {start}..{end}")
        self.tensors[name] = np.frombuffer(self.data[start:end], dtype="<f4").reshape(shape).copy()


def model_id_of(path: str) -> str:
    """The identifier in a model file's header (nothing else is checked)."""
    with open(path, "rb") as f:
        head = f.read(2)
        if len(head) < 2:
            raise ModelFileError("file too short")
        header = f.read(struct.unpack("<H", head)[0])
    if header[:5] != MAGIC:
        raise ModelFileError("bad magic")
    r = _Reader(header, memoryview(b""))
    r.pos = 5
    r.read_varint()  # format version
    return r._take(r.read_varint()).decode("utf-8")


def read_model_file(path_or_bytes, cfg: NetConfig):
    """Parse a model file written for `cfg`; returns (model_id, tensors dict).

    Checks both CRCs and that the definition matches `cfg` (a run resumes only
    from a file of the same architecture)."""
    if isinstance(path_or_bytes, (bytes, bytearray)):
        blob = bytes(path_or_bytes)
    else:
        with open(path_or_bytes, "rb") as f:
            blob = f.read()
    if len(blob) < 2:
        raise ModelFileError("file too short")
    header_len = struct.unpack("<H", blob[:2])[0]
    header = blob[2:2 + header_len]
    if header[:5] != MAGIC:
        raise ModelFileError("bad magic")
    r = _Reader(header, memoryview(b""))
    r.pos = 5
    version = r.read_varint()
    if version != FORMAT_VERSION:
        raise ModelFileError(f"unsupported version {version}")
    n = r.read_varint()
    model_id = r._take(n).decode("utf-8")
    body_len = r.read_varint()
    body_crc = r.read_varint()
    crc_end = r.pos
    header_crc = r.read_varint()
    if zlib.crc32(header[:crc_end]) & 0xFFFFFFFF != header_crc:
        raise ModelFileError("header checksum mismatch")
    if len(blob) != 2 + header_len + body_len:
        raise ModelFileError(f"length mismatch: expected {2 + header_len + body_len}, found {len(blob)}")
    body = blob[2 + header_len:]
    if zlib.crc32(body) & 0xFFFFFFFF != body_crc:
        raise ModelFileError("body checksum mismatch")
    def_len = struct.unpack("<I", body[:4])[0]
    definition = body[4:4 + def_len]
    pad = (ALIGN - (6 + header_len + def_len) % ALIGN) % ALIGN
    data = memoryview(body)[4 + def_len + pad:]
    reader = _Reader(definition, data)
    walk_definition_tolerant(cfg, reader)
    if reader.pos != len(definition):
        raise ModelFileError("Trailing bytes in model definition section")
    return model_id, reader.tensors


def walk_definition_tolerant(cfg: NetConfig, reader: _Reader) -> None:
    """Reads the definition, accepting a definition that stops before either
    trailing optional field and any value of those two fields."""
    orig_opt = reader.opt
    state = {"trailing": False}

    def opt(present):
        if state["trailing"]:
            if reader.pos == len(reader.buf):
                return False
            tag = reader._take(1)[0]
            if tag not in (0, 1):
                raise ModelFileError(f"bad optional tag {tag}")
            return bool(tag)
        return orig_opt(present)

    orig_tensor = reader.tensor

    def tensor(name, shape):
        orig_tensor(name, shape)
        if name == "erb_inverse":
            state["trailing"] = True

    reader.opt = opt
    reader.tensor = tensor
    walk_definition(cfg, reader)
