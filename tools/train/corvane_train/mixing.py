"""On-the-fly noisy mixtures from a prepared corpus.

Each example: a speech segment (utterances of one speaker group joined with
short pauses), optional synthetic reverberation, noise (from the corpus or
generated, see noisegen) at an SNR from -5 to 30 dB over the speech's active
frames, mostly 15 dB or less, sometimes speech only or noise only, a random
spectral tilt/EQ and sometimes a band limit applied to both input and target
(the model must keep speech as it is, whatever its colour), and a random
level from -40 to 0 dBFS peak. The target is the (dry or early-reverberant) clean speech. Each
example also carries the highest frequency its target can hold, so the loss
can ignore bins the source never had.
"""
import json
import os
import re
from dataclasses import dataclass
from typing import List, Optional

import numpy as np

from . import noisegen, recipes, scenes


@dataclass
class Item:
    kind: str
    source: str
    group: str
    split: str
    licence: str
    bandwidth: float
    offset: int
    length: int
    scene: str = "generated"   # noise: scene class (scenes.SCENE_CLASSES)
    family: str = ""           # speech: the corpus its speakers are balanced within


def manifest_item(e: dict, rate: int, keep_excluded: bool = False) -> Optional[Item]:
    """An Item from a manifest row. Rows of corpora prepared before scene
    classes existed get them (and their source's family) from the recipe
    catalogue, and lose the files the catalogue now leaves out (unless
    keep_excluded: a run that draws as runs did before keeps them)."""
    recipe = recipes.recipe_for(e["source"])
    if not keep_excluded and "scene" not in e and recipe is not None and recipe.excludes(e.get("path", "")):
        return None
    path = e.get("path", "")
    scene = e.get("scene") or (recipe.scene_of(path) if recipe else scenes.classify(path, "generated"))
    family = e.get("corpus") or (recipe.family if recipe else e["source"])
    off, n = e["audio"][str(rate)]
    return Item(e["kind"], e["source"], e["group"], e["split"], e["licence"], float(e["bandwidth_hz"]), off, n,
                scene, family)


class Corpus:
    def __init__(self, directory: str, rate: int, exclude_licence: Optional[str] = None,
                 keep_excluded: bool = False):
        self.rate = rate
        path = os.path.join(directory, f"audio_{rate}.i16")
        if not os.path.exists(path):
            raise SystemExit(f"{path} missing: run prepare with --rates including {rate}")
        self.audio = np.memmap(path, dtype="<i2", mode="r")
        pattern = re.compile(exclude_licence, re.I) if exclude_licence else None
        self.items: List[Item] = []
        with open(os.path.join(directory, "manifest.jsonl")) as f:
            for line in f:
                e = json.loads(line)
                if pattern and pattern.search(e["licence"]):
                    continue
                item = manifest_item(e, rate, keep_excluded)
                if item is not None:
                    self.items.append(item)

    def select(self, kind: str, split: str) -> List[Item]:
        return [i for i in self.items if i.kind == kind and i.split == split]

    def samples(self, item: Item, start: int, n: int) -> np.ndarray:
        return self.audio[item.offset + start: item.offset + start + n].astype(np.float32) / 32768.0

    def sources(self, split: str = "train"):
        return sorted({(i.source, i.licence) for i in self.items if i.split == split})


def speech_group_shares(groups: List[List[Item]]) -> np.ndarray:
    """Draw probability of each speaker group: each corpus family by the
    square root of its duration, none above its cap (recipes.corpus_cap:
    a corpus of few sentences or one voice must not dominate), then the
    family's groups by the square root of theirs, no group above
    recipes.SPEECH_GROUP_CAP of all draws (so a family of one voice gets
    at most that)."""
    members = {}
    for index, g in enumerate(groups):
        members.setdefault(g[0].family, []).append(index)
    root = [np.sqrt(sum(i.length for i in g)) for g in groups]
    family_share = scenes.capped_shares(
        {f: np.sqrt(sum(root[i] ** 2 for i in m)) for f, m in members.items()},
        {f: min(recipes.corpus_cap(f), len(m) * recipes.SPEECH_GROUP_CAP) for f, m in members.items()})
    p = np.zeros(len(groups))
    for f, m in members.items():
        inner = scenes.capped_shares({i: root[i] for i in m}, default_cap=recipes.SPEECH_GROUP_CAP / family_share[f])
        for i in m:
            p[i] = family_share[f] * inner[i]
    return p


