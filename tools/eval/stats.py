"""Means with standard errors, paired differences with 95 % intervals, and
the ship rule that decides whether a candidate model replaces the shipped one.

Two systems run on the same files differ mostly by how hard the files are,
not by the systems; the difference per file removes that shared part, so a
paired standard error is far smaller than either system's own.
"""
import math

import numpy as np
from scipy.stats import t as student_t

CONFIDENCE = 0.95
# The ship rule: the candidate's headline SI-SDR must be better by more than
# this many paired standard errors, and its OVRL not lower by more than this
# many.
SHIP_SIGMAS = 2.0


def _finite(values):
    v = np.asarray([x for x in values if x is not None], np.float64)
    return v[np.isfinite(v)]


def mean_se(values):
    """(mean, standard error of the mean, count) of the finite values; the
    standard error is NaN below two values."""
    v = _finite(values)
    if len(v) == 0:
        return float("nan"), float("nan"), 0
    se = float(np.std(v, ddof=1) / math.sqrt(len(v))) if len(v) > 1 else float("nan")
    return float(np.mean(v)), se, len(v)


class Paired:
    """The per-file difference a - b over the files both have a finite value for."""

    def __init__(self, a, b):
        """a, b: {file: value}."""
        keys = sorted(k for k in set(a) & set(b)
                      if a[k] is not None and b[k] is not None and np.isfinite(a[k]) and np.isfinite(b[k]))
        self.diffs = np.array([a[k] - b[k] for k in keys], np.float64)
        self.n = len(keys)
        self.mean = float(self.diffs.mean()) if self.n else float("nan")
        if self.n > 1:
            self.se = float(np.std(self.diffs, ddof=1) / math.sqrt(self.n))
            half = float(student_t.ppf(0.5 + CONFIDENCE / 2, self.n - 1)) * self.se
        else:
            self.se = half = float("nan")
        self.low, self.high = self.mean - half, self.mean + half

    def describe(self, digits=2, unit=""):
        if not self.n:
            return "–"
        f = f"{{:+.{digits}f}}"
        return (f"{f.format(self.mean)}{unit} ± {self.se:.{digits}f} "
                f"[{f.format(self.low)}, {f.format(self.high)}] (n={self.n})")


class Verdict:
    """The ship rule on paired headline differences (candidate - shipped),
    with its guards (guards.Guard): a failed guard refuses the candidate
    whatever its pooled gain."""

    def __init__(self, si_sdr, ovrl=None, sigmas=SHIP_SIGMAS, guards=()):
        self.si_sdr = si_sdr
        self.ovrl = ovrl
        self.sdr_better = si_sdr.n > 1 and si_sdr.mean > sigmas * si_sdr.se
        if ovrl is None or ovrl.n == 0:
            self.ovrl_kept = None  # not measured
        else:
            self.ovrl_kept = ovrl.n > 1 and ovrl.mean >= -sigmas * ovrl.se
        self.guards = list(guards)
        self.failed_guards = [g.name for g in self.guards if not g.passed]
        self.ship = self.sdr_better and self.ovrl_kept is True and not self.failed_guards
        self.sigmas = sigmas

    def lines(self):
        s, o, k = self.si_sdr, self.ovrl, self.sigmas
        out = [f"SI-SDR {'better' if self.sdr_better else 'not better'}: {s.mean:+.3f} dB "
               f"{'>' if self.sdr_better else '<='} {k:g} x paired SE ({k * s.se:.3f} dB)"]
        if self.ovrl_kept is None:
            out.append("OVRL not measured (quick mode): no verdict on it")
        else:
            out.append(f"OVRL {'kept' if self.ovrl_kept else 'lower'}: {o.mean:+.4f} "
                       f"{'>=' if self.ovrl_kept else '<'} -{k:g} x paired SE (-{k * o.se:.4f})")
        for g in self.guards:
            out.extend(g.lines())
        if self.failed_guards:
            out.append(f"verdict: do not ship (failed guard{'s' if len(self.failed_guards) > 1 else ''}: "
                       f"{', '.join(self.failed_guards)})")
        elif self.ovrl_kept is None:
            out.append("verdict: " + ("SI-SDR passes; run the full compare for OVRL" if self.sdr_better
                                      else "do not ship"))
        elif self.ship:
            out.append("verdict: SHIP")
        elif self.sdr_better:
            out.append("verdict: do not ship (SI-SDR passes but OVRL falls: shipping it anyway is a trade "
                       "the commit or issue note must name)")
        else:
            out.append("verdict: do not ship")
        return out
