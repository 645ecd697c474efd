"""REPORT.md, the summary bar chart and the spectrogram PNGs of an evaluation."""
import datetime
import io
import os
from collections import defaultdict

import numpy as np

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from metrics import SNR_BUCKETS  # noqa: E402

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
    """A few paired files, spread over rates and SNRs (lowest SNR first)."""
    if count <= 0:
        return []
    paired = [it for it in items if it.clean is not None] or list(items)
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


def _mean(values, clip=None):
    v = np.array([x for x in values if x is not None and not np.isnan(x)], dtype=np.float64)
    if clip:
        v = np.clip(v, *clip)
    return float(v.mean()) if len(v) else float("nan")


def _fmt(x, digits=2):
    if x is None or (isinstance(x, float) and np.isnan(x)):
        return "–"
    if np.isinf(x):
        return "∞" if x > 0 else "−∞"
    return f"{x:.{digits}f}"


def _system_order(systems):
    return ["clean reference"] + [s.name for s in systems if not s.skipped]


def summary_rows(rows, systems, group=None):
    """One summary line per system (and per `group` value, when given)."""
    acc = defaultdict(list)
    for r in rows:
        key = (r["system"], r[group]) if group else (r["system"],)
        acc[key].append(r)
    out = []
    for name in _system_order(systems):
        keys = sorted((k for k in acc if k[0] == name), key=lambda k: (k[1] is None, k[1]) if group else 0)
        for key in keys:
            rs = acc[key]
            out.append(dict(system=name, group=key[1] if group else None, files=len(rs),
                            si_sdr=_mean([r["si_sdr"] for r in rs], SI_SDR_CLIP),
                            estoi=_mean([r["estoi"] for r in rs]),
                            sig=_mean([r["sig"] for r in rs]), bak=_mean([r["bak"] for r in rs]),
                            ovrl=_mean([r["ovrl"] for r in rs]),
                            rtf=_mean([r["rtf"] for r in rs])))
    return out


