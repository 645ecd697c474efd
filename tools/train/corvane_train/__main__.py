"""Command line: python3 -m corvane_train {prepare,rooms,train,export,bench,bench-mixing} ..."""
import argparse
import os
import sys

TCMALLOC = "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4"
OPENBLAS = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3"
_MARK = "CORVANE_TRAIN_ENV"


def ensure_fast_runtime(threads: int) -> None:
    """Re-executes the process once with OpenBLAS and tcmalloc preloaded and the
    thread counts fixed. Debian's torch otherwise runs on the reference BLAS and
    glibc malloc, which trains many times slower."""
    if os.environ.get(_MARK) == "1":
        return
    env = dict(os.environ)
    env[_MARK] = "1"
    preload = [p for p in (OPENBLAS, TCMALLOC) if os.path.exists(p)]
    missing = [p for p in (OPENBLAS, TCMALLOC) if not os.path.exists(p)]
    if missing:
        print("warning: missing " + ", ".join(missing) +
              " (install libopenblas0-pthread and libtcmalloc-minimal4); training will be slow",
              file=sys.stderr)
    if env.get("LD_PRELOAD"):
        preload.append(env["LD_PRELOAD"])
    env["LD_PRELOAD"] = " ".join(preload)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    os.execve(sys.executable, [sys.executable, "-m", "corvane_train"] + sys.argv[1:], env)


def runtime_report() -> str:
    libs = set()
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                for key in ("openblas", "tcmalloc", "libblas"):
                    if key in line:
                        libs.add(line.split()[-1])
    except OSError:
        pass
    return ", ".join(sorted(libs)) or "no OpenBLAS/tcmalloc mapped"


FLOAT32_HELP = ("write the weights as trained; by default they are rounded to bfloat16 values, "
                "which the library streams at half the bytes")


def add_mixing_options(parser):
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each mixture")
    parser.add_argument("--exclude-licence", default=None,
                        help="regular expression: leave out every source whose licence matches")
    parser.add_argument("--reverb", type=float, default=0.2, help="share of examples with synthetic reverberation")
    from .mixing_recipes import add_options
    add_options(parser)  # the recipe and its rooms, scenes, crowds, perturbation and held vowels
    parser.add_argument("--babble", type=float, default=0.0,
                        help="share of mixtures with speech whose background is other people talking")
    parser.add_argument("--babble-min-snr", type=float, default=-5.0,
                        help="lowest SNR of background voices (at least 5 dB for one talker, -2 dB for four)")
    parser.add_argument("--synthetic-noise", type=float, default=0.3,
                        help="share of noise backgrounds generated (coloured noise, rumble, engine, fan, "
                             "mains hum, babble) instead of read from the corpus's noise files")
    parser.add_argument("--speech-only", type=float, default=0.05, help="share of mixtures without noise")
    parser.add_argument("--noise-only", type=float, default=0.05,
                        help="share of mixtures without speech (the target is silence)")
    parser.add_argument("--low-snr-share", type=float, default=0.7,
                        help="share of mixtures at -5..15 dB SNR over active speech (the rest 15..30 dB)")
    parser.add_argument("--draws", choices=("balanced", "files"), default=None,
                        help="how sources are drawn: balanced by speech corpus and noise scene class, or "
                             "files (speaker groups and noise files by the square root of their duration, "
                             "as runs did before the classes; for control legs); default balanced, and on "
                             "--resume the run's own")
    parser.add_argument("--host-rate-share", type=float, default=None,
                        help="share of mixtures presented as the library presents a stream at a host's "
                             "lower rate (8, 16, 22.05, 24, 32 or 44.1 kHz): bins above its Nyquist zero, "
                             "the loss only below it; default 0.35 for the 48 kHz models, 0.2 for 16 kHz "
                             "ones, and on --resume the run's own")


