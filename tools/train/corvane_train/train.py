"""Training loop, loss, dev evaluation and export.

Loss (every term ignores frequencies above the target's bandwidth):
  * compressed spectral loss on the library's own STFT at the native rate:
    MSE of magnitudes compressed by |.|^0.3, plus the MSE of the compressed
    complex spectra (magnitude^0.3 with the original phase), which keeps the
    phase of the deep-filtered bins honest; optionally the squared shortfall
    of the compressed magnitude under the target's once more
    (`--shortfall-weight`, off by default);
  * multi-resolution STFT loss on the synthesised waveform: L1 of compressed
    magnitudes at 10, 20 and 40 ms Hann frames with 75 % overlap;
  * optionally the negative SI-SDR of the waveform (`--sisdr-weight`, off by
    default).
  Examples presented at a host's lower rate (host_rates) are scored on the
  band that rate holds: the spectral terms up to its Nyquist frequency, the
  waveform terms on output and target as the library would play them there.
  Spectra are scaled per example by 1 / RMS of its clean speech, floored at
  10 dB under the noisy input's RMS for noise-only examples: every example
  weighs by its speech, whatever the level (-40 to 0 dBFS) and the SNR.
"""
import copy
import csv
import datetime
import json
import math
import os
import shutil
import signal
import subprocess
import time

import numpy as np
import torch

from . import checkpoint, dsp, host_rates, mixing
from .configs import at_rate, by_name
from .modelfile import bfloat16_values, model_id_of, read_model_file, write_model_file
from .network import DfNet
from .paths import inside_repo
from . import mixing_recipes

COMPRESS = 0.3
COMPLEX_WEIGHT = 1.0
# Optional extra weight on magnitude the output lacks against the target, and
# on SI-SDR (per dB). Both pull a model toward passing its input through, so
# long runs leave them off; they remain for short final fine-tunes.
SHORTFALL_WEIGHT = 0.0
SISDR_WEIGHT = 0.0
# Noise-only examples have no speech to scale by: their scale is that of
# speech 10 dB under the noisy input.
NOISE_ONLY_FLOOR = 10.0 ** (-10.0 / 20.0)
LR_FLOOR = 0.1  # the schedule ends at a tenth of the base rate
# Every export is also judged on the dev mixtures as a telephone stream, the
# rate at which the models lost the most.
TELEPHONE_RATE = 8000


def negative_si_sdr(est: torch.Tensor, ref: torch.Tensor) -> torch.Tensor:
    """Mean over the batch of -SI-SDR in dB; silent references are skipped."""
    ref = ref - ref.mean(dim=1, keepdim=True)
    est = est - est.mean(dim=1, keepdim=True)
    energy = (ref * ref).sum(dim=1)
    scale = (est * ref).sum(dim=1) / energy.clamp(min=1e-8)
    target = scale.unsqueeze(1) * ref
    ratio = (target * target).sum(dim=1) / ((est - target) ** 2).sum(dim=1).clamp(min=1e-8)
    sdr = 10 * torch.log10(ratio.clamp(min=1e-8))
    valid = (energy > 1e-6).float()
    return -(sdr * valid).sum() / valid.sum().clamp(min=1.0)


class Workers:
    """The processes of one run (`--workers`). Each takes a batch of its own
    every step; their gradients are averaged before the identical optimiser
    step, so the weights never differ between them. Worker 0 logs, evaluates,
    exports and writes the checkpoint, which holds every worker's random
    generators. With one worker every method is a no-op."""

    # Worker 0 runs the dev checks and exports while the others wait at the
    # next step: the timeout must outlast a quick check on a busy machine.
    TIMEOUT = datetime.timedelta(hours=3)

    def __init__(self, rank=0, world=1, rendezvous=None):
        self.rank, self.world = rank, world
        if world > 1:
            torch.distributed.init_process_group("gloo", init_method=f"file://{rendezvous}", rank=rank,
                                                 world_size=world, timeout=self.TIMEOUT)

    @property
    def leader(self) -> bool:
        return self.rank == 0

    def close(self):
        if self.world > 1:
            torch.distributed.destroy_process_group()

    @torch.no_grad()
    def share_weights(self, net):
        """Every worker takes worker 0's weights and buffers."""
        if self.world > 1:
            for t in net.state_dict().values():
                torch.distributed.broadcast(t, 0)

    @torch.no_grad()
    def average_gradients(self, params, loss) -> float:
        """Averages the gradients (and the loss, returned) over the workers."""
        if self.world == 1:
            return float(loss)
        grads = [p.grad for p in params if p.grad is not None]
        flat = torch.cat([g.reshape(-1) for g in grads] + [loss.detach().reshape(1)])
        torch.distributed.all_reduce(flat)
        flat /= self.world
        offset = 0
        for g in grads:
            g.copy_(flat[offset:offset + g.numel()].view_as(g))
            offset += g.numel()
        return float(flat[-1])

    def agree(self, *flags):
        """Each flag true for all when it is true for any worker."""
        if self.world == 1:
            return flags
        t = torch.tensor([float(bool(f)) for f in flags])
        torch.distributed.all_reduce(t, op=torch.distributed.ReduceOp.MAX)
        return tuple(bool(v) for v in t.tolist())

    def gather(self, value):
        """[every worker's value] on every worker."""
        if self.world == 1:
            return [value]
        out = [None] * self.world
        torch.distributed.all_gather_object(out, value)
        return out


class Silent:
    """The log of a worker other than the first."""

    def __call__(self, msg):
        pass

    def close(self):
        pass


class Logger:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1)

    def __call__(self, msg):
        line = time.strftime("%Y-%m-%d %H:%M:%S ") + msg
        self.f.write(line + "\n")
        print(line, flush=True)

    def close(self):
        self.f.close()


def bin_mask(bandwidth: torch.Tensor, n_bins: int, rate: int) -> torch.Tensor:
    """[B, n_bins] 1 for bins at or below each example's bandwidth."""
    freqs = torch.arange(n_bins, dtype=torch.float32) * (rate / 2.0) / (n_bins - 1)
    return (freqs.unsqueeze(0) <= bandwidth.unsqueeze(1)).float()