def summary_table(summary, group_label=None):
    head = ["System"] + ([group_label] if group_label else []) + ["Files", "SI-SDR (dB)", "ESTOI", "SIG", "BAK",
                                                                 "OVRL", "Time per s of audio (ms)"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for s in summary:
        cells = [s["system"]]
        if group_label:
            cells.append("unpaired" if s["group"] is None else str(s["group"]))
        cells += [str(s["files"]), _fmt(s["si_sdr"]), _fmt(s["estoi"], 3), _fmt(s["sig"]), _fmt(s["bak"]),
                  _fmt(s["ovrl"]), _fmt(s["rtf"] * 1000 if not np.isnan(s["rtf"]) else np.nan, 1)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def bucket_table(rows, systems, metric, digits):
    """Systems down, input-SNR buckets across, for one metric."""
    acc = defaultdict(list)
    for r in rows:
        if r["bucket"] is not None:
            acc[(r["system"], r["bucket"])].append(r[metric])
    head = ["System"] + [f"{b:+d} dB" for b in SNR_BUCKETS]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for name in _system_order(systems):
        if not any((name, b) in acc for b in SNR_BUCKETS):
            continue
        cells = [name] + [_fmt(_mean(acc.get((name, b), []), SI_SDR_CLIP if metric == "si_sdr" else None), digits)
                          for b in SNR_BUCKETS]
        if all(c == "–" for c in cells[1:]):
            continue
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def bar_chart(summary, path):
    names = [s["system"] for s in summary]
    panels = [("si_sdr", "SI-SDR (dB)"), ("estoi", "ESTOI"), ("ovrl", "DNSMOS OVRL"), ("rtf", "ms per s of audio")]
    fig, axes = plt.subplots(1, len(panels), figsize=(14, 0.35 * len(names) + 1.2), sharey=True)
    y = np.arange(len(names))
    for ax, (key, title) in zip(axes, panels):
        vals = np.array([s[key] * (1000 if key == "rtf" else 1) for s in summary], dtype=np.float64)
        ax.barh(y, np.nan_to_num(vals), color=["#999999" if n in ("unprocessed", "clean reference") else
                                               "#1f77b4" if n.startswith("Corvane") else "#ff7f0e" for n in names])
        for yi, v in zip(y, vals):
            if not np.isnan(v):
                # Labels start right of the axis so a negative value's sign stays readable.
                ax.text(max(v, 0.0), yi, f" {v:.2f}" if key != "rtf" else f" {v:.1f}", va="center", fontsize=7)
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


def write(args, items, systems, outputs, rows, plotted, elapsed, csv_path):
    out_dir = args.report
    for name in os.listdir(out_dir):
        if name.startswith("spectrogram_") and name.endswith(".png"):
            os.remove(os.path.join(out_dir, name))
    summary = summary_rows(rows, systems)
    bar_chart(summary, os.path.join(out_dir, "summary.png"))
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
                 "10 speakers never used in training), mixed with the real noise recordings of `dev/noise` "
                 "(never used in training). Both are recorded at 16 kHz, so the 48 kHz set is the same kind of "
                 "material upsampled: nothing above 8 kHz.")
    L.append(f"{len(items)} files ({paired} with a clean reference, {len(items) - paired} unpaired), "
             f"{total_audio / 60:.1f} min of audio, at {', '.join(f'{r} Hz' for r in rates)}.")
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
             "of them. Processing time is measured inside each driver around the processing calls only (model "
             "loading, file input/output and resampling excluded), on one core of a machine shared with other "
             "jobs: compare systems within one run, not across runs.")
    L.append("")
    L.append("## Summary")
    L.append("")
    L.append("Means over all files. SI-SDR and ESTOI need a clean reference; DNSMOS (P.835, 16 kHz) scores "
             "every file. \"clean reference\" is DNSMOS of the clean speech itself.")
    L.append("")
    L.append(summary_table(summary))
    L.append("")
    L.append("![summary](summary.png)")
    L.append("")
    if len(rates) > 1:
        L.append("### Per sample rate")
        L.append("")
        L.append(summary_table(summary_rows(rows, systems, group="rate"), "Rate (Hz)"))
        L.append("")
    if any(r["bucket"] is not None for r in rows):
        L.append("## Per input-SNR bucket")
        L.append("")
        L.append("Each file goes to the bucket nearest its measured input SNR.")
        L.append("")
        for metric, title, digits in (("si_sdr", "SI-SDR (dB)", 2), ("estoi", "ESTOI", 3), ("ovrl", "DNSMOS OVRL", 2),
                                      ("sig", "DNSMOS SIG", 2), ("bak", "DNSMOS BAK", 2)):
            L.append(f"### {title}")
            L.append("")
            L.append(bucket_table(rows, systems, metric, digits))
            L.append("")
    L.append("## Speed")
    L.append("")
    L.append("Processing time per second of audio, same run, same inputs.")
    L.append("")
    L.append("| System | Rate (Hz) | ms per s of audio | × real time |")
    L.append("|---|---|---|---|")
    for s in summary_rows(rows, systems, group="rate"):
        if np.isnan(s["rtf"]):
            continue
        L.append(f"| {s['system']} | {s['group']} | {s['rtf'] * 1000:.1f} | "
                 f"{1 / s['rtf'] if s['rtf'] > 0 else float('inf'):.0f} |")
    L.append("")
    if spec_files:
        L.append("## Spectrograms")
        L.append("")
        for name, it in spec_files:
            L.append(f"![{it.id}]({name})")
            L.append("")
    L.append("## Per file")
    L.append("")
    L.append(f"Also written as CSV to `{csv_path}` (outside the repository, with the aligned outputs of the "
             "plotted files for listening).")
    L.append("")
    L.append("<details><summary>All files</summary>")
    L.append("")
    L.append("| File | Rate | Input SNR | System | SI-SDR | ESTOI | SIG | BAK | OVRL | ms/s |")
    L.append("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        L.append(f"| {r['file']} | {r['rate']} | {_fmt(r['snr'], 1)} | {r['system']} | {_fmt(r['si_sdr'])} | "
                 f"{_fmt(r['estoi'], 3)} | {_fmt(r['sig'])} | {_fmt(r['bak'])} | {_fmt(r['ovrl'])} | "
                 f"{_fmt(r['rtf'] * 1000 if not np.isnan(r['rtf']) else np.nan, 1)} |")
    L.append("")
    L.append("</details>")
    L.append("")
    with open(os.path.join(out_dir, "REPORT.md"), "w") as f:
        f.write("\n".join(L))