def parser():
    p = argparse.ArgumentParser(prog="corvane_train", description=__doc__)
    sub = p.add_subparsers(dest="cmd", required=True)

    pp = sub.add_parser("prepare", help="build a corpus of decoded audio and its manifest")
    pp.add_argument("--out", help="corpus directory (outside the repository)")
    pp.add_argument("--summary", metavar="CORPUS",
                    help="print a prepared corpus's composition (hours and share of draws per noise class and "
                         "speech corpus) and stop")
    pp.add_argument("--cache", help="where the Debian packages' audio is unpacked and kept (default OUT/debs)")
    pp.add_argument("--data", help="the shared data folder (its train/ half is used)")
    pp.add_argument("--extra", action="append", help="KIND:DIR[:LICENCE], KIND speech or noise")
    pp.add_argument("--rates", default="16000,48000")
    pp.add_argument("--no-debian", action="store_true", help="skip the audio from Debian packages")
    pp.add_argument("--no-music", action="store_true", help="skip the music packages used as noise")
    pp.add_argument("--no-debian-noise", action="store_true",
                    help="skip the recorded ambiences and machines of game and simulator packages "
                         "(4.1 GB of downloads for 0.9 h of noise)")
    pp.add_argument("--debian-voices", action="store_true",
                    help="add the optional Debian voices: Hedgewars' acted exclamations (0.23 h) and an "
                         "8 kHz Italian prompt voice (0.41 h)")
    pp.add_argument("--voice-acting", action="store_true",
                    help="add the Czech and Dutch game dialogue packages as speech (about 3.2 h)")

    from .rooms import add_arguments as add_room_bank_arguments
    add_room_bank_arguments(sub.add_parser("rooms", help="simulate a bank of room impulse responses for the "
                                                         "mixer (needs pyroomacoustics)"))

    pt = sub.add_parser("train", help="train a model and export model files")
    pt.add_argument("--model", required=True, help="plover-l, wren-l or wren-s")
    pt.add_argument("--corpus", required=True)
    pt.add_argument("--out", required=True, help="run directory: log, checkpoints, exported files")
    pt.add_argument("--minutes", type=float, default=10.0,
                    help="wall-clock bound of this invocation (the schedule spans the planned length)")
    pt.add_argument("--planned-hours", type=float, default=None,
                    help="the run's length in hours of mixtures, fixed when it is created")
    pt.add_argument("--planned-steps", type=int, default=None, help="the run's length in steps (instead)")
    pt.add_argument("--stop-after-steps", type=int, default=None, help="end this invocation after so many steps")
    pt.add_argument("--init", help="start a new run from this model file")
    pt.add_argument("--rate", type=int, default=None,
                    help="train the model's layers at this rate (16000 or 48000) as a stage of their own, "
                         "whose file a run of the model itself then starts from (--init)")
    pt.add_argument("--resume", action="store_true",
                    help="continue the run in --out from its checkpoint, exactly where it stopped; the run's "
                         "options must be given again unchanged")
    pt.add_argument("--batch", type=int, default=16)
    pt.add_argument("--workers", type=int, default=1,
                    help="processes that train together, one thread each: every step each takes a batch of "
                         "its own and their gradients are averaged, so a step covers --batch times this many "
                         "mixtures (a run option: the planned steps count these larger steps)")
    pt.add_argument("--lr", type=float, default=1e-3)
    pt.add_argument("--warmup-steps", type=int, default=300, help="steps of linear warm-up at the run's start")
    pt.add_argument("--constant-share", type=float, default=0.0,
                    help="share of the planned steps at the full rate before the cosine decay begins")
    pt.add_argument("--bfloat16-share", type=float, default=0.1,
                    help="last share of the planned steps trained at the weights' bfloat16 values")
    pt.add_argument("--batch-norm-frozen-share", type=float, default=0.25,
                    help="last share of the planned steps trained with batch-norm statistics fixed as shipped")
    pt.add_argument("--threads", type=int, default=1)
    pt.add_argument("--seed", type=int, default=0)
    pt.add_argument("--log-every", type=int, default=10, help="steps between log lines")
    pt.add_argument("--dev-every", type=float, default=2.0, help="minutes between dev evaluations")
    pt.add_argument("--save-every", type=float, default=10.0, help="minutes between checkpoints")
    pt.add_argument("--export-every", type=float, default=30.0,
                    help="minutes between exports, each with a dev check and a row of the progress log")
    pt.add_argument("--export-steps", type=int, metavar="N",
                    help="also export (with its dev check and progress row) at every multiple of N steps, so "
                         "runs with the same batch and workers can be compared at equal hours")
    pt.add_argument("--progress-csv", help="append a row per export to this CSV (the campaign's log)")
    pt.add_argument("--quick-check", metavar="DATA",
                    help="score each export with the evaluation tool's quick dev check on this data folder")
    pt.add_argument("--dev-items", type=int, default=32)
    add_mixing_options(pt)
    pt.add_argument("--residual-db", type=float, default=None,
                    help="targets keep the noise this many dB (up to 15 more) down: an attenuation limit")
    pt.add_argument("--shortfall-weight", type=float, default=None,
                    help="extra weight on spectral magnitude the output lacks against the target "
                         "(default 0: speech taken away and noise left behind cost alike)")
    pt.add_argument("--sisdr-weight", type=float, default=0.0,
                    help="weight per dB of the waveform's negative SI-SDR in the loss (default 0)")
    pt.add_argument("--at-default-level", action="store_true",
                    help="score the output as the library plays it by default: mixed with the "
                         "dry input at the model's default level (plover-l: 0.6)")
    pt.add_argument("--frozen-batch-norm", action="store_true",
                    help="keep the batch-norm statistics of the --init file: training normalises with them "
                         "and never updates them, and exports carry them as they are (fine-tunes only)")
    pt.add_argument("--float32", action="store_true", help=FLOAT32_HELP)

    pe = sub.add_parser("export", help="write a model file from a model file or a fresh initialisation")
    pe.add_argument("--model", required=True)
    pe.add_argument("--from", dest="source", help="model file; absent: fresh initialisation")
    pe.add_argument("--out", required=True)
    pe.add_argument("--seed", type=int, default=0)
    pe.add_argument("--float32", action="store_true", help=FLOAT32_HELP)
    pe.add_argument("--batch-norm-from", help="take the batch-norm statistics (running mean and variance) "
                                              "from this file of the same model")
    pe.add_argument("--corpus", help="re-estimate the batch-norm statistics on training mixtures from this "
                    "corpus (mixed with the options below) instead of keeping the source's")
    add_mixing_options(pe)

    pa = sub.add_parser("average", help="write the weighted mean of model files of one model")
    pa.add_argument("--model", required=True)
    pa.add_argument("--out", required=True)
    pa.add_argument("--float32", action="store_true", help=FLOAT32_HELP)
    pa.add_argument("sources", nargs="+", metavar="[W:]FILE", help="model file, with weight W (default 1)")

    pv = sub.add_parser("vectors", help="write input spectra and the twin's per-hop outputs for parity tests")
    pv.add_argument("--model", required=True)
    pv.add_argument("--from", dest="source", required=True, help="model file")
    pv.add_argument("--out", required=True, help="directory: input.f32 and output.f32, [hops, bins, 2] each")
    pv.add_argument("--hops", type=int, default=50)
    pv.add_argument("--seed", type=int, default=0)

    pm = sub.add_parser("bench-mixing", help="measure the mixing cost of mixing options against recipe 1's")
    pm.add_argument("--corpus", required=True)
    pm.add_argument("--rate", type=int, default=48000)
    pm.add_argument("--batch", type=int, default=8)
    pm.add_argument("--batches", type=int, default=10)
    pm.add_argument("--seed", type=int, default=0)
    add_mixing_options(pm)

    pb = sub.add_parser("bench", help="measure training speed on synthetic batches")
    pb.add_argument("--model", required=True)
    pb.add_argument("--batch", type=int, default=8)
    pb.add_argument("--seconds", type=float, default=3.0)
    pb.add_argument("--steps", type=int, default=5)
    pb.add_argument("--threads", type=int, default=1)

    return p


def main(argv=None):
    args = parser().parse_args(argv)
    if args.cmd == "prepare":
        if not args.out and not args.summary:
            raise SystemExit("prepare needs --out DIR (or --summary CORPUS)")
        from .prepare import prepare
        prepare(args)
        return
    if args.cmd == "bench-mixing":
        from .mixing_recipes import bench_command
        bench_command(args)
        return
    if args.cmd == "rooms":
        from .rooms import bank_command
        bank_command(args)
        return
    ensure_fast_runtime(args.threads if hasattr(args, "threads") else 1)
    import torch
    torch.set_num_threads(getattr(args, "threads", 1))
    if args.cmd == "train":
        from .train import train
        train(args, runtime_report())
    elif args.cmd == "export":
        from .train import export_command
        export_command(args)
    elif args.cmd == "average":
        from .train import average_command
        average_command(args)
    elif args.cmd == "vectors":
        from .train import vectors_command
        vectors_command(args)
    elif args.cmd == "bench":
        from .train import bench
        bench(args, runtime_report())


if __name__ == "__main__":
    main()
