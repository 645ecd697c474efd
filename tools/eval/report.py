"""REPORT.md, the summary bar chart and the spectrogram PNGs of an evaluation."""
import datetime
import io
import os
from collections import defaultdict

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import stats  # noqa: E402

from metrics import SNR_BUCKETS, rate_label  # noqa: E402

# SI-SDR of an exact copy is infinite; means are taken over values clipped
# to this range so one such file cannot swamp a summary.
SI_SDR_CLIP = (-50.0, 100.0)


def save_small(fig, path, dpi):
    """Saves a figure as a 64-colour palette PNG: the images live in the
    repository, and spectrograms in full colour are several times larger."""
    from PIL import Image

    buf = io.BytesIO()
    fig.savefig(buf, dpi=dpi, format="png")
    plt.close(fig)
    buf.seek(0)
    image = Image.open(buf).convert("RGB")
    image.quantize(colors=64, method=Image.Quantize.MEDIANCUT).save(path, optimize=True)


def pick_plot_items(items, count):
    """A few paired files of the headline set, spread over rates, nearest 5 dB first."""
    if count <= 0:
        return []
    paired = [it for it in items if it.clean is not None] or list(items)
    paired = [it for it in paired if getattr(it, "set", None) == "noise"] or paired
    by_rate = defaultdict(list)
    for it in paired:
        by_rate[it.rate].append(it)
    picked = []
    rates = sorted(by_rate)
    i = 0
    while len(picked) < count and any(by_rate.values()):
        group = by_rate[rates[i % len(rates)]]
        if group:
            group.sort(key=lambda it: (abs((it.snr if it.snr is not None else 5) - 5), it.id))
            picked.append(group.pop(0))
        i += 1
    return picked


def _values(rows, metric):
    v = np.array([r[metric] for r in rows if r[metric] is not None and not np.isnan(r[metric])], np.float64)
    return np.clip(v, *SI_SDR_CLIP) if metric == "si_sdr" else v


def _mean(rows, metric):
    return stats.mean_se(_values(rows, metric))[0]


def _fmt(x, digits=2):
    if x is None or (isinstance(x, float) and np.isnan(x)):
        return "–"
    if np.isinf(x):
        return "∞" if x > 0 else "−∞"
    return f"{x:.{digits}f}"


def _fmt_se(rows, metric, digits):
    """mean ± standard error over the rows' finite values."""
    m, se, n = stats.mean_se(_values(rows, metric))
    if n == 0:
        return "–"
    return _fmt(m, digits) + ("" if np.isnan(se) else f" ± {se:.{digits}f}")


def _system_order(systems):
    return ["clean reference"] + [s.name for s in systems if not s.skipped]


def _group(rows, *keys):
    acc = defaultdict(list)
    for r in rows:
        acc[tuple(r[k] for k in keys)].append(r)
    return acc