def noise_class_shares(noise: List[Item], weights=None) -> dict:
    """Share of corpus-noise draws per scene class present: the weights of
    scenes.NOISE_CLASS_WEIGHTS over the classes the corpus holds, music
    (and any class in NOISE_CLASS_CAPS) capped."""
    weights = scenes.NOISE_CLASS_WEIGHTS if weights is None else weights
    present = {i.scene for i in noise}
    return scenes.capped_shares({c: weights.get(c, 0.0) for c in sorted(present)}, scenes.NOISE_CLASS_CAPS)


# How a run draws its sources: "balanced" by speech corpus and noise scene
# class (below); "files" as runs did before the classes, speaker groups and
# noise files each by the square root of their duration, which keeps a
# control leg's mixtures those of the recipe it controls for.
DRAWS = ("balanced", "files")


class Sampler:
    """Speech sampled by speaker group (speech_group_shares), noise by scene
    class (noise_class_shares) and within a class by file (weight: square
    root of duration); or, with draws="files", groups and noise files by the
    square root of their duration alone."""

    def __init__(self, corpus: Corpus, split: str, draws: str = "balanced"):
        if draws not in DRAWS:
            raise ValueError(f"draws {draws!r}: one of {', '.join(DRAWS)}")
        self.draws = draws
        self.corpus = corpus
        speech = corpus.select("speech", split)
        noise = corpus.select("noise", split)
        if not speech or not noise:
            raise SystemExit(f"the corpus has no {split} speech or noise")
        groups = {}
        for it in speech:
            groups.setdefault(it.group, []).append(it)
        self.groups = list(groups.values())
        if draws == "files":
            w = np.array([np.sqrt(sum(i.length for i in g)) for g in self.groups], dtype=np.float64)
            self.group_p = w / w.sum()
            w = np.array([np.sqrt(i.length) for i in noise], dtype=np.float64)
            self.noise_p = w / w.sum()
        else:
            self.group_p = speech_group_shares(self.groups)
        self.noise = noise
        self.class_shares = noise_class_shares(noise)
        if not self.class_shares:
            raise SystemExit(f"no {split} noise class has a weight in scenes.NOISE_CLASS_WEIGHTS")
        self.classes = list(self.class_shares)
        self.class_p = np.array([self.class_shares[c] for c in self.classes])
        self.by_class = {}
        for c in self.classes:
            items = [i for i in noise if i.scene == c]
            w = np.array([np.sqrt(i.length) for i in items], dtype=np.float64)
            self.by_class[c] = (items, w / w.sum())

    def speech(self, rng, n: int, exclude_group: Optional[int] = None):
        """n samples of one speaker group's utterances with pauses between them;
        returns them, their bandwidth and the group's index."""
        index = int(rng.choice(len(self.groups), p=self.group_p))
        while exclude_group is not None and index == exclude_group and len(self.groups) > 1:
            index = int(rng.choice(len(self.groups), p=self.group_p))
        group = self.groups[index]
        out = np.zeros(n, dtype=np.float32)
        pos = int(rng.integers(0, n // 4 + 1)) if rng.random() < 0.3 else 0
        bandwidth = 1e9
        first = True
        while pos < n:
            it = group[rng.integers(len(group))]
            if first and it.length > n:  # start anywhere inside a long utterance
                start = int(rng.integers(0, it.length - n + 1))
            else:
                start = 0
            take = min(it.length - start, n - pos)
            out[pos:pos + take] = self.corpus.samples(it, start, take)
            bandwidth = min(bandwidth, it.bandwidth)
            pos += take + int(rng.uniform(0.05, 0.6) * self.corpus.rate)
            first = False
        return out, bandwidth, index

    def babble(self, rng, n: int, talkers: int, target_group: int):
        """Other speakers talking at once, none of them the target's speaker."""
        out = np.zeros(n, dtype=np.float32)
        for _ in range(talkers):
            voice, _, _ = self.speech(rng, n, exclude_group=target_group)
            out += voice * rng.uniform(0.5, 1.0)
        return out

    def noise_file(self, rng, scene: Optional[str] = None) -> Item:
        """A noise file of the scene class given, else of a class drawn by its
        share (or, drawing by files, of any class by its duration)."""
        if scene is None and self.draws == "files":
            return self.noise[int(rng.choice(len(self.noise), p=self.noise_p))]
        if scene is None:
            scene = self.classes[int(rng.choice(len(self.classes), p=self.class_p))]
        items, p = self.by_class[scene]
        return items[int(rng.choice(len(items), p=p))]

    def noise_segment(self, rng, n: int, scene: Optional[str] = None):
        it = self.noise_file(rng, scene)
        if it.length >= n:
            start = int(rng.integers(0, it.length - n + 1))
            return self.corpus.samples(it, start, n)
        x = self.corpus.samples(it, 0, it.length)
        reps = -(-n // it.length)
        return np.tile(x, reps)[:n]


def synthetic_rir(rng, rate: int):
    """Exponentially decaying noise tail (RT60 0.2-1.0 s) after a direct path;
    also returns its first 50 ms as the early part used for the target."""
    rt60 = rng.uniform(0.2, 1.0)
    n = int(rt60 * rate)
    t = np.arange(n) / rate
    rir = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    rir *= rng.uniform(0.1, 0.5) / np.sqrt(np.sum(rir ** 2))
    rir[0] = 1.0
    early = rir.copy()
    early[int(0.05 * rate):] = 0.0
    return rir.astype(np.float32), early.astype(np.float32)


def fft_convolve(x, h):
    n = len(x) + len(h) - 1
    m = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, m) * np.fft.rfft(h, m), m)
    return y[:len(x)].astype(np.float32)


# Share of band-limited speech whose noise is cut alike. A device that
# captures a voice at 16 kHz captures its background at 16 kHz too; mixing
# such a voice over full-band noise teaches the 48 kHz models that whatever
# lies just above a voice's band is noise, and they then cut the speech of
# upsampled 16 kHz input, whose top band holds only the resampler's image.
CAPTURED_AT_SPEECH_BANDWIDTH = 0.9
UPSAMPLER_IMAGE = 0.5  # share of band-limited captures that carry an upsampler's image above the cutoff
# Share of band-limited speech brought to the model's rate by an ordinary
# resampler rather than the corpus's ideal one: with its image, speech itself
# reaches past its bandwidth, so what lies just above it is not always noise.
SPEECH_UPSAMPLED = 0.5
# Share of band-limited voices whose noise lies only above their band, so that
# what sits just above a voice's band is not always noise reaching into it.
NOISE_ABOVE_SPEECH = 0.25


def upsampler_edge(rng, freqs: np.ndarray, cutoff: float):
    """(passband, image): the gains with which an upsampler's anti-imaging
    filter passes the band and lets the band's mirror image through around
    `cutoff`. The filter falls linearly in dB: 3-9 dB down at the cutoff and
    20-45 dB down 5-20 % above it, nothing beyond; below the cutoff it droops
    along the same slope. 16 kHz audio resampled to 48 kHz by an ordinary
    polyphase resampler holds its 7.5-8 kHz content again at 8-9 kHz this way."""
    top_db, bottom_db = rng.uniform(3.0, 9.0), rng.uniform(20.0, 45.0)
    slope = (bottom_db - top_db) / (cutoff * rng.uniform(0.05, 0.2))  # dB per Hz
    loss_db = top_db + slope * (freqs - cutoff)
    gain = 10.0 ** (-np.maximum(loss_db, 0.0) / 20.0)
    passband = np.where(freqs <= cutoff, gain, 1.0)
    image = np.where((freqs > cutoff) & (loss_db <= bottom_db), gain, 0.0)
    return passband, image


def add_image(spec: np.ndarray, freqs: np.ndarray, cutoff: float, passband: np.ndarray,
              image: np.ndarray, aligned: bool = False) -> np.ndarray:
    """spec through the upsampler's filter: the band weighted by `passband`,
    plus the band's mirror image around `cutoff` weighted by `image`.
    aligned: the image is the conjugate mirror, as an upsampler makes it, at
    the same time as what it mirrors; without it (recipe 1, kept as it was)
    the plain mirror, which is the signal reversed in time."""
    kc = int(round(cutoff / freqs[1]))
    k = np.nonzero(image)[0]
    k = k[(k > kc) & (2 * kc - k >= 0)]
    out = spec * passband
    mirrored = spec[2 * kc - k]
    out[k] += (np.conj(mirrored) if aligned else mirrored) * image[k]
    return out


def through_upsampler(rng, x: np.ndarray, rate: int, cutoff: float, aligned: bool = False) -> np.ndarray:
    """x (band-limited at `cutoff`) as an upsampler with a gentle edge leaves it."""
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    spec = add_image(np.fft.rfft(x), freqs, cutoff, *upsampler_edge(rng, freqs, cutoff), aligned=aligned)
    return np.fft.irfft(spec, len(x)).astype(np.float32)


def above_band(rng, x: np.ndarray, rate: int, cutoff: float) -> np.ndarray:
    """x with everything up to `cutoff` removed, along one of band_edge's edges."""
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    keep = 1.0 - band_edge(rng, freqs, cutoff, np.ones(len(freqs)))
    return np.fft.irfft(np.fft.rfft(x) * keep, len(x)).astype(np.float32)


def random_eq(rng, freqs: np.ndarray, rate: int):
    """Gain per frequency: tilt of -6..6 dB across the band, up to three
    peaks/dips of +-6 dB, and with probability 0.2 a low-pass at a random
    cutoff (returned, else None)."""
    octaves = np.log2(np.maximum(freqs, 50.0) / 1000.0)
    gain_db = rng.uniform(-2.0, 2.0) * octaves
    for _ in range(rng.integers(0, 4)):
        f0 = np.exp(rng.uniform(np.log(100.0), np.log(0.45 * rate)))
        width = rng.uniform(0.3, 1.5)
        gain_db += rng.uniform(-6.0, 6.0) * np.exp(-0.5 * (np.log2(np.maximum(freqs, 1.0) / f0) / width) ** 2)
    g = 10.0 ** (gain_db / 20.0)
    cutoff = None
    if rng.random() < 0.2:
        choices = [c for c in (3400.0, 4000.0, 5500.0, 7000.0, 8000.0, 11025.0, 12000.0, 16000.0)
                   if c < 0.45 * rate]
        if choices:
            cutoff = float(choices[rng.integers(len(choices))])
            g = band_edge(rng, freqs, cutoff, g)
    return g.astype(np.float32), cutoff


def band_edge(rng, freqs: np.ndarray, cutoff: float, g: np.ndarray) -> np.ndarray:
    """The top of a band-limited capture: half of the time a gentle 16th-order
    roll-off, else a resampler's wall just around the cutoff with what leaks
    past it 30-80 dB down (or nothing at all). Upsampled 16 kHz audio looks
    like the wall, and its leak must not change how the band below is treated."""
    if rng.random() < 0.5:
        return g / (1.0 + (freqs / cutoff) ** 16)
    edge = cutoff * rng.uniform(0.97, 1.05)
    leak = 0.0 if rng.random() < 0.3 else 10.0 ** (-rng.uniform(30.0, 80.0) / 20.0)
    return np.where(freqs <= edge, g, g * leak)


@dataclass
class Batch:
    noisy: np.ndarray      # [B, L]
    clean: np.ndarray      # [B, L]
    bandwidth: np.ndarray  # [B] highest frequency the target holds, Hz


# Lowest SNR per number of background talkers (--babble): the target must
# stay the loudest voice, or which talker is "the speech" is a guess.
BABBLE_MIN_SNR = {1: 5.0, 2: 2.0, 3: 0.0, 4: -2.0}
# Generated babble (3-8 voices) keeps the target at least this loud too.
CROWD_MIN_SNR = 0.0

# SNR of speech (over its active frames) to noise: a share of the mixtures
# (low_snr_share) uniform over SNR_LOW..SNR_SPLIT, where enhancement matters
# most, the rest over SNR_SPLIT..SNR_HIGH.
SNR_LOW, SNR_SPLIT, SNR_HIGH = -5.0, 15.0, 30.0
LOW_SNR_SHARE = 0.7
SPEECH_ONLY = 0.05      # mixtures with no noise: clean speech must come through untouched
NOISE_ONLY = 0.05       # mixtures with no speech: the target is silence
SYNTHETIC_NOISE = 0.3   # share of noise backgrounds generated instead of read from the corpus

# Active speech: 20 ms frames within 40 dB of the loudest one. Pauses
# between utterances (and a recording's own noise floor in them) then do not
# dilute the speech's level, so a mixture's SNR is the SNR heard while
# someone talks, whatever the share of pauses.
ACTIVE_FRAME_S = 0.02
ACTIVE_RANGE_DB = 40.0

# How often each generated background comes up (babble only behind speech).
SYNTHETIC_WEIGHTS = {"coloured": 0.2, "engine": 0.2, "fan": 0.2, "rumble": 0.1, "hum": 0.1, "babble": 0.2}
# Generators with content up to the top of the band: the only ones that
# can stand for noise lying just above a voice's band.
BROADBAND = ("coloured", "engine", "fan")


def active_power(x: np.ndarray, rate: int) -> float:
    """Mean power of x over its active frames (ACTIVE_FRAME_S long, within
    ACTIVE_RANGE_DB of the loudest); the last partial frame is left out."""
    size = max(1, int(ACTIVE_FRAME_S * rate))
    frames = len(x) // size
    if frames == 0:
        return float(np.mean(np.square(x, dtype=np.float64)))
    power = np.mean(np.square(x[:frames * size].reshape(frames, size), dtype=np.float64), axis=1)
    return float(np.mean(power[power >= power.max() * 10.0 ** (-ACTIVE_RANGE_DB / 10.0)]))


def noise_gain(speech: np.ndarray, noise: np.ndarray, snr_db: float, rate: int) -> float:
    """The gain that puts noise (its power over the whole segment) snr_db
    below the speech's active power."""
    ps = active_power(speech, rate) + 1e-10
    pn = float(np.mean(np.square(noise, dtype=np.float64))) + 1e-10
    return float(np.sqrt(ps / pn / 10.0 ** (snr_db / 10.0)))


def draw_snr(rng, floor: float, low_snr_share: float) -> float:
    """An SNR from the two uniform ranges, never below floor."""
    lo = min(max(floor, SNR_LOW), SNR_HIGH)
    if lo < SNR_SPLIT and rng.random() < low_snr_share:
        return float(rng.uniform(lo, SNR_SPLIT))
    return float(rng.uniform(max(lo, SNR_SPLIT), SNR_HIGH))


def crowd(sampler: Sampler, rng, n: int, target_group: int) -> np.ndarray:
    """Generated babble of other speakers than the target's, half of the
    time across a room."""
    rate = sampler.corpus.rate
    x = noisegen.babble(rng, rate, n, lambda r, m: sampler.speech(r, m, exclude_group=target_group)[0])
    if rng.random() < 0.5:
        x = fft_convolve(x, synthetic_rir(rng, rate)[0])
    return x


def background(sampler: Sampler, rng, n: int, synthetic: float, kinds=None,
               target_group: Optional[int] = None):
    """One noise background and its kind: with probability `synthetic` a
    generated one (a generator of SYNTHETIC_WEIGHTS, among `kinds` when
    given; babble only with a target_group to keep out and other speakers
    to draw), else a segment of a corpus noise file ("corpus")."""
    if rng.random() < synthetic:
        babble_ok = target_group is not None and len(sampler.groups) > 1
        names = [k for k in SYNTHETIC_WEIGHTS
                 if (kinds is None or k in kinds) and (k != "babble" or babble_ok)]
        if names:
            w = np.array([SYNTHETIC_WEIGHTS[k] for k in names])
            kind = names[int(rng.choice(len(names), p=w / w.sum()))]
            if kind == "babble":
                return crowd(sampler, rng, n, target_group), kind
            return noisegen.GENERATORS[kind](rng, sampler.corpus.rate, n), kind
    return sampler.noise_segment(rng, n), "corpus"


def rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))


