"""The development set: clean speech mixed with real backgrounds at fixed SNRs
and fixed seeds, from speakers and recordings never used in training.

Two sets are generated from `dev/manifest.csv`'s `class` column:

  noise    the headline set: every non-speech background (`class` noise) in
           every SNR bucket (-5 ... 20 dB), the speakers in turn;
  talkers  competing voices (`class` talkers) at 0 ... 20 dB. A noise
           suppressor cannot remove a second talker, so this set is reported
           on its own and never enters the headline figures.

The SNR of a mixture is measured over active speech only (frames of the
clean speech within ACTIVE_RANGE_DB of its loudest frame), so pauses in an
utterance do not lower the speech level it is mixed at.

Layout under OUT/<set>/<rate in kHz>k/: noisy/<id>.wav, clean/<id>.wav
(32-bit float WAV) and mixtures.csv. The same parameters always give the
same files; `ensure` reuses a set already generated with them (or with
them at more rates).
"""
import csv
import glob
import hashlib
import json
import os
import shutil
import tempfile
from collections import defaultdict

import numpy as np
import soundfile as sf

from metrics import SNR_BUCKETS, active_snr, active_speech_mask, resample

SPEECH_LEVEL_DBFS = -25.0
PEAK_LIMIT = 0.99
# v3 added the 8 kHz (telephone band: the dev speech band-limited by
# resampling) and 44.1 kHz rates. A mixture's draws depend only on its own
# coordinates, so the 16 and 48 kHz files are v2's, byte for byte, and v2's
# figures stay comparable.
VERSION = 3
DEFAULT_RATES = (8000, 16000, 44100, 48000)
SETS = ("noise", "talkers")
# A competing talker at -5 dB is louder than the speech itself; which voice
# is "the" speech is then a matter of definition, not of suppression.
TALKER_BUCKETS = tuple(b for b in SNR_BUCKETS if b >= 0)


class Params:
    """Everything that decides the generated files."""

    def __init__(self, rates=DEFAULT_RATES, seed=20261218, per_bucket=50, talkers_per_bucket=24,
                 min_seconds=4.0, max_seconds=6.0):
        self.rates = tuple(int(r) for r in rates)
        self.seed = int(seed)
        self.per_bucket = int(per_bucket)
        self.talkers_per_bucket = int(talkers_per_bucket)
        self.min_seconds = float(min_seconds)
        self.max_seconds = float(max_seconds)

    def at_rates(self, rates):
        """The same set at other rates only: its files at those rates are
        the same (a mixture depends only on its own coordinates)."""
        return Params(rates, self.seed, self.per_bucket, self.talkers_per_bucket, self.min_seconds,
                      self.max_seconds)

    def as_dict(self):
        return dict(version=VERSION, rates=list(self.rates), seed=self.seed, per_bucket=self.per_bucket,
                    talkers_per_bucket=self.talkers_per_bucket, min_seconds=self.min_seconds,
                    max_seconds=self.max_seconds)

    def digest(self):
        return hashlib.sha1(json.dumps(self.as_dict(), sort_keys=True).encode()).hexdigest()[:10]

    def describe(self):
        return (f"dev set v{VERSION}: {self.per_bucket} mixtures per SNR bucket and rate on the non-speech "
                f"backgrounds, {self.talkers_per_bucket} on the competing talkers, rates "
                f"{', '.join(str(r) for r in self.rates)} Hz, seed {self.seed}, utterances of at least "
                f"{self.min_seconds:g} s cut to {self.max_seconds:g} s")


def read_manifest(data_dir):
    """({speaker: [speech paths]}, {set name: [background paths]})."""
    speakers = defaultdict(list)
    backgrounds = {name: [] for name in SETS}
    with open(os.path.join(data_dir, "dev", "manifest.csv"), newline="") as f:
        for row in csv.DictReader(f):
            path = os.path.join(data_dir, "dev", row["path"])
            cls = row.get("class") or ""
            if cls == "speech":
                speakers[row.get("speaker") or "?"].append((path, float(row.get("dur_s") or 0)))
            elif cls in backgrounds:
                backgrounds[cls].append(path)
    if not speakers or not backgrounds["noise"]:
        raise SystemExit(f"{data_dir}/dev/manifest.csv lists no speech or no `noise`-class background "
                         "(it needs a `class` column)")
    return dict(speakers), {k: sorted(v) for k, v in backgrounds.items()}


def _mono(x):
    return x.mean(axis=1) if x.ndim == 2 else x


def _load(path, rate, cache):
    key = (path, rate)
    if key not in cache:
        x, fs = sf.read(path, dtype="float64", always_2d=False)
        cache[key] = resample(_mono(x), fs, rate)
    return cache[key]


def mix(speech, noise, snr_db, rng, rate):
    """Speech at the reference level plus a random excerpt of the noise (looped
    when shorter) scaled so that the SNR over the active speech is `snr_db`;
    both are scaled down together if the sum would clip. Returns (noisy,
    clean, noise offset in samples)."""
    n = len(speech)
    offset = int(rng.integers(0, len(noise) - n)) if len(noise) > n else 0
    reps = int(np.ceil((offset + n) / len(noise)))
    excerpt = np.tile(noise, reps)[offset:offset + n]
    speech_rms = np.sqrt(np.mean(speech ** 2)) + 1e-12
    clean = speech * (10 ** (SPEECH_LEVEL_DBFS / 20) / speech_rms)
    active = active_speech_mask(clean, rate)
    speech_power = np.mean(clean[active] ** 2)
    noise_power = np.mean(excerpt[active] ** 2) + 1e-30
    scaled_noise = excerpt * np.sqrt(speech_power / noise_power * 10 ** (-snr_db / 10))
    noisy = clean + scaled_noise
    peak = np.max(np.abs(noisy))
    if peak > PEAK_LIMIT:
        noisy *= PEAK_LIMIT / peak
        clean *= PEAK_LIMIT / peak
    return noisy, clean, offset


