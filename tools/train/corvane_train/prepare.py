"""`prepare`: build a corpus (decoded audio at the model rates plus a manifest).

Sources:
  * audio from Debian packages, fetched with `apt-get download` + `dpkg -x`;
  * the training half of the shared data folder (its `dev/` half is kept for
    the evaluation tool and never read here);
  * any directory given with --extra (kind speech or noise).
Every item gets a train/dev split by speaker group (or by file for noise), so
the tool's own dev set never shares a speaker with the training set.
Audio is stored outside the repository, as int16 in one file per rate.
"""
import csv
import glob
import hashlib
import json
import os
import subprocess
import sys
from fractions import Fraction

import numpy as np
import soundfile as sf

from .paths import inside_repo

DEBIAN_SPEECH = [
    # package, glob inside the package, source name, speaker, language, licence, limit in seconds
    ("asterisk-core-sounds-en-g722", "usr/share/asterisk/sounds/en_US_f_Allison/**/*.g722",
     "asterisk_en", "asterisk_en_allison", "en", "CC-BY-SA-3.0", None),
    ("asterisk-core-sounds-es-g722", "usr/share/asterisk/sounds/es_MX_f_Allison/**/*.g722",
     "asterisk_es", "asterisk_es_allison", "es", "CC-BY-SA-3.0", None),
    ("asterisk-core-sounds-fr-g722", "usr/share/asterisk/sounds/fr_CA_f_June/**/*.g722",
     "asterisk_fr", "asterisk_fr_june", "fr", "CC-BY-SA-3.0", None),
    ("asterisk-core-sounds-it-g722", "usr/share/asterisk/sounds/it_IT_m_Carlo/**/*.g722",
     "asterisk_it", "asterisk_it_carlo", "it", "CC-BY-SA-3.0", None),
    ("festvox-ru", "usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav/*.wav",
     "festvox_ru", "festvox_ru_nsh", "ru", "BSD-like (festvox-ru)", 1800.0),
]
# Voice acting (`--voice-acting`), one file per line of dialogue named
# <scene>-<character>-<line>: the character is the speaker group (the two
# heroes speak three quarters of it). Most lines are 22.05 kHz files; the few
# at 44.1 kHz hold 35-60 dB less above 11 kHz than below, so every line is
# given the 22.05 kHz bandwidth.
# package, glob inside the package, source name, licence, original rate
DEBIAN_DIALOGUE = [
    ("fillets-ng-data-cs", "usr/share/games/fillets-ng/sound/*/cs/*.ogg", "fillets_cs", "GPL-2 (fillets-ng-data-cs)", 22050),
    ("fillets-ng-data-nl", "usr/share/games/fillets-ng/sound/*/nl/*.ogg", "fillets_nl", "GPL-2 (fillets-ng-data-nl)", 22050),
]
DEBIAN_NOISE = [
    ("hedgewars-data", "usr/share/games/hedgewars/Data/Music/*.ogg", "hedgewars_music", "GPL-2+/CC (hedgewars-data)"),
    ("freedroidrpg-data", "usr/share/freedroidrpg/data/sound/music/*.ogg", "freedroidrpg_music", "GPL-2+ (freedroidrpg-data)"),
]
AUDIO_EXT = (".wav", ".flac", ".ogg", ".opus", ".mp3", ".g722", ".aif", ".aiff")
DEV_PERCENT = 10


def log(msg):
    print(msg, flush=True)


def is_dev(group: str) -> bool:
    h = int(hashlib.sha1(group.encode()).hexdigest()[:8], 16)
    return h % 100 < DEV_PERCENT


def fetch_package(pkg: str, cache: str) -> str:
    """Downloads and unpacks a Debian package into cache/<pkg>/root (once)."""
    root = os.path.join(cache, pkg, "root")
    if os.path.isdir(root) and os.listdir(root):
        return root
    os.makedirs(os.path.join(cache, pkg), exist_ok=True)
    debs = glob.glob(os.path.join(cache, f"{pkg}_*.deb")) + glob.glob(os.path.join(cache, pkg, f"{pkg}_*.deb"))
    if not debs:
        log(f"apt-get download {pkg}")
        subprocess.run(["apt-get", "download", pkg], cwd=os.path.join(cache, pkg), check=True)
        debs = glob.glob(os.path.join(cache, pkg, f"{pkg}_*.deb"))
    os.makedirs(root, exist_ok=True)
    subprocess.run(["dpkg", "-x", debs[0], root], check=True)
    return root


_G722_CACHE = {}


