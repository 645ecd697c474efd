#!/usr/bin/python3
"""Quality evaluation of Corvane's models next to the suppressors users would
pick instead, all run in one go on the same inputs.

  eval.py dev  [--data ../shared/data] [--work ~/.cache/corvane-eval] [--report eval]
      generate the dev set (fixed seeds and SNRs) and evaluate every system on
      its headline (non-speech backgrounds) and talker sets
  eval.py compare --candidate FILE [--against FILE] [--level L] [--quick]
      a model file against the shipped model (or another file): paired
      differences on the headline set and the ship rule's verdict
  eval.py quick --model-file FILE [--level L] --json OUT.json
      SI-SDR of a model file on a fixed subset at its own rate, for a
      training run's log (a few minutes)
  eval.py run  --input DIR [--input DIR ...] --data ../shared/data --work W --report R
      evaluate any directories: DIR/noisy + DIR/clean pairs (same file names),
      or DIR/noisy alone, or plain audio files under DIR (unpaired)
  eval.py make-dev --data ../shared/data --out DIR
      only generate the dev set
  eval.py clean --data ../shared/data --work W --report R
      Corvane's models on speech with no noise: SI-SDR against the input and
      the energy kept above 8 kHz at 48 kHz (writes CLEAN.md)

Audio and intermediate files go under --work; --report receives REPORT.md
and its PNGs only.
"""
import argparse
import csv
import json
import os

# The tool's numerics are small products per file, run in parallel by
# processes; a threaded BLAS, on a machine busy with other work, spends most
# of its time waiting for its own threads (a 300k-sample dot product 60 times
# slower). Set before numpy loads; the recogniser sets torch's own threads.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
import shlex
import shutil
import subprocess
import sys
import time
from collections import Counter, defaultdict
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import cleancheck  # noqa: E402
import compare  # noqa: E402
import devset  # noqa: E402
import dnsmos  # noqa: E402
import domains  # noqa: E402
import enhancer  # noqa: E402
import heldprobe  # noqa: E402
import metrics  # noqa: E402
import pypimeasures  # noqa: E402
import report  # noqa: E402

AUDIO_EXTENSIONS = (".wav", ".flac", ".ogg", ".opus")
# Every system gets this much silence after the input, so that a delayed
# output still carries the whole input.
TAIL_SECONDS = 0.25
# Delays looked for when aligning an output with its input.
MAX_LAG_SECONDS = 0.2
WEBRTC_RATES = (8000, 16000, 32000, 48000)
DEFAULT_LIB = os.path.join(PROJECT, "build", "release", "src", "bindings", "libcorvane.so")
# PloverL ships at level 0.6, which caps its noise reduction; it is also
# scored at full strength to show what its network removes and damages.
PLOVER_FULL_LEVEL = 1.0


# ---------------------------------------------------------------- inputs

class Item:
    def __init__(self, ident, noisy_path, clean_path, snr_hint, set_name=None):
        self.id = ident
        self.noisy_path = noisy_path
        self.clean_path = clean_path
        self.snr_hint = snr_hint
        self.set = set_name  # the dev set's "noise" or "talkers"; None for other inputs
        self.rate = None
        self.noisy = None
        self.clean = None
        self.snr = None


def _audio_files(directory):
    found = []
    for root, _, files in os.walk(directory):
        for name in files:
            if name.lower().endswith(AUDIO_EXTENSIONS):
                found.append(os.path.join(root, name))
    return sorted(found)


def discover(directory):
    """Paired (noisy/ + clean/) or unpaired items of one input directory."""
    directory = os.path.abspath(directory)
    label = os.path.basename(directory.rstrip("/"))
    hints, sets = {}, {}
    mixtures = os.path.join(directory, "mixtures.csv")
    if os.path.exists(mixtures):
        with open(mixtures, newline="") as f:
            for row in csv.DictReader(f):
                hints[row["id"]] = float(row["snr_db"])
                sets[row["id"]] = row.get("set")
    noisy_dir = os.path.join(directory, "noisy")
    clean_dir = os.path.join(directory, "clean")
    items = []
    if os.path.isdir(noisy_dir):
        for path in _audio_files(noisy_dir):
            rel = os.path.relpath(path, noisy_dir)
            stem = os.path.splitext(rel)[0]
            clean = None
            if os.path.isdir(clean_dir):
                for ext in AUDIO_EXTENSIONS:
                    candidate = os.path.join(clean_dir, stem + ext)
                    if os.path.exists(candidate):
                        clean = candidate
                        break
            items.append(Item(f"{label}/{stem}", path, clean, hints.get(os.path.basename(stem)),
                              sets.get(os.path.basename(stem))))
    else:
        for path in _audio_files(directory):
            stem = os.path.splitext(os.path.relpath(path, directory))[0]
            items.append(Item(f"{label}/{stem}", path, None, None))
    return items


def load(item):
    x, rate = sf.read(item.noisy_path, dtype="float32", always_2d=True)
    # Every system is run on one channel: several channels are mixed down.
    item.noisy = x.mean(axis=1).astype(np.float32)
    item.rate = int(rate)
    if item.clean_path:
        c, crate = sf.read(item.clean_path, dtype="float32", always_2d=True)
        c = c.mean(axis=1)
        if crate != rate:
            c = metrics.resample(c, crate, rate)
        n = min(len(c), len(item.noisy))
        item.clean = np.asarray(c[:n], np.float32)
        item.noisy = item.noisy[:n]
        item.snr = metrics.active_snr(item.clean, item.noisy, item.rate)


