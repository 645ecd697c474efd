"""The generalisation check: how much of a model's lead over RNNoise is left
when the speech, the noise or both come from outside its own kind of data.

Four cells, mixed the dev set's way (devset.mix: active-speech SNR, speech at
-25 dBFS) at 0, 5, 10 and 15 dB:

  A  the training tool's dev speech + the training tool's dev noise
  B  the training tool's dev speech + dev v2 noise
  C  dev v2 speech                  + the training tool's dev noise
  D  dev v2 speech                  + dev v2 noise

The training tool's dev half is its own rule (corvane_train.prepare.is_dev:
speech by speaker group "source:speaker", noise by file "source:name") over
the shared data's train/ folder, which it never trains on; dev v2 is the
evaluation's dev/ folder (speech class, and the headline `noise` class).
Each model and RNNoise run on the same mixtures, so the differences
model - RNNoise are paired per file; the swap costs (B-A, C-A, D-A) are
differences of those between cells of independent files.
"""
import csv
import math
import os
import sys
from collections import defaultdict

import numpy as np
import soundfile as sf

import devset
import metrics
import stats

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "train"))
from corvane_train.prepare import is_dev  # noqa: E402  (the training tool's split rule)

CELLS = {"A": ("tool", "tool"), "B": ("tool", "dev"), "C": ("dev", "tool"), "D": ("dev", "dev")}
CELL_TITLES = {"A": "tool's speech + tool's noise", "B": "tool's speech + dev v2 noise",
               "C": "dev v2 speech + tool's noise", "D": "dev v2 speech + dev v2 noise"}
SNRS = (0, 5, 10, 15)
SWAPS = ("B", "C", "D")
PAUSE_SECONDS = 0.2


class Params:
    def __init__(self, per_snr=50, seed=20270102, min_seconds=4.0, max_seconds=6.0):
        self.per_snr = int(per_snr)
        self.seed = int(seed)
        self.min_seconds = float(min_seconds)
        self.max_seconds = float(max_seconds)


def tool_dev_sources(data_dir):
    """({speaker group: [speech paths]}, [noise paths]) of the training tool's
    dev half of data/train/manifest.csv."""
    base = os.path.join(data_dir, "train")
    speakers, noise = defaultdict(list), []
    with open(os.path.join(base, "manifest.csv"), newline="") as f:
        for row in csv.DictReader(f):
            speaker = row.get("speaker") or ""
            path = os.path.join(base, row["path"])
            if row["kind"] == "speech" and speaker:
                if is_dev(f"{row['source']}:{speaker}"):
                    speakers[f"{row['source']}:{speaker}"].append(path)
            elif row["kind"] == "noise":
                if is_dev(f"{row['source']}:{os.path.basename(row['path'])}"):
                    noise.append(path)
    return {k: sorted(v) for k, v in speakers.items()}, sorted(noise)


def dev_v2_sources(data_dir):
    speakers, backgrounds = devset.read_manifest(data_dir)
    return {k: sorted(p for p, _ in v) for k, v in speakers.items()}, backgrounds["noise"]


# Decoded files kept at once while building (the tool's dev noise alone is
# about 0.5 h: all of it at 48 kHz would hold 650 MB).
CACHE_FILES = 64


def _decoded(path, rate, cache, broken):
    """The file at `rate`, or None when it does not decode: a broken file is
    reported once and left out, as the training tool's prepare step does."""
    if path in broken:
        return None
    if len(cache) > CACHE_FILES:
        cache.clear()
    try:
        return devset._load(path, rate, cache)
    except (RuntimeError, OSError) as e:  # libsndfile's errors are RuntimeErrors
        broken.add(path)
        print(f"domains: leaving out {path}: {e}", file=sys.stderr)
        return None


def _utterance(paths, rng, rate, params, cache, broken):
    """Utterances of one speaker, from a random one on, joined with short
    pauses until at least min_seconds, cut to max_seconds: the tool's dev
    speech holds many short utterances (words, 3-s sentences)."""
    start = int(rng.integers(len(paths)))
    parts, total = [], 0
    for i in range(len(paths)):
        x = _decoded(paths[(start + i) % len(paths)], rate, cache, broken)
        if x is None:
            continue
        parts += [x, np.zeros(int(PAUSE_SECONDS * rate))]
        total += len(x) + int(PAUSE_SECONDS * rate)
        if total >= params.min_seconds * rate:
            break
    if not parts:
        return None
    return np.concatenate(parts[:-1])[: int(params.max_seconds * rate)]


def _background(noise, k, rate, cache, broken):
    """(path, audio) of noise file k, or of the next one that decodes."""
    for j in range(len(noise)):
        path = noise[(k + j) % len(noise)]
        x = _decoded(path, rate, cache, broken)
        if x is not None:
            return path, x
    raise SystemExit("domains: none of the noise files decodes")


