"""The ship rule's guards: failures that a pooled gain must never buy.

  muting     at every rate and bucket, no more files muted (output speech
             more than 20 dB below the input's) than the shipped model mutes,
             so none where it mutes none;
  held       at every rate, the held-vowel probe's worst file no more than
             1 dB below the shipped model's worst;
  per rate   the SI-SDR rule (better by more than twice its paired standard
             error) at every rate on its own, not only over the rates pooled.

Each guard says whether it passed and, when it did not, where.
"""
from collections import defaultdict

import metrics
import stats

HELD_TOLERANCE_DB = 1.0


class Guard:
    def __init__(self, name, failures, summary):
        self.name = name
        self.failures = failures  # ["8 kHz +0 dB: 3 files muted, the shipped model 0", ...]
        self.summary = summary
        self.passed = not failures

    def lines(self):
        head = f"guard {self.name}: {'passed' if self.passed else 'FAILED'} ({self.summary})"
        return [head] + [f"  {f}" for f in self.failures]


def muted_counts(files, scores):
    """{(rate, bucket): (muted, files)} of one model's scores (which hold
    `kept_db`, the speech kept in dB)."""
    counts = defaultdict(lambda: [0, 0])
    for f in files:
        if f.id in scores and "kept_db" in scores[f.id]:
            c = counts[(f.rate, f.bucket)]
            c[0] += metrics.is_muted(scores[f.id]["kept_db"])
            c[1] += 1
    return {k: tuple(v) for k, v in counts.items()}


def muting(files, candidate, reference):
    cand, ref = muted_counts(files, candidate), muted_counts(files, reference)
    failures = []
    for key in sorted(cand):
        c, r = cand[key][0], ref.get(key, (0, 0))[0]
        if c > r:
            rate, bucket = key
            failures.append(f"{metrics.rate_label(rate)} {bucket:+d} dB: {c} of {cand[key][1]} files muted, "
                            f"the reference {r}")
    return Guard("muting", failures, f"{sum(v[0] for v in cand.values())} files muted, the reference "
                                     f"{sum(v[0] for v in ref.values())}")


def held(candidate_probe, reference_probe, tolerance=HELD_TOLERANCE_DB):
    """candidate_probe, reference_probe: {rate: {probe file: SI-SDR}}."""
    failures, parts = [], []
    for rate in sorted(candidate_probe):
        c_name, c = worst(candidate_probe[rate])
        r_name, r = worst(reference_probe[rate])
        parts.append(f"{metrics.rate_label(rate)} {c:.1f} dB vs {r:.1f}")
        if c < r - tolerance:
            failures.append(f"{metrics.rate_label(rate)}: worst file {c_name} {c:.2f} dB, the reference's worst "
                            f"({r_name}) {r:.2f} dB: more than {tolerance:g} dB worse")
    return Guard("held vowel", failures, "worst file, candidate vs reference: " + ", ".join(parts))


def worst(si_sdrs):
    """(file, SI-SDR) of the worst file of {file: SI-SDR}."""
    name = min(si_sdrs, key=lambda k: si_sdrs[k])
    return name, si_sdrs[name]


def per_rate_si_sdr(paired_by_rate, sigmas=stats.SHIP_SIGMAS):
    """paired_by_rate: {rate: stats.Paired of the headline SI-SDR}."""
    failures, parts = [], []
    for rate, p in sorted(paired_by_rate.items()):
        better = p.n > 1 and p.mean > sigmas * p.se
        parts.append(f"{metrics.rate_label(rate)} {p.mean:+.2f} dB")
        if not better:
            failures.append(f"{metrics.rate_label(rate)}: {p.mean:+.3f} dB <= {sigmas:g} x paired SE "
                            f"({sigmas * p.se:.3f} dB)")
    return Guard("SI-SDR at every rate", failures, ", ".join(parts))
