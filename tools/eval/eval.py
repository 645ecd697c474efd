#!/usr/bin/python3
"""Quality evaluation of Corvane's models next to the suppressors users would
pick instead, all run in one go on the same inputs.

  eval.py dev  --data ../shared/data --work /work/runs/eval --report eval
      generate the dev set (fixed seeds and SNRs) and evaluate it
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
import os
import shlex
import shutil
import subprocess
import sys
import time
from collections import Counter, defaultdict

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import cleancheck  # noqa: E402
import devset  # noqa: E402
import metrics  # noqa: E402
import report  # noqa: E402

AUDIO_EXTENSIONS = (".wav", ".flac", ".ogg", ".opus")
# Every system gets this much silence after the input, so that a delayed
# output still carries the whole input.
TAIL_SECONDS = 0.25
# Delays looked for when aligning an output with its input.
MAX_LAG_SECONDS = 0.2
WEBRTC_RATES = (8000, 16000, 32000, 48000)
DNSMOS_RATE = 16000


# ---------------------------------------------------------------- inputs

class Item:
    def __init__(self, ident, noisy_path, clean_path, snr_hint):
        self.id = ident
        self.noisy_path = noisy_path
        self.clean_path = clean_path
        self.snr_hint = snr_hint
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
    hints = {}
    mixtures = os.path.join(directory, "mixtures.csv")
    if os.path.exists(mixtures):
        with open(mixtures, newline="") as f:
            hints = {row["id"]: float(row["snr_db"]) for row in csv.DictReader(f)}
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
            items.append(Item(f"{label}/{stem}", path, clean, hints.get(os.path.basename(stem))))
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
        item.snr = metrics.input_snr(item.clean, item.noisy)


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
        lib = args.corvane_lib or os.path.join(PROJECT, "build", "src", "bindings", "libcorvane.so")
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
        elif not os.path.exists(wasm) and ensure_node_modules() is not None:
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


def run_systems(systems, items, work):
    """Runs every system that could be set up; {system key: run_system's
    result}. A system that produced nothing is marked skipped, with why."""
    outputs = {}
    for s in systems:
        if s.skipped:
            print(f"skip {s.name}: {s.skipped}")
            continue
        print(f"running {s.name} ...", flush=True)
        outputs[s.key] = run_system(s, items, work)
        for rate, why in s.rate_failures.items():
            print(f"  {s.name} at {rate} Hz: {why}")
        if not outputs[s.key]:
            s.skipped = "; ".join(f"{r} Hz: {w}" for r, w in sorted(s.rate_failures.items())) or "no output"
    return outputs


# ---------------------------------------------------------------- DNSMOS

def ensure_node_modules():
    if os.path.exists(os.path.join(HERE, "node_modules", "onnxruntime-node")):
        return None
    if not shutil.which("npm"):
        return "npm not found"
    # onnxruntime-node's install script would fetch GPU libraries; the CPU
    # runtime ships inside the package itself.
    p = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=HERE,
                       capture_output=True, text=True)
    return None if p.returncode == 0 else "npm ci failed: " + (p.stderr.strip().splitlines() or [""])[-1]


def dnsmos_scores(signals, model, work):
    """signals: {key: (samples, rate)} -> {key: (SIG, BAK, OVRL)}."""
    err = ensure_node_modules()
    if err:
        raise SystemExit(f"DNSMOS cannot run: {err}")
    base = os.path.join(work, "dnsmos")
    os.makedirs(base, exist_ok=True)
    paths = {}
    for i, (key, (x, rate)) in enumerate(signals.items()):
        path = os.path.join(base, f"{i:06d}.f32")
        write_raw(path, metrics.resample(x, rate, DNSMOS_RATE))
        paths[path] = key
    lst = os.path.join(base, "list.txt")
    with open(lst, "w") as f:
        f.write("\n".join(paths) + "\n")
    p = subprocess.run(["node", os.path.join(HERE, "dnsmos.mjs"), model, lst], capture_output=True, text=True)
    if p.returncode != 0:
        raise SystemExit("DNSMOS failed: " + p.stderr.strip()[-2000:])
    scores = {}
    for line in p.stdout.splitlines():
        parts = line.split("\t")
        if len(parts) == 4 and parts[1] != "error":
            scores[paths[parts[0]]] = tuple(float(v) for v in parts[1:])
    for path in paths:
        os.remove(path)
    return scores


# ---------------------------------------------------------------- main flow

def evaluate(args, inputs):
    t0 = time.time()
    items = []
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
    outputs = run_systems(systems, items, args.work)

    print("scoring ...", flush=True)
    rows = []
    signals = {}
    for it in items:
        if it.clean is not None:
            signals[("clean reference", it.id)] = (it.clean, it.rate)
        for s in systems:
            if s.key in outputs and it.id in outputs[s.key]:
                signals[(s.name, it.id)] = (outputs[s.key][it.id][0], it.rate)
    dnsmos = dnsmos_scores(signals, os.path.join(args.data, "dnsmos", "sig_bak_ovr.onnx"), args.work)

    for it in items:
        duration = len(it.noisy) / it.rate
        bucket = metrics.snr_bucket(it.snr)
        if it.clean is not None:
            sig, bak, ovrl = dnsmos.get(("clean reference", it.id), (np.nan,) * 3)
            rows.append(dict(file=it.id, rate=it.rate, seconds=duration, snr=it.snr, bucket=bucket,
                             system="clean reference", si_sdr=np.nan, estoi=np.nan,
                             sig=sig, bak=bak, ovrl=ovrl, rtf=np.nan))
        for s in systems:
            if s.key not in outputs or it.id not in outputs[s.key]:
                continue
            y, secs, lag = outputs[s.key][it.id]
            sig, bak, ovrl = dnsmos.get((s.name, it.id), (np.nan,) * 3)
            row = dict(file=it.id, rate=it.rate, seconds=duration, snr=it.snr, bucket=bucket, system=s.name,
                       si_sdr=np.nan, estoi=np.nan, sig=sig, bak=bak, ovrl=ovrl,
                       rtf=secs / duration if s.key != "unprocessed" else np.nan)
            if it.clean is not None:
                row["si_sdr"] = metrics.si_sdr(it.clean, y)
                row["estoi"] = metrics.estoi(it.clean, y, it.rate)
            rows.append(row)

    os.makedirs(args.report, exist_ok=True)
    csv_path = os.path.join(args.work, "per_file.csv")
    with open(csv_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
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
    if not items:
        raise SystemExit("no clean inputs found")
    systems = [s for s in make_systems(args) if s.key.startswith("corvane_")]
    outputs = run_systems(systems, items, args.work)
    os.makedirs(args.report, exist_ok=True)
    print(cleancheck.write(os.path.join(args.report, "CLEAN.md"), cleancheck.score(items, systems, outputs),
                           args.command_line))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p):
        p.add_argument("--data", default=os.path.join(PROJECT, "..", "shared", "data"),
                       help="shared data folder (dnsmos/ and dev/)")
        p.add_argument("--work", default="/work/runs/eval", help="audio and intermediate files (outside the repo)")
        p.add_argument("--report", default=os.path.join(PROJECT, "eval"), help="where REPORT.md and PNGs go")
        p.add_argument("--corvane-lib", help="libcorvane.so (default: build/src/bindings/libcorvane.so)")
        p.add_argument("--systems", help="comma-separated system keys to run (default: all)")
        p.add_argument("--plots", type=int, default=2, help="files to draw spectrograms of")
        p.add_argument("--limit", type=int, default=0, help="evaluate at most this many inputs")
        p.add_argument("--note", help="a line to put at the head of the report (e.g. which build ran)")

    def dev_options(p):
        p.add_argument("--per-snr", type=int, default=6, help="mixtures per SNR and rate")
        p.add_argument("--rates", default="16000,48000")
        p.add_argument("--seed", type=int, default=20261216)
        p.add_argument("--max-seconds", type=float, default=8.0, help="longest utterance kept")

    p = sub.add_parser("run", help="evaluate directories of audio")
    common(p)
    p.add_argument("--input", action="append", required=True)
    p = sub.add_parser("dev", help="generate the dev set and evaluate it")
    common(p)
    dev_options(p)
    p = sub.add_parser("make-dev", help="only generate the dev set")
    p.add_argument("--data", default=os.path.join(PROJECT, "..", "shared", "data"))
    p.add_argument("--out", required=True)
    dev_options(p)
    p = sub.add_parser("clean", help="Corvane's models on speech with no noise")
    common(p)
    p.add_argument("--count", type=int, default=12, help="files per rate")
    p.add_argument("--max-seconds", type=float, default=8.0, help="longest utterance kept")
    args = ap.parse_args(argv)

    if not os.path.isdir(args.data):
        raise SystemExit(f"data folder {args.data} not found (pass --data, e.g. ../shared/data)")
    if args.cmd == "make-dev":
        for d in devset.generate(args.data, args.out, [int(r) for r in args.rates.split(",")], args.per_snr,
                                 args.seed, args.max_seconds):
            print(d)
        return
    args.work = os.path.abspath(args.work)
    args.report = os.path.abspath(args.report)
    project = os.path.abspath(PROJECT)
    if args.work == project or args.work.startswith(project + os.sep):
        raise SystemExit("--work must be outside the repository: audio is never committed")
    args.command_line = "python3 tools/eval/eval.py " + shlex.join(argv if argv is not None else sys.argv[1:])
    if args.cmd == "clean":
        check_clean(args)
        return
    if args.cmd == "dev":
        dev_dir = os.path.join(args.work, "dev")
        if os.path.exists(dev_dir):
            shutil.rmtree(dev_dir)
        inputs = devset.generate(args.data, dev_dir, [int(r) for r in args.rates.split(",")], args.per_snr,
                                 args.seed, args.max_seconds)
        args.dev_description = (f"dev set: {args.per_snr} mixtures per SNR bucket and rate, rates {args.rates}, "
                                f"seed {args.seed}, utterances cut to {args.max_seconds:g} s")
    else:
        inputs = args.input
        args.dev_description = None
    evaluate(args, inputs)


if __name__ == "__main__":
    main()