def safe_name(ident):
    return ident.replace("/", "__")


# ---------------------------------------------------------------- systems

class System:
    """One suppressor: a driver run once per (rate) over a list of raw files."""

    def __init__(self, name, key, rates=None, build=None, command=None, note=""):
        self.name = name
        self.key = key
        self.rates = rates  # native rates, None = any
        self.build = build
        self.command = command
        self.note = note
        self.skipped = None  # reason, when the system could not run at all
        self.rate_failures = {}

    def run_rate(self, rate):
        return rate if self.rates is None or rate in self.rates else max(self.rates)


def compile_driver(bin_dir, name, sources, pkgs, cxx=False, extra=()):
    os.makedirs(bin_dir, exist_ok=True)
    out = os.path.join(bin_dir, name)
    srcs = [os.path.join(HERE, "peers", s) for s in sources]
    if os.path.exists(out) and all(os.path.getmtime(out) >= os.path.getmtime(s) for s in srcs
                                   + [os.path.join(HERE, "peers", "common.h")]):
        return out, None
    flags = []
    if pkgs:
        p = subprocess.run(["pkg-config", "--cflags", "--libs"] + pkgs, capture_output=True, text=True)
        if p.returncode != 0:
            return None, f"pkg-config does not know {' '.join(pkgs)} (install its -dev package)"
        flags = p.stdout.split()
    compiler = "g++" if cxx else "gcc"
    cmd = [compiler, "-O2", "-std=c++17" if cxx else "-std=c11", "-D_POSIX_C_SOURCE=200809L",
           "-I" + os.path.join(PROJECT, "include"), "-I" + os.path.join(HERE, "peers")] + srcs + flags + list(extra) + ["-o", out]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        last = (p.stderr.strip().splitlines() or ["?"])[-1]
        return None, f"cannot build {name}: {last}"
    return out, None


def make_systems(args):
    """Every system, with its driver built; a system that cannot be set up
    carries the reason in `skipped` instead of stopping the run."""
    bin_dir = os.path.join(args.work, "bin")
    wanted = set(args.systems.split(",")) | {"unprocessed"} if args.systems else None
    use = lambda key: wanted is None or key in wanted  # noqa: E731
    systems = [System("unprocessed", "unprocessed", note="the noisy input itself")]

    models = [m for m in ("PloverL", "WrenS", "WrenL") if use(f"corvane_{m}")]
    if models:
        lib = args.corvane_lib or DEFAULT_LIB
        driver, err = compile_driver(bin_dir, "corvane_driver", ["corvane_driver.c"], [], extra=["-ldl"])
        for model in models:
            s = System(f"Corvane {model}", f"corvane_{model}",
                       note=f"`{lib}` through its exported C interface, 10 ms frames, at the input's rate")
            if err:
                s.skipped = err
            elif not os.path.exists(lib):
                s.skipped = f"{lib} not found (build the `corvane` target or pass --corvane-lib)"
            else:
                s.command = lambda rate, lst, m=model, d=driver: [d, lib, m, str(rate), lst]
            systems.append(s)

    # Through the command-line enhancer: the exported interface takes neither
    # a level nor a model file.
    cli = getattr(args, "enhancer", None) or enhancer.DEFAULT_ENHANCER
    adapter = os.path.join(HERE, "peers", "corvane_enhance.py")
    cli_systems = []
    if use("corvane_PloverL_full"):
        cli_systems.append((f"Corvane PloverL level {PLOVER_FULL_LEVEL:.1f}", "corvane_PloverL_full",
                            enhancer.command(cli, model="plover-l", level=PLOVER_FULL_LEVEL),
                            f"`{cli} --model plover-l --level {PLOVER_FULL_LEVEL:g}` (the shipped model at full "
                            "strength; it ships at 0.6)"))
    if getattr(args, "candidate", None):
        info = enhancer.model_info(args.candidate)
        level = getattr(args, "candidate_level", None)
        cli_systems.append((f"candidate {info.id}" + (f" level {level:g}" if level is not None else ""),
                            "candidate", enhancer.command(cli, model_file=os.path.abspath(args.candidate),
                                                          level=level),
                            f"`{args.candidate}` through `{cli}`"))
    if getattr(args, "against", None):
        info = enhancer.model_info(args.against)
        cli_systems.append((f"against {info.id}", "against",
                            enhancer.command(cli, model_file=os.path.abspath(args.against)),
                            f"`{args.against}` through `{cli}`"))
    for name, key, options, note in cli_systems:
        s = System(name, key, note=note + ", at the input's rate")
        if not os.access(cli, os.X_OK):
            s.skipped = f"{cli} not found (build the corvane-enhance target or pass --enhancer)"
        else:
            s.command = lambda rate, lst, o=options: [sys.executable, adapter, str(rate), lst] + o
        systems.append(s)

    levels = [lv for lv in (("veryhigh", "strongest"), ("moderate", "default")) if use(f"webrtc_{lv[0]}")]
    if levels:
        driver, err = compile_driver(bin_dir, "webrtc_ns", ["webrtc_ns.cpp"], ["webrtc-audio-processing"], cxx=True)
        for level, label in levels:
            s = System(f"WebRTC NS {level}", f"webrtc_{level}", rates=WEBRTC_RATES,
                       note=f"webrtc-audio-processing, noise suppressor only, level {level} ({label})")
            if err:
                s.skipped = err
            else:
                s.command = lambda rate, lst, lv=level, d=driver: [d, lv, str(rate), lst]
            systems.append(s)

    if use("speexdsp"):
        driver, err = compile_driver(bin_dir, "speex_ns", ["speex_ns.c"], ["speexdsp"], extra=["-lm"])
        s = System("SpeexDSP", "speexdsp", note="speexdsp preprocessor, denoiser only, its default suppression")
        if err:
            s.skipped = err
        else:
            s.command = lambda rate, lst, d=driver: [d, str(rate), lst]
        systems.append(s)

    if use("rnnoise"):
        s = System("RNNoise", "rnnoise", rates=(48000,), note="@jitsi/rnnoise-wasm under Node.js, at 48 kHz")
        node = shutil.which("node")
        wasm = os.path.join(HERE, "node_modules", "@jitsi", "rnnoise-wasm", "dist", "rnnoise-sync.js")
        if not node:
            s.skipped = "Node.js not found"
        elif not os.path.exists(wasm) and dnsmos.ensure_node_modules() is not None:
            s.skipped = "@jitsi/rnnoise-wasm not installed (npm ci --ignore-scripts in tools/eval)"
        else:
            s.command = lambda rate, lst: [node, os.path.join(HERE, "peers", "rnnoise.mjs"), str(rate), lst]
        systems.append(s)
    return systems