def make_example(sampler: Sampler, rng, n: int, reverb_p: float, babble_p: float = 0.0,
                 babble_min_snr: float = -5.0, residual_db: Optional[float] = None, *,
                 synthetic_noise: float = SYNTHETIC_NOISE, speech_only: float = SPEECH_ONLY,
                 noise_only: float = NOISE_ONLY, low_snr_share: float = LOW_SNR_SHARE, mixer=None):
    """One (noisy, target, bandwidth). babble_p: share of mixtures with
    speech whose background is 1-4 other people talking, at an SNR of at
    least babble_min_snr (and the per-talker floor above). residual_db: when
    given, the target keeps the noise lowered by residual_db to residual_db
    + 15 dB (an attenuation limit), so the model is never asked to dig
    speech out of the last trace of noise. synthetic_noise: share of noise
    backgrounds generated (noisegen) rather than read from the corpus.
    speech_only / noise_only: shares of mixtures without noise / without
    speech. low_snr_share: share of mixtures at SNR_LOW..SNR_SPLIT dB.
    mixer: a recipe's mixer (mixing_recipes.from_args) for the newer behaviours;
    None or recipe 1's mixes as before they existed, draw for draw."""
    rate = sampler.corpus.rate
    mode = rng.random()
    speech_alone = mode < speech_only
    noise_alone = speech_only <= mode < speech_only + noise_only
    plan = None if mixer is None or mixer.is_control else mixer.plan(sampler, rng, n, noise_alone)
    if plan is None:
        speech, bw, group = sampler.speech(rng, n)
    else:
        speech, bw, group = plan.speech(rng)
        speech_alone = speech_alone or plan.speech_only
    if bw < 0.45 * rate and rng.random() < SPEECH_UPSAMPLED:
        speech = through_upsampler(rng, speech, rate, bw, aligned=plan is not None)
    noise_above = bw < 0.45 * rate and rng.random() < NOISE_ABOVE_SPEECH
    min_snr, snr = SNR_LOW, None
    if speech_alone:
        noise = np.zeros(n, dtype=np.float32)
    elif not noise_alone and babble_p > 0.0 and rng.random() < babble_p:
        talkers = int(rng.integers(1, 5))
        noise = sampler.babble(rng, n, talkers, group)
        if rng.random() < 0.5:  # talkers across the room
            noise = fft_convolve(noise, synthetic_rir(rng, rate)[0])
        min_snr = max(BABBLE_MIN_SNR[talkers], babble_min_snr)
        if rng.random() < 0.3:  # voices over a room's own noise
            noise = noise + sampler.noise_segment(rng, n) * rng.uniform(0.1, 0.5)
    elif plan is not None:
        noise, min_snr, snr = plan.background(rng, group, noise_above, noise_alone, synthetic_noise)
    else:
        # Voices are background only under a louder target: alone they are
        # speech. Noise put only above a voice's band needs content there.
        kinds = BROADBAND if noise_above else None
        noise, kind = background(sampler, rng, n, synthetic_noise, kinds,
                                 None if noise_alone or noise_above else group)
        if kind == "babble":
            min_snr = max(CROWD_MIN_SNR, babble_min_snr)
        if rng.random() < 0.15:  # a second noise for more varied backgrounds, 0-14 dB under the first
            second, _ = background(sampler, rng, n, synthetic_noise, kinds)
            noise = noise + second * (rng.uniform(0.2, 1.0) * rms(noise) / (rms(second) + 1e-12))
    if noise_above and not speech_alone:
        noise = above_band(rng, noise, rate, bw)
    target = speech
    if plan is not None:
        speech, target = plan.reverberate(rng, speech, reverb_p)
    elif rng.random() < reverb_p:
        rir, early = synthetic_rir(rng, rate)
        target = fft_convolve(speech, early)
        speech = fft_convolve(speech, rir)
    if noise_alone:     # noise alone: silence the speech
        speech = np.zeros_like(speech)
        target = np.zeros_like(target)
    elif not speech_alone:
        if snr is None:
            snr = draw_snr(rng, min_snr, low_snr_share)
        noise = noise * np.float32(noise_gain(speech, noise, snr, rate))
    mix = speech + noise
    if residual_db is not None and not speech_alone:
        target = with_residual(target, noise, rng, residual_db)
    spec_len = n
    freqs = np.fft.rfftfreq(spec_len, 1.0 / rate)
    eq, cutoff = random_eq(rng, freqs, rate)
    captured = CAPTURED_AT_SPEECH_BANDWIDTH if plan is None else 1.0 - mixer.recipe.narrowband_full_band
    if (cutoff is None and not noise_above and bw < 0.45 * rate
            and rng.random() < captured):
        # The whole mixture as a device of the speech's own bandwidth would
        # have captured it (16 kHz audio upsampled is common input to the
        # 48 kHz models): an empty top band must not unsettle the model.
        # Noise put above the band stays: cut there, it would be gone.
        cutoff = bw
        eq = band_edge(rng, freqs, cutoff, eq).astype(np.float32)
    mix_spec, target_spec = np.fft.rfft(mix) * eq, np.fft.rfft(target) * eq
    if cutoff is not None and rng.random() < UPSAMPLER_IMAGE:
        # The image is speech as well as noise, so the target carries it too;
        # the spectral terms of the loss ignore everything above the cutoff.
        edge = upsampler_edge(rng, freqs, cutoff)
        mix_spec = add_image(mix_spec, freqs, cutoff, *edge, aligned=plan is not None)
        target_spec = add_image(target_spec, freqs, cutoff, *edge, aligned=plan is not None)
    mix = np.fft.irfft(mix_spec, spec_len).astype(np.float32)
    target = np.fft.irfft(target_spec, spec_len).astype(np.float32)
    if cutoff is not None:
        bw = min(bw, cutoff)
    peak = np.max(np.abs(mix)) + 1e-9
    level = 10.0 ** (rng.uniform(-40.0, 0.0) / 20.0)
    g = level / peak
    mix, target = mix * g, target * g
    if plan is not None and plan.silence:
        mix, target = plan.silent_span(rng, mix, target)
    return mix, target, min(bw, rate / 2.0)


