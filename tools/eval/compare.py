"""A candidate model file against the shipped model, on the dev set's
headline files, with paired differences and the ship rule's verdict; and the
quick mode the training campaign calls while it trains.

Both models run through the command-line enhancer on the same files. Scores
of a model are cached under WORK/cache by what decides them (the enhancer
binary, the model file's bytes or the embedded model's name, the level and
the files), so the shipped model is run once per build, not per compare.
"""
import csv
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
from collections import defaultdict

import numpy as np
import soundfile as sf

import devset
import dnsmos
import domains
import enhancer
import guards
import heldprobe
import metrics
import silenceprobe
import stats

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_DATA = os.path.join(PROJECT, "..", "shared", "data")


def default_work():
    """Where audio, caches and intermediate files go without --work: the
    user's cache folder ($XDG_CACHE_HOME, which must be absolute to count,
    else ~/.cache), since a generated dev set is a cache that can be remade."""
    cache = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(cache):
        cache = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "corvane-eval")


SI_SDR_CLIP = (-50.0, 100.0)
# Part of every score cache's key: raised when a cached file's fields change
# (2: the speech kept, for the muting count).
SCORES_VERSION = 2
# Part of the silence probe's cache key: raised when its cases or measure change.
SILENCE_VERSION = 1


class File:
    """One dev-set mixture: id ("16k/noise_snr-05_000"), set, rate, bucket, paths."""

    def __init__(self, directory, row):
        self.id = f"{os.path.basename(directory)}/{row['id']}"
        self.set = row["set"]
        self.rate = int(row["rate"])
        self.bucket = int(row["snr_db"])
        self.index = int(row["id"].rsplit("_", 1)[1])
        self.noise = row["noise"]
        self.noisy_path = os.path.join(directory, "noisy", row["id"] + ".wav")
        self.clean_path = os.path.join(directory, "clean", row["id"] + ".wav")


def dev_set_at(data, work, params, rates):
    """The directory of the dev set `params` describes with its files at
    `rates` only (a quarter of the set for one rate), generated if needed."""
    unknown = sorted(set(rates) - set(params.rates))
    if unknown:
        raise ValueError(f"the dev set has no {', '.join(str(r) for r in unknown)} Hz files "
                         f"(its rates: {', '.join(str(r) for r in params.rates)})")
    return devset.ensure(data, work, params.at_rates(tuple(rates)))


def dev_files(devset_dir, sets, rates, quick=False):
    """The files of the given sets and rates. The quick subset keeps, in every
    bucket, the first mixture of each background: each background once per
    bucket, in the same proportions as the whole set."""
    files = []
    for set_name in sets:
        for d in devset.set_dirs(devset_dir, set_name, rates):
            rows = devset.read_mixtures(d)
            if quick:
                first = {}
                for row in rows:
                    key = (row["snr_db"], row["noise"])
                    idx = int(row["id"].rsplit("_", 1)[1])
                    if key not in first or idx < first[key][0]:
                        first[key] = (idx, row)
                rows = [r for _, r in sorted(first.values(), key=lambda v: v[1]["id"])]
            files.extend(File(d, r) for r in rows)
    return files


def _read(path):
    x, _ = sf.read(path, dtype="float32", always_2d=True)
    return x.mean(axis=1)


def _sha1_file(path, _memo={}):
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime)
    if key not in _memo:
        h = hashlib.sha1()
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        _memo[key] = h.hexdigest()
    return _memo[key]


class Model:
    """What is run: a model file, or a catalogue model embedded in the enhancer."""

    def __init__(self, model_file=None, builtin=None, level=None):
        self.file = os.path.abspath(model_file) if model_file else None
        self.builtin = builtin
        self.level = level
        self.info = enhancer.model_info(self.file) if self.file else None

    def label(self):
        what = f"{self.file} ({self.info.id})" if self.file else f"shipped {self.builtin} (embedded)"
        return what + (f", level {self.level:g}" if self.level is not None else "")

    def options(self, enhancer_path):
        return enhancer.command(enhancer_path, model=self.builtin, model_file=self.file, level=self.level)

    def cache_key(self, enhancer_path, files, measures):
        h = hashlib.sha1()
        h.update(f"scores-v{SCORES_VERSION}".encode())
        h.update(_sha1_file(enhancer_path).encode())
        h.update((_sha1_file(self.file) if self.file else "builtin:" + self.builtin).encode())
        h.update(repr((self.level, sorted(measures), [f.id for f in files], [f.noisy_path for f in files])).encode())
        return h.hexdigest()[:16]