def write_raw(path, x):
    np.asarray(x, np.float32).tofile(path)


def estimate_lag(reference, output, max_lag):
    """The delay (in samples, 0 … max_lag) at which `output` best matches
    `reference`, by cross-correlation."""
    n = len(reference)
    size = 1
    while size < n + len(output):
        size *= 2
    spectrum = np.fft.rfft(output, size) * np.conj(np.fft.rfft(reference, size))
    corr = np.fft.irfft(spectrum, size)[: max_lag + 1]
    return int(np.argmax(corr))


def run_system(system, items, work):
    """Runs one system over every item; returns {item id: (aligned output,
    seconds of processing, lag)}. Aligns by the delay most files agree on."""
    results = {}
    if system.key == "unprocessed":
        for it in items:
            results[it.id] = (it.noisy, 0.0, 0)
        return results
    base = os.path.join(work, "systems", system.key)
    os.makedirs(base, exist_ok=True)
    by_rate = defaultdict(list)
    for it in items:
        by_rate[it.rate].append(it)
    for rate, group in sorted(by_rate.items()):
        run_rate = system.run_rate(rate)
        jobs = []
        for it in group:
            padded = np.concatenate([it.noisy, np.zeros(int(TAIL_SECONDS * rate), np.float32)])
            if run_rate != rate:
                padded = metrics.resample(padded, rate, run_rate)
            src = os.path.join(base, safe_name(it.id) + ".in.f32")
            dst = os.path.join(base, safe_name(it.id) + ".out.f32")
            write_raw(src, padded)
            if os.path.exists(dst):
                os.remove(dst)
            jobs.append((it, src, dst))
        lst = os.path.join(base, f"jobs_{rate}.txt")
        with open(lst, "w") as f:
            for _, src, dst in jobs:
                f.write(f"{src}\t{dst}\n")
        p = subprocess.run(system.command(run_rate, lst), capture_output=True, text=True)
        lines = [l.split("\t") for l in p.stdout.splitlines() if l.strip()]
        init = [l for l in lines if l[0] == "init-failed"]
        if p.returncode != 0 and not init:
            init = [["init-failed", f"driver exited with status {p.returncode}: "
                     + (p.stderr.strip().splitlines() or [""])[-1]]]
        if init:
            system.rate_failures[rate] = init[0][1] if len(init[0]) > 1 else "unknown"
            continue
        seconds = {l[1]: float(l[2]) for l in lines if l[0] == "ok"}
        fails = {l[1]: l[2] for l in lines if l[0] == "fail"}
        outputs = {}
        for it, src, dst in jobs:
            os.remove(src)
            if dst not in seconds:
                system.rate_failures.setdefault(rate, f"{it.id}: {fails.get(dst, 'no output')}")
                continue
            y = np.fromfile(dst, np.float32)
            os.remove(dst)
            if run_rate != rate:
                y = metrics.resample(y, run_rate, rate).astype(np.float32)
            outputs[it.id] = (it, y, seconds[dst])
        # The delay of a system is the same for every file at one rate; the
        # delay most files show is used for all, so a file whose output the
        # system nearly silenced cannot be misaligned on its own.
        max_lag = int(MAX_LAG_SECONDS * rate)
        lags = [estimate_lag(it.noisy, y, max_lag) for it, y, _ in outputs.values()]
        if not lags:
            continue
        lag = Counter(lags).most_common(1)[0][0]
        system.lags = getattr(system, "lags", {})
        system.lags[rate] = (lag, sum(1 for l in lags if l == lag), len(lags))
        for ident, (it, y, secs) in outputs.items():
            aligned = y[lag:lag + len(it.noisy)]
            if len(aligned) < len(it.noisy):
                aligned = np.concatenate([aligned, np.zeros(len(it.noisy) - len(aligned), np.float32)])
            results[ident] = (aligned, secs, lag)
    return results