def with_residual(target, noise, rng, residual_db: float):
    """The target plus the noise lowered by residual_db to residual_db + 15 dB."""
    return target + noise * np.float32(10.0 ** (-rng.uniform(residual_db, residual_db + 15.0) / 20.0))


def make_batch(sampler: Sampler, rng, batch: int, n: int, reverb_p: float, babble_p: float = 0.0,
               babble_min_snr: float = -5.0, residual_db: Optional[float] = None, *,
               synthetic_noise: float = SYNTHETIC_NOISE, speech_only: float = SPEECH_ONLY,
               noise_only: float = NOISE_ONLY, low_snr_share: float = LOW_SNR_SHARE, mixer=None) -> Batch:
    """`batch` examples of make_example; every random draw comes from rng,
    so a batch is reproducible from the Generator's state."""
    noisy, clean, bws = [], [], []
    for _ in range(batch):
        x, y, bw = make_example(sampler, rng, n, reverb_p, babble_p, babble_min_snr, residual_db,
                                synthetic_noise=synthetic_noise, speech_only=speech_only,
                                noise_only=noise_only, low_snr_share=low_snr_share, mixer=mixer)
        noisy.append(x)
        clean.append(y)
        bws.append(bw)
    return Batch(np.stack(noisy), np.stack(clean), np.array(bws, dtype=np.float32))


def mixing_options(args) -> dict:
    """make_batch's keyword options from parsed command-line arguments
    (add_mixing_options), with the defaults for any the parser lacks; the
    recipe's mixer joins them when it is not the control."""
    from . import mixing_recipes
    mixer = mixing_recipes.from_args(args)
    return ({} if mixer.is_control else {"mixer": mixer}) | {
        "synthetic_noise": getattr(args, "synthetic_noise", SYNTHETIC_NOISE),
        "speech_only": getattr(args, "speech_only", SPEECH_ONLY),
        "noise_only": getattr(args, "noise_only", NOISE_ONLY),
        "low_snr_share": getattr(args, "low_snr_share", LOW_SNR_SHARE),
    }
