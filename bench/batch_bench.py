#!/usr/bin/python3
"""Throughput of corvane-batch on a local Dask cluster, each worker running
one file at a time (one stream each, as before lockstep) against each worker
running up to 8 files in lockstep, in the same run and alternated; and what
Dask adds per file. Not part of the test suite.

    CORVANE_LIBRARY=build/release/src/bindings/libcorvane.so PYTHONPATH=python \\
        bench/batch_bench.py --work /work/runs/batch-bench

Generates 48 kHz mono files (voiced bursts over noise) under --work, loads the
model in every worker before the clock starts, and times only the run itself
(the cluster's start is reported on its own line). Prints markdown tables.
"""
import argparse
import os
import shutil
import sys
import time

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from corvane.batch import audio, engine, jobs, lockstep  # noqa: E402

RATE = 48000


def make_corpus(folder, files, seconds):
    if os.path.isdir(folder) and len(os.listdir(folder)) == files:
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    rng = np.random.default_rng(files)
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    envelope = np.clip(np.sin(2 * np.pi * 2.3 * t), 0, None) ** 2
    for i in range(files):
        voiced = sum(np.sin(2 * np.pi * (120 + 7 * i) * k * t) / k for k in range(1, 12))
        x = 0.2 * envelope * voiced + 0.03 * rng.standard_normal(n)
        sf.write(os.path.join(folder, f"f{i:03d}.wav"), x.astype(np.float32), RATE, subtype="PCM_16")
    return folder


def _timed(task):
    def timed_task(job, settings):
        # Runs on a worker: the task's row plus the CPU time of its thread,
        # which time slices given to other processes do not inflate. In
        # lockstep it means little: the thread that completes a step computes
        # every member's hops.
        cpu = time.thread_time()
        row = task(job, settings)
        row["cpu_s"] = time.thread_time() - cpu
        return row
    return timed_task


def busy_jiffies():
    """(busy, total) jiffies of all cores so far, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def _process_cpu_seconds():
    # Runs on a worker: the CPU time of its whole process (every thread,
    # Dask's own included), which the other work on the machine does not inflate.
    import resource
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _load_model(model):
    import corvane
    corvane.Enhancer(RATE, 1, RATE // 100, audio.MODELS[model]).close()
    # And the lockstep library's copy of it, as the first file would.
    hop = audio.hop_length(RATE)
    enhancer = lockstep.make_enhancer(RATE, 1, hop, audio.MODELS[model])
    if hasattr(enhancer, "__exit__"):
        enhancer.__exit__(None, None, None)


def timed_run(corpus, out_dir, model, workers, in_lockstep=False):
    """(cluster start s, run wall s, rows, cores busy with anything during the
    run, CPU seconds of the worker processes during the run) of one run over
    `corpus`."""
    shutil.rmtree(out_dir, ignore_errors=True)
    settings = audio.Settings(model=model)
    planned = jobs.plan(corpus, out_dir, settings)
    started = time.perf_counter()
    client, cluster = engine.connect(None, workers, threads=lockstep.STREAMS_PER_WORKER if in_lockstep else 1)
    start_seconds = time.perf_counter() - started
    try:
        client.run(_load_model, model)
        rows = []
        busy, total = busy_jiffies()
        cpu_before = client.run(_process_cpu_seconds)
        began = time.perf_counter()
        engine.run(client, planned, settings, lambda job, row: rows.append(row),
                   task=_timed(lockstep.enhance_file if in_lockstep else audio.enhance_file))
        wall = time.perf_counter() - began
        cpu_after = client.run(_process_cpu_seconds)
        worker_cpu = sum(cpu_after[w] - cpu_before[w] for w in cpu_after)
        busy_after, total_after = busy_jiffies()
        busy_cores = (busy_after - busy) / (total_after - total) * os.cpu_count()
    finally:
        engine.close(client, cluster)
    failed = [r for r in rows if r["status"] != "done"]
    if failed:
        raise SystemExit(f"failed rows: {failed[:2]}")
    return start_seconds, wall, rows, busy_cores, worker_cpu


def in_process(corpus, out_dir, model):
    """Wall seconds of the same files one after the other in this process, no Dask."""
    shutil.rmtree(out_dir, ignore_errors=True)
    settings = audio.Settings(model=model)
    planned = jobs.plan(corpus, out_dir, settings)
    _load_model(model)
    began = time.perf_counter()
    rows = audio.enhance_files(planned, settings)
    return time.perf_counter() - began, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True, help="folder for the generated files and outputs")
    parser.add_argument("--throughput-files", type=int, default=16)
    parser.add_argument("--throughput-seconds", type=float, default=15.0)
    parser.add_argument("--max-workers", type=int, default=4, help="runs with 1 and with this many workers")
    parser.add_argument("--rounds", type=int, default=2, help="alternations of the two ways per row")
    parser.add_argument("--quick", action="store_true", help="tiny sizes, to check the script runs")
    args = parser.parse_args()
    out = os.path.join(args.work, "out")

    corpus = make_corpus(os.path.join(args.work, f"tp-{args.throughput_files}x{args.throughput_seconds:g}s"),
                         args.throughput_files, args.throughput_seconds)
    audio_seconds = args.throughput_files * args.throughput_seconds
    print(f"## Throughput: {args.throughput_files} files x {args.throughput_seconds:g} s, 48 kHz mono, "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start\n")
    print("Each row alternates the two ways over the same files. Per worker: audio hours / wall hours / workers; "
          "per worker CPU hour: audio hours / CPU hours of the worker processes (what the other work on a shared "
          "machine does not inflate).\n")
    print("| model | workers | round | one file at a time: audio h per h per worker | 8 in lockstep | ratio | "
          "one at a time: audio h per worker CPU h | 8 in lockstep | ratio |")
    print("|---|---|---|---|---|---|---|---|---|")
    for model in ["wren-s", "wren-l", "plover-l"]:
        for workers in sorted({1, args.max_workers}):
            for round_ in range(args.rounds):
                figures = []
                for in_lockstep in (False, True):
                    _, wall, rows, _, cpu = timed_run(corpus, out, model, workers, in_lockstep)
                    figures.append((audio_seconds / wall / workers, audio_seconds / cpu))
                (one, one_cpu), (many, many_cpu) = figures
                print(f"| {model} | {workers} | {round_ + 1} | {one:.1f} | {many:.1f} | **{many / one:.2f}** | "
                      f"{one_cpu:.1f} | {many_cpu:.1f} | **{many_cpu / one_cpu:.2f}** |", flush=True)

    print("\n## Per-file cost of Dask, one worker, wren-s\n")
    print("| files | run wall s | sum of task seconds | Dask per file ms (wall - tasks) | share of the wall "
          "time | cores busy (all processes) | in one process, no Dask, s |")
    print("|---|---|---|---|---|---|---|")
    for files, seconds in [(4, 3.0), (1, 18.0)] if args.quick else [(40, 3.0), (4, 180.0)]:
        corpus = make_corpus(os.path.join(args.work, f"ovh-{files}x{seconds:g}s"), files, seconds)
        _, wall, rows, busy, _ = timed_run(corpus, out, "wren-s", 1)
        tasks = sum(float(r["processing_s"]) for r in rows)
        alone, _ = in_process(corpus, out, "wren-s")
        print(f"| {files} x {seconds:g} s | {wall:.2f} | {tasks:.2f} | {1000 * (wall - tasks) / files:.1f} | "
              f"{(wall - tasks) / wall:.2%} | {busy:.2f} | {alone:.2f} |", flush=True)


if __name__ == "__main__":
    main()
