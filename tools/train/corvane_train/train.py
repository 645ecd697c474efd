"""Training loop, loss, dev evaluation and export.

Loss (both terms ignore frequencies above the target's bandwidth):
  * compressed spectral loss on the library's own STFT at the native rate:
    MSE of magnitudes compressed by |.|^0.3, plus the MSE of the compressed
    complex spectra (magnitude^0.3 with the original phase), which keeps the
    phase of the deep-filtered bins honest, plus the squared shortfall of the
    compressed magnitude under the target's once more (speech taken away
    costs twice what noise left behind does);
  * multi-resolution STFT loss on the synthesised waveform: L1 of compressed
    magnitudes at 10, 20 and 40 ms Hann frames with 75 % overlap.
  Spectra are scaled per example by 1 / RMS of the noisy input, so quiet and
  loud examples weigh the same (levels span -40 to 0 dBFS).
"""
import json
import math
import os
import signal
import time

import numpy as np
import torch

from . import dsp, mixing
from .configs import at_rate, by_name
from .modelfile import bfloat16_values, model_id_of, read_model_file, write_model_file
from .network import DfNet
from .paths import inside_repo

COMPRESS = 0.3
COMPLEX_WEIGHT = 1.0
SISDR_WEIGHT = 0.05  # per dB: 10 dB of SI-SDR weigh about as much as the spectral terms
# Extra weight on magnitude the output lacks against the target. With errors
# both ways priced alike, the models cut into speech at high SNR to reach the
# residual target; the speech lost costs SI-SDR and clean-input fidelity that
# the noise they would have left behind does not.
SHORTFALL_WEIGHT = 1.0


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


