#!/usr/bin/env python3
"""Generates the Python bindings of libcorvane.so from the interface
description the library carries in its BINDINGS_META_* data symbols.

The symbols are read straight out of the ELF file (dynamic symbol table, then
the bytes of the section each symbol lives in), so the library is never
loaded or run. The result is one pure-Python module on ctypes and numpy.

usage: bindgen.py LIBRARY OUTPUT.py
       bindgen.py --check LIBRARY OUTPUT.py   (exit 1 when OUTPUT.py is stale)
"""
import argparse
import struct
import sys

META_PREFIX = "BINDINGS_META_"
LAYOUT_VERSION = 1
# The record a host hands its own audio memory in: the generated methods take
# numpy float32 arrays where the interface takes one of these.
HOST_BUFFER_RECORD = "NativeAudioBufferMut"


# ---- Reading the description out of the ELF file ---------------------------

class BindgenError(Exception):
    pass


def read_meta_symbols(path):
    """{symbol name: bytes} for every interface-description symbol."""
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        raise BindgenError(f"{path}: not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    # (name, type, flags, addr, offset, size, link, info, addralign, entsize)
    symbols = {}
    for sec in sections:
        if sec[1] != 11:  # SHT_DYNSYM
            continue
        strtab = sections[sec[6]]
        for i in range(sec[5] // 24):
            st_name, _info, _other, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", elf, sec[4] + i * 24)
            start = strtab[4] + st_name
            name = elf[start:elf.index(b"\0", start)].decode()
            if not name.startswith(META_PREFIX) or st_shndx == 0 or st_shndx >= shnum:
                continue
            home = sections[st_shndx]
            offset = home[4] + (st_value - home[3])
            symbols[name] = elf[offset:offset + st_size]
    if not symbols:
        raise BindgenError(f"{path}: no interface description ({META_PREFIX}* symbols)")
    return symbols


class _Reader:
    def __init__(self, data, name):
        self.data, self.pos, self.name = data, 0, name

    def take(self, n):
        if self.pos + n > len(self.data):
            raise BindgenError(f"{self.name}: truncated")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def uint(self, width):
        return int.from_bytes(self.take(width), "big")

    def value(self):
        tag = chr(self.take(1)[0])
        if tag == "s":
            return self.take(self.uint(4)).decode("utf-8")
        if tag == "u":
            return self.uint(8)
        if tag == "i":
            return int.from_bytes(self.take(8), "big", signed=True)
        if tag == "b":
            return self.take(1)[0] != 0
        if tag == "l":
            return [self.value() for _ in range(self.uint(4))]
        if tag == "m":
            out = {}
            for _ in range(self.uint(4)):
                key = self.take(self.uint(2)).decode("utf-8")
                out[key] = self.value()
            return out
        raise BindgenError(f"{self.name}: unknown value tag {tag!r}")


def decode_item(name, data):
    if data[:4] != b"CVNM":
        raise BindgenError(f"{name}: bad magic")
    reader = _Reader(data, name)
    reader.pos = 4
    version = reader.uint(2)
    if version != LAYOUT_VERSION:
        raise BindgenError(f"{name}: layout version {version}, this generator reads {LAYOUT_VERSION}")
    if reader.uint(4) != len(data) - 10:
        raise BindgenError(f"{name}: body length differs from the symbol size")
    item = reader.value()
    if reader.pos != len(data) or not isinstance(item, dict) or "item" not in item:
        raise BindgenError(f"{name}: malformed item")
    return item


def read_interface(path):
    items = [decode_item(n, d) for n, d in sorted(read_meta_symbols(path).items())]
    by_kind = {}
    for item in items:
        by_kind.setdefault(item["item"], []).append(item)
    namespaces = by_kind.get("namespace", [])
    if len(namespaces) != 1:
        raise BindgenError("expected exactly one namespace item")
    return namespaces[0], by_kind


# ---- Writing the module ------------------------------------------------------

PRIMITIVES = {"u8": "B", "i8": "b", "u16": "H", "i16": "h", "u32": "I", "i32": "i", "u64": "Q", "i64": "q",
              "f32": "f", "f64": "d", "bool": "?"}
CTYPES_RESULT = {"none": "None", "bool": "ctypes.c_int8", "object": "ctypes.c_uint64", "u8": "ctypes.c_uint8",
                 "i8": "ctypes.c_int8", "u16": "ctypes.c_uint16", "i16": "ctypes.c_int16",
                 "u32": "ctypes.c_uint32", "i32": "ctypes.c_int32", "u64": "ctypes.c_uint64",
                 "i64": "ctypes.c_int64", "f32": "ctypes.c_float", "f64": "ctypes.c_double"}


def snake(name):
    out = ""
    for i, ch in enumerate(name):
        if ch.isupper() and i > 0 and not name[i - 1].isupper():
            out += "_"
        out += ch.lower()
    return out


def writer_expr(t, value, what):
    """Python statements (list of lines) appending `value` of type `t` to
    bytearray `out`; `what` is a Python expression naming the value in errors."""
    kind = t["kind"]
    if kind in PRIMITIVES:
        return [f"out += _pack('{PRIMITIVES[kind]}', {value}, {what})"]
    if kind == "string":
        return [f"_b = {value}.encode('utf-8')", "out += struct.pack('>i', len(_b)) + _b"]
    if kind == "optional":
        inner = writer_expr(t["inner"], value, what)
        return [f"if {value} is None:", "    out.append(0)", "else:", "    out.append(1)"] + \
            ["    " + line for line in inner]
    if kind == "sequence":
        return [f"out += struct.pack('>i', len({value}))", f"for _i, _e in enumerate({value}):"] + \
            ["    " + line for line in writer_expr(t["inner"], "_e", f"{what} + f'[{{_i}}]'")]
    if kind == "record":
        return [f"_write_{t['name']}(out, {value}, {what} + '.')"]
    if kind == "enum":
        return [f"out += struct.pack('>i', _enum_number({t['name']}, {value}, {what}))"]
    raise BindgenError(f"cannot pass a value of kind {kind}")


def python_type(t):
    kind = t["kind"]
    if kind in ("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64"):
        return "int"
    if kind in ("f32", "f64"):
        return "float"
    if kind == "optional":
        return f"Optional[{python_type(t['inner'])}]"
    if kind == "sequence":
        return f"Sequence[{python_type(t['inner'])}]"
    if kind in ("record", "enum", "object", "error"):
        return t["name"]
    return {"bool": "bool", "string": "str", "none": "None"}[kind]


def docstring(text, indent):
    if not text:
        return []
    lines = text.replace('"""', "'''").split("\n")
    pad = " " * indent
    if len(lines) == 1:
        return [f'{pad}"""{lines[0]}"""']
    return [f'{pad}"""{lines[0]}'] + [f"{pad}{line}" if line else "" for line in lines[1:]] + [f'{pad}"""']


def record_order(records):
    """Record names, each after the records its fields hold."""
    order, seen = [], set()

    def visit(name, path):
        if name in seen:
            return
        if name in path:
            raise BindgenError(f"record {name} contains itself")
        def refs(t):
            if t["kind"] == "record":
                yield t["name"]
            if "inner" in t:
                yield from refs(t["inner"])
        for field in records[name]["fields"]:
            for ref in refs(field["type"]):
                if ref not in records:
                    raise BindgenError(f"record {name} refers to unknown record {ref}")
                visit(ref, path | {name})
        seen.add(name)
        order.append(name)

    for name in sorted(records):
        visit(name, frozenset())
    return order


def generate(path):
    namespace, items = read_interface(path)
    module = namespace["name"]
    records = {r["name"]: r for r in items.get("record", [])}
    enums = items.get("enum", [])
    errors = items.get("error", [])
    interfaces = items.get("interface", [])
    operations = items.get("constructor", []) + items.get("method", [])
    for op in operations:
        if op.get("is_async"):
            raise BindgenError(f"{op['name']}: asynchronous operations are not supported")

    L = []
    emit = L.append
    emit(f'"""Python bindings of the {module} interface of libcorvane.so.')
    emit("")
    emit("Generated by tools/bindgen/bindgen.py from the library's interface description;")
    emit("do not edit. Regenerate with:")
    emit("    python3 tools/bindgen/bindgen.py build/src/bindings/libcorvane.so python/corvane/_bindings.py")
    emit("")
    emit("The library is looked up in $CORVANE_LIBRARY, next to this module, then by the")
    emit("system's loader (libcorvane.so on the library path).")
    emit('"""')
    emit("import ctypes")
    emit("import dataclasses")
    emit("import enum")
    emit("import numbers")
    emit("import os")
    emit("import struct")
    emit("from typing import Optional, Sequence")
    emit("")
    emit("import numpy as np")
    emit("")
    emit(f"CONTRACT_VERSION = {namespace['contract_version']}")
    emit(f"_NAMESPACE = {module!r}")
    emit("")
    emit("")
    emit("class LibraryBuffer(ctypes.Structure):")
    emit('    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]')
    emit("")
    emit("")
    emit("class ForeignBytes(ctypes.Structure):")
    emit('    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]')
    emit("")
    emit("")
    emit("class CallStatus(ctypes.Structure):")
    emit('    _fields_ = [("code", ctypes.c_int8), ("error_buf", LibraryBuffer)]')
    emit("")
    emit("")
    emit("class CorvaneError(Exception):")
    emit('    """Base of every error these bindings raise."""')
    emit("")
    emit("")
    emit("class InternalError(CorvaneError):")
    emit('    """The library failed internally (call status 2); the message is the library\'s."""')
    emit("")
    emit("")
    emit("class ContractError(CorvaneError, ImportError):")
    emit('    """The loaded library implements a different interface than these bindings."""')
    emit("")

    for e in enums:
        emit("")
        emit(f"class {e['name']}(enum.IntEnum):")
        L.extend(docstring(e.get("docstring", ""), 4))
        for v in e["variants"]:
            emit(f"    {v['name']} = {v['value']}")
        emit("")

    for err in errors:
        emit("")
        emit(f"class {err['name']}(CorvaneError):")
        L.extend(docstring(err.get("docstring", "") or "A refusal the library reports (call status 1).", 4))
        emit("")
        emit("    def __init__(self, message):")
        emit("        super().__init__(message)")
        emit("        self.message = message")
        emit("")
        for v in err["variants"]:
            emit("")
            emit(f"class {err['name']}{v['name']}({err['name']}):")
            emit(f"    variant = {v['value']}")
            emit("")
        emit("")
        emit(f"_{err['name']}_VARIANTS = {{{', '.join(str(v['value']) + ': ' + err['name'] + v['name'] for v in err['variants'])}}}")
        emit("")
        emit("")
        emit(f"def _lift_{err['name']}(data):")
        emit("    variant, length = struct.unpack_from('>ii', data, 0)")
        if err.get("message_only", True):
            emit("    message = data[8:8 + length].decode('utf-8', 'replace')")
        emit(f"    return _{err['name']}_VARIANTS.get(variant, {err['name']})(message)")
        emit("")

    emit("")
    emit("# What each scalar encoding holds: a value outside it is refused, by name,")
    emit("# before anything is encoded (struct would raise a bare struct.error).")
    emit("_INTEGER_RANGES = {code: (0, 2 ** (8 * struct.calcsize(code)) - 1) if code.isupper() else")
    emit("                   (-2 ** (8 * struct.calcsize(code) - 1), 2 ** (8 * struct.calcsize(code) - 1) - 1)")
    emit("                   for code in 'BbHhIiQq'}")
    emit("")
    emit("")
    emit("def _pack(code, value, what):")
    emit('    """The big-endian encoding of one scalar argument."""')
    emit("    if code in 'fd':")
    emit("        if isinstance(value, bool) or not isinstance(value, numbers.Real):")
    emit("            raise TypeError(f'{what} must be a number, not {type(value).__name__} ({value!r})')")
    emit("        try:")
    emit("            return struct.pack('>' + code, value)")
    emit("        except OverflowError:")
    emit("            bits = 8 * struct.calcsize(code)")
    emit("            raise ValueError(f'{what} is {value!r}, beyond the range of a {bits}-bit float') from None")
    emit("    if code == '?':")
    emit("        return struct.pack('>?', bool(value))")
    emit("    if isinstance(value, bool) or not isinstance(value, numbers.Integral):")
    emit("        raise TypeError(f'{what} must be an integer, not {type(value).__name__} ({value!r})')")
    emit("    low, high = _INTEGER_RANGES[code]")
    emit("    if not low <= value <= high:")
    emit("        raise ValueError(f'{what} is {value}, outside {low} to {high}')")
    emit("    return struct.pack('>' + code, value)")
    emit("")
    emit("")
    emit("def _enum_number(kind, value, what):")
    emit("    try:")
    emit("        return int(kind(value))")
    emit("    except ValueError:")
    emit("        choices = ', '.join(f'{v.name} ({v.value})' for v in kind)")
    emit("        raise ValueError(f'{what} is {value!r}, not one of {choices}') from None")
    emit("")

    for name in record_order(records):
        rec = records[name]
        emit("")
        emit("@dataclasses.dataclass")
        emit(f"class {name}:")
        L.extend(docstring(rec.get("docstring", ""), 4))
        for field in rec["fields"]:
            default = " = None" if field["type"]["kind"] == "optional" else ""
            if field["type"]["kind"] == "record" and all(f["type"]["kind"] == "optional"
                                                         for f in records[field["type"]["name"]]["fields"]):
                default = f" = dataclasses.field(default_factory={field['type']['name']})"
            emit(f"    {field['name']}: {python_type(field['type'])}{default}")
        emit("")
        emit("")
        emit(f"def _write_{name}(out, value, where=''):")
        for field in rec["fields"]:
            L.extend("    " + line for line in writer_expr(field["type"], f"value.{field['name']}",
                                                             f"where + {field['name']!r}"))
        emit("")

    emit("")
    emit(f"def _as_{HOST_BUFFER_RECORD}(array, what):")
    emit('    """A host buffer over a numpy array, which the library then changes in place."""')
    emit(f"    if isinstance(array, {HOST_BUFFER_RECORD}):")
    emit("        return array")
    emit("    if not isinstance(array, np.ndarray):")
    emit("        raise TypeError(f'{what} must be a numpy float32 array, not {type(array).__name__}')")
    emit("    if array.dtype != np.float32:")
    emit("        raise TypeError(f'{what} must be float32, not {array.dtype}')")
    emit("    if not array.flags.c_contiguous or not array.flags.writeable:")
    emit("        raise ValueError(f'{what} must be a writable, C-contiguous array (it is processed in place)')")
    emit(f"    return {HOST_BUFFER_RECORD}(ptr=array.ctypes.data, len=array.size)")
    emit("")

    # The library and its interface checks.
    emit("")
    emit("def _load_library():")
    emit("    candidates = []")
    emit("    if os.environ.get('CORVANE_LIBRARY'):")
    emit("        candidates.append(os.environ['CORVANE_LIBRARY'])")
    emit("    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'libcorvane.so')")
    emit("    if os.path.exists(here):")
    emit("        candidates.append(here)")
    emit("    candidates.append('libcorvane.so')")
    emit("    failures = []")
    emit("    for candidate in candidates:")
    emit("        try:")
    emit("            return ctypes.CDLL(candidate)")
    emit("        except OSError as e:")
    emit("            failures.append(str(e))")
    emit("    raise ImportError('cannot load libcorvane.so (set CORVANE_LIBRARY to its path): ' + '; '.join(failures))")
    emit("")
    emit("")
    emit("_lib = _load_library()")
    prefix = f"ffi_{module}_"
    emit(f"_lib.{prefix}bindings_contract_version.argtypes = []")
    emit(f"_lib.{prefix}bindings_contract_version.restype = ctypes.c_uint32")
    emit(f"if _lib.{prefix}bindings_contract_version() != CONTRACT_VERSION:")
    emit(f"    raise ContractError(f'libcorvane.so implements contract version {{_lib.{prefix}bindings_contract_version()}}, '")
    emit("                        f'these bindings were generated for {CONTRACT_VERSION}')")
    emit(f"_buffer_from_bytes = _lib.{prefix}library_buffer_from_bytes")
    emit("_buffer_from_bytes.argtypes = [ForeignBytes, ctypes.POINTER(CallStatus)]")
    emit("_buffer_from_bytes.restype = LibraryBuffer")
    emit(f"_buffer_free = _lib.{prefix}library_buffer_free")
    emit("_buffer_free.argtypes = [LibraryBuffer, ctypes.POINTER(CallStatus)]")
    emit("_buffer_free.restype = None")
    emit("")
    emit("_CHECKSUMS = {")
    for op in operations:
        emit(f"    {op['checksum_symbol']!r}: {op['checksum']},")
    emit("}")
    emit("for _symbol, _expected in _CHECKSUMS.items():")
    emit("    _function = getattr(_lib, _symbol)")
    emit("    _function.argtypes = []")
    emit("    _function.restype = ctypes.c_uint16")
    emit("    if _function() != _expected:")
    emit("        raise ContractError(f'{_symbol} is {_function()} in libcorvane.so, these bindings expect {_expected}')")
    emit("")
    emit("")
    emit("def _lower(data):")
    emit("    # The library takes the buffer over and releases it after the call.")
    emit("    data = bytes(data)")
    emit("    raw = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b'\\0')")
    emit("    status = CallStatus()")
    emit("    buf = _buffer_from_bytes(ForeignBytes(len(data), raw), ctypes.byref(status))")
    emit("    _check(status, None)")
    emit("    return buf")
    emit("")
    emit("")
    emit("def _take(buf):")
    emit("    data = ctypes.string_at(buf.data, buf.len) if buf.len else b''")
    emit("    status = CallStatus()")
    emit("    _buffer_free(buf, ctypes.byref(status))")
    emit("    return data")
    emit("")
    emit("")
    emit("def _check(status, lift_error):")
    emit("    if status.code == 0:")
    emit("        return")
    emit("    data = _take(status.error_buf)")
    emit("    if status.code == 1 and lift_error is not None:")
    emit("        raise lift_error(data)")
    emit("    raise InternalError(data.decode('utf-8', 'replace') or f'call failed with status {status.code}')")
    emit("")

    for iface in interfaces:
        name = iface["name"]
        own = [op for op in operations if op["self_name"] == name]
        emit("")
        emit(f"_lib.{iface['clone_symbol']}.argtypes = [ctypes.c_uint64, ctypes.POINTER(CallStatus)]")
        emit(f"_lib.{iface['clone_symbol']}.restype = ctypes.c_uint64")
        emit(f"_lib.{iface['free_symbol']}.argtypes = [ctypes.c_uint64, ctypes.POINTER(CallStatus)]")
        emit(f"_lib.{iface['free_symbol']}.restype = None")
        for op in own:
            args = ["ctypes.c_uint64"] if op["item"] == "method" else []
            args += ["LibraryBuffer"] * len(op["arguments"]) + ["ctypes.POINTER(CallStatus)"]
            emit(f"_lib.{op['symbol']}.argtypes = [{', '.join(args)}]")
            emit(f"_lib.{op['symbol']}.restype = {CTYPES_RESULT[op['return_type']['kind']]}")
        emit("")
        emit("")
        emit(f"class {name}:")
        L.extend(docstring(iface.get("docstring", ""), 4))
        emit("")
        for op in own:
            throws = op.get("throws")
            lift = f"_lift_{throws['name']}" if throws else "None"
            arguments = op["arguments"]
            if op["item"] == "constructor":
                if op.get("is_primary"):
                    # A primary constructor on one record takes the record's
                    # fields as its own arguments (or the record itself).
                    record = records.get(arguments[0]["type"].get("name")) if len(arguments) == 1 else None
                    if record is not None:
                        params, names = [], []
                        for field in record["fields"]:
                            default = "=None" if field["type"]["kind"] in ("optional", "record") else ""
                            params.append(f"{field['name']}{default}")
                            names.append(field["name"])
                        emit(f"    def __init__(self, {', '.join(params)}, *, _handle=None):")
                        L.extend(docstring(op.get("docstring", ""), 8))
                        emit("        if _handle is not None:")
                        emit("            self._handle = _handle")
                        emit("            return")
                        fields = []
                        for field in record["fields"]:
                            if field["type"]["kind"] == "record":
                                fields.append(f"{field['name']}={field['name']} if {field['name']} is not None else {field['type']['name']}()")
                            else:
                                fields.append(f"{field['name']}={field['name']}")
                        emit(f"        {arguments[0]['name']} = {record['name']}({', '.join(fields)})")
                    else:
                        emit(f"    def __init__(self, {', '.join(a['name'] for a in arguments)}, *, _handle=None):")
                        L.extend(docstring(op.get("docstring", ""), 8))
                        emit("        if _handle is not None:")
                        emit("            self._handle = _handle")
                        emit("            return")
                    emit("        self._handle = None")
                    call_args = []
                    for a in arguments:
                        emit("        out = bytearray()")
                        if record is not None:
                            # Its fields are the caller's own arguments: named without a prefix.
                            emit(f"        _write_{record['name']}(out, {a['name']}, '')")
                        else:
                            L.extend("        " + line for line in writer_expr(a["type"], a["name"], repr(a["name"])))
                        call_args.append(f"_lower(out)")
                    emit("        status = CallStatus()")
                    emit(f"        handle = _lib.{op['symbol']}({', '.join(call_args + ['ctypes.byref(status)'])})")
                    emit(f"        _check(status, {lift})")
                    emit("        self._handle = handle")
                    emit("")
                continue
            pyargs = []
            for a in arguments:
                pyargs.append(a["name"])
            emit(f"    def {op['name']}(self, {', '.join(pyargs)}):")
            L.extend(docstring(op.get("docstring", ""), 8))
            call_args = []
            for a in arguments:
                t = a["type"]
                if t["kind"] == "record" and t["name"] == HOST_BUFFER_RECORD:
                    emit(f"        {a['name']}_buffer = _as_{HOST_BUFFER_RECORD}({a['name']}, {a['name']!r})")
                    emit("        out = bytearray()")
                    emit(f"        _write_{HOST_BUFFER_RECORD}(out, {a['name']}_buffer, {a['name'] + '.'!r})")
                elif t["kind"] == "sequence" and t["inner"].get("name") == HOST_BUFFER_RECORD:
                    emit(f"        {a['name']}_buffers = [_as_{HOST_BUFFER_RECORD}(c, {a['name']!r} + f'[{{i}}]') for i, c in enumerate({a['name']})]")
                    emit("        out = bytearray()")
                    L.extend("        " + line for line in writer_expr(t, f"{a['name']}_buffers", repr(a["name"])))
                else:
                    emit("        out = bytearray()")
                    L.extend("        " + line for line in writer_expr(t, a["name"], repr(a["name"])))
                emit(f"        {a['name']}_bytes = out")
                call_args.append(f"_lower({a['name']}_bytes)")
            # Cloned only once every argument is encoded, so a refused
            # argument leaves no clone behind.
            emit("        handle = self._clone()")
            emit("        status = CallStatus()")
            emit("        # The call consumes the handle it is given: pass a clone.")
            kind = op["return_type"]["kind"]
            assign = "" if kind == "none" else "result = "
            emit(f"        {assign}_lib.{op['symbol']}({', '.join(['handle'] + call_args + ['ctypes.byref(status)'])})")
            emit(f"        _check(status, {lift})")
            if kind == "bool":
                emit("        return result == 1")
            elif kind == "object":
                emit(f"        return {op['return_type']['name']}(_handle=result)")
            elif kind != "none":
                emit("        return result")
            emit("")
        emit("    def _clone(self):")
        emit("        if self._handle is None:")
        emit(f"            raise ValueError('{name} is closed')")
        emit("        status = CallStatus()")
        emit(f"        handle = _lib.{iface['clone_symbol']}(self._handle, ctypes.byref(status))")
        emit("        _check(status, None)")
        emit("        return handle")
        emit("")
        emit("    def close(self):")
        emit('        """Releases the library object now rather than when garbage-collected."""')
        emit("        handle, self._handle = getattr(self, '_handle', None), None")
        emit("        if handle:")
        emit("            status = CallStatus()")
        emit(f"            _lib.{iface['free_symbol']}(handle, ctypes.byref(status))")
        emit("")
        emit("    def __del__(self):")
        emit("        self.close()")
        emit("")
        emit("    def __enter__(self):")
        emit("        return self")
        emit("")
        emit("    def __exit__(self, *exc):")
        emit("        self.close()")
        emit("")

    exported = ["CONTRACT_VERSION", "CorvaneError", "InternalError", "ContractError"]
    exported += [e["name"] for e in enums] + [e["name"] for e in errors] + list(records) + [i["name"] for i in interfaces]
    exported += [f"{err['name']}{v['name']}" for err in errors for v in err["variants"]]
    emit("")
    emit(f"__all__ = {sorted(exported)!r}")
    text = "\n".join(L).rstrip("\n") + "\n"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="fail if OUTPUT differs from what would be generated")
    parser.add_argument("library")
    parser.add_argument("output")
    args = parser.parse_args()
    try:
        text = generate(args.library)
    except (BindgenError, OSError) as e:
        sys.exit(f"bindgen: {e}")
    if args.check:
        try:
            with open(args.output) as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            sys.exit(f"bindgen: {args.output} is not what {args.library} generates; run tools/bindgen/bindgen.py")
        return
    with open(args.output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