def score(model, files, work, enhancer_path, measures=("si_sdr",), data_dir=DEFAULT_DATA, log=print, jobs=1):
    """{file id: {si_sdr_in, si_sdr, [estoi], [sig, bak, ovrl]}} of `model` on
    `files`, from the cache when the same model, enhancer and files were
    scored before; `jobs` enhancer and DNSMOS processes at a time."""
    cache_dir = os.path.join(work, "cache")
    os.makedirs(cache_dir, exist_ok=True)
    cache = os.path.join(cache_dir, f"scores-{model.cache_key(enhancer_path, files, measures)}.json")
    if os.path.exists(cache):
        with open(cache) as f:
            return json.load(f)
    tmp = tempfile.mkdtemp(prefix="run-", dir=work)
    try:
        tasks = [(f.noisy_path, os.path.join(tmp, f"{i:05d}.wav")) for i, f in enumerate(files)]
        every = max(1, len(tasks) // 10)
        enhancer.run_many(model.options(enhancer_path), tasks,
                          progress=lambda k, n: log(f"  {k}/{n} files") if k % every == 0 or k == n else None,
                          workers=jobs)
        result, signals = {}, {}
        for f, (_, out) in zip(files, tasks):
            clean, noisy, y = _read(f.clean_path), _read(f.noisy_path), _read(out)
            r = {"si_sdr_in": metrics.si_sdr(clean, noisy), "si_sdr": metrics.si_sdr(clean, y),
                 "kept_db": metrics.speech_kept_db(clean, y)}
            if "estoi" in measures:
                r["estoi"] = metrics.estoi(clean, y, f.rate)
            if "dnsmos" in measures:
                signals[f.id] = (y, f.rate)
            result[f.id] = r
        if signals:
            for key, (sig, bak, ovrl) in dnsmos.scores(signals, dnsmos.model_path(data_dir), work, jobs).items():
                result[key].update(sig=sig, bak=bak, ovrl=ovrl)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    part = cache + f".{os.getpid()}.part"
    with open(part, "w") as f:
        json.dump(result, f)
    os.replace(part, cache)
    return result


class ProbeFile:
    """One file of the held-vowel probe, shaped like a dev-set File."""

    def __init__(self, rate, name, path):
        self.id = f"{rate // 1000}k/{name}"
        self.name = name
        self.set = "held"
        self.rate = rate
        self.bucket = None
        self.noisy_path = path
        self.clean_path = path


def probe_files(work, rates):
    files = []
    for rate in rates:
        directory = os.path.join(work, "heldprobe", f"{rate}")
        files.extend(ProbeFile(rate, name, path) for name, path in heldprobe.write(directory, rate))
    return files


def score_probe(model, rates, work, enhancer_path, log=print, jobs=1):
    """{rate: {probe file: SI-SDR of the output against the input}} of `model`."""
    files = probe_files(work, rates)
    scores = score(model, files, work, enhancer_path, ("si_sdr",), log=lambda *a: None, jobs=jobs)
    out = defaultdict(dict)
    for f in files:
        out[f.rate][f.name] = _clip(scores[f.id]["si_sdr"])
    return dict(out)


def silence_mixtures(files):
    """{rate: [File]}: the silence probe's mixtures, per rate the first
    0 dB headline mixture of each background (at most
    silenceprobe.FILES_PER_RATE), as the quick subset holds them too."""
    first = {}
    for f in files:
        if f.set == "noise" and f.bucket == silenceprobe.BUCKET_DB:
            key = (f.rate, f.noise)
            if key not in first or f.index < first[key].index:
                first[key] = f
    by_rate = defaultdict(list)
    for f in sorted(first.values(), key=lambda f: f.id):
        if len(by_rate[f.rate]) < silenceprobe.FILES_PER_RATE:
            by_rate[f.rate].append(f)
    return dict(sorted(by_rate.items()))


def score_silence(model, files, work, enhancer_path, log=print, jobs=1):
    """{rate: {case: summary}} of the silence probe (silenceprobe.measure)
    for `model` on the mixtures silence_mixtures picks from `files`; cached
    under WORK/cache like the scores."""
    chosen = silence_mixtures(files)
    picked = [f for rate in chosen for f in chosen[rate]]
    key = model.cache_key(enhancer_path, picked, (f"silence-v{SILENCE_VERSION}",))
    cache = os.path.join(work, "cache", f"silence-{key}.json")
    if os.path.exists(cache):
        with open(cache) as f:
            return json.load(f)
    result = {}
    for rate, at in chosen.items():
        log(f"  silence probe at {metrics.rate_label(rate)}: {len(at)} mixtures, "
            f"{len(silenceprobe.CASES)} cases each")
        mixtures = [(_read(f.noisy_path), _read(f.clean_path)) for f in at]
        result[str(rate)] = silenceprobe.measure(mixtures, rate, lambda signals, rate=rate: _enhance_signals(
            model, signals, rate, work, enhancer_path, jobs))
    write_json_atomically(cache, result)
    return result


def _enhance_signals(model, signals, rate, work, enhancer_path, jobs):
    """The enhancer's outputs for signals held in memory."""
    os.makedirs(work, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="silence-", dir=work)
    try:
        tasks = []
        for i, x in enumerate(signals):
            src = os.path.join(tmp, f"in-{i:04d}.wav")
            sf.write(src, x, rate, subtype="FLOAT")
            tasks.append((src, os.path.join(tmp, f"out-{i:04d}.wav")))
        enhancer.run_many(model.options(enhancer_path), tasks, workers=jobs)
        return [_read(dst) for _, dst in tasks]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _clip(v):
    return float(np.clip(v, *SI_SDR_CLIP)) if v is not None and not np.isnan(v) else v


def _values(scores, files, key):
    return {f.id: _clip(scores[f.id][key]) if key.startswith("si_sdr") else scores[f.id].get(key)
            for f in files if f.id in scores}


def _bucket_means(scores, files, key, gain=False):
    out = {}
    by = defaultdict(list)
    for f in files:
        if f.id in scores:
            v = _clip(scores[f.id][key]) - (_clip(scores[f.id]["si_sdr_in"]) if gain else 0.0)
            by[f.bucket].append(v)
    for b in sorted(by):
        out[str(b)] = float(np.mean(by[b]))
    everything = [v for vs in by.values() for v in vs]
    out["mean"] = float(np.mean(everything)) if everything else float("nan")
    return out


# ---------------------------------------------------------------- quick mode

# The quick check's domain cells: A (the training tool's own dev speech and
# noise) and D (the dev set's), this many mixtures per SNR each. RNNoise runs
# on them once per work folder; the model adds a fifth to the check's files.
QUICK_DOMAIN_PER_SNR = 5
QUICK_DOMAIN_CELLS = ("A", "D")


def _rnnoise_si_sdr(files, work, log):
    """{file id: SI-SDR} of RNNoise on `files`, cached in WORK/cache."""
    key = hashlib.sha1(repr(sorted(f.noisy_path for f in files)).encode()).hexdigest()[:16]
    cache = os.path.join(work, "cache", f"rnnoise-{key}.json")
    if os.path.exists(cache):
        with open(cache) as f:
            return json.load(f)
    import types

    import eval as evaltool  # the peers' drivers live there

    args = types.SimpleNamespace(work=work, systems="rnnoise", corvane_lib=None, enhancer=None)
    system = next(s for s in evaltool.make_systems(args) if s.key == "rnnoise")
    if system.skipped:
        raise RuntimeError(f"RNNoise cannot run: {system.skipped}")
    items = {}
    for f in files:
        it = evaltool.Item(f.id, f.noisy_path, f.clean_path, None)
        evaltool.load(it)
        items[f.id] = it
    log(f"quick: RNNoise on {len(items)} domain files (once per work folder)")
    outputs = evaltool.run_system(system, list(items.values()), os.path.join(work, "quick-rnnoise"))
    if len(outputs) < len(items):
        raise RuntimeError("RNNoise failed: " + "; ".join(system.rate_failures.values()))
    result = {k: metrics.si_sdr(items[k].clean, y) for k, (y, _, _) in outputs.items()}
    write_json_atomically(cache, result)
    return result


def quick_domain_gaps(model, rate, data, work, enhancer_path, log):
    """The model's SI-SDR minus RNNoise's in cells A and D and the swap cost
    D - A: {"A": dB, "D": dB, "D-A": dB}; {"skipped": why} when the cells
    cannot be built (no training data in `data`) or RNNoise cannot run."""
    params = domains.Params(per_snr=QUICK_DOMAIN_PER_SNR)
    cell_dir = os.path.join(work, f"domains-quick-{params.seed}-{params.per_snr}-{rate}")
    try:
        if not all(os.path.exists(os.path.join(cell_dir, c, "mixtures.csv")) for c in QUICK_DOMAIN_CELLS):
            domains.build(data, cell_dir, rate, params, QUICK_DOMAIN_CELLS)
        files = [File(os.path.join(cell_dir, c), row) for c in QUICK_DOMAIN_CELLS
                 for row in devset.read_mixtures(os.path.join(cell_dir, c))]
        reference = _rnnoise_si_sdr(files, work, log)
    except (OSError, RuntimeError, SystemExit) as e:
        reason = str(e) or type(e).__name__
        log(f"quick: no domain gap ({reason})")
        return {"skipped": reason}
    scores = score(model, files, work, enhancer_path, ("si_sdr",), data, log=log)
    ours = {k: {"si_sdr": _clip(v["si_sdr"])} for k, v in scores.items()}
    theirs = {k: {"si_sdr": _clip(v)} for k, v in reference.items()}
    gaps = domains.gaps({"model": ours, "rnnoise": theirs}, "model", measures=("si_sdr",))["si_sdr"]
    return {"A": gaps["A"].mean, "D": gaps["D"].mean, "D-A": gaps["D-A"].mean}


def run_quick(model_file, level=None, data=DEFAULT_DATA, work=None,
              enhancer_path=enhancer.DEFAULT_ENHANCER, log=None, params=None):
    """SI-SDR of a model file on the quick subset at the file's native rate:
    one mixture per background and bucket of the headline set (150 files with
    the shared data's 25 backgrounds) and of the talker set (60). Returns

      {"model_file", "rate", "files", "seconds",
       "si_sdr_gain": {"noise": {"-5": dB, ..., "20": dB, "mean": dB}, "talkers": {...}},
       "si_sdr":      {... the same keys, the output's SI-SDR ...},
       "muted": {"noise": files, "talkers": files}, "held_vowel_worst": dB}

    with the muted files of each set (the ship rule's muting count) and the
    held-vowel probe's worst file at that rate.

    where the gain is the output's SI-SDR minus the input's, per file,
    averaged over the bucket. Raises enhancer.EnhancerError or ValueError
    (a file that is not a model) on failure."""
    started = time.time()
    log = log or (lambda *a: None)
    work = work or default_work()
    enhancer.check_enhancer(enhancer_path)
    model = Model(model_file=model_file, level=level)
    params = params or devset.Params()
    rate = min(params.rates, key=lambda r: abs(r - (model.info.rate or 48000)))
    # Only the model's own rate is generated: a training run's work folder
    # then holds a quarter of the set.
    devset_dir = dev_set_at(data, work, params, (rate,))
    files = dev_files(devset_dir, ("noise", "talkers"), (rate,), quick=True)
    if not files:
        raise RuntimeError(f"no dev files at {rate} Hz under {devset_dir}")
    log(f"quick: {model.label()} on {len(files)} files at {rate} Hz")
    scores = score(model, files, work, enhancer_path, ("si_sdr",), data, log=log)
    result = {"model_file": model.file, "rate": rate, "files": len(files), "si_sdr_gain": {}, "si_sdr": {}}
    for set_name in ("noise", "talkers"):
        subset = [f for f in files if f.set == set_name]
        result["si_sdr_gain"][set_name] = _bucket_means(scores, subset, "si_sdr", gain=True)
        result["si_sdr"][set_name] = _bucket_means(scores, subset, "si_sdr")
    result["muted"] = {set_name: sum(muted for muted, _ in guards.muted_counts(
        [f for f in files if f.set == set_name], scores).values()) for set_name in ("noise", "talkers")}
    result["held_vowel_worst"] = round(guards.worst(score_probe(model, (rate,), work, enhancer_path)[rate])[1], 2)
    result["domain_gap"] = quick_domain_gaps(model, rate, data, work, enhancer_path, log)
    result["seconds"] = round(time.time() - started, 1)
    return result


def write_json_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, part = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    os.replace(part, path)


# ---------------------------------------------------------------- compare

class Comparison:
    """Paired differences candidate - reference per rate and bucket, and the verdict."""

    MEASURES = (("si_sdr", "SI-SDR (dB)", 2), ("ovrl", "OVRL", 3), ("estoi", "ESTOI", 3))

    def __init__(self, files, candidate_scores, reference_scores, candidate_probe=None, reference_probe=None):
        self.files = files
        self.cand = candidate_scores
        self.ref = reference_scores
        self.cand_probe = candidate_probe
        self.ref_probe = reference_probe
        # The silence probe of both, {rate: {case: summary}}: reported, not a guard.
        self.cand_silence = self.ref_silence = None
        self.measures = [m for m in self.MEASURES
                         if any(m[0] in s for s in candidate_scores.values())]

    def paired(self, key, subset):
        return stats.Paired(_values(self.cand, subset, key), _values(self.ref, subset, key))

    def verdict(self):
        headline = [f for f in self.files if f.set == "noise"]
        ovrl = self.paired("ovrl", headline) if any(m[0] == "ovrl" for m in self.measures) else None
        rates = sorted({f.rate for f in headline})
        checks = [guards.muting(headline, self.cand, self.ref)]
        if len(rates) > 1:  # at one rate it is the pooled rule itself
            checks.append(guards.per_rate_si_sdr({rate: self.paired("si_sdr", [f for f in headline if f.rate == rate])
                                                  for rate in rates}))
        if self.cand_probe is not None:
            checks.append(guards.held(self.cand_probe, self.ref_probe))
        return stats.Verdict(self.paired("si_sdr", headline), ovrl, guards=checks)

    def table(self):
        rates = sorted({f.rate for f in self.files})
        head = ["Rate", "Bucket"] + [title for _, title, _ in self.measures] + ["Muted (candidate / reference)"]
        cand_muted = guards.muted_counts(self.files, self.cand)
        ref_muted = guards.muted_counts(self.files, self.ref)

        def muted(subset, counts):
            keys = {(f.rate, f.bucket) for f in subset}
            return sum(counts.get(k, (0, 0))[0] for k in keys)
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        groups = []
        for rate in rates:
            at = [f for f in self.files if f.rate == rate]
            for b in sorted({f.bucket for f in at}):
                groups.append((metrics.rate_label(rate), f"{b:+d} dB", [f for f in at if f.bucket == b]))
            groups.append((metrics.rate_label(rate), "all", at))
        if len(rates) > 1:
            groups.append(("all", "all", self.files))
        for rate_label, bucket_label, subset in groups:
            cells = [rate_label, bucket_label]
            for key, _, digits in self.measures:
                cells.append(self.paired(key, subset).describe(digits))
            cells.append(f"{muted(subset, cand_muted)} / {muted(subset, ref_muted)}")
            lines.append("| " + " | ".join(cells) + " |")
        return "\n".join(lines)


def read_peer_scores(work, devset_digest):
    """{system: {file id: {si_sdr, ovrl, estoi}}} from the last full report
    run in `work` on the same dev set, or {} when there is none."""
    path = os.path.join(work, "per_file.csv")
    stamp = os.path.join(work, "per_file.json")
    if not (os.path.exists(path) and os.path.exists(stamp)):
        return {}, None
    with open(stamp) as f:
        info = json.load(f)
    if info.get("devset") != devset_digest:
        return {}, None
    out = defaultdict(dict)
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["system"] in ("clean reference",):
                continue
            out[row["system"]][row["file"]] = {k: float(row[k]) if row[k] not in ("", "nan") else float("nan")
                                               for k in ("si_sdr", "ovrl", "estoi")}
    return dict(out), info.get("generated")


def run_compare(candidate_file, against_file=None, level=None, against_level=None, quick=False, rates=None,
                data=DEFAULT_DATA, work=None, enhancer_path=enhancer.DEFAULT_ENHANCER, log=print, jobs=1,
                params=None):
    """Runs the comparison; returns (Comparison, candidate Model, reference Model, peer lines)."""
    work = work or default_work()
    enhancer.check_enhancer(enhancer_path)
    candidate = Model(model_file=candidate_file, level=level)
    info = candidate.info
    if against_file:
        reference = Model(model_file=against_file, level=against_level)
    else:
        if info.family is None:
            raise ValueError(f"{candidate_file}: model id {info.id} names no catalogue model; pass --against FILE")
        reference = Model(builtin=info.family, level=against_level)
    params = params or devset.Params()
    if rates is None:
        native = min(params.rates, key=lambda r: abs(r - (info.rate or 48000)))
        # A catalogue model runs at every rate; a training stage is judged at its own.
        rates = params.rates if (info.catalogue and not quick) else (native,)
    devset_dir = dev_set_at(data, work, params, rates)
    files = dev_files(devset_dir, ("noise",), rates, quick=quick)
    measures = ("si_sdr",) if quick else ("si_sdr", "estoi", "dnsmos")
    log(f"candidate: {candidate.label()}")
    log(f"reference: {reference.label()}")
    log(f"headline set{' (quick subset)' if quick else ''}: {len(files)} files at "
        f"{', '.join(str(r) for r in rates)} Hz; scoring the candidate ...")
    cand_scores = score(candidate, files, work, enhancer_path, measures, data, log=log, jobs=jobs)
    log("scoring the reference ...")
    ref_scores = score(reference, files, work, enhancer_path, measures, data, log=log, jobs=jobs)
    log("the held-vowel probe ...")
    comparison = Comparison(files, cand_scores, ref_scores,
                            score_probe(candidate, rates, work, enhancer_path, log, jobs),
                            score_probe(reference, rates, work, enhancer_path, log, jobs))
    log("the silence probe ...")
    comparison.cand_silence = score_silence(candidate, files, work, enhancer_path, log, jobs)
    comparison.ref_silence = score_silence(reference, files, work, enhancer_path, log, jobs)

    peer_lines = []
    if not quick:
        peers, generated = read_peer_scores(work, params.digest())
        headline = [f for f in files]
        for system, by_file in sorted(peers.items()):
            if not all(f.id in by_file for f in headline):
                continue
            sdr = stats.Paired(_values(cand_scores, headline, "si_sdr"),
                               {k: _clip(v["si_sdr"]) for k, v in by_file.items()})
            ovrl = stats.Paired(_values(cand_scores, headline, "ovrl"), {k: v["ovrl"] for k, v in by_file.items()})
            peer_lines.append(f"| {system} | {sdr.describe(2)} | {ovrl.describe(3)} |")
        if peer_lines:
            peer_lines = [f"Candidate minus each system of the last full report in {work} ({generated}), same files:",
                          "", "| System | SI-SDR (dB) | OVRL |", "|---|---|---|"] + peer_lines
    return comparison, candidate, reference, peer_lines


def print_compare(comparison, candidate, reference, peer_lines, out=sys.stdout):
    w = lambda s="": print(s, file=out)  # noqa: E731
    w()
    w("Paired difference, candidate minus reference, per file: mean ± standard error [95 % interval] (n files).")
    w(f"candidate: {candidate.label()}")
    w(f"reference: {reference.label()}")
    w()
    w(comparison.table())
    w()
    headline = [f for f in comparison.files if f.set == "noise"]
    for label, scores in (("candidate", comparison.cand), ("reference", comparison.ref)):
        parts = []
        for key, title, digits in comparison.measures:
            m, se, n = stats.mean_se(_values(scores, headline, key).values())
            parts.append(f"{title.split(' ')[0]} {m:.{digits}f} ± {se:.{digits}f}")
        w(f"{label} on the headline set ({len(headline)} files), mean ± SE: " + ", ".join(parts))
    w()
    for line in comparison.verdict().lines():
        w(line)
    if comparison.cand_silence:
        w()
        w("Silence probe (reported, not a guard): how long after a span of silence each model suppresses "
          "noise as it does on the same mixture run straight through.")
        w()
        w(silenceprobe.table({"candidate": comparison.cand_silence, "reference": comparison.ref_silence},
                             metrics.rate_label))
    if peer_lines:
        w()
        for line in peer_lines:
            w(line)


# ---------------------------------------------------------------- figures

def run_figures(model, rates=None, data=DEFAULT_DATA, work=None, enhancer_path=enhancer.DEFAULT_ENHANCER,
                log=print, jobs=1, params=None):
    """What the guards look at, for one model at every rate: per rate and
    headline bucket the SI-SDR gain and the muted files, and per rate the
    held-vowel probe's worst file; and, reported beside them (no guard),
    the silence probe. Returns

      {"model", "rates", "buckets": {rate: {bucket: {"si_sdr_gain", "muted", "files"}}},
       "held": {rate: {"worst_file", "si_sdr"}},
       "silence": {rate: {case: {"recovery_s", "measured_s", "first_second_db", ...}}}}"""
    work = work or default_work()
    enhancer.check_enhancer(enhancer_path)
    params = params or devset.Params()
    rates = tuple(rates or params.rates)
    devset_dir = dev_set_at(data, work, params, rates)
    files = dev_files(devset_dir, ("noise",), rates)
    log(f"figures: {model.label()} on {len(files)} files at {', '.join(str(r) for r in rates)} Hz")
    scores = score(model, files, work, enhancer_path, ("si_sdr",), data, log=log, jobs=jobs)
    muted = guards.muted_counts(files, scores)
    out = {"model": model.label(), "rates": list(rates), "buckets": {}, "held": {}}
    for rate in rates:
        at = [f for f in files if f.rate == rate]
        gains = _bucket_means(scores, at, "si_sdr", gain=True)
        out["buckets"][str(rate)] = {b: {"si_sdr_gain": g,
                                         "muted": sum(v[0] for k, v in muted.items()
                                                      if k[0] == rate and (b == "mean" or str(k[1]) == b)),
                                         "files": sum(1 for f in at if b == "mean" or str(f.bucket) == b)}
                                     for b, g in gains.items()}
    for rate, by_file in score_probe(model, rates, work, enhancer_path, log, jobs).items():
        name, value = guards.worst(by_file)
        out["held"][str(rate)] = {"worst_file": name, "si_sdr": value}
    out["silence"] = score_silence(model, files, work, enhancer_path, log, jobs)
    return out


def figures_table(result):
    rates = result["rates"]
    buckets = [b for b in result["buckets"][str(rates[0])] if b != "mean"]
    head = ["Rate"] + [f"{int(b):+d} dB" for b in buckets] + ["all", "muted", "held-vowel worst (dB)",
                                                             "silence: slowest recovery (s)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for rate in rates:
        by = result["buckets"][str(rate)]
        cells = [metrics.rate_label(rate)]
        cells += [f"{by[b]['si_sdr_gain']:+.2f} ({by[b]['muted']})" for b in buckets]
        cells += [f"{by['mean']['si_sdr_gain']:+.2f}", f"{by['mean']['muted']} of {by['mean']['files']}"]
        held = result["held"][str(rate)]
        cells.append(f"{held['si_sdr']:.1f} ({held['worst_file']})")
        silence = result.get("silence", {}).get(str(rate))
        if silence:
            case, label = silenceprobe.worst_recovery(silence)
            cells.append(f"{label} ({case})")
        else:
            cells.append("-")
        lines.append("| " + " | ".join(cells) + " |")
    if result.get("silence"):
        lines += ["", "Silence probe (reported, not a guard): noise left in the output over the input's, after "
                  "a span of silence, against the same mixture run straight through; recovered once every later "
                  f"{silenceprobe.WINDOW_S * 1000:.0f} ms window is within {silenceprobe.RECOVERED_DB:g} dB of it.",
                  "", silenceprobe.table({result["model"]: result["silence"]}, metrics.rate_label)]
    return "\n".join(lines)