def plan(speakers, backgrounds, params):
    """The mixtures of every set, rate and bucket, as dicts (no audio yet).

    Mixture k of a bucket takes background k mod B, so with a multiple of B
    mixtures every background appears equally often in every bucket; the
    speaker is (k + shift) mod S, the shift moving with the bucket and the
    rate, so each speaker appears equally often (when S divides the count)
    and meets different backgrounds in different buckets. The utterance and
    the noise excerpt come from a generator seeded by the mixture's own
    coordinates, so adding mixtures never changes existing ones."""
    names = sorted(speakers)
    usable = {}
    for name in names:
        long_enough = sorted(p for p, d in speakers[name] if d >= params.min_seconds)
        usable[name] = long_enough or sorted(p for p, _ in speakers[name])
    out = []
    for set_index, (set_name, buckets, count) in enumerate((("noise", SNR_BUCKETS, params.per_bucket),
                                                            ("talkers", TALKER_BUCKETS, params.talkers_per_bucket))):
        pool = backgrounds[set_name]
        if not pool or count <= 0:
            continue
        for rate in params.rates:
            for b, snr in enumerate(buckets):
                shift = 3 * b + 7 * (rate // 16000)
                for k in range(count):
                    rng = np.random.default_rng([params.seed, set_index, rate, snr + 100, k])
                    speaker = names[(k + shift) % len(names)]
                    out.append(dict(set=set_name, rate=rate, snr_db=snr, index=k,
                                    speech=usable[speaker][int(rng.integers(len(usable[speaker])))],
                                    speaker=speaker, noise=pool[k % len(pool)], rng=rng))
    return out


def generate(data_dir, out_dir, params):
    """Writes every set and rate under out_dir; returns {(set, rate): directory}."""
    speakers, backgrounds = read_manifest(data_dir)
    cache = {}
    rows = defaultdict(list)
    for m in plan(speakers, backgrounds, params):
        rate = m["rate"]
        target = os.path.join(out_dir, m["set"], f"{rate // 1000}k")
        speech = _load(m["speech"], rate, cache)[: int(params.max_seconds * rate)]
        noise = _load(m["noise"], rate, cache)
        noisy, clean, offset = mix(speech, noise, m["snr_db"], m["rng"], rate)
        name = f"{m['set']}_snr{m['snr_db']:+03d}_{m['index']:03d}"
        for kind, x in (("noisy", noisy), ("clean", clean)):
            os.makedirs(os.path.join(target, kind), exist_ok=True)
            sf.write(os.path.join(target, kind, name + ".wav"), x.astype(np.float32), rate, subtype="FLOAT")
        rows[(m["set"], rate)].append({
            "id": name, "set": m["set"], "rate": rate, "snr_db": m["snr_db"],
            "active_snr_db": f"{active_snr(clean, noisy, rate):.3f}", "speaker": m["speaker"],
            "speech": os.path.relpath(m["speech"], data_dir), "noise": os.path.relpath(m["noise"], data_dir),
            "noise_offset_s": f"{offset / rate:.3f}", "seconds": f"{len(clean) / rate:.3f}"})
    written = {}
    for (set_name, rate), rs in sorted(rows.items()):
        target = os.path.join(out_dir, set_name, f"{rate // 1000}k")
        with open(os.path.join(target, "mixtures.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rs[0].keys()))
            w.writeheader()
            w.writerows(rs)
        written[(set_name, rate)] = target
    return written


def ensure(data_dir, work_dir, params):
    """The set for `params` under work_dir/devset-v3-<digest>, generated once:
    into a temporary directory renamed into place when complete, so callers
    running at the same time never see half a set. Returns its directory."""
    final = os.path.join(work_dir, f"devset-v{VERSION}-{params.digest()}")
    stamp = os.path.join(final, "params.json")
    if os.path.exists(stamp):
        return final
    wider = _covering_set(work_dir, params)
    if wider:
        return wider
    os.makedirs(work_dir, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".devset-", dir=work_dir)
    try:
        generate(data_dir, tmp, params)
        with open(os.path.join(tmp, "params.json"), "w") as f:
            json.dump(params.as_dict(), f, indent=1)
        try:
            os.rename(tmp, final)
        except OSError:
            if not os.path.exists(stamp):  # not another process that finished first
                raise
    finally:
        if os.path.exists(tmp):
            shutil.rmtree(tmp)
    return final


def _covering_set(work_dir, params):
    """A complete set under work_dir generated at these rates and more, with
    every other parameter the same: its files at these rates are the ones
    generating anew would give."""
    wanted = params.as_dict()
    for stamp in sorted(glob.glob(os.path.join(glob.escape(work_dir), f"devset-v{VERSION}-*", "params.json"))):
        try:
            with open(stamp) as f:
                found = json.load(f)
        except (OSError, ValueError):
            continue
        rates = found.pop("rates", None)
        if isinstance(rates, list) and set(params.rates) <= set(rates) and \
                found == {k: v for k, v in wanted.items() if k != "rates"}:
            return os.path.dirname(stamp)
    return None


def set_dirs(devset_dir, set_name, rates):
    """The existing directories of one set at the given rates."""
    found = []
    for rate in rates:
        d = os.path.join(devset_dir, set_name, f"{rate // 1000}k")
        if os.path.isdir(d):
            found.append(d)
    return found


def read_mixtures(directory):
    with open(os.path.join(directory, "mixtures.csv"), newline="") as f:
        return list(csv.DictReader(f))