def compressed(re, im):
    mag2 = re * re + im * im + 1e-12
    mag_c = mag2 ** (COMPRESS / 2)
    scale = mag_c / mag2.sqrt()
    return mag_c, re * scale, im * scale


def as_played(out_spec, noisy_spec, level: float, lookahead_hops: int):
    """What the library plays at enhancement level `level`: the network's
    output mixed with the dry input that lines up with it (output hop t holds
    input frame t - lookahead). Mixing spectra mixes the synthesised waveforms
    alike: the synthesis is linear."""
    if level == 1.0:
        return out_spec
    dry = torch.nn.functional.pad(noisy_spec, (lookahead_hops, 0))[..., :noisy_spec.shape[-1]]
    return out_spec * level + dry * (1.0 - level)


class Loss:
    def __init__(self, cfg, stft: dsp.Stft, shortfall_weight: float = SHORTFALL_WEIGHT,
                 sisdr_weight: float = SISDR_WEIGHT):
        self.cfg = cfg
        self.stft = stft
        self.shortfall_weight = shortfall_weight
        self.sisdr_weight = sisdr_weight
        rate = cfg.native_sample_rate
        self.resolutions = []
        for ms in (10, 20, 40):
            n = int(round(ms * rate / 1000.0)) // 2 * 2
            self.resolutions.append((n, n // 4, torch.hann_window(n)))

    def __call__(self, out_spec, clean_spec, clean_wave, noisy_wave, bandwidth, played=None, level=None):
        """played: [B, F] weights the library's synthesis gives each bin (the
        waveform terms score output and target through them); level: [B] in
        place of the level of clean_wave and noisy_wave."""
        cfg = self.cfg
        la = cfg.lookahead_hops
        rate = cfg.native_sample_rate
        b = out_spec.shape[0]
        scale = 1.0 / (example_level(clean_wave, noisy_wave) if level is None else level)  # [B]
        s4 = scale.view(b, 1, 1, 1)
        y = out_spec[..., la:] * s4
        s = clean_spec[..., :clean_spec.shape[-1] - la] * s4
        m = bin_mask(bandwidth, cfg.num_bins, rate).unsqueeze(-1)  # [B, F, 1]
        ym, yr, yi = compressed(y[:, 0], y[:, 1])
        sm, sr, si = compressed(s[:, 0], s[:, 1])
        denom = m.sum() * y.shape[-1] + 1e-9
        mag = ((ym - sm) ** 2 * m).sum() / denom
        cplx = (((yr - sr) ** 2 + (yi - si) ** 2) * m).sum() / denom
        shortfall = ((torch.relu(sm - ym) ** 2) * m).sum() / denom
        spec_loss = mag + COMPLEX_WEIGHT * cplx + self.shortfall_weight * shortfall
        # waveform: the reference goes through the same synthesis (same one-hop
        # lag, same fade of the top of the band), so a perfect output scores 0
        if played is not None:
            out_spec = out_spec * played.view(b, 1, -1, 1)
            clean_spec = clean_spec * played.view(b, 1, -1, 1)
        wave = self.stft.synthesise(out_spec[..., la:]) * scale.view(b, 1)
        ref = self.stft.synthesise(clean_spec[..., :clean_spec.shape[-1] - la]) * scale.view(b, 1)
        mr = 0.0
        for n, hop, win in self.resolutions:
            yw = torch.stft(wave, n, hop, window=win, return_complex=True)
            sw = torch.stft(ref, n, hop, window=win, return_complex=True)
            mm = bin_mask(bandwidth, yw.shape[1], rate).unsqueeze(-1)
            d = (yw.abs().add(1e-12) ** COMPRESS - sw.abs().add(1e-12) ** COMPRESS).abs()
            mr = mr + (d * mm).sum() / (mm.sum() * yw.shape[-1] + 1e-9)
        mr = mr / len(self.resolutions)
        # Scale-invariant SDR of the waveform: the magnitude terms leave the
        # phase of the deep-filtered bins nearly free, which costs SI-SDR.
        total = spec_loss + mr
        parts = {"spec": float(spec_loss.detach()), "mr": float(mr.detach())}
        if self.sisdr_weight:
            sisdr = negative_si_sdr(wave, ref)
            total = total + self.sisdr_weight * sisdr
            parts["sisdr"] = float(-sisdr.detach())
        return total, parts


def example_level(clean_wave, noisy_wave):
    """[B] the level each example's loss is measured against: the RMS of its
    clean speech, or NOISE_ONLY_FLOOR times the noisy input's when higher."""
    return level_of(host_rates.rms(clean_wave), host_rates.rms(noisy_wave))


def level_of(clean_rms, noisy_rms):
    return torch.maximum(clean_rms, NOISE_ONLY_FLOOR * noisy_rms).clamp(min=1e-5)


def presented_loss(loss_fn, out, p: host_rates.Presented):
    """The loss of the output for a presented batch: output and target
    brought to the native scale, each example scored on its band."""
    s = p.loss_scale.view(-1, 1, 1, 1)
    # The level is that of the stream: scaled like the spectra, the waves'
    # synthesis at the native rate gives them back at the native scale.
    return loss_fn(out * s, p.clean_spec * s, None, None, p.bandwidth, played=p.played,
                   level=level_of(p.clean_rms, p.noisy_rms))


def learning_rate(base: float, step: int, planned_steps: int, warmup_steps: int,
                  constant_share: float = 0.0, floor: float = LR_FLOOR) -> float:
    """The run's one schedule, a function of the step alone: a linear warm-up
    over the first `warmup_steps`, the base rate for the first
    `constant_share` of the planned steps, then a half cosine down to `floor`
    times the base rate at the last planned step. A resumed run picks it up
    where it stopped; a new invocation never warms up again."""
    warm = min(1.0, (step + 1) / max(1, warmup_steps))
    f = min(max(step / max(1, planned_steps), 0.0), 1.0)
    if f <= constant_share:
        return base * warm
    g = (f - constant_share) / (1.0 - constant_share)
    return base * warm * (floor + (1.0 - floor) * 0.5 * (1.0 + math.cos(math.pi * g)))


def in_last_share(step: int, planned_steps: int, share: float) -> bool:
    """True once `step` lies in the last `share` of the planned steps."""
    return share > 0.0 and step >= planned_steps * (1.0 - share)


def si_sdr(est: np.ndarray, ref: np.ndarray) -> float:
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return 10 * np.log10((np.sum(t ** 2) + 1e-12) / (np.sum((est - t) ** 2) + 1e-12))


class DevSet:
    def __init__(self, corpus, n_items, length, seed=1234):
        sampler = mixing.Sampler(corpus, "dev")
        rng = np.random.default_rng(seed)
        self.batches = []
        for start in range(0, n_items, 8):
            self.batches.append(mixing.make_batch(sampler, rng, min(8, n_items - start), length, 0.2))

    @torch.no_grad()
    def evaluate(self, net, stft, loss_fn, level=1.0, host_rate=host_rates.NATIVE):
        """(loss, SI-SDR gain over the input) of the mixtures, presented as a
        stream at host_rate when given (scored on what the library would play
        there)."""
        modes = [(m, m.training) for m in net.modules()]  # given back as found (frozen batch norm)
        net.eval()
        losses, gains = [], []
        cfg = net.cfg
        hop, la = cfg.hop_size, cfg.lookahead_hops
        for batch in self.batches:
            rates = np.full(len(batch.noisy), host_rate)
            p = host_rates.present(batch.noisy, batch.clean, batch.bandwidth, rates, stft,
                                   cfg.native_sample_rate, cfg.num_bins)
            out = as_played(net(p.noisy_spec), p.noisy_spec, level, la)
            loss, _ = presented_loss(loss_fn, out, p)
            losses.append(float(loss) * len(batch.noisy))
            if host_rate == host_rates.NATIVE:
                wave, clean, noisy = stft.synthesise(out).numpy(), batch.clean, batch.noisy
                delay = (la + 1) * hop  # network lookahead plus the synthesis hop
            else:  # output, speech and input as the library would play them at that rate
                w = p.played.view(len(rates), 1, -1, 1) * p.loss_scale.view(-1, 1, 1, 1)
                wave, clean, noisy = (stft.synthesise(x * w).numpy() for x in (out, p.clean_spec, p.noisy_spec))
                delay = la * hop
            for i in range(len(wave)):
                ref = clean[i][:wave.shape[1] - delay]
                if np.mean(ref ** 2) < 1e-10:
                    continue
                before = si_sdr(noisy[i][:len(ref)], ref)
                if before > 35.0:  # speech-only examples: nothing to gain, and the input is exact
                    continue
                gains.append(si_sdr(wave[i][delay:], ref) - before)
        for m, training in modes:
            m.training = training
        n = sum(len(b.noisy) for b in self.batches)
        return sum(losses) / n, float(np.mean(gains)) if gains else float("nan")


def batch_norms(net):
    return [m for m in net.modules() if isinstance(m, torch.nn.modules.batchnorm._BatchNorm)]


class ShippedWeights:
    """Within the block the parameters and the constant buffers (filterbanks)
    hold their bfloat16 values, the ones the exported file will hold; on
    leaving, the f32 values come back. Forward and backward inside it give the
    gradient at the shipped weights, which the optimiser then applies to the
    f32 ones (a straight-through estimate). Batch-norm statistics are left
    alone: a training forward updates them."""

    def __init__(self, net, enabled=True):
        statistics = {id(b) for m in batch_norms(net) for b in m.buffers()}
        constants = [b for b in net.buffers() if id(b) not in statistics and b.is_floating_point()]
        self.params = list(net.parameters()) + constants if enabled else []
        self.kept = []

    @torch.no_grad()
    def __enter__(self):
        self.kept = [p.detach().clone() for p in self.params]
        for p in self.params:
            p.copy_(p.to(torch.bfloat16).to(torch.float32))
        return self

    @torch.no_grad()
    def __exit__(self, *exc):
        for p, kept in zip(self.params, self.kept):
            p.copy_(kept)
        self.kept = []
        return False


def mixture_length(cfg, seconds):
    """Samples in a mixture of about this many seconds: whole hops."""
    return int(round(seconds * cfg.native_sample_rate / cfg.hop_size)) * cfg.hop_size


# Mixtures whose plain average gives an exported file its batch-norm statistics.
CALIBRATION_BATCHES = 16


def calibration_batches(corpus, length, args, options, cfg, host_rate_share, seed=4321):
    """The network's inputs for training mixtures (train split, the run's own
    mixing options and share of host rates) fixed for the whole run, so every
    export's statistics come from the same audio."""
    sampler = mixing.Sampler(corpus, "train", getattr(args, "draws", None) or "balanced")
    rng = np.random.default_rng(seed)
    stft = dsp.Stft(cfg.hop_size)
    inputs = []
    for _ in range(CALIBRATION_BATCHES):
        batch = mixing.make_batch(sampler, rng, 8, length, args.reverb, **options)
        rates = host_rates.draw(rng, len(batch.noisy), host_rate_share, cfg.native_sample_rate)
        inputs.append(host_rates.present(batch.noisy, batch.clean, batch.bandwidth, rates, stft,
                                         cfg.native_sample_rate, cfg.num_bins).noisy_spec)
    return inputs


@torch.no_grad()
def recalibrate_batch_norm(net, batches):
    """Sets every batch-norm layer's running statistics to their plain average
    over the batches. During training they are an exponential average over
    the last ten or so batches, so an exported file would carry the statistics
    of whichever few mixtures came last, and its score swings with them."""
    norms = batch_norms(net)
    momenta = [m.momentum for m in norms]
    was_training = net.training
    for m in norms:
        m.reset_running_stats()
        m.momentum = None  # cumulative average
    net.train()
    for spec in batches:
        net(spec)
    for m, momentum in zip(norms, momenta):
        m.momentum = momentum
    net.train(was_training)


def set_training(net, frozen_batch_norm=False):
    """Training mode; with frozen batch norm, those layers stay in evaluation
    mode: they normalise with their running statistics and never update them."""
    net.train()
    if frozen_batch_norm:
        for m in batch_norms(net):
            m.eval()


def warm_start(net, tensors):
    """Loads every tensor of another model's file whose name and shape match
    this network's (same layers, other sample rate: only the fixed band
    filterbanks differ); returns (taken, tensors of this network)."""
    own = net.export_tensors()
    taken = 0
    for name, value in tensors.items():
        if name in own and own[name].shape == value.shape:
            own[name] = value
            taken += 1
    net.load_tensors(own)
    return taken, len(own)


def model_path(out_dir, cfg):
    return os.path.join(out_dir, f"{cfg.model_id}.model")


def file_tensors(net, float32=False):
    """The tensors a model file gets: as trained, or rounded to bfloat16 values."""
    tensors = net.export_tensors()
    return tensors if float32 else bfloat16_values(tensors)


def export(net, out_dir, cfg, info, float32=False):
    path = model_path(out_dir, cfg)
    size = write_model_file(path, cfg, file_tensors(net, float32))
    with open(path + ".json.tmp", "w") as f:
        json.dump(info, f, indent=1)
    os.replace(path + ".json.tmp", path + ".json")
    return path, size


# Options that bound or report on one invocation only: a resume may change
# them. Every other option defines the run, and a resume must repeat it.
INVOCATION_OPTIONS = frozenset({
    "cmd", "out", "corpus", "init", "resume", "minutes", "stop_after_steps", "threads", "log_every",
    "dev_every", "export_every", "export_steps", "save_every", "progress_csv", "quick_check"})


def run_options(args, cfg) -> dict:
    """The options that define a run, as its checkpoint records them."""
    options = {k: v for k, v in sorted(vars(args).items()) if k not in INVOCATION_OPTIONS}
    options["model"] = cfg.model_id
    options["planned_steps"] = planned_steps(args, cfg)
    options.update(mixing_recipes.recorded(args))
    options.pop("planned_hours", None)
    return options


def planned_steps(args, cfg) -> int:
    if args.planned_steps is not None:
        return int(args.planned_steps)
    seconds = args.batch * args.workers * mixture_length(cfg, args.seconds) / cfg.native_sample_rate
    return int(math.ceil(args.planned_hours * 3600.0 / seconds))


def train_defaults() -> dict:
    from .__main__ import parser
    return vars(parser().parse_args(["train", "--model", "wren-s", "--corpus", "", "--out", ""]))


# Options the tool gained whose default changed what a run does: a run begun
# before them ran as with these values.
OPTIONS_BEFORE_THEY_EXISTED = {"host_rate_share": 0.0, "draws": "files", "silence": 0.0}


def option_differences(recorded: dict, given: dict, defaults: dict):
    """["--name recorded (given now)", ...] for every run option that differs.
    An option the tool gained after the run began counts as recorded at its
    default (or at what the run did without it), so that a run outlives
    additions to the tool."""
    out = []
    for key in sorted(set(recorded) | set(given)):
        was = recorded.get(key, OPTIONS_BEFORE_THEY_EXISTED.get(key, defaults.get(key, "unset")))
        now = given.get(key, "unset")
        if was != now:
            out.append(f"--{key.replace('_', '-')} {was} (now {now})")
    return out


def check_train_options(args, cfg):
    """Refusals that need nothing on disk, made before anything is written."""
    if inside_repo(args.out):
        raise SystemExit("--out must be outside the repository: runs hold audio-derived data and checkpoints")
    if args.shortfall_weight is not None and not args.shortfall_weight >= 0:
        raise SystemExit(f"--shortfall-weight {args.shortfall_weight:g}: must be 0 or more")
    if not args.sisdr_weight >= 0:
        raise SystemExit(f"--sisdr-weight {args.sisdr_weight:g}: must be 0 or more")
    if args.frozen_batch_norm and not (args.init or args.resume):
        raise SystemExit("--frozen-batch-norm keeps the statistics of the file the run starts from: "
                         "give --init (or --resume)")
    if (args.planned_steps is None) == (args.planned_hours is None):
        raise SystemExit("give the run's length once, as --planned-hours or --planned-steps: "
                         "the learning-rate schedule spans it")
    if args.workers < 1:
        raise SystemExit(f"--workers {args.workers}: must be at least 1")
    if planned_steps(args, cfg) < 1:
        raise SystemExit("the planned length must be at least one step")
    if args.host_rate_share is not None and not 0.0 <= args.host_rate_share <= 1.0:
        raise SystemExit(f"--host-rate-share {args.host_rate_share:g}: must be a share of the mixtures")
    for name in ("bfloat16_share", "batch_norm_frozen_share", "constant_share"):
        value = getattr(args, name)
        if not 0.0 <= value <= (1.0 if name != "constant_share" else 0.99):
            raise SystemExit(f"--{name.replace('_', '-')} {value:g}: must be a share of the planned steps")
    if args.resume and not checkpoint.exists(args.out):
        raise SystemExit(f"{args.out} holds no checkpoint to resume (start the run without --resume)")
    if not args.resume and checkpoint.exists(args.out):
        raise SystemExit(f"{args.out} holds a run: continue it with --resume, or give another --out")


def run_choice(args, key: str, default):
    """An option whose default a run must not change under it: as given;
    else on a resume the run's own (for a run begun before the option, what
    it did without it: OPTIONS_BEFORE_THEY_EXISTED), else `default`."""
    given = getattr(args, key)
    if given is not None:
        return given
    if args.resume:
        recorded = checkpoint.read_latest(args.out, lambda message: None)["options"]  # restore reports damage
        return recorded.get(key, OPTIONS_BEFORE_THEY_EXISTED[key])
    return default


def host_rate_share(args, cfg) -> float:
    """The run's share of mixtures at host rates (default: the model's)."""
    return run_choice(args, "host_rate_share", host_rates.default_share(cfg.native_sample_rate))


def source_draws(args) -> str:
    """How the run draws its sources (default balanced; "files" for a run begun before the choice)."""
    return run_choice(args, "draws", "balanced")


def silence_share(args) -> float:
    """The run's share of mixtures with a silent span (default: the recipe's;
    0 for a run begun before the option, whatever its recipe)."""
    return run_choice(args, "silence", mixing_recipes.RECIPES[args.recipe].silence)


def mixing_options(args) -> dict:
    """Keyword options of mixing.make_batch taken from the command line."""
    return {"babble_p": args.babble, "babble_min_snr": args.babble_min_snr, **mixing.mixing_options(args)}


def append_progress_row(path, row: dict):
    """One row of a run's progress log (CSV): the header is written with the
    first row, and a later row with new columns starts a new header."""
    if not path:
        return
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fields = list(row)
    header = None
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.startswith("utc,"):
                    header = line.strip().split(",")
    with open(path, "a", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        if header != fields:
            writer.writeheader()
        writer.writerow(row)


def quick_check(data_dir, model_file, work_dir, log):
    """The evaluation tool's quick dev check of an exported file: {column:
    value} of SI-SDR gains per noise class and SNR bucket, the gaps to
    RNNoise, the muted files and the held-vowel worst file ({} when it fails)."""
    script = os.path.join(os.path.dirname(__file__), "..", "..", "eval", "eval.py")
    out = os.path.join(work_dir, "quick.json")
    cmd = ["/usr/bin/python3", os.path.abspath(script), "quick", "--model-file", model_file, "--level", "1.0",
           "--data", data_dir, "--work", work_dir, "--json", out]
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD",)}
    t0 = time.time()
    p = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if p.returncode != 0:
        log(f"quick check failed ({p.returncode}): " + (p.stderr.strip().splitlines() or ["?"])[-1])
        return {}
    with open(out) as f:
        result = json.load(f)
    columns = {}
    for cls, buckets in result.get("si_sdr_gain", {}).items():
        for bucket, value in buckets.items():
            columns[f"{cls}_{bucket}"] = f"{value:.3f}"
    # SI-SDR minus RNNoise's on the training tool's own dev data (A) and the
    # dev set's (D): how much of the lead is left on unfamiliar data.
    for cell, value in result.get("domain_gap", {}).items():
        if cell != "skipped":
            columns[f"vs_rnnoise_{cell}"] = f"{value:.3f}"
    # What the ship rule's guards look at: files whose speech the model took
    # away, and the held-vowel probe's worst file.
    for set_name, count in result.get("muted", {}).items():
        columns["muted" if set_name == "noise" else f"muted_{set_name}"] = str(count)
    if "held_vowel_worst" in result:
        columns["held_vowel_worst"] = f"{result['held_vowel_worst']:.2f}"
    log(f"quick check in {time.time() - t0:.0f} s: " + " ".join(f"{k} {v}" for k, v in columns.items()))
    return columns


class Run:
    """One training run: network, optimiser, data stream and schedule, and the
    step they have reached. Its checkpoint holds all of it, so a resumed run
    takes the same steps an uninterrupted one would have."""

    def __init__(self, args, cfg, log, workers):
        self.args, self.cfg, self.log = args, cfg, log
        self.workers = workers
        self.options = run_options(args, cfg)
        self.planned = self.options["planned_steps"]
        rate = cfg.native_sample_rate
        self.corpus = mixing.Corpus(args.corpus, rate, args.exclude_licence, keep_excluded=args.draws == "files")
        self.sampler = mixing.Sampler(self.corpus, "train", args.draws)
        self.length = mixture_length(cfg, args.seconds)
        self.stft = dsp.Stft(cfg.hop_size)
        shortfall = SHORTFALL_WEIGHT if args.shortfall_weight is None else args.shortfall_weight
        self.loss_fn = Loss(cfg, self.stft, shortfall, args.sisdr_weight)
        self.level = cfg.default_level if args.at_default_level and cfg.default_level is not None else 1.0
        torch.manual_seed(args.seed)
        self.net = DfNet(cfg)
        self.opt = torch.optim.AdamW(self.net.parameters(), lr=args.lr, weight_decay=1e-4)
        # every worker draws mixtures of its own; the first as a run of one would
        rank = self.workers.rank
        self.rng = np.random.default_rng(args.seed if rank == 0 else [args.seed, rank])
        self.step, self.audio_seconds = 0, 0.0
        self.batch_norm_frozen = args.frozen_batch_norm
        self.calibration = calibration_batches(self.corpus, self.length, args, mixing_options(args), cfg,
                                               args.host_rate_share)
        self.sources = [{"source": s, "licence": l} for s, l in self.corpus.sources("train")]
        self.sources += mixing_recipes.sources(args)  # the measured rooms

    # -- state ------------------------------------------------------------
    def start_from(self, init):
        source_cfg = by_name(model_id_of(init))
        _, tensors = read_model_file(init, source_cfg)
        if source_cfg.model_id == self.cfg.model_id:
            self.net.load_tensors(tensors)
            self.log(f"initialised from {init}")
        else:
            copied, total = warm_start(self.net, tensors)
            self.log(f"warm start from {init} ({source_cfg.model_id}): {copied} of {total} tensors taken, "
                     f"the rest (band filterbanks of another bin count) kept")

    def random_state(self) -> dict:
        return {"torch": torch.get_rng_state(), "numpy": self.rng.bit_generator.state}

    def state(self) -> dict:
        """The checkpoint's content (every worker must call it: it gathers
        their random generators)."""
        generators = self.workers.gather(self.random_state())
        state = {"model_id": self.cfg.model_id, "options": self.options, "weights": self.net.state_dict(),
                 "optimizer": self.opt.state_dict(), "step": self.step, "planned_steps": self.planned,
                 "audio_seconds": self.audio_seconds, "batch_norm_frozen": self.batch_norm_frozen,
                 "rng": generators[0]}
        if self.workers.world > 1:
            state["worker_rng"] = generators
        return state

    def save(self, out_dir):
        """Writes the checkpoint (worker 0); every worker takes part."""
        state = self.state()
        if self.workers.leader:
            checkpoint.write(out_dir, state)

    def restore(self, state: dict, out_dir):
        if state["model_id"] != self.cfg.model_id:
            raise SystemExit(f"{out_dir} trains {state['model_id']}, not {self.cfg.model_id}")
        differences = option_differences(state["options"], self.options, train_defaults())
        if differences:
            raise SystemExit(f"{out_dir} was started with other options: " + "; ".join(differences)
                             + ". Resume with the run's own options, or start another --out")
        self.net.load_state_dict(state["weights"])
        self.opt.load_state_dict(state["optimizer"])
        self.step, self.audio_seconds = state["step"], state["audio_seconds"]
        self.batch_norm_frozen = state["batch_norm_frozen"]
        generators = state.get("worker_rng", [state["rng"]])[self.workers.rank]
        torch.set_rng_state(generators["torch"])
        self.rng.bit_generator.state = generators["numpy"]

    # -- phases -----------------------------------------------------------
    def lr(self) -> float:
        a = self.args
        return learning_rate(a.lr, self.step, self.planned, a.warmup_steps, a.constant_share)

    def bfloat16_passes(self) -> bool:
        """Forward and backward at the shipped bfloat16 values, in the run's last share."""
        return not self.args.float32 and in_last_share(self.step, self.planned, self.args.bfloat16_share)

    def freeze_batch_norm_when_due(self):
        """In the last share of the run the batch-norm layers normalise with
        fixed statistics, those the exported file ships with, so training
        ends on the network as the library runs it. The statistics are set
        once, from the calibration mixtures, when the share begins."""
        if self.batch_norm_frozen or not in_last_share(self.step, self.planned, self.args.batch_norm_frozen_share):
            return
        with ShippedWeights(self.net, self.bfloat16_passes()):
            recalibrate_batch_norm(self.net, self.calibration)
        self.batch_norm_frozen = True
        self.log(f"step {self.step}: batch-norm statistics set from the calibration mixtures and frozen")

    # -- work -------------------------------------------------------------
    def train_step(self):
        self.freeze_batch_norm_when_due()
        set_training(self.net, self.batch_norm_frozen)
        a = self.args
        batch = mixing.make_batch(self.sampler, self.rng, a.batch, self.length, a.reverb,
                                  residual_db=a.residual_db, **mixing_options(a))
        rates = host_rates.draw(self.rng, len(batch.noisy), a.host_rate_share, self.cfg.native_sample_rate)
        presented = host_rates.present(batch.noisy, batch.clean, batch.bandwidth, rates, self.stft,
                                       self.cfg.native_sample_rate, self.cfg.num_bins)
        lr = self.lr()
        for g in self.opt.param_groups:
            g["lr"] = lr
        with ShippedWeights(self.net, self.bfloat16_passes()):
            out = as_played(self.net(presented.noisy_spec), presented.noisy_spec, self.level, self.cfg.lookahead_hops)
            loss, parts = presented_loss(self.loss_fn, out, presented)
            self.opt.zero_grad(set_to_none=True)
            loss.backward()
        loss = self.workers.average_gradients(self.net.parameters(), loss)
        torch.nn.utils.clip_grad_norm_(self.net.parameters(), 1.0)
        self.opt.step()
        self.step += 1
        self.audio_seconds += a.batch * self.workers.world * self.length / self.cfg.native_sample_rate
        return loss, parts, lr

    def shipped_copy(self):
        """The network as an export ships it: bfloat16 values (unless
        --float32) and batch-norm statistics averaged over the calibration
        mixtures (unless frozen). A copy, so the run itself is untouched."""
        net = copy.deepcopy(self.net)
        rounding = ShippedWeights(net, not self.args.float32)
        rounding.__enter__()  # the copy keeps the rounded values
        if not self.batch_norm_frozen:
            recalibrate_batch_norm(net, self.calibration)
        net.eval()
        return net

    def export(self, out_dir, tag):
        net = self.shipped_copy()
        info = {"model_id": self.cfg.model_id, "steps": self.step, "planned_steps": self.planned,
                "audio_hours": self.audio_seconds / 3600, "trained_on": self.sources,
                "noise_class_weights": mixing.scenes.NOISE_CLASS_WEIGHTS,
                "noise_class_shares": self.sampler.class_shares,
                "exclude_licence": self.args.exclude_licence, "tag": tag}
        path, size = export(net, out_dir, self.cfg, info, self.args.float32)
        kept = os.path.join(out_dir, "exports", f"{self.cfg.model_id}-step{self.step:07d}.model")
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        shutil.copyfile(path, kept + ".tmp")
        os.replace(kept + ".tmp", kept)
        self.log(f"exported {path} ({size} bytes) at step {self.step}, kept as {kept}")
        return net, kept


def train(args, runtime):
    cfg = by_name(args.model)
    if args.rate:
        cfg = at_rate(cfg, args.rate)
    check_train_options(args, cfg)
    args.host_rate_share = host_rate_share(args, cfg)
    args.draws = source_draws(args)
    args.silence = silence_share(args)
    os.makedirs(args.out, exist_ok=True)
    if args.workers == 1:
        train_worker(0, args, cfg, runtime, None)
        return
    rendezvous = os.path.join(args.out, f".rendezvous-{os.getpid()}")
    if os.path.exists(rendezvous):
        os.remove(rendezvous)
    context = torch.multiprocessing.spawn(train_worker, args=(args, cfg, runtime, rendezvous),
                                          nprocs=args.workers, join=False)

    # A stop signal sent to this process alone reaches the workers, which
    # agree on the step to stop after; this process only waits for them.
    def forward(signum, frame):
        for p in context.processes:
            if p.is_alive():
                os.kill(p.pid, signum)

    previous = {sig: signal.signal(sig, forward) for sig in (signal.SIGTERM, signal.SIGINT)}
    try:
        while not context.join():
            pass
    except torch.multiprocessing.ProcessExitedException as e:
        raise SystemExit(f"a worker of the run ended before the others ({e}): see {args.out}/train.log")
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        if os.path.exists(rendezvous):
            os.remove(rendezvous)


def train_worker(rank, args, cfg, runtime, rendezvous):
    """One worker's process (the whole run when there is one)."""
    if args.workers > 1:
        torch.set_num_threads(args.threads)
    workers = Workers(rank, args.workers, rendezvous)
    log = Logger(os.path.join(args.out, "train.log")) if workers.leader else Silent()
    try:
        train_run(args, cfg, log, runtime, workers)
    finally:
        log.close()
        workers.close()


def train_run(args, cfg, log, runtime, workers):
    lead = workers.leader
    log(f"model {cfg.model_id} threads {torch.get_num_threads()} runtime: {runtime}"
        + (f"; {workers.world} workers" if workers.world > 1 else ""))
    run = Run(args, cfg, log, workers)
    log(mixing_recipes.describe(args))
    if args.resume:
        run.restore(checkpoint.read_latest(args.out, log), args.out)
        event = "resume"
        if run.step >= run.planned:
            log(f"the run has taken its {run.planned} planned steps")
            return
        log(f"resumed at step {run.step} of {run.planned}, {run.audio_seconds / 3600:.2f} h seen, "
            f"lr {run.lr():.2e}")
    else:
        if args.init:
            run.start_from(args.init)
        elif args.residual_db is not None:
            # Seen on WrenS: from random weights, targets that keep some noise make
            # a constant mask (output = input, scaled) the cheapest early answer;
            # the network settles there within a few hundred steps and the gradient
            # into the encoder dies, so it never leaves.
            log("warning: --residual-db on a run from random weights: such runs have collapsed to a "
                "constant mask; train without it and add it in a fine-tune (--init)")
        workers.share_weights(run.net)
        run.save(args.out)
        event = "start" + (f" from {os.path.basename(args.init)}" if args.init else "")
        log(f"new run of {run.planned} planned steps "
            f"({run.planned * args.batch * workers.world * run.length / cfg.native_sample_rate / 3600:.1f} h "
            f"of mixtures)")
    if run.batch_norm_frozen:
        log("batch-norm statistics frozen")
    log(f"train sources: {len(run.sources)}; dev speech items {len(run.corpus.select('speech', 'dev'))}, "
        f"dev noise items {len(run.corpus.select('noise', 'dev'))}")
    log(f"host-rate share {args.host_rate_share:g} (mixtures presented as a stream at "
        f"{', '.join(f'{r / 1000:g}' for r in host_rates.rates_below(cfg.native_sample_rate)[0])} kHz)")
    if args.draws == "files":
        log("sources drawn by file, as before scene classes (--draws files)")
    else:
        log("noise draws by scene class: "
            + ", ".join(f"{c} {s * 100:.1f} %" for c, s in run.sampler.class_shares.items()))
    dev = DevSet(run.corpus, args.dev_items, run.length) if lead else None

    # A polite stop (kill -TERM, Ctrl-C) ends the invocation after the current
    # step with a checkpoint and an export.
    stop = {"requested": False}

    def request_stop(signum, frame):
        stop["requested"] = True
        log(f"signal {signum}: stopping after this step")

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, request_stop)

    start = time.time()
    deadline = start + args.minutes * 60.0
    next_dev, next_save = start, start + args.save_every * 60.0
    next_export = start + args.export_every * 60.0
    window = {"loss": 0.0, "spec": 0.0, "mr": 0.0, "n": 0, "t": 0.0}
    since_row = {"loss": 0.0, "n": 0}
    first_step, lr = run.step, run.lr()
    audio_per_step = args.batch * workers.world * run.length / cfg.native_sample_rate

    def progress_row(event):
        shipped, kept = run.export(args.out, event)
        dl, gain = dev.evaluate(shipped, run.stft, run.loss_fn, run.level)
        _, telephone_gain = dev.evaluate(shipped, run.stft, run.loss_fn, run.level, host_rate=TELEPHONE_RATE)
        log(f"dev (as exported) step {run.step} | loss {dl:.4f} | si-sdr gain {gain:+.2f} dB, "
            f"at 8 kHz {telephone_gain:+.2f} dB")
        row = {"utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "step": run.step,
               "planned_steps": run.planned, "audio_hours": f"{run.audio_seconds / 3600:.3f}",
               "lr": f"{lr:.3e}",
               "train_loss": f"{since_row['loss'] / since_row['n']:.4f}" if since_row["n"] else "",
               "tool_dev_loss": f"{dl:.4f}", "tool_dev_si_sdr_gain": f"{gain:.3f}",
               "tool_dev_si_sdr_gain_8khz": f"{telephone_gain:.3f}"}
        if args.quick_check:
            row.update(quick_check(args.quick_check, kept, os.path.join(args.out, "quick"), log))
        row["event"] = event
        append_progress_row(args.progress_csv, row)
        since_row.update(loss=0.0, n=0)

    def save():
        run.save(args.out)
        log(f"checkpoint at step {run.step}")

    if lead and (event != "resume" or args.progress_csv and not os.path.exists(args.progress_csv)):
        progress_row(event)
    while True:
        # Worker 0 keeps the clock; a stop signal to any worker stops them all
        # after the same step.
        now = time.time()
        signalled, timed_out, due_save = workers.agree(stop["requested"], lead and now >= deadline,
                                                       lead and now >= next_save)
        if (signalled or timed_out or run.step >= run.planned
                or args.stop_after_steps is not None and run.step - first_step >= args.stop_after_steps):
            break
        if due_save:
            save()
            next_save = time.time() + args.save_every * 60.0
        if lead and time.time() >= next_dev:
            with ShippedWeights(run.net, not args.float32):
                dl, gain = dev.evaluate(run.net, run.stft, run.loss_fn, run.level)
            log(f"dev step {run.step} | loss {dl:.4f} | si-sdr gain {gain:+.2f} dB")
            next_dev = time.time() + args.dev_every * 60.0
        t0 = time.time()
        loss, parts, lr = run.train_step()
        window["t"] += time.time() - t0
        for key, value in (("loss", loss), ("spec", parts["spec"]), ("mr", parts["mr"])):
            window[key] += value
        window["n"] += 1
        since_row["loss"] += loss
        since_row["n"] += 1
        if window["n"] >= args.log_every:
            n = window["n"]
            log(f"step {run.step} | loss {window['loss'] / n:.4f} (spec {window['spec'] / n:.4f} "
                f"mr {window['mr'] / n:.4f}) | {n * audio_per_step / window['t']:.2f} audio-s/s | "
                f"lr {lr:.2e} | {run.audio_seconds / 3600:.2f} h seen | {(time.time() - start) / 60:.1f} min")
            window = {k: 0.0 for k in window}
            window["n"] = 0
        at_step_mark = (args.export_steps and run.step % args.export_steps == 0
                        and run.step < run.planned)  # the planned end writes its own row
        if lead and (time.time() >= next_export or at_step_mark):
            progress_row("check")
            next_export = time.time() + args.export_every * 60.0
    save()
    if not lead:
        return
    if run.step >= run.planned:
        progress_row("planned steps reached")
    elif run.step != first_step and not signalled:
        progress_row("end of invocation")
    else:
        run.export(args.out, "stop")
    log(f"done: {run.step - first_step} steps in {(time.time() - start) / 60:.1f} min; "
        f"step {run.step} of {run.planned}")


def take_batch_norm_statistics(net, tensors) -> int:
    """Copies every batch-norm layer's running mean and variance from a model
    file's tensors, leaving the rest of the network as it is; returns how many
    tensors were taken."""
    statistics = {id(b) for m in batch_norms(net) for b in (m.running_mean, m.running_var)}
    taken = 0
    for name, t in net.named_file_tensors().items():
        if id(t) in statistics:
            t.copy_(torch.from_numpy(np.asarray(tensors[name], dtype=np.float32)).reshape(t.shape))
            taken += 1
    return taken


def export_command(args):
    cfg = by_name(args.model)
    if args.corpus and args.batch_norm_from:
        raise SystemExit("--corpus and --batch-norm-from both set the batch-norm statistics: give one")
    torch.manual_seed(args.seed)
    net = DfNet(cfg)
    if args.source:
        _, tensors = read_model_file(args.source, cfg)
        net.load_tensors(tensors)
    if args.batch_norm_from:
        if model_id_of(args.batch_norm_from) != cfg.model_id:
            raise SystemExit(f"{args.batch_norm_from}: not a {cfg.model_id} file")
        _, tensors = read_model_file(args.batch_norm_from, cfg)
        print(f"took {take_batch_norm_statistics(net, tensors)} batch-norm statistics tensors "
              f"from {args.batch_norm_from}")
    if args.corpus:
        length = mixture_length(cfg, args.seconds)
        corpus = mixing.Corpus(args.corpus, cfg.native_sample_rate, args.exclude_licence)
        with ShippedWeights(net, not args.float32):
            share = (host_rates.default_share(cfg.native_sample_rate) if args.host_rate_share is None
                     else args.host_rate_share)
            recalibrate_batch_norm(net, calibration_batches(corpus, length, args, mixing_options(args), cfg, share))
    size = write_model_file(args.out, cfg, file_tensors(net, args.float32))
    print(f"wrote {args.out} ({size} bytes)")


def weighted_sources(specs):
    """[(weight, path)] from "W:FILE" or "FILE" (weight 1) arguments."""
    out = []
    for spec in specs:
        weight, sep, path = spec.partition(":")
        try:
            w = float(weight) if sep else None
        except ValueError:
            w = None
        if w is None:  # no weight: the whole argument is the path
            w, path = 1.0, spec
        if not (w > 0.0 and math.isfinite(w)):
            raise SystemExit(f"{spec}: the weight must be a positive number")
        out.append((w, path))
    return out


def average_tensors(cfg, sources):
    """The weighted mean of model files of one model, tensor by tensor (the
    batch-norm statistics too): exports of one run a few steps apart lie in
    one basin, and their mean tends to beat each of them."""
    total, acc = 0.0, None
    for weight, path in sources:
        _, tensors = read_model_file(path, cfg)
        if acc is None:
            acc = {k: np.zeros(v.shape, np.float64) for k, v in tensors.items()}
        for k, v in tensors.items():
            acc[k] += weight * v.astype(np.float64)
        total += weight
    return {k: (v / total).astype(np.float32) for k, v in acc.items()}


def average_command(args):
    cfg = by_name(args.model)
    averaged = average_tensors(cfg, weighted_sources(args.sources))
    size = write_model_file(args.out, cfg, averaged if args.float32 else bfloat16_values(averaged))
    print(f"wrote {args.out} ({size} bytes)")


def vectors_command(args):
    """Noisy speech-like spectra (via the library's STFT) and what the network
    returns for each hop, as interleaved (re, im) f32: what the engine must
    reproduce when fed the same frames from a reset."""
    cfg = by_name(args.model)
    net = DfNet(cfg).eval()
    _, tensors = read_model_file(args.source, cfg)
    net.load_tensors(tensors)
    g = torch.Generator().manual_seed(args.seed)
    n = args.hops * cfg.hop_size
    t = torch.arange(n) / cfg.native_sample_rate
    tone = sum(torch.sin(2 * math.pi * f * t) * a for f, a in ((220.0, 0.3), (660.0, 0.1), (1800.0, 0.05)))
    x = (tone * (0.5 + 0.5 * torch.sin(2 * math.pi * 3.0 * t)) + 0.02 * torch.randn(n, generator=g)).unsqueeze(0)
    stft = dsp.Stft(cfg.hop_size)
    with torch.no_grad():
        spec = stft.analyse(x)
        out = net(spec)
    os.makedirs(args.out, exist_ok=True)
    for name, s in (("input", spec), ("output", out)):
        s[0].permute(2, 1, 0).contiguous().numpy().astype("<f4").tofile(os.path.join(args.out, f"{name}.f32"))
    print(f"wrote {args.hops} hops of {cfg.num_bins} bins to {args.out}")


def bench(args, runtime):
    cfg = by_name(args.model)
    print(f"runtime: {runtime}; threads {torch.get_num_threads()}")
    net = DfNet(cfg)
    stft = dsp.Stft(cfg.hop_size)
    loss_fn = Loss(cfg, stft)
    opt = torch.optim.AdamW(net.parameters(), lr=1e-4)
    length = mixture_length(cfg, args.seconds)
    g = torch.Generator().manual_seed(0)
    times = []
    for i in range(args.steps + 1):
        noisy = torch.randn(args.batch, length, generator=g) * 0.1
        clean = noisy * 0.5
        t0 = time.time()
        out = net(stft.analyse(noisy))
        loss, _ = loss_fn(out, stft.analyse(clean), clean, noisy,
                          torch.full((args.batch,), cfg.native_sample_rate / 2.0))
        opt.zero_grad()
        loss.backward()
        opt.step()
        if i:
            times.append(time.time() - t0)
    per = float(np.median(times))
    print(f"{cfg.model_id}: {per:.2f} s per step of {args.batch} x {length / cfg.native_sample_rate:.1f} s "
          f"-> {args.batch * length / cfg.native_sample_rate / per:.2f} audio-s/s")
