"""`prepare`: build a corpus (decoded audio at the model rates plus a manifest).

Sources are the catalogue's recipes (recipes.py): Debian packages, fetched
and cached by debian.py, and the training half of the shared data folder
(its `dev/` half is kept for the evaluation tool and never read here); plus
any directory given with --extra (kind speech or noise). Noise files that
are one foreground talker are left out (speechscreen.py) and listed.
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
from fractions import Fraction

import numpy as np
import soundfile as sf

from . import debian, recipes, speechscreen
from .paths import inside_repo
from .recipes import Recipe

AUDIO_EXT = (".wav", ".flac", ".ogg", ".opus", ".mp3", ".g722", ".aif", ".aiff")
DEV_PERCENT = 10


def log(msg):
    print(msg, flush=True)


def is_dev(group: str) -> bool:
    h = int(hashlib.sha1(group.encode()).hexdigest()[:8], 16)
    return h % 100 < DEV_PERCENT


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


def shared_rows(data_dir: str):
    """Rows of <data>/train/manifest.csv (the dev half is never used for training)."""
    with open(os.path.join(data_dir, "train", "manifest.csv")) as f:
        return list(csv.DictReader(f))


def dialogue_character(path: str) -> str:
    """The character of a <scene>-<character>-<line> file; lines named
    otherwise go to one group of their own."""
    parts = os.path.splitext(os.path.basename(path))[0].split("-")
    return parts[1] if len(parts) >= 3 and parts[1] else "unnamed"


def speech_group(recipe: Recipe, path: str, speaker: str = "") -> str:
    """The speaker group of a speech file under its recipe's grouping."""
    how = recipe.group
    if how.startswith("voice:"):
        who = how.split(":", 1)[1]
    elif how == "folder":
        who = os.path.basename(os.path.dirname(path))
    elif how == "character":
        who = dialogue_character(path)
    else:
        who = speaker or os.path.basename(path)
    return f"{recipe.name}:{who}"


def item(recipe: Recipe, path: str, *, licence: str = "", orig_sr=None, speaker: str = "", description: str = ""):
    """A file to decode, with what the manifest records about it."""
    entry = {"path": path, "kind": recipe.kind, "source": recipe.name, "licence": recipe.licence or licence,
             "orig_sr": recipe.orig_sr or orig_sr, "codec": os.path.splitext(path)[1][1:], "corpus": recipe.family}
    if recipe.kind == "speech":
        entry["group"] = speech_group(recipe, path, speaker)
    else:
        entry["group"] = f"{recipe.name}:{os.path.basename(path)}"
        entry["scene"] = recipe.scene_of(path, description)
    if recipe.decode == "g722":
        entry["codec"] = "g722"
    return entry


def enabled(recipe: Recipe, switches: dict) -> bool:
    return not recipe.option or switches.get(recipe.option, recipes.OPTIONS[recipe.option][0])


def shared_items(data_dir: str, switches: dict):
    """The training half of the shared data folder, each source under its
    recipe (or as the folder's manifest describes it, when it has none)."""
    base = os.path.join(data_dir, "train")
    taken = []
    for row in shared_rows(data_dir):
        source, kind = row["source"], row["kind"]
        recipe = recipes.recipe_for(source)
        if recipe is None or (recipe.package and not recipe.shared_first) or recipe.kind != kind:
            recipe = Recipe(name=source, kind=kind)
        if not enabled(recipe, switches) or recipe.excludes(row["path"]):
            continue
        taken.append(item(recipe, os.path.join(base, row["path"]), licence=row.get("licence", ""),
                          orig_sr=int(float(row["orig_sr"] or 0)) or None, speaker=row.get("speaker") or "",
                          description=row.get("condition") or ""))
    unknown = sorted({r["source"] for r in shared_rows(data_dir)} - set(recipes.BY_NAME))
    if unknown:
        log(f"shared sources without a recipe, taken as the data folder describes them: {', '.join(unknown)}")
    return taken