def build(data_dir, out_dir, rate, params, cells=tuple(CELLS)):
    """Writes every cell's mixtures at `rate` under out_dir/<cell>/ (noisy/,
    clean/, mixtures.csv, the dev set's layout); returns {cell: directory}.
    Mixture k of an SNR takes speaker k mod S and noise k mod N of its cell's
    sources; the utterance and the excerpt come from a generator seeded by
    the mixture's coordinates."""
    sources = {"tool": tool_dev_sources(data_dir), "dev": dev_v2_sources(data_dir)}
    for name, (speakers, noise) in sources.items():
        if not speakers or not noise:
            raise SystemExit(f"domains: no {'speech' if not speakers else 'noise'} in the "
                             f"{'training tool' if name == 'tool' else 'dev v2'} dev half of {data_dir}")
    cache, broken = {}, set()
    written = {}
    for c, (cell, (speech_from, noise_from)) in enumerate(sorted(CELLS.items())):
        if cell not in cells:
            continue
        speakers, _ = sources[speech_from]
        _, noise = sources[noise_from]
        names = sorted(speakers)
        target = os.path.join(out_dir, cell)
        rows = []
        for snr in SNRS:
            for k in range(params.per_snr):
                rng = np.random.default_rng([params.seed, c, rate, snr + 100, k])
                for s in range(len(names)):  # a speaker none of whose files decodes is skipped
                    speaker = names[(k + snr + s) % len(names)]
                    speech = _utterance(speakers[speaker], rng, rate, params, cache, broken)
                    if speech is not None:
                        break
                else:
                    raise SystemExit("domains: none of the speech files decodes")
                noise_path, background = _background(noise, k, rate, cache, broken)
                noisy, clean, offset = devset.mix(speech, background, snr, rng, rate)
                ident = f"{cell}_snr{snr:+03d}_{k:03d}"
                for kind, x in (("noisy", noisy), ("clean", clean)):
                    os.makedirs(os.path.join(target, kind), exist_ok=True)
                    sf.write(os.path.join(target, kind, ident + ".wav"), x.astype(np.float32), rate, subtype="FLOAT")
                rows.append({"id": ident, "set": cell, "rate": rate, "snr_db": snr, "speaker": speaker,
                             "noise": os.path.relpath(noise_path, data_dir), "noise_offset_s": f"{offset / rate:.3f}"})
        with open(os.path.join(target, "mixtures.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]))
            w.writeheader()
            w.writerows(rows)
        written[cell] = target
    return written


class Gap:
    """A cell's model - RNNoise paired difference of one measure, or a swap
    cost (a difference of two cells' gaps, independent files)."""

    def __init__(self, mean, se, n):
        self.mean, self.se, self.n = mean, se, n

    @classmethod
    def paired(cls, model, rnnoise):
        p = stats.Paired(model, rnnoise)
        return cls(p.mean, p.se, p.n)

    def minus(self, other):
        return Gap(self.mean - other.mean, math.sqrt(self.se ** 2 + other.se ** 2), min(self.n, other.n))

    def describe(self, digits):
        if not self.n or not np.isfinite(self.mean):
            return "–"
        return f"{self.mean:+.{digits}f} ± {self.se:.{digits}f}"


def gaps(scores, model, reference="rnnoise", measures=("si_sdr", "ovrl")):
    """scores: {system: {file id: {measure: value}}}, file ids starting with
    the cell letter. Returns {measure: {cell or "B-A", ...: Gap}}."""
    out = {}
    for measure in measures:
        per_cell = {}
        for cell in CELLS:
            def values(system):
                return {f: v[measure] for f, v in scores.get(system, {}).items()
                        if f.split("/")[-1].startswith(cell + "_") and v.get(measure) is not None}
            per_cell[cell] = Gap.paired(values(model), values(reference))
        for cell in SWAPS:
            per_cell[f"{cell}-A"] = per_cell[cell].minus(per_cell["A"])
        out[measure] = per_cell
    return out


MEASURE_TITLES = {"si_sdr": ("SI-SDR gain (dB)", 2), "ovrl": ("DNSMOS OVRL", 2)}


def table(rows, head="Model − RNNoise"):
    """rows: [(label, {measure: {column: Gap}})] -> markdown; `head` names what is subtracted."""
    columns = list(CELLS) + [f"{c}-A" for c in SWAPS]
    head = [head] + [f"{c} ({CELL_TITLES[c]})" for c in CELLS] + ["B − A", "C − A", "D − A"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, by_measure in rows:
        for measure, per in by_measure.items():
            title, digits = MEASURE_TITLES[measure]
            if all(per[c].n == 0 for c in CELLS):
                continue
            lines.append("| " + " | ".join([f"{label} {title}"] + [per[c].describe(digits) for c in columns]) + " |")
    return "\n".join(lines)