def run_systems(systems, items, work, jobs=1):
    """Runs every system that could be set up, `jobs` of them at a time (each
    in its own driver process and folder); {system key: run_system's result}.
    A system that produced nothing is marked skipped, with why."""
    runnable = []
    for s in systems:
        if s.skipped:
            print(f"skip {s.name}: {s.skipped}")
        else:
            runnable.append(s)

    def one(s):
        print(f"running {s.name} ...", flush=True)
        result = run_system(s, items, work)
        for rate, why in s.rate_failures.items():
            print(f"  {s.name} at {rate} Hz: {why}", flush=True)
        return result

    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        results = list(pool.map(one, runnable))
    outputs = {}
    for s, result in zip(runnable, results):
        outputs[s.key] = result
        if not result:
            s.skipped = "; ".join(f"{r} Hz: {w}" for r, w in sorted(s.rate_failures.items())) or "no output"
    return outputs


# ---------------------------------------------------------------- main flow

def held_probe_items(work, rates):
    """The held-vowel probe at every rate, as clean inputs (set "held")."""
    items = []
    for rate in rates:
        for name, path in heldprobe.write(os.path.join(work, "heldprobe", str(rate)), rate):
            items.append(Item(f"held{rate // 1000}k/{name}", path, path, None, "held"))
    return items


def _mixture_index(ident):
    tail = ident.rsplit("_", 1)[-1]
    return int(tail) if tail.isdigit() else 0


def recognised_items(items, per_bucket):
    """The items the recogniser runs on: those with a clean reference outside
    the held-vowel probe, and of dev-set mixtures the first `per_bucket` of
    every bucket (all with 0)."""
    return [it for it in items if it.clean is not None and it.set != "held"
            and (not per_bucket or it.snr_hint is None or _mixture_index(it.id) < per_bucket)]


# Whisper reads 30 s windows whatever the clip's length, so several files of
# one bucket are recognised as one window, joined with short silences: the
# rate is pooled over a bucket's words anyway, and this costs a fifth.
ASR_WINDOW_SECONDS = 28.0
ASR_GAP_SECONDS = 0.5


def recognition_chunks(items):
    """Items grouped by (set, rate, bucket), in runs that fit one window."""
    groups = defaultdict(list)
    for it in items:
        groups[(it.set or "other", it.rate, metrics.snr_bucket(it.snr_hint if it.snr_hint is not None
                                                               else it.snr))].append(it)
    chunks = []
    for key in sorted(groups, key=str):
        run, seconds = [], 0.0
        for it in groups[key]:
            length = len(it.clean) / it.rate + ASR_GAP_SECONDS
            if run and seconds + length > ASR_WINDOW_SECONDS:
                chunks.append((key, run))
                run, seconds = [], 0.0
            run.append(it)
            seconds += length
        if run:
            chunks.append((key, run))
    return chunks


def _joined(signals, rate):
    gap = np.zeros(int(ASR_GAP_SECONDS * rate), np.float32)
    return np.concatenate([np.concatenate([np.asarray(x, np.float32), gap]) for x in signals])


def add_pesq_wer(args, items, systems, outputs, rows):
    """Wideband PESQ of every output with a clean reference (held-vowel probe
    apart) into `rows`; returns the recogniser's word errors as
    [{system, set, rate, bucket, errors, words}], one per window."""
    by_key = {(r["system"], r["file"]): r for r in rows}
    for it in items:
        if it.clean is None or it.set == "held":
            continue
        for s in systems:
            row = by_key.get((s.name, it.id))
            if row is not None:
                row["pesq"] = pypimeasures.pesq_wb(it.clean, outputs[s.key][it.id][0], it.rate)
    chunks = recognition_chunks(recognised_items(items, args.wer_per_bucket))
    signals = {}
    for c, (_, run) in enumerate(chunks):
        rate = run[0].rate
        signals[("clean reference", c)] = (_joined([it.clean for it in run], rate), rate)
        for s in systems:
            if s.key in outputs and all(it.id in outputs[s.key] for it in run):
                signals[(s.name, c)] = (_joined([outputs[s.key][it.id][0] for it in run], rate), rate)
    print(f"recognising {len(signals)} windows with {args.asr_model} ...", flush=True)
    recogniser = pypimeasures.Recogniser(os.path.join(args.work, "cache"), args.asr_model, args.asr_language,
                                         threads=args.jobs)
    texts = recogniser.transcribe(signals, progress=lambda k, n: print(f"  {k}/{n}", flush=True))
    errors = []
    for (system, c), text in sorted(texts.items(), key=str):
        if system == "clean reference":
            continue
        (set_name, rate, bucket), _ = chunks[c]
        e, w = pypimeasures.word_errors(texts[("clean reference", c)], text)
        errors.append(dict(system=system, set=set_name, rate=rate, bucket=bucket, errors=e, words=w))
    return errors


def check_pypi_measures(args):
    if args.pesq_wer:
        try:
            pypimeasures.check()
        except pypimeasures.MissingPackages as e:
            raise SystemExit(f"eval.py: {e}")