def package_files(recipe: Recipe, root: str, cache: str):
    """The files of a package recipe, sorted, its archives opened. An
    archive is deleted once its members are cached (0 A.D.'s holds 3 GB
    for half an hour of ambiences) and fetched again if they are lost."""
    kind, _, inner = recipe.decode.partition(":")
    members = os.path.join(cache, recipe.package, "members", recipe.name)
    archive = os.path.join(root, inner)
    if kind in ("zip", "riff") and not debian.is_cached(members) and not os.path.exists(archive):
        root = debian.fetch(recipe.package, [inner], cache, log, again=True)
    if kind == "zip":
        files = debian.zip_members(archive, recipe.files, members)
    elif kind == "riff":
        files = debian.split_riff(archive, members)
    else:
        files = sorted({p for g in recipe.files for p in glob.glob(os.path.join(root, g), recursive=True)})
    if kind in ("zip", "riff") and os.path.exists(archive):
        os.remove(archive)
    return [p for p in files if not recipe.excludes(p)]


def package_recipes(switches: dict, in_shared_data=frozenset()):
    """The enabled package recipes; a source the shared data folder holds is left to it."""
    return [r for r in recipes.CATALOGUE
            if r.package and enabled(r, switches) and not (r.shared_first and r.name in in_shared_data)]


def debian_items(cache: str, switches: dict, in_shared_data=frozenset()):
    """The files of the enabled package recipes, fetched and cached."""
    active = package_recipes(switches, in_shared_data)
    prefixes = {}
    for r in active:
        kind, _, inner = r.decode.partition(":")
        prefixes.setdefault(r.package, set()).update([inner] if inner else map(debian.fixed_prefix, r.files))
    taken = []
    for r in active:
        root = debian.fetch(r.package, prefixes[r.package], cache, log)
        files = package_files(r, root, cache)
        log(f"{r.name} ({r.package}): {len(files)} files")
        if r.limit_s is not None:  # a fixed pseudo-random pick up to the limit
            files = sorted(files, key=lambda p: hashlib.sha1(p.encode()).hexdigest())
        g722 = [f for f in files if r.decode == "g722"]
        if g722:
            decode_g722_batch(g722)
        for path in files:
            entry = item(r, path)
            if r.limit_s is not None:
                entry["limit"], entry["limit_key"] = r.limit_s, r.name
            taken.append(entry)
    return taken


def extra_items(spec: str):
    """--extra KIND:DIR[:LICENCE]; the speaker group is the first sub-directory."""
    kind, _, rest = spec.partition(":")
    directory, _, licence = rest.partition(":")
    if kind not in ("speech", "noise"):
        raise SystemExit(f"--extra wants speech:DIR or noise:DIR, got {spec!r}")
    directory = os.path.abspath(os.path.expanduser(directory))
    if not os.path.isdir(directory):
        raise SystemExit(f"--extra {spec}: {directory} is not a directory")
    recipe = Recipe(name="extra_" + os.path.basename(directory.rstrip("/")), kind=kind,
                    licence=licence or "unknown (user directory)")
    for path in sorted(glob.glob(os.path.join(directory, "**", "*"), recursive=True)):
        if not path.lower().endswith(AUDIO_EXT):
            continue
        rel = os.path.relpath(path, directory)
        top = rel.split(os.sep)[0] if os.sep in rel else os.path.basename(path)
        yield item(recipe, path, speaker=top, description=rel)


def effective_bandwidth(item, file_sr: int) -> float:
    """Highest frequency the recording can hold: the original rate's Nyquist,
    the decoded file's, and Opus's 20 kHz limit."""
    bw = file_sr / 2.0
    if item.get("orig_sr"):
        bw = min(bw, item["orig_sr"] / 2.0)
    if item.get("codec") in ("opus",) or item["path"].endswith(".opus"):
        bw = min(bw, 20000.0)
    return bw


def switches(args) -> dict:
    return {"music": not args.no_music, "debian_noise": not args.no_debian_noise,
            "debian_voices": args.debian_voices, "voice_acting": args.voice_acting}


