"""The silence probe: how long a model takes to suppress noise again after
digital silence, the way a desktop stream begins (hosts send zeros until
the microphone opens; microphones start muted) or pauses (muted mid-call).

Each probe input is a 0 dB headline mixture with a span of silence put in
front of it or into it (CASES). The same mixture run straight through is the
reference: after the span the model hears exactly what it heard there, so
any difference in what it lets through is the span's after-effect.

The measure, per 100 ms window after the span: the noise left in the
output, over the noise in the input, in dB. The noise left is what the
least-squares fit of the window's output on the window's clean speech does
not explain (so speech kept or lost does not count as noise). The excess is
that ratio minus the straight run's in the same window, averaged over the
files; the model has recovered from the first window after which the excess
stays within RECOVERED_DB.
"""
import numpy as np

WINDOW_S = 0.1
RECOVERED_DB = 1.0
FIRST_SECOND_S = 1.0
# Mixtures per rate: the first 0 dB mixture of each background, at most this many.
FILES_PER_RATE = 6
BUCKET_DB = 0
LOW_LEVEL_DBFS = -80.0
PAUSE_AT_S = 1.5
# (name, where the span starts in the mixture (s), its length (s), what it holds)
CASES = (("lead 0.3 s", 0.0, 0.3, "zeros"),
         ("lead 2 s", 0.0, 2.0, "zeros"),
         ("lead 2 s at -80 dBFS", 0.0, 2.0, "low"),
         ("pause 2 s", PAUSE_AT_S, 2.0, "zeros"))


def span_samples(kind, n, rate, seed=0):
    """n samples of the span: exact zeros, or white noise at LOW_LEVEL_DBFS
    (RMS; a seeded generator, so the probe is the same on every machine)."""
    if kind == "zeros":
        return np.zeros(n, np.float32)
    if kind == "low":
        x = np.random.default_rng(seed).standard_normal(n)
        return (x * 10.0 ** (LOW_LEVEL_DBFS / 20.0)).astype(np.float32)
    raise ValueError(f"span kind {kind!r}")


def with_span(noisy, rate, case):
    """The probe input of `case` for the mixture `noisy`, and where the span
    starts and ends in it (samples)."""
    _, at_s, length_s, kind = case
    at = min(int(round(at_s * rate)), len(noisy))
    n = int(round(length_s * rate))
    x = np.concatenate([noisy[:at], span_samples(kind, n, rate), noisy[at:]]).astype(np.float32)
    return x, at, at + n


def noise_ratio_db(output, clean, noisy, rate):
    """Per WINDOW_S window: 10 log10(noise left in the output / noise in the
    input); nan where the input holds no noise. All three signals aligned
    and of the same length."""
    size = max(1, int(round(WINDOW_S * rate)))
    windows = min(len(output), len(clean), len(noisy)) // size
    out = np.empty(windows)
    for w in range(windows):
        sl = slice(w * size, (w + 1) * size)
        y, s = np.asarray(output[sl], np.float64), np.asarray(clean[sl], np.float64)
        noise_in = np.sum((np.asarray(noisy[sl], np.float64) - s) ** 2)
        energy = np.dot(s, s)
        left = y - (np.dot(y, s) / energy) * s if energy > 0.0 else y
        out[w] = 10.0 * np.log10((np.dot(left, left) + 1e-20) / noise_in) if noise_in > 0.0 else np.nan
    return out


def after_span(output, start, end, straight_output, noisy, clean, rate):
    """(probe's noise ratio, straight run's) per window of the mixture after
    the span, both over the same samples of the mixture."""
    probe = noise_ratio_db(output[end:], clean[start:], noisy[start:], rate)
    straight = noise_ratio_db(straight_output[start:], clean[start:], noisy[start:], rate)
    n = min(len(probe), len(straight))
    return probe[:n], straight[:n]


def recovery_s(excess_db):
    """Seconds after the span until the excess stays within RECOVERED_DB;
    None when it has not by the last window."""
    excess = np.asarray(excess_db, np.float64)
    if len(excess) == 0:
        return None
    above = np.nonzero(~(np.nan_to_num(excess, nan=0.0) <= RECOVERED_DB))[0]
    if len(above) == 0:
        return 0.0
    if above[-1] == len(excess) - 1:
        return None
    return round(float((above[-1] + 1) * WINDOW_S), 6)


def summarise(per_file):
    """per_file: [(probe ratios, straight ratios)] of one case -> {"recovery_s",
    "measured_s", "first_second_db", "straight_first_second_db", "excess_db"}:
    the excess per window averaged over the files (over the windows all
    files reach), its recovery time, and the noise ratio over the first second
    after the span, the probe's and the straight run's."""
    n = min(len(p) for p, _ in per_file)
    probe = np.array([p[:n] for p, _ in per_file])
    straight = np.array([s[:n] for _, s in per_file])
    excess = np.nanmean(probe - straight, axis=0) if n else np.zeros(0)
    first = int(round(FIRST_SECOND_S / WINDOW_S))

    def power_mean_db(ratios):
        part = ratios[:, :first]
        return float(10.0 * np.log10(np.nanmean(10.0 ** (part / 10.0)))) if part.size else float("nan")
    return {"recovery_s": recovery_s(excess), "measured_s": round(n * WINDOW_S, 6),
            "first_second_db": power_mean_db(probe), "straight_first_second_db": power_mean_db(straight),
            "excess_db": [round(float(v), 3) for v in excess]}


def measure(mixtures, rate, enhance):
    """mixtures: [(noisy, clean)] at `rate`; enhance([signal, ...]) -> the
    system's aligned outputs, in order (one call, so a caller can run them
    in parallel). Returns {case name: summarise(...)}."""
    inputs, spans = [], []
    for noisy, _ in mixtures:
        inputs.append(np.asarray(noisy, np.float32))
        for case in CASES:
            x, start, end = with_span(noisy, rate, case)
            inputs.append(x)
            spans.append((case[0], start, end))
    outputs = iter(enhance(inputs))
    per_case = {case[0]: [] for case in CASES}
    spans = iter(spans)
    for noisy, clean in mixtures:
        straight = next(outputs)
        for _ in CASES:
            name, start, end = next(spans)
            per_case[name].append(after_span(next(outputs), start, end, straight, noisy, clean, rate))
    return {name: summarise(results) for name, results in per_case.items()}


def recovery_label(result):
    r = result["recovery_s"]
    return f"> {result['measured_s']:.1f}" if r is None else f"{r:.1f}"


def worst_recovery(by_case):
    """(case, label) of the case that takes longest (not recovered counts longest)."""
    def key(item):
        r = item[1]["recovery_s"]
        return float("inf") if r is None else r
    name, result = max(by_case.items(), key=key)
    return name, recovery_label(result)


def table(systems, rate_label):
    """Markdown: per system, rate and case the recovery time and the first
    second's noise ratio against the straight run's. systems: {label: {rate:
    {case: summary}}}; the system column only when there are several."""
    several = len(systems) > 1
    head = (["System"] if several else []) + ["Rate", "Case", "recovered after (s)",
                                              "noise left, first second (dB)", "straight run (dB)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label, by_rate in systems.items():
        for rate, by_case in by_rate.items():
            for name, r in by_case.items():
                cells = ([label] if several else []) + [
                    rate_label(int(rate)), name, recovery_label(r),
                    f"{r['first_second_db']:+.1f}", f"{r['straight_first_second_db']:+.1f}"]
                lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)