def _table(head, lines):
    return "\n".join(["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
                     + ["| " + " | ".join(cells) + " |" for cells in lines])


METRICS = (("si_sdr", "SI-SDR (dB)", 2), ("si_sdr_gain", "SI-SDR gain (dB)", 2), ("estoi", "ESTOI", 3),
           ("sig", "SIG", 2), ("bak", "BAK", 2), ("ovrl", "OVRL", 2))


def summary_table(rows, systems, metrics=METRICS):
    """Systems (and rates) down, measures across, each cell mean ± SE."""
    by = _group(rows, "system", "rate")
    rates = sorted({r["rate"] for r in rows})
    lines = []
    for name in _system_order(systems):
        for rate in rates:
            rs = by.get((name, rate))
            if not rs:
                continue
            cells = [name, rate_label(rate), str(len(rs))]
            cells += [_fmt_se(rs, m, d) for m, _, d in metrics]
            if all(c == "–" for c in cells[3:]):
                continue
            lines.append(cells)
    return _table(["System", "Rate", "Files"] + [t for _, t, _ in metrics], lines)


def bucket_table(rows, systems, metric, digits):
    """Systems and rates down, SNR buckets (and all files) across, mean ± SE."""
    by = _group(rows, "system", "rate", "bucket")
    by_rate = _group(rows, "system", "rate")
    rates = sorted({r["rate"] for r in rows})
    buckets = [b for b in SNR_BUCKETS if any(r["bucket"] == b for r in rows)]
    lines = []
    for name in _system_order(systems):
        for rate in rates:
            if (name, rate) not in by_rate:
                continue
            cells = [name, rate_label(rate)] + [_fmt_se(by.get((name, rate, b), []), metric, digits)
                                                      for b in buckets]
            cells.append(_fmt_se(by_rate[(name, rate)], metric, digits))
            if all(c == "–" for c in cells[2:]):
                continue
            lines.append(cells)
    return _table(["System", "Rate"] + [f"{b:+d} dB" for b in buckets] + ["all"], lines)


def paired_table(rows, systems, metrics=(("si_sdr", "SI-SDR (dB)", 2), ("ovrl", "OVRL", 3))):
    """Each of our systems minus every other system, per file, per rate:
    mean [95 % interval]."""
    rates = sorted({r["rate"] for r in rows})
    values = defaultdict(dict)
    for r in rows:
        values[(r["system"], r["rate"])][r["file"]] = r
    by_key = {s.key: s.name for s in systems if not s.skipped}
    ours = [s.name for s in systems if not s.skipped and (s.key.startswith("corvane_") or s.key == "candidate")]
    others = [s.name for s in systems if not s.skipped]
    # Our systems against the others; among ours, the candidate against the
    # shipped models, and PloverL at full strength against its shipped level.
    wanted = [(a, b) for a in ours for b in others if a != b and
              (b not in ours or a == by_key.get("candidate") or
               (a == by_key.get("corvane_PloverL_full") and b == by_key.get("corvane_PloverL")))]
    lines = []
    for a, b in wanted:
        cells = [a, b]
        for metric, _, digits in metrics:
            for rate in rates:
                def pick(name):
                    clip = (lambda x: float(np.clip(x, *SI_SDR_CLIP))) if metric == "si_sdr" else float
                    return {f: clip(r[metric]) for f, r in values.get((name, rate), {}).items()
                            if r[metric] is not None and not np.isnan(r[metric])}
                p = stats.Paired(pick(a), pick(b))
                cells.append("–" if p.n == 0 else f"{p.mean:+.{digits}f} [{p.low:+.{digits}f}, {p.high:+.{digits}f}]")
        lines.append(cells)
    head = ["System", "minus"] + [f"{title} {rate_label(rate)}" for _, title, _ in metrics for rate in rates]
    return _table(head, lines)


def muted_table(rows, systems):
    """Files muted (output speech more than 20 dB below the input's) per
    system, rate and bucket."""
    by = _group([r for r in rows if r.get("muted") is not None and not np.isnan(r["muted"])],
                "system", "rate", "bucket")
    rates = sorted({r["rate"] for r in rows})
    buckets = [b for b in SNR_BUCKETS if any(r["bucket"] == b for r in rows)]
    lines = []
    for name in _system_order(systems):
        for rate in rates:
            cells = [by.get((name, rate, b), []) for b in buckets]
            if not any(cells):
                continue
            counts = [int(sum(r["muted"] for r in c)) for c in cells]
            lines.append([name, rate_label(rate)] + [str(c) for c in counts]
                         + [f"{sum(counts)} of {sum(len(c) for c in cells)}"])
    return _table(["System", "Rate"] + [f"{b:+d} dB" for b in buckets] + ["all"], lines)


def wer_table(word_errors, systems):
    """Word error rate (%) of the recogniser per system, rate and bucket:
    errors over reference words, pooled over the bucket's files."""
    usable = [r for r in word_errors if r["words"]]
    by = _group(usable, "system", "rate", "bucket")
    by_rate = _group(usable, "system", "rate")
    rates = sorted({r["rate"] for r in usable})
    buckets = [b for b in SNR_BUCKETS if any(r["bucket"] == b for r in usable)]

    def rate_of(rs):
        words = sum(r["words"] for r in rs)
        return f"{100.0 * sum(r['errors'] for r in rs) / words:.1f}" if words else "–"

    lines = []
    for name in _system_order(systems):
        for rate in rates:
            if (name, rate) in by_rate:
                lines.append([name, rate_label(rate)] + [rate_of(by.get((name, rate, b), [])) for b in buckets]
                             + [rate_of(by_rate[(name, rate)])])
    return _table(["System", "Rate"] + [f"{b:+d} dB" for b in buckets] + ["all"], lines)


def held_table(rows, systems):
    """The held-vowel probe: per system and rate the mean and the worst file's
    SI-SDR of the output against the input."""
    by = _group([r for r in rows if r["system"] not in ("clean reference", "unprocessed")], "system", "rate")
    lines = []
    for name in _system_order(systems):
        for rate in sorted({r["rate"] for r in rows}):
            rs = by.get((name, rate))
            if not rs:
                continue
            worst = min(rs, key=lambda r: r["si_sdr"])
            lines.append([name, rate_label(rate), str(len(rs)), _fmt(float(np.mean(_values(rs, "si_sdr")))),
                          f"{_fmt(float(np.clip(worst['si_sdr'], *SI_SDR_CLIP)))} ({worst['file'].split('/')[-1]})"])
    return _table(["System", "Rate", "Files", "SI-SDR mean (dB)", "SI-SDR worst (dB) (file)"], lines)


def bar_chart(rows, systems, path):
    """Headline means with their standard errors, all rates together."""
    by = _group(rows, "system")
    names = [n for n in _system_order(systems) if n in by]
    panels = [("si_sdr", "SI-SDR (dB)"), ("estoi", "ESTOI"), ("ovrl", "DNSMOS OVRL"), ("rtf", "ms per s of audio")]
    fig, axes = plt.subplots(1, len(panels), figsize=(14, 0.35 * len(names) + 1.2), sharey=True)
    y = np.arange(len(names))
    for ax, (key, title) in zip(axes, panels):
        scale = 1000 if key == "rtf" else 1
        ms = [stats.mean_se(_values(by[n], key)) for n in names]
        vals = np.array([m * scale for m, _, _ in ms], np.float64)
        errs = np.array([0.0 if np.isnan(se) else se * scale for _, se, _ in ms])
        ax.barh(y, np.nan_to_num(vals), xerr=np.where(np.isnan(vals), 0, errs), ecolor="#333333", capsize=2,
                color=["#999999" if n in ("unprocessed", "clean reference") else
                       "#1f77b4" if n.startswith("Corvane") or n.startswith("candidate") else "#ff7f0e"
                       for n in names])
        for yi, v in zip(y, vals):
            if not np.isnan(v):
                # Labels start right of the axis so a negative value's sign stays readable.
                ax.text(max(v, 0.0), yi, f"  {v:.2f}" if key != "rtf" else f"  {v:.1f}", va="center", fontsize=7)
        ax.set_title(title, fontsize=9)
        ax.tick_params(labelsize=8)
    axes[0].set_yticks(y)
    axes[0].set_yticklabels(names)
    axes[0].invert_yaxis()
    fig.tight_layout()
    save_small(fig, path, 72)


def spectrograms(item, systems, outputs, path, max_seconds=6.0):
    panels = [("noisy", item.noisy)]
    if item.clean is not None:
        panels.append(("clean", item.clean))
    for s in systems:
        if s.key != "unprocessed" and s.key in outputs and item.id in outputs[s.key]:
            panels.append((s.name, outputs[s.key][item.id][0]))
    n = int(max_seconds * item.rate)
    nfft = 512 if item.rate <= 16000 else 1024
    fig, axes = plt.subplots(len(panels), 1, figsize=(8, 1.15 * len(panels) + 0.4), sharex=True)
    for ax, (title, x) in zip(np.atleast_1d(axes), panels):
        ax.specgram(np.asarray(x[:n], np.float64) + 1e-9, NFFT=nfft, Fs=item.rate, noverlap=nfft // 2,
                    cmap="magma", vmin=-130, vmax=-30)
        ax.set_ylabel("kHz", fontsize=7)
        ax.set_yticks([0, item.rate / 4, item.rate / 2])
        ax.set_yticklabels([0, f"{item.rate / 4000:g}", f"{item.rate / 2000:g}"], fontsize=7)
        ax.text(0.01, 0.85, title, transform=ax.transAxes, color="white", fontsize=8)
        ax.tick_params(labelsize=7)
    np.atleast_1d(axes)[-1].set_xlabel("s", fontsize=7)
    snr = f", input SNR {item.snr:.1f} dB" if item.snr is not None else ""
    fig.suptitle(f"{item.id} ({item.rate} Hz{snr})", fontsize=9)
    fig.tight_layout()
    save_small(fig, path, 60)


SET_TITLES = {"noise": "Headline set: non-speech backgrounds",
              "talkers": "Talker set: competing voices (not in the headline figures)",
              "held": "Held-vowel probe: clean held vowels and a held harmonic tone",
              "other": "Inputs"}


def write(args, items, systems, outputs, rows, plotted, elapsed, csv_path):
    out_dir = args.report
    for name in os.listdir(out_dir):
        if name.startswith("spectrogram_") and name.endswith(".png"):
            os.remove(os.path.join(out_dir, name))
    sets = [s for s in ("noise", "talkers", "other", "held") if any(r["set"] == s for r in rows)]
    headline = [r for r in rows if r["set"] == sets[0]]
    bar_chart(headline, systems, os.path.join(out_dir, "summary.png"))
    spec_files = []
    for i, it in enumerate(plotted):
        name = f"spectrogram_{i + 1}.png"
        spectrograms(it, systems, outputs, os.path.join(out_dir, name))
        spec_files.append((name, it))

    rates = sorted({it.rate for it in items})
    paired = sum(1 for it in items if it.clean is not None)
    total_audio = sum(len(it.noisy) / it.rate for it in items)
    L = []
    L.append("# Quality evaluation")
    L.append("")
    L.append(f"Generated {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC by `{args.command_line}` "
             f"in {elapsed / 60:.1f} min.")
    L.append("")
    if getattr(args, "note", None):
        L.append(f"Note: {args.note}")
        L.append("")
    if args.dev_description:
        L.append(f"Inputs: the {args.dev_description}. Clean speech from `dev/speech` (LibriSpeech test-other, "
                 "10 speakers never used in training, each speaker equally often in every bucket of the headline "
                 "set). The headline set mixes it with every non-speech background of `dev/noise` (the manifest's "
                 "`noise` class: car, street, engine, white noise and twenty real scenes such as office, "
                 "restaurant, subway, train, airplane, highway, siren, keyboard, fan, dryer, wipers), each "
                 "background equally often in every bucket; the talker set with the recordings of one to three "
                 "competing voices (`talkers` class), which a noise suppressor cannot remove, so they are reported "
                 "apart. The SNR of a mixture is measured over the active speech (20 ms frames within 40 dB of "
                 "the loudest). The speech is recorded at 16 kHz, so the 44.1 and 48 kHz sets hold speech only below 8 kHz "
                 "(the scene recordings reach higher); the 8 kHz sets are telephone band, speech and noise resampled to "
                 "8 kHz. Each rate has its own mixtures.")
        L.append("")
        L.append("Figures of reports on the earlier dev set (36 mixtures per rate, most with talkers as the "
                 "background) are not comparable with these.")
        L.append("")
    L.append(f"{len(items)} files ({paired} with a clean reference), {total_audio / 60:.1f} min of audio, "
             f"at {', '.join(f'{r} Hz' for r in rates)}.")
    L.append("")
    L.append("## Systems")
    L.append("")
    L.append("| System | Ran | How |")
    L.append("|---|---|---|")
    for s in systems:
        if s.skipped:
            ran = f"**skipped**: {s.skipped}"
        elif s.rate_failures:
            ran = "partly: " + "; ".join(f"not at {r} Hz ({w})" for r, w in sorted(s.rate_failures.items()))
        else:
            ran = "yes"
        how = s.note
        lags = getattr(s, "lags", {})
        if lags:
            how += "; delay found " + ", ".join(f"{lag / r * 1000:.1f} ms at {r} Hz ({k}/{n} files agree)"
                                                 for r, (lag, k, n) in sorted(lags.items()))
        if s.rates and any(r not in s.rates for r in rates):
            how += f"; inputs at other rates resampled to {max(s.rates)} Hz and back"
        L.append(f"| {s.name} | {ran} | {how} |")
    L.append("")
    L.append("Every output is aligned with its input before scoring. Corvane's exported interface does not tell a "
             "host its delay, so the delay of every system is found by cross-correlating its output with its "
             f"input (searching 0–{int(1000 * 0.2)} ms); the delay most files of a rate agree on is used for all "
             "of them (the command-line enhancer aligns its output itself, so 0 is found for it). Processing time "
             "is measured inside each driver around the processing calls only (model loading, file input/output "
             "and resampling excluded; the command-line enhancer's own measure includes its file reading and "
             "writing), on one core of a machine shared with other jobs: compare systems within one run, not "
             "across runs.")
    L.append("")
    L.append("Every cell is a mean over files ± its standard error. SI-SDR gain is the output's SI-SDR minus the "
             "input's, per file; SI-SDR and ESTOI need the clean reference; DNSMOS (P.835 SIG, BAK, OVRL, at "
             "16 kHz) scores every file, and \"clean reference\" is DNSMOS of the clean speech itself. SI-SDR "
             f"values are clipped to [{SI_SDR_CLIP[0]:g}, {SI_SDR_CLIP[1]:g}] dB before averaging.")
    L.append("")
    for set_name in sets:
        set_rows = [r for r in rows if r["set"] == set_name]
        L.append(f"## {SET_TITLES[set_name]}")
        L.append("")
        if set_name == "held":
            L.append("Clean input that stays the same for seconds (synthetic vowels /a/, /i/, /u/ at 110 and 220 Hz "
                     "held for 2.5 s; 220 + 660 + 1320 Hz under a 3 Hz amplitude modulation for 3 s): SI-SDR of "
                     "the aligned output against the input. The ship rule's guard looks at the worst file.")
            L.append("")
            L.append(held_table(set_rows, systems))
            L.append("")
            continue
        L.append(summary_table(set_rows, systems))
        L.append("")
        if set_name == sets[0]:
            L.append("![summary](summary.png)")
            L.append("")
            L.append("The chart pools the rates (their mixtures are independent); bars show ± one standard error.")
            L.append("")
        if any(r["bucket"] is not None for r in set_rows):
            for metric, title, digits in (("si_sdr", "SI-SDR (dB)", 2), ("si_sdr_gain", "SI-SDR gain (dB)", 2),
                                          ("ovrl", "DNSMOS OVRL", 2), ("estoi", "ESTOI", 3),
                                          ("sig", "DNSMOS SIG", 2), ("bak", "DNSMOS BAK", 2)):
                if set_name == "talkers" and metric in ("sig", "bak"):
                    continue
                L.append(f"### {title} per input-SNR bucket")
                L.append("")
                L.append(bucket_table(set_rows, systems, metric, digits))
                L.append("")
            L.append("### Muted files per input-SNR bucket")
            L.append("")
            L.append("Files whose output speech is more than 20 dB below the input's (the gain of a least-squares "
                     "fit of the output on the clean speech).")
            L.append("")
            L.append(muted_table(set_rows, systems))
            L.append("")
            if any(r.get("pesq") is not None and not np.isnan(r["pesq"]) for r in set_rows):
                L.append("### Wideband PESQ per input-SNR bucket")
                L.append("")
                L.append("ITU-T P.862.2 from the `pesq` package, at 16 kHz, against the clean speech.")
                L.append("")
                L.append(bucket_table(set_rows, systems, "pesq", 2))
                L.append("")
            set_errors = [r for r in getattr(args, "word_errors", []) if r["set"] == set_name]
            if set_errors:
                L.append("### Word error rate per input-SNR bucket (%)")
                L.append("")
                L.append(f"The recogniser ({getattr(args, 'asr_model', '?')}) on each output, against its own "
                         "transcript of the clean speech (which therefore scores 0): errors over reference words, "
                         f"on the first {getattr(args, 'wer_per_bucket', 0) or 'all'} mixtures of every bucket (several files "
                         "joined into one 30 s window). "
                         "A suppressor in front of a recogniser must lower the unprocessed row's rate, never "
                         "raise it.")
                L.append("")
                L.append(wer_table(set_errors, systems))
                L.append("")
        if set_name == "noise":
            L.append("### Paired differences")
            L.append("")
            L.append("Our systems minus each other system, file by file on the same inputs: mean difference "
                     "[95 % interval]. An interval that excludes 0 is a difference the set can see.")
            L.append("")
            L.append(paired_table(set_rows, systems))
            L.append("")
    L.append("## Speed")
    L.append("")
    L.append("Processing time per second of audio, same run, all inputs.")
    L.append("")
    L.append("| System | Rate (Hz) | ms per s of audio | × real time |")
    L.append("|---|---|---|---|")
    for name in _system_order(systems):
        for rate in rates:
            rtf = _mean([r for r in rows if r["system"] == name and r["rate"] == rate], "rtf")
            if np.isnan(rtf):
                continue
            L.append(f"| {name} | {rate} | {rtf * 1000:.1f} | {1 / rtf if rtf > 0 else float('inf'):.0f} |")
    L.append("")
    if spec_files:
        L.append("## Spectrograms")
        L.append("")
        for name, it in spec_files:
            L.append(f"![{it.id}]({name})")
            L.append("")
    L.append("## Per file")
    L.append("")
    L.append(f"Every file's scores are written as CSV to `{csv_path}` (outside the repository, with the aligned "
             "outputs of the plotted files for listening).")
    L.append("")
    with open(os.path.join(out_dir, "REPORT.md"), "w") as f:
        f.write("\n".join(L))