def prepare(args) -> None:
    if args.summary:
        print(composition_table(args.summary))
        return
    out = os.path.abspath(args.out)
    if inside_repo(out):
        raise SystemExit("--out must be outside the repository: audio never goes into it")
    os.makedirs(out, exist_ok=True)
    rates = sorted({int(r) for r in args.rates.split(",")})
    cache = os.path.abspath(args.cache or os.path.join(out, "debs"))
    os.makedirs(cache, exist_ok=True)
    chosen = switches(args)
    for name, (_, what) in recipes.OPTIONS.items():
        log(f"{'with' if chosen[name] else 'without'} {what}")
    items = []
    if not args.no_debian:
        items += debian_items(cache, chosen, {r["source"] for r in shared_rows(args.data)} if args.data else set())
    if args.data:
        items += shared_items(args.data, chosen)
    for spec in args.extra or []:
        items += list(extra_items(spec))
    log(f"{len(items)} files to decode")
    writers = {r: open(os.path.join(out, f"audio_{r}.i16"), "wb") for r in rates}
    offsets = {r: 0 for r in rates}
    used_by_limit = {}
    manifest, screened = [], []
    for i, item in enumerate(items):
        if i % 200 == 0:
            log(f"{i}/{len(items)} decoded")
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
        x = x / peak * 0.9
        if item["kind"] == "noise" and speechscreen.is_foreground_speech(resample(x, sr, speechscreen.RATE)):
            screened.append(item["path"])
            continue
        if key:
            used_by_limit[key] = used_by_limit.get(key, 0.0) + dur
        entry = {k: item[k] for k in ("path", "kind", "source", "group", "licence", "corpus")}
        if item["kind"] == "noise":
            entry["scene"] = item["scene"]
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
    for w in writers.values():
        w.close()
    if not manifest:  # no manifest: nothing takes the folder for a corpus
        raise SystemExit(f"no audio was decoded into {out}: give --data or --extra, or leave out --no-debian")
    with open(os.path.join(out, "manifest.jsonl"), "w") as f:
        for e in manifest:
            f.write(json.dumps(e) + "\n")
    with open(os.path.join(out, "screened-speech.txt"), "w") as f:
        f.writelines(p + "\n" for p in screened)
    log(f"speech screen: {len(screened)} noise files left out as one foreground talker "
        f"(listed in {os.path.join(out, 'screened-speech.txt')}):")
    for p in screened:
        log(f"  {p}")
    log(composition_table(out))
    log(f"corpus written to {out}")


def composition(directory: str):
    """Rows (kind, class or corpus, train hours, dev hours, files, share of
    training draws) of a prepared corpus, noise by scene class and speech by
    corpus family, with the draw shares the mixer's sampler gives them."""
    from . import mixing
    if not os.path.exists(os.path.join(directory, "manifest.jsonl")):
        raise SystemExit(f"{directory} holds no corpus (no manifest.jsonl)")
    rates = [int(p[len("audio_"):-len(".i16")]) for p in os.listdir(directory)
             if p.startswith("audio_") and p.endswith(".i16")]
    if not rates or os.path.getsize(os.path.join(directory, f"audio_{min(rates)}.i16")) == 0:
        return []
    rate = min(rates)
    corpus = mixing.Corpus(directory, rate)
    hours, files = {}, {}
    for it in corpus.items:
        key = (it.kind, it.scene if it.kind == "noise" else it.family)
        h = hours.setdefault(key, {"train": 0.0, "dev": 0.0})
        h[it.split] += it.length / rate / 3600.0
        files[key] = files.get(key, 0) + 1
    draws = {}
    if corpus.select("speech", "train") and corpus.select("noise", "train"):
        sampler = mixing.Sampler(corpus, "train")
        draws = {("noise", c): s for c, s in sampler.class_shares.items()}
        for g, p in zip(sampler.groups, sampler.group_p):
            key = ("speech", g[0].family)
            draws[key] = draws.get(key, 0.0) + float(p)
    return [(k[0], k[1], hours[k]["train"], hours[k]["dev"], files[k], draws.get(k, 0.0))
            for k in sorted(hours, key=lambda k: (k[0], -hours[k]["train"]))]


def composition_table(directory: str) -> str:
    """composition() as a Markdown table with totals per kind."""
    lines = ["| kind | class / corpus | train h | dev h | files | share of draws |", "|---|---|---|---|---|---|"]
    rows = composition(directory)
    for kind in ("noise", "speech"):
        mine = [r for r in rows if r[0] == kind]
        for _, name, train, dev, n, share in mine:
            lines.append(f"| {kind} | {name} | {train:.2f} | {dev:.2f} | {n} | {share * 100:.1f} % |")
        lines.append(f"| {kind} | **all** | {sum(r[2] for r in mine):.2f} | {sum(r[3] for r in mine):.2f} | "
                     f"{sum(r[4] for r in mine)} | |")
    return "\n".join(lines)