def decode_g722_batch(paths, chunk=100):
    """Decodes many raw G.722 files with few ffmpeg runs (one process per
    `chunk` files, each input with its own decoder), which is much faster
    than one process per short prompt."""
    import tempfile
    for i in range(0, len(paths), chunk):
        part = paths[i:i + chunk]
        with tempfile.TemporaryDirectory() as tmp:
            cmd = ["ffmpeg", "-v", "error", "-nostdin"]
            for p in part:
                cmd += ["-f", "g722", "-i", p]
            outs = []
            for j in range(len(part)):
                out = os.path.join(tmp, f"{j}.f32")
                cmd += ["-map", f"{j}:a", "-ac", "1", "-f", "f32le", out]
                outs.append(out)
            subprocess.run(cmd, check=True, capture_output=True)
            for p, out in zip(part, outs):
                _G722_CACHE[p] = np.fromfile(out, dtype="<f4")


def decode(path: str):
    """Mono float32 samples and their rate."""
    if path in _G722_CACHE:
        return _G722_CACHE.pop(path), 16000
    if path.endswith(".g722"):
        raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "g722", "-i", path, "-f", "f32le", "-ac", "1", "-"],
                             check=True, capture_output=True).stdout
        return np.frombuffer(raw, dtype="<f4").copy(), 16000
    try:
        x, sr = sf.read(path, dtype="float32", always_2d=True)
    except Exception:
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-ac", "1", "-"],
                             check=True, capture_output=True).stdout
        info = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=sample_rate", "-of", "csv=p=0", path],
                              check=True, capture_output=True, text=True).stdout
        return np.frombuffer(raw, dtype="<f4").copy(), int(info.strip())
    return x.mean(axis=1).astype(np.float32), sr


def _smooth_length(n: int) -> int:
    m = max(1, n)
    while True:
        k = m
        for p in (2, 3, 5, 7):
            while k % p == 0:
                k //= p
        if k == 1:
            return m
        m += 1