class Logger:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1)

    def __call__(self, msg):
        line = time.strftime("%Y-%m-%d %H:%M:%S ") + msg
        self.f.write(line + "\n")
        print(line, flush=True)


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
    def __init__(self, cfg, stft: dsp.Stft, shortfall_weight: float = SHORTFALL_WEIGHT):
        self.cfg = cfg
        self.stft = stft
        self.shortfall_weight = shortfall_weight
        rate = cfg.native_sample_rate
        self.resolutions = []
        for ms in (10, 20, 40):
            n = int(round(ms * rate / 1000.0)) // 2 * 2
            self.resolutions.append((n, n // 4, torch.hann_window(n)))

    def __call__(self, out_spec, clean_spec, clean_wave, noisy_wave, bandwidth):
        cfg = self.cfg
        la = cfg.lookahead_hops
        rate = cfg.native_sample_rate
        b = out_spec.shape[0]
        scale = 1.0 / noisy_wave.pow(2).mean(dim=1).sqrt().clamp(min=1e-5)  # [B]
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
        sisdr = negative_si_sdr(wave, ref)
        return spec_loss + mr + SISDR_WEIGHT * sisdr, {"spec": float(spec_loss), "mr": float(mr),
                                                        "sisdr": float(-sisdr)}


def learning_rate(base: float, run_step: int, run_fraction: float) -> float:
    """Warm up over the first 50 steps of a run, then follow a half cosine down
    to a tenth of the base rate at the end of the run's time budget: a run of
    a few hours ends on small steps instead of stopping mid-stride."""
    warm = min(1.0, (run_step + 1) / 50.0)
    f = min(max(run_fraction, 0.0), 1.0)
    return base * warm * (0.1 + 0.9 * 0.5 * (1.0 + math.cos(math.pi * f)))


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
    def evaluate(self, net, stft, loss_fn, level=1.0):
        modes = [(m, m.training) for m in net.modules()]  # given back as found (frozen batch norm)
        net.eval()
        losses, gains = [], []
        hop, la = net.cfg.hop_size, net.cfg.lookahead_hops
        for batch in self.batches:
            noisy = torch.from_numpy(batch.noisy)
            clean = torch.from_numpy(batch.clean)
            noisy_spec = stft.analyse(noisy)
            out = as_played(net(noisy_spec), noisy_spec, level, la)
            loss, _ = loss_fn(out, stft.analyse(clean), clean, noisy, torch.from_numpy(batch.bandwidth))
            losses.append(float(loss) * len(batch.noisy))
            wave = stft.synthesise(out).numpy()
            delay = (la + 1) * hop  # network lookahead plus the synthesis hop
            for i in range(len(wave)):
                ref = batch.clean[i][:wave.shape[1] - delay]
                if np.mean(ref ** 2) < 1e-10:
                    continue
                before = si_sdr(batch.noisy[i][:len(ref)], ref)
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


def calibration_batches(corpus, length, args, seed=4321):
    """Training mixtures (train split, the run's own mixing options) fixed for
    the whole run, so every export's statistics come from the same audio."""
    sampler = mixing.Sampler(corpus, "train")
    rng = np.random.default_rng(seed)
    return [mixing.make_batch(sampler, rng, 8, length, args.reverb, args.babble, args.babble_min_snr).noisy
            for _ in range(CALIBRATION_BATCHES)]


@torch.no_grad()
def recalibrate_batch_norm(net, stft, batches):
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
    for noisy in batches:
        net(stft.analyse(torch.from_numpy(noisy)))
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


def train(args, runtime):
    cfg = by_name(args.model)
    if args.rate:
        cfg = at_rate(cfg, args.rate)
    if inside_repo(args.out):
        raise SystemExit("--out must be outside the repository: runs hold audio-derived data and checkpoints")
    shortfall_weight = SHORTFALL_WEIGHT if args.shortfall_weight is None else args.shortfall_weight
    if not shortfall_weight >= 0:
        raise SystemExit(f"--shortfall-weight {shortfall_weight:g}: must be 0 or more")
    frozen = args.frozen_batch_norm
    if frozen and not (args.init or args.resume):
        raise SystemExit("--frozen-batch-norm keeps the statistics of the file the run starts from: "
                         "give --init (or --resume)")
    os.makedirs(args.out, exist_ok=True)
    log = Logger(os.path.join(args.out, "train.log"))
    log(f"model {cfg.model_id} threads {torch.get_num_threads()} runtime: {runtime}")
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed + int(time.time()) % 100000)
    rate = cfg.native_sample_rate
    corpus = mixing.Corpus(args.corpus, rate, args.exclude_licence)
    sampler = mixing.Sampler(corpus, "train")
    length = mixture_length(cfg, args.seconds)
    dev = DevSet(corpus, args.dev_items, length)
    net = DfNet(cfg)
    stft = dsp.Stft(cfg.hop_size)
    loss_fn = Loss(cfg, stft, shortfall_weight)
    if shortfall_weight != SHORTFALL_WEIGHT:
        log(f"shortfall weight {shortfall_weight:g}")
    level = cfg.default_level if args.at_default_level and cfg.default_level is not None else 1.0
    if args.at_default_level:
        log(f"scoring the output as played at the default level {level:g}")
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    step, audio_total = 0, 0.0
    ckpt_path = os.path.join(args.out, "checkpoint.pt")
    init = args.init
    if args.resume:
        init = model_path(args.out, cfg)
    if init:
        source_cfg = by_name(model_id_of(init))
        _, tensors = read_model_file(init, source_cfg)
        if source_cfg.model_id == cfg.model_id:
            net.load_tensors(tensors)
            log(f"initialised from {init}")
        else:
            copied, total = warm_start(net, tensors)
            log(f"warm start from {init} ({source_cfg.model_id}): {copied} of {total} tensors taken, "
                f"the rest (band filterbanks of another bin count) kept")
    if frozen:
        log("batch-norm statistics frozen at those of the initial file")
    if not init and args.residual_db is not None:
        # Seen on WrenS: from random weights, targets that keep some noise make
        # a constant mask (output = input, scaled) the cheapest early answer;
        # the network settles there within a few hundred steps and the gradient
        # into the encoder dies, so it never leaves.
        log("warning: --residual-db on a run from random weights: such runs have collapsed to a "
            "constant mask; train without it and add it in a fine-tune (--init)")
    if args.resume and os.path.exists(ckpt_path):
        ck = torch.load(ckpt_path)
        opt.load_state_dict(ck["optimizer"])
        step, audio_total = ck["step"], ck["audio_seconds"]
        log(f"optimiser state from {ckpt_path}: step {step}, {audio_total / 3600:.2f} h seen")
    sources = [{"source": s, "licence": l} for s, l in corpus.sources("train")]
    log(f"train sources: {len(sources)}; dev speech items {len(corpus.select('speech', 'dev'))}, "
        f"dev noise items {len(corpus.select('noise', 'dev'))}")
    set_training(net, frozen)

    calibration = None if frozen else calibration_batches(corpus, length, args)

    def save(tag):
        if calibration is not None:
            with shipped:  # statistics of the weights the file will hold
                recalibrate_batch_norm(net, stft, calibration)
        info = {"model_id": cfg.model_id, "steps": step, "audio_hours": audio_total / 3600,
                "trained_on": sources, "exclude_licence": args.exclude_licence, "tag": tag}
        path, size = export(net, args.out, cfg, info, args.float32)
        torch.save({"optimizer": opt.state_dict(), "step": step, "audio_seconds": audio_total},
                   ckpt_path + ".tmp")
        os.replace(ckpt_path + ".tmp", ckpt_path)
        log(f"exported {path} ({size} bytes) at step {step}")

    # A polite stop (kill -TERM, Ctrl-C) ends the run like the budget does:
    # with a dev evaluation and an export.
    stop = {"requested": False}

    def request_stop(signum, frame):
        stop["requested"] = True
        log(f"signal {signum}: stopping after this step")

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, request_stop)

    shipped = ShippedWeights(net, not args.float32)
    start = time.time()
    deadline = start + args.minutes * 60.0
    next_dev = start
    next_export = start + args.export_every * 60.0
    window = {"loss": 0.0, "spec": 0.0, "mr": 0.0, "n": 0, "audio": 0.0, "t": 0.0, "data": 0.0}
    first_step = step
    last_dev_step = -1
    while time.time() < deadline and not stop["requested"]:
        if time.time() >= next_dev:
            with shipped:
                dl, gain = dev.evaluate(net, stft, loss_fn, level)
            log(f"dev step {step} | loss {dl:.4f} | si-sdr gain {gain:+.2f} dB")
            last_dev_step = step
            next_dev = time.time() + args.dev_every * 60.0
        t0 = time.time()
        batch = mixing.make_batch(sampler, rng, args.batch, length, args.reverb, args.babble,
                                  args.babble_min_snr, args.residual_db)
        t1 = time.time()
        noisy = torch.from_numpy(batch.noisy)
        clean = torch.from_numpy(batch.clean)
        lr = learning_rate(args.lr, step - first_step, (time.time() - start) / (deadline - start))
        for g in opt.param_groups:
            g["lr"] = lr
        with shipped:
            noisy_spec = stft.analyse(noisy)
            out = as_played(net(noisy_spec), noisy_spec, level, cfg.lookahead_hops)
            loss, parts = loss_fn(out, stft.analyse(clean), clean, noisy, torch.from_numpy(batch.bandwidth))
            opt.zero_grad(set_to_none=True)
            loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        t2 = time.time()
        step += 1
        seconds = args.batch * length / rate
        audio_total += seconds
        window["loss"] += float(loss)
        window["spec"] += parts["spec"]
        window["mr"] += parts["mr"]
        window["n"] += 1
        window["audio"] += seconds
        window["t"] += t2 - t0
        window["data"] += t1 - t0
        if window["n"] >= args.log_every:
            n = window["n"]
            log(f"step {step} | loss {window['loss'] / n:.4f} (spec {window['spec'] / n:.4f} "
                f"mr {window['mr'] / n:.4f}) | {window['audio'] / window['t']:.2f} audio-s/s "
                f"(data {window['data'] / window['t'] * 100:.0f}%) | lr {lr:.2e} | "
                f"{audio_total / 3600:.2f} h seen | {(time.time() - start) / 60:.1f} min")
            window = {k: 0.0 for k in window}
            window["n"] = 0
        if time.time() >= next_export:
            save("periodic")
            next_export = time.time() + args.export_every * 60.0
    if last_dev_step != step:
        with shipped:
            dl, gain = dev.evaluate(net, stft, loss_fn, level)
        log(f"dev step {step} | loss {dl:.4f} | si-sdr gain {gain:+.2f} dB")
    save("final")
    elapsed = time.time() - start
    log(f"done: {step - first_step} steps in {elapsed / 60:.1f} min")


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
            recalibrate_batch_norm(net, dsp.Stft(cfg.hop_size), calibration_batches(corpus, length, args))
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
