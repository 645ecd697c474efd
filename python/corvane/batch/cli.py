"""corvane-batch: enhances every audio file of a directory tree or a manifest
on Dask distributed, into an output tree that mirrors the input, with a
results table.

Exit status: 0 every file done or skipped, 1 some file failed or the cluster
could not be used, 2 the command line is wrong, 128 + the signal's number
when interrupted (130 Ctrl-C, 129 a closed terminal, 143 kill).
"""
import argparse
import os
import signal
import sys
import time

from .interrupt import Interruptions, Terminal

EXIT_FAILURE, EXIT_USAGE = 1, 2

DESCRIPTION = """\
Removes noise from speech in every audio file of INPUT, a folder (searched
recursively) or a manifest (.csv with an 'input' column, or JSON lines with
"input"; optional 'output' paths inside OUT_DIR), and writes the results
into OUT_DIR, mirroring the input's layout, each output aligned sample for
sample with its input and of the same length. OUT_DIR/results.csv gets one row
per file. A rerun skips the files whose output and row are still current.

With no --scheduler the files run on a local Dask cluster of one
single-threaded worker process per core."""

# corvane-enhance options that the library's exported interface, which this
# tool uses, cannot honour.
NOT_EXPORTED = {
    "--level": "the enhancement level",
    "--voice-gain": "the voice gain",
    "--bypass": "bypass",
    "--model-file": "loading a model file",
}


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def build_parser():
    from .audio import MODELS, OUTPUT_FORMATS
    parser = argparse.ArgumentParser(prog="corvane-batch", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", metavar="INPUT", help="folder of audio files, or a manifest (.csv, .jsonl)")
    parser.add_argument("out_dir", metavar="OUT_DIR", help="folder for the enhanced files and results.csv")
    parser.add_argument("-m", "--model", choices=sorted(MODELS),
                        help="model for every file (default: plover-l below 32 kHz, wren-l from 32 kHz)")
    parser.add_argument("--format", choices=sorted(OUTPUT_FORMATS),
                        help="container of the outputs (default: each input's own container and sample "
                             "format; an output a manifest names has the container of its extension)")
    parser.add_argument("--vad-labels", action="store_true",
                        help="write each file's speech segments next to its output as NAME.vad.txt "
                             "(start<TAB>end<TAB>speech, seconds)")
    parser.add_argument("--vad-sensitivity", type=float, metavar="X", help="detector sensitivity, 1 to 15")
    parser.add_argument("--vad-hold", type=float, metavar="SECONDS", help="how long speech is held after it stops")
    parser.add_argument("--vad-min-speech", type=float, metavar="SECONDS",
                        help="shortest stretch reported as speech, 0 to 1")
    parser.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                        help="run on this Dask scheduler's workers instead of a local cluster")
    parser.add_argument("--workers", type=positive_int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--results", metavar="CSV", help="results table (default: OUT_DIR/results.csv)")
    parser.add_argument("--force", action="store_true", help="process every file again, even those already done")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, failures or summary")
    for option in NOT_EXPORTED:
        parser.add_argument(option, nargs="?", const=True, help=argparse.SUPPRESS)
    return parser


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# The detector settings as the enhancer names them, and as this command does.
VAD_OPTIONS = {"vad.sensitivity": ("--vad-sensitivity", ""), "vad.speech_hold_duration": ("--vad-hold", " seconds"),
               "vad.minimum_speech_duration": ("--vad-min-speech", " seconds")}


def check_settings(settings):
    """Lets the library judge the detector values once, before any file runs;
    a refusal is worded as corvane-enhance words it."""
    import corvane
    try:
        corvane.Enhancer(16000, 1, 160, corvane.EnhancerModel.PloverL, vad=settings.vad()).close()
    except corvane.EnhancerArgumentError as e:
        if e.parameter in VAD_OPTIONS:
            option, unit = VAD_OPTIONS[e.parameter]
            return f"{option} must be between {e.low:g} and {e.high:g}{unit}"
        return f"the library refuses the detector settings: {e}"
    except corvane.EnhancerError as e:
        return f"the library refuses the detector settings: {e}"
    return None


class Tally:
    def __init__(self):
        self.done = self.failed = self.skipped = 0
        self.audio_seconds = 0.0


def main(argv=None):
    started = time.perf_counter()
    parser = build_parser()
    args = parser.parse_args(argv)
    for option, what in NOT_EXPORTED.items():
        if getattr(args, option[2:].replace("-", "_")) is not None:
            parser.error(f"{option}: {what} is not part of the library's exported interface, which "
                         f"corvane-batch runs; corvane-enhance offers it for single files")
    if args.scheduler and args.workers:
        parser.error("--workers sizes the local cluster; an existing scheduler has its own workers")

    from .audio import Settings
    from .jobs import PlanError, plan

    settings = Settings(model=args.model, vad_sensitivity=args.vad_sensitivity, vad_hold=args.vad_hold,
                        vad_min_speech=args.vad_min_speech, format=args.format, vad_labels=args.vad_labels)
    problem = check_settings(settings)
    if problem:
        parser.error(problem)
    try:
        jobs = plan(args.input, args.out_dir, settings)
    except (PlanError, OSError, UnicodeDecodeError) as e:
        parser.error(str(e))

    out, err = Terminal(sys.stdout), Terminal(sys.stderr)

    def say(text):
        if not args.quiet:
            print(text, file=err, flush=True)

    with Interruptions() as interruptions:
        try:
            return _run(args, jobs, settings, say, out, err, interruptions, started)
        except KeyboardInterrupt:  # before any file was handed out: nothing to clean
            say(f"corvane-batch: interrupted ({signal.strsignal(interruptions.status() - 128)}) before any file "
                f"started")
            return interruptions.status()


def _run(args, jobs, settings, say, out, err, interruptions, started):
    from .audio import INTERRUPTED, remove_partials
    from .jobs import refused_row
    from .results import DONE, ResultsTable, is_finished

    results_path = args.results or os.path.join(args.out_dir, "results.csv")
    table = ResultsTable(results_path)
    tally = Tally()
    # Rows a manifest asks for that must not run (an output outside OUT_DIR) fail here, touching nothing.
    for job in jobs:
        if job.refusal:
            table.add(refused_row(job, settings))
            tally.failed += 1
            say(f"corvane-batch: {job.name}: {job.refusal}")
    runnable = [job for job in jobs if not job.refusal]
    refused = len(jobs) - len(runnable)
    todo = [job for job in runnable if args.force or not is_finished(job, table.rows.get(job.name), settings)]
    tally.skipped = len(runnable) - len(todo)
    status = 0
    client = cluster = None
    try:
        # What an earlier, killed run may have left half-written.
        for job in todo:
            remove_partials(job.output)
            if job.labels:
                remove_partials(job.labels)
        if todo:
            from . import engine
            try:
                client, cluster = engine.connect(args.scheduler, args.workers or cores())
            except engine.EngineError as e:
                print(f"corvane-batch: {e}", file=err)
                return EXIT_FAILURE
            with engine.progress_bar(len(todo), args.quiet, err) as bar:
                def on_row(job, row):
                    if row["status"] == INTERRUPTED:
                        return  # a worker stopped by the same signal: the file is as if never started
                    table.add(row)
                    if row["status"] == DONE:
                        tally.done += 1
                        tally.audio_seconds += row["duration_s"]
                    else:
                        tally.failed += 1
                        if not args.quiet:
                            bar.write(f"corvane-batch: {job.name}: {row['error']}", file=err)
                    bar.set_postfix_str(f"{tally.audio_seconds / 3600:.3f} h of audio", refresh=False)
                    bar.update(1)
                engine.run(client, todo, settings, on_row, local=cluster is not None)
    except KeyboardInterrupt:
        status = interruptions.status()
    finally:
        interruptions.hold()
        if client is not None:
            engine.close(client, cluster)
        # Nothing half-written stays behind, even from a worker killed mid-file.
        for job in todo:
            remove_partials(job.output)
            if job.labels:
                remove_partials(job.labels)
        table.close()

    wall = time.perf_counter() - started
    if status:
        say(f"corvane-batch: interrupted ({signal.strsignal(status - 128)}); "
            f"{len(todo) - tally.done - (tally.failed - refused)} files not processed (a rerun continues with them)")
    hours = tally.audio_seconds / 3600
    rate = (f", aggregate real-time factor {wall / tally.audio_seconds:.4f} "
            f"({tally.audio_seconds / wall:.1f} h of audio per hour)") if tally.audio_seconds > 0 else ""
    if not args.quiet:
        print(f"corvane-batch: {tally.done} done, {tally.failed} failed, {tally.skipped} skipped; "
              f"{hours:.4f} h of audio in {wall:.1f} s wall time{rate}; results in {results_path}", file=out,
              flush=True)
    if status:
        return status
    return EXIT_FAILURE if tally.failed else 0


def entry_point():
    sys.exit(main())