def resample(x: np.ndarray, sr_in: int, sr_out: int) -> np.ndarray:
    """Band-limited resampling through one FFT (an ideal low-pass at the lower
    Nyquist). Fine for preparing training material offline."""
    if sr_in == sr_out or len(x) == 0:
        return x.astype(np.float32)
    ratio = Fraction(sr_out, sr_in)
    p, q = ratio.numerator, ratio.denominator
    n = len(x)
    m = _smooth_length(-(-n // q))
    n_pad = m * q
    n_out_pad = m * p
    spec = np.fft.rfft(np.pad(x.astype(np.float64), (0, n_pad - n)))
    bins_out = n_out_pad // 2 + 1
    if bins_out <= len(spec):
        spec = spec[:bins_out].copy()
        if n_out_pad % 2 == 0:
            spec[-1] = spec[-1].real
    else:
        spec = np.pad(spec, (0, bins_out - len(spec)))
    y = np.fft.irfft(spec, n=n_out_pad) * (n_out_pad / n_pad)
    return y[: int(round(n * sr_out / sr_in))].astype(np.float32)


def shared_items(data_dir: str):
    """Rows of <data>/train/manifest.csv (the dev half is never used for training)."""
    base = os.path.join(data_dir, "train")
    with open(os.path.join(base, "manifest.csv")) as f:
        for row in csv.DictReader(f):
            speaker = row.get("speaker") or ""
            kind = row["kind"]
            yield {
                "path": os.path.join(base, row["path"]),
                "kind": kind,
                "source": row["source"],
                "group": f"{row['source']}:{speaker}" if kind == "speech" and speaker else
                         f"{row['source']}:{os.path.basename(row['path'])}",
                "orig_sr": int(float(row["orig_sr"] or 0)) or None,
                "licence": row.get("licence", ""),
                "codec": row.get("fmt", ""),
            }


def dialogue_character(path: str) -> str:
    """The character of a <scene>-<character>-<line> file; lines named
    otherwise go to one group of their own."""
    parts = os.path.splitext(os.path.basename(path))[0].split("-")
    return parts[1] if len(parts) >= 3 and parts[1] else "unnamed"


def package_files(pkg: str, pattern: str, cache: str):
    """The package's files matching the glob (** spans folders), sorted."""
    root = fetch_package(pkg, cache)
    files = sorted(glob.glob(os.path.join(root, pattern), recursive=True))
    log(f"{pkg}: {len(files)} files")
    return files


def debian_items(cache: str, with_music: bool, with_voice_acting: bool = False):
    for pkg, pattern, source, speaker, lang, licence, limit in DEBIAN_SPEECH:
        files = package_files(pkg, pattern, cache)
        # One voice per package: to keep one speaker from dominating, a
        # package may be capped; the files kept are a fixed pseudo-random pick.
        if limit is not None:
            files = sorted(files, key=lambda p: hashlib.sha1(p.encode()).hexdigest())
        g722 = [f for f in files if f.endswith(".g722")]
        if g722:
            decode_g722_batch(g722)
        for path in files:
            yield {"path": path, "kind": "speech", "source": source, "group": f"{source}:{speaker}",
                   "orig_sr": 16000, "licence": licence, "codec": os.path.splitext(path)[1][1:],
                   "limit": limit, "limit_key": source}
    for pkg, pattern, source, licence, orig_sr in DEBIAN_DIALOGUE if with_voice_acting else []:
        for path in package_files(pkg, pattern, cache):
            yield {"path": path, "kind": "speech", "source": source,
                   "group": f"{source}:{dialogue_character(path)}",
                   "orig_sr": orig_sr, "licence": licence, "codec": "ogg"}
    if with_music:
        for pkg, pattern, source, licence in DEBIAN_NOISE:
            for path in package_files(pkg, pattern, cache):
                yield {"path": path, "kind": "noise", "source": source,
                       "group": f"{source}:{os.path.basename(path)}", "orig_sr": None,
                       "licence": licence, "codec": "ogg"}


def extra_items(spec: str):
    """--extra KIND:DIR[:LICENCE]; the speaker group is the first sub-directory."""
    kind, _, rest = spec.partition(":")
    directory, _, licence = rest.partition(":")
    if kind not in ("speech", "noise"):
        raise SystemExit(f"--extra wants speech:DIR or noise:DIR, got {spec!r}")
    directory = os.path.abspath(directory)
    source = "extra_" + os.path.basename(directory.rstrip("/"))
    for path in sorted(glob.glob(os.path.join(directory, "**", "*"), recursive=True)):
        if not path.lower().endswith(AUDIO_EXT):
            continue
        rel = os.path.relpath(path, directory)
        top = rel.split(os.sep)[0] if os.sep in rel else os.path.basename(path)
        yield {"path": path, "kind": kind, "source": source, "group": f"{source}:{top}",
               "orig_sr": None, "licence": licence or "unknown (user directory)",
               "codec": os.path.splitext(path)[1][1:]}


def effective_bandwidth(item, file_sr: int) -> float:
    """Highest frequency the recording can hold: the original rate's Nyquist,
    the decoded file's, and Opus's 20 kHz limit."""
    bw = file_sr / 2.0
    if item.get("orig_sr"):
        bw = min(bw, item["orig_sr"] / 2.0)
    if item.get("codec") in ("opus",) or item["path"].endswith(".opus"):
        bw = min(bw, 20000.0)
    return bw


def prepare(args) -> None:
    out = os.path.abspath(args.out)
    if inside_repo(out):
        raise SystemExit("--out must be outside the repository: audio never goes into it")
    os.makedirs(out, exist_ok=True)
    rates = sorted({int(r) for r in args.rates.split(",")})
    cache = os.path.join(out, "debs")
    os.makedirs(cache, exist_ok=True)
    items = []
    if not args.no_debian:
        items += list(debian_items(cache, not args.no_music, args.voice_acting))
    if args.data:
        items += list(shared_items(args.data))
    for spec in args.extra or []:
        items += list(extra_items(spec))
    log(f"{len(items)} files to decode")
    writers = {r: open(os.path.join(out, f"audio_{r}.i16"), "wb") for r in rates}
    offsets = {r: 0 for r in rates}
    used_by_limit = {}
    manifest = []
    for i, item in enumerate(items):
        key = item.get("limit_key")
        if key and item.get("limit") is not None and used_by_limit.get(key, 0.0) >= item["limit"]:
            continue
        try:
            x, sr = decode(item["path"])
        except Exception as exc:  # a broken file must not stop a long preparation
            log(f"skip {item['path']}: {exc}")
            continue
        dur = len(x) / sr
        if dur < 0.3 or not np.isfinite(x).all():
            continue
        peak = float(np.max(np.abs(x)))
        if peak < 1e-4:
            continue
        if key:
            used_by_limit[key] = used_by_limit.get(key, 0.0) + dur
        x = x / peak * 0.9
        entry = {k: item[k] for k in ("path", "kind", "source", "group", "licence")}
        entry["split"] = "dev" if is_dev(item["group"]) else "train"
        entry["bandwidth_hz"] = effective_bandwidth(item, sr)
        entry["duration_s"] = dur
        entry["audio"] = {}
        for r in rates:
            y = resample(x, sr, r)
            y = np.clip(np.round(y * 32767.0), -32768, 32767).astype("<i2")
            writers[r].write(y.tobytes())
            entry["audio"][str(r)] = [offsets[r], len(y)]
            offsets[r] += len(y)
        manifest.append(entry)
        if i % 200 == 0:
            log(f"{i}/{len(items)} decoded")
    for w in writers.values():
        w.close()
    with open(os.path.join(out, "manifest.jsonl"), "w") as f:
        for e in manifest:
            f.write(json.dumps(e) + "\n")
    summary = {}
    for e in manifest:
        k = (e["kind"], e["split"])
        summary[k] = summary.get(k, 0.0) + e["duration_s"]
    for (kind, split), s in sorted(summary.items()):
        log(f"{kind:6s} {split:5s} {s / 3600:.2f} h")
    log(f"corpus written to {out}")