def evaluate(args, inputs, extra_items=()):
    t0 = time.time()
    check_pypi_measures(args)
    items = list(extra_items)
    for d in inputs:
        found = discover(d)
        if not found:
            print(f"warning: no audio found in {d}", file=sys.stderr)
        items.extend(found)
    if args.limit:
        items = items[: args.limit]
    if not items:
        raise SystemExit("nothing to evaluate")
    for it in items:
        load(it)
    print(f"{len(items)} inputs ({sum(1 for i in items if i.clean is not None)} with clean reference)")

    systems = make_systems(args)
    outputs = run_systems(systems, items, args.work, args.jobs)

    print("scoring ...", flush=True)
    rows = []
    signals = {}
    for it in items:
        if it.clean is not None:
            signals[("clean reference", it.id)] = (it.clean, it.rate)
        for s in systems:
            if s.key in outputs and it.id in outputs[s.key]:
                signals[(s.name, it.id)] = (outputs[s.key][it.id][0], it.rate)
    scores = dnsmos.scores(signals, dnsmos.model_path(args.data), args.work, args.jobs)

    for it in items:
        duration = len(it.noisy) / it.rate
        # A dev-set file belongs to the bucket it was mixed for (its SNR over
        # active speech is that value); any other file to the nearest bucket.
        bucket = metrics.snr_bucket(it.snr_hint if it.snr_hint is not None else it.snr)
        snr_in = metrics.si_sdr(it.clean, it.noisy) if it.clean is not None else np.nan
        if it.clean is not None:
            sig, bak, ovrl = scores.get(("clean reference", it.id), (np.nan,) * 3)
            rows.append(dict(file=it.id, set=it.set or "other", rate=it.rate, seconds=duration, snr=it.snr,
                             bucket=bucket, system="clean reference", si_sdr=np.nan, si_sdr_gain=np.nan,
                             estoi=np.nan, sig=sig, bak=bak, ovrl=ovrl, rtf=np.nan, kept_db=np.nan,
                             muted=np.nan, pesq=np.nan))
        for s in systems:
            if s.key not in outputs or it.id not in outputs[s.key]:
                continue
            y, secs, lag = outputs[s.key][it.id]
            sig, bak, ovrl = scores.get((s.name, it.id), (np.nan,) * 3)
            row = dict(file=it.id, set=it.set or "other", rate=it.rate, seconds=duration, snr=it.snr,
                       bucket=bucket, system=s.name, si_sdr=np.nan, si_sdr_gain=np.nan, estoi=np.nan,
                       sig=sig, bak=bak, ovrl=ovrl, rtf=secs / duration if s.key != "unprocessed" else np.nan,
                       kept_db=np.nan, muted=np.nan, pesq=np.nan)
            if it.clean is not None:
                row["kept_db"] = metrics.speech_kept_db(it.clean, y)
                row["muted"] = int(metrics.is_muted(row["kept_db"]))
                row["si_sdr"] = metrics.si_sdr(it.clean, y)
                clip = report.SI_SDR_CLIP
                row["si_sdr_gain"] = float(np.clip(row["si_sdr"], *clip) - np.clip(snr_in, *clip))
                row["estoi"] = metrics.estoi(it.clean, y, it.rate)
            rows.append(row)
    args.word_errors = add_pesq_wer(args, items, systems, outputs, rows) if args.pesq_wer else []

    os.makedirs(args.report, exist_ok=True)
    csv_path = os.path.join(args.work, "per_file.csv")
    with open(csv_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
    # Which dev set the per-file scores belong to: `compare` pairs a candidate
    # with these systems only on the same set.
    with open(os.path.join(args.work, "per_file.json"), "w") as f:
        json.dump({"devset": getattr(args, "devset_digest", None),
                   "generated": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}, f)
    # Aligned outputs of the plotted files, for listening next to the plots.
    plotted = report.pick_plot_items(items, args.plots)
    for it in plotted:
        for s in systems:
            if s.key in outputs and it.id in outputs[s.key]:
                d = os.path.join(args.work, "listen", safe_name(it.id))
                os.makedirs(d, exist_ok=True)
                sf.write(os.path.join(d, s.key + ".wav"), outputs[s.key][it.id][0], it.rate, subtype="FLOAT")
    report.write(args, items, systems, outputs, rows, plotted, time.time() - t0, csv_path)
    print(f"wrote {os.path.join(args.report, 'REPORT.md')} ({time.time() - t0:.0f} s)")


def check_clean(args):
    items = cleancheck.make_items(Item, args.data, args.count, args.max_seconds)
    for it in held_probe_items(args.work, devset.DEFAULT_RATES):
        load(it)
        items.append(it)
    if not items:
        raise SystemExit("no clean inputs found")
    systems = [s for s in make_systems(args) if s.key.startswith("corvane_")]
    outputs = run_systems(systems, items, args.work, args.jobs)
    os.makedirs(args.report, exist_ok=True)
    print(cleancheck.write(os.path.join(args.report, "CLEAN.md"), cleancheck.score(items, systems, outputs),
                           args.command_line))


DOMAIN_MODELS = ("PloverL", "WrenS", "WrenL")


def _domain_scores(args, systems, items):
    """{system key: {file id: {"si_sdr", "ovrl"}}} of every system on one
    cell's items; RNNoise must run, as every figure is paired against it."""
    outputs = run_systems(systems, items, args.work, args.jobs)
    if "rnnoise" not in outputs:
        raise SystemExit("domains: RNNoise did not run (" + next(s.skipped for s in systems
                                                                if s.key == "rnnoise") + ")")
    signals = {(key, it.id): (out[it.id][0], it.rate) for key, out in outputs.items()
               for it in items if it.id in out}
    ovrl = {k: v[2] for k, v in dnsmos.scores(signals, dnsmos.model_path(args.data), args.work,
                                               args.jobs).items()} if args.dnsmos else {}
    clean = {it.id: it.clean for it in items}
    scores = defaultdict(dict)
    for (key, ident), (y, _) in signals.items():
        scores[key][ident] = {"si_sdr": float(np.clip(metrics.si_sdr(clean[ident], y), *report.SI_SDR_CLIP)),
                              "ovrl": ovrl.get((key, ident))}
    return scores


def check_domains(args):
    """The 2x2 domain cells at each model's own rate (or --rates), every model
    and RNNoise on them, SI-SDR and OVRL gaps to RNNoise and the swap costs."""
    params = domains.Params(args.per_snr, args.seed, args.min_seconds, args.max_seconds)
    models = [m for m in DOMAIN_MODELS if not args.systems or f"corvane_{m}" in args.systems.split(",")]
    native = {"PloverL": 16000, "WrenS": 48000, "WrenL": 48000}
    if getattr(args, "against", None) and not getattr(args, "candidate", None):
        raise SystemExit("domains: --against needs a --candidate to set against it")
    for key in ("candidate", "against"):
        if getattr(args, key, None):
            models.append(key)
            native[key] = enhancer.model_info(getattr(args, key)).rate or 48000
    wanted_rates = [int(r) for r in args.rates.split(",")] if args.rates else None
    scores, labels = defaultdict(dict), []
    for rate in sorted(set(wanted_rates or [native[m] for m in models])):
        at = [m for m in models if wanted_rates or native[m] == rate]
        cell_dir = os.path.join(args.work, f"domains-{params.seed}-{params.per_snr}-{rate}")
        if not os.path.exists(os.path.join(cell_dir, "D", "mixtures.csv")):
            print(f"building the domain cells at {rate} Hz ...", flush=True)
            domains.build(args.data, cell_dir, rate, params)
        args.systems = ",".join(["rnnoise"] + [f"corvane_{m}" for m in at if m not in ("candidate", "against")])
        systems = [s for s in make_systems(args) if s.key != "unprocessed"]
        for s in systems:
            if s.key in ("candidate", "against") and s.key not in at:
                s.skipped = "not at this rate"
        # One cell at a time, scored and let go before the next runs: every
        # system's output of all four cells at 48 kHz would hold about 5 GB.
        for cell in domains.CELLS:
            items = discover(os.path.join(cell_dir, cell))
            for it in items:
                load(it)
            for key, per_file in _domain_scores(args, systems, items).items():
                scores[(key, rate)].update(per_file)
        for s in systems:
            if s.key != "rnnoise" and scores.get((s.key, rate)):
                labels.append((f"{s.name} {metrics.rate_label(rate)}", s.key, rate))
    rows = [(label, domains.gaps({key: scores[(key, rate)], "rnnoise": scores[("rnnoise", rate)]}, key))
            for label, key, rate in labels]
    table = domains.table(rows)
    # Two model files on the same mixtures: their difference per file, whose
    # error is far smaller than either gap's (RNNoise and the mixtures' own
    # spread cancel). A swap cost's difference is the difference of the two
    # cells' paired means.
    differences = [(f"{label.replace('candidate ', '', 1)}, candidate − against",
                    domains.gaps({"candidate": scores[(key, rate)], "against": scores[("against", rate)]},
                                 "candidate", reference="against"))
                   for label, key, rate in labels if key == "candidate" and ("against", rate) in scores]
    text = "\n".join(["# Domain swap", "", f"Generated by `{args.command_line}`.", "",
                       f"Model minus RNNoise on the same mixtures ({params.per_snr} per SNR at "
                       f"{', '.join(f'{s} dB' for s in domains.SNRS)} in every cell), mean ± standard error; "
                       "the last columns are the swap costs, a cell's gap minus cell A's. The training tool's "
                       "dev half is its own split of the shared data's train/ folder (never trained on).", "",
                       table, ""])
    if differences:
        versus = domains.table(differences, head="Candidate − against")
        table += "\n\n" + versus
        text += "\n".join(["", "The candidate minus the model it is set against, per mixture, on the same "
                            "mixtures: the difference of their gaps to RNNoise and of their swap costs.", "",
                            versus, ""])
    os.makedirs(args.report, exist_ok=True)
    with open(os.path.join(args.report, "DOMAINS.md"), "w") as f:
        f.write(text)
    print(table)
    if args.json:
        compare.write_json_atomically(args.json, {label: {m: {c: vars(g) for c, g in per.items()}
                                                          for m, per in by.items()}
                                                  for label, by in rows + differences})


def _default_data():
    return os.path.join(PROJECT, "..", "shared", "data")


def _check_work(work):
    work = os.path.abspath(work)
    project = os.path.abspath(PROJECT)
    if work == project or work.startswith(project + os.sep):
        raise SystemExit("--work must be outside the repository: audio is never committed")
    return work


def _quick(args):
    try:
        result = compare.run_quick(args.model_file, level=args.level, data=args.data, work=args.work,
                                   enhancer_path=args.enhancer, log=lambda m: print(m, file=sys.stderr, flush=True))
    except (enhancer.EnhancerError, ValueError, RuntimeError, OSError) as e:
        raise SystemExit(f"eval.py quick: {e}")
    compare.write_json_atomically(args.json, result)
    g = result["si_sdr_gain"]
    d = result["domain_gap"]
    gap = (f"; minus RNNoise {d['A']:+.2f} dB on the training tool's own data (A), {d['D']:+.2f} on the dev "
           f"set's (D)" if "A" in d else f"; no domain gap ({d['skipped']})")
    print(f"{args.model_file}: SI-SDR gain {g['noise']['mean']:+.3f} dB on backgrounds, "
          f"{g['talkers']['mean']:+.3f} dB on talkers{gap} ({result['files']} files at {result['rate']} Hz, "
          f"{result['seconds']:.0f} s) -> {args.json}")


def _compare(args):
    rates = tuple(int(r) for r in args.rates.split(",")) if args.rates else None
    try:
        comparison, cand, ref, peers = compare.run_compare(
            args.candidate, against_file=args.against, level=args.level, against_level=args.against_level,
            quick=args.quick, rates=rates, data=args.data, work=args.work, enhancer_path=args.enhancer,
            log=lambda m: print(m, file=sys.stderr, flush=True), jobs=args.jobs)
    except (enhancer.EnhancerError, ValueError, RuntimeError, OSError) as e:
        raise SystemExit(f"eval.py compare: {e}")
    compare.print_compare(comparison, cand, ref, peers)
    if args.json:
        v = comparison.verdict()
        compare.write_json_atomically(args.json, {
            "candidate": cand.label(), "reference": ref.label(), "quick": args.quick,
            "si_sdr": vars_of(v.si_sdr), "ovrl": vars_of(v.ovrl) if v.ovrl else None, "ship": v.ship,
            "guards": {g.name: {"passed": g.passed, "failures": g.failures} for g in v.guards},
            "silence": {"candidate": comparison.cand_silence, "reference": comparison.ref_silence}})


def _figures(args):
    rates = tuple(int(r) for r in args.rates.split(",")) if args.rates else None
    model = compare.Model(model_file=args.model_file, builtin=args.model, level=args.level)
    try:
        result = compare.run_figures(model, rates, data=args.data, work=args.work, enhancer_path=args.enhancer,
                                     log=lambda m: print(m, file=sys.stderr, flush=True), jobs=args.jobs)
    except (enhancer.EnhancerError, ValueError, RuntimeError, OSError) as e:
        raise SystemExit(f"eval.py figures: {e}")
    print(f"{result['model']}: SI-SDR gain per headline bucket (files muted), muted files in all, the "
          "held-vowel probe's worst file, and the silence probe's slowest recovery")
    print(compare.figures_table(result))
    if args.json:
        compare.write_json_atomically(args.json, result)


def vars_of(paired):
    return {"mean": paired.mean, "se": paired.se, "low": paired.low, "high": paired.high, "n": paired.n}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)

    def base(p):
        p.add_argument("--data", default=_default_data(), help="shared data folder (dnsmos/ and dev/)")
        p.add_argument("--work", default=compare.default_work(),
                       help="audio, caches and intermediate files, outside the repository (default: "
                            "$XDG_CACHE_HOME/corvane-eval, else ~/.cache/corvane-eval; now %(default)s)")
        p.add_argument("--enhancer", default=enhancer.DEFAULT_ENHANCER, help="the corvane-enhance binary")

    def common(p):
        base(p)
        p.add_argument("--report", default=os.path.join(PROJECT, "eval"), help="where REPORT.md and PNGs go")
        p.add_argument("--corvane-lib", help=f"libcorvane.so (default: {os.path.relpath(DEFAULT_LIB, PROJECT)})")
        p.add_argument("--systems", help="comma-separated system keys to run (default: all)")
        p.add_argument("--plots", type=int, default=2, help="files to draw spectrograms of")
        p.add_argument("--limit", type=int, default=0, help="evaluate at most this many inputs")
        p.add_argument("--note", help="a line to put at the head of the report (e.g. which build ran)")
        p.add_argument("--jobs", type=int, default=1,
                       help="systems run and DNSMOS processes at a time (default 1; the cores to give it)")
        p.add_argument("--no-pesq-wer", dest="pesq_wer", action="store_false",
                       help="leave out wideband PESQ and the recogniser's word error rate (their packages come "
                            "from PyPI: scripts/venv.sh eval)")
        p.add_argument("--asr-model", default=pypimeasures.DEFAULT_RECOGNISER,
                       help="the Whisper model the word error rate is measured with (Hugging Face hub name)")
        p.add_argument("--asr-language", default="en", help="the language the recogniser is told (default en)")
        p.add_argument("--wer-per-bucket", type=int, default=10,
                       help="dev-set mixtures per bucket and rate the recogniser runs on (0: all)")

    defaults = devset.Params()

    def dev_options(p):
        p.add_argument("--per-bucket", type=int, default=defaults.per_bucket,
                       help="headline mixtures per SNR bucket and rate")
        p.add_argument("--talkers-per-bucket", type=int, default=defaults.talkers_per_bucket,
                       help="talker-set mixtures per SNR bucket and rate")
        p.add_argument("--rates", default=",".join(str(r) for r in defaults.rates))
        p.add_argument("--seed", type=int, default=defaults.seed)
        p.add_argument("--min-seconds", type=float, default=defaults.min_seconds, help="shortest utterance used")
        p.add_argument("--max-seconds", type=float, default=defaults.max_seconds, help="utterances cut to this")

    p = sub.add_parser("run", help="evaluate directories of audio")
    common(p)
    p.add_argument("--input", action="append", required=True)
    p = sub.add_parser("dev", help="generate the dev set and evaluate it")
    common(p)
    dev_options(p)
    p.add_argument("--candidate", help="a model file to evaluate next to the shipped models")
    p.add_argument("--candidate-level", type=float, help="the candidate's enhancement level")
    p = sub.add_parser("make-dev", help="only generate the dev set")
    p.add_argument("--data", default=_default_data())
    p.add_argument("--out", required=True)
    dev_options(p)
    p = sub.add_parser("clean", help="Corvane's models on speech with no noise")
    common(p)
    p.add_argument("--count", type=int, default=12, help="files per rate")
    p.add_argument("--max-seconds", type=float, default=8.0, help="longest utterance kept")
    p = sub.add_parser("domains", help="the 2x2 domain swap (tool's or dev v2 speech x noise) against RNNoise")
    common(p)
    p.add_argument("--per-snr", type=int, default=50, help="mixtures per SNR and cell")
    p.add_argument("--seed", type=int, default=domains.Params().seed)
    p.add_argument("--min-seconds", type=float, default=4.0)
    p.add_argument("--max-seconds", type=float, default=6.0)
    p.add_argument("--rates", help="run every model at these rates (default: each model at its own)")
    p.add_argument("--candidate", help="a model file to check next to the shipped models")
    p.add_argument("--against", help="a second model file (e.g. a control leg's): also reports the candidate "
                                     "minus it, per mixture")
    p.add_argument("--no-dnsmos", dest="dnsmos", action="store_false", help="SI-SDR only")
    p.add_argument("--json", help="also write the gaps here")
    p = sub.add_parser("quick", help="SI-SDR of a model file on a fixed subset at its rate, as JSON")
    base(p)
    p.add_argument("--model-file", required=True)
    p.add_argument("--level", type=float, help="enhancement level (default: the model's own)")
    p.add_argument("--json", required=True, help="where the result goes (written atomically)")
    p = sub.add_parser("compare", help="a model file against the shipped model: paired differences and verdict")
    base(p)
    p.add_argument("--candidate", required=True, help="the model file to judge")
    p.add_argument("--against", help="a model file to compare with instead of the shipped model")
    p.add_argument("--level", type=float, help="the candidate's enhancement level (default: its own)")
    p.add_argument("--against-level", type=float, help="the reference's enhancement level (default: its own)")
    p.add_argument("--quick", action="store_true", help="the quick subset at the candidate's rate, SI-SDR only")
    p.add_argument("--rates", help="rates to compare at (default: every dev-set rate for a catalogue model, else its own)")
    p.add_argument("--json", help="also write the verdict's figures here")
    p.add_argument("--jobs", type=int, default=1, help="enhancer and DNSMOS processes at a time (default 1)")
    p = sub.add_parser("figures", help="one model at every rate: SI-SDR gain and muted files per bucket, "
                                       "the held-vowel probe's worst file")
    base(p)
    what = p.add_mutually_exclusive_group(required=True)
    what.add_argument("--model-file", help="a model file")
    what.add_argument("--model", choices=sorted(enhancer.FAMILIES), help="a model embedded in the enhancer")
    p.add_argument("--level", type=float, help="enhancement level (default: the model's own)")
    p.add_argument("--rates", help="rates (default: every rate of the dev set)")
    p.add_argument("--json", help="also write the figures here")
    p.add_argument("--jobs", type=int, default=1, help="enhancer processes at a time (default 1)")
    args = ap.parse_args(argv)

    if not os.path.isdir(args.data):
        raise SystemExit(f"data folder {args.data} not found (pass --data, e.g. ../shared/data)")
    if args.cmd in ("dev", "make-dev"):
        params = devset.Params([int(r) for r in args.rates.split(",")], args.seed, args.per_bucket,
                               args.talkers_per_bucket, args.min_seconds, args.max_seconds)
    if args.cmd == "make-dev":
        for (set_name, rate), d in sorted(devset.generate(args.data, args.out, params).items()):
            print(f"{set_name} {rate} Hz: {d}")
        return
    args.work = _check_work(args.work)
    if args.cmd == "quick":
        _quick(args)
        return
    if args.cmd == "compare":
        _compare(args)
        return
    if args.cmd == "figures":
        _figures(args)
        return
    args.report = os.path.abspath(args.report)
    args.command_line = "python3 tools/eval/eval.py " + shlex.join(argv if argv is not None else sys.argv[1:])
    if args.cmd == "clean":
        check_clean(args)
        return
    if args.cmd == "domains":
        check_domains(args)
        return
    if args.cmd == "dev":
        check_pypi_measures(args)  # before an hour of work, not after
        dev_dir = devset.ensure(args.data, args.work, params)
        inputs = devset.set_dirs(dev_dir, "noise", params.rates) + devset.set_dirs(dev_dir, "talkers", params.rates)
        args.dev_description = params.describe()
        args.devset_digest = params.digest()
        extra = held_probe_items(args.work, params.rates)
    else:
        inputs = args.input
        args.dev_description = None
        extra = ()
    evaluate(args, inputs, extra)


if __name__ == "__main__":
    main()
