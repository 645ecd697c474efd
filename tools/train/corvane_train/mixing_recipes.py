"""Mixing recipes: named sets of the mixer's newer behaviours, so a campaign
can train the old recipe (the control) and a new one from the same seed.

  1  the mixer as it was: exponential-decay rooms, single corpus noises,
     nine in ten narrowband voices over noise cut to their band. Its
     mixtures are drawn exactly as before these options existed.
  2  rooms from a bank of simulated and measured rooms, with the noise in
     the talker's room; scenes of 1-3 real recordings; crowds of 4-30
     training talkers at -5..5 dB; speed and pitch perturbation of the
     speech; held vowels and sung phrases (speech only); harmonic machine
     noise alone (noise only); half of the narrowband voices over
     full-band noise; a tenth of the mixtures beginning with, or pausing
     in, digital silence.

Every share is also a run option of its own (add_options), which overrides
the recipe's value; a run records its options, so a resume mixes alike.
"""
import argparse
import re
import time
from dataclasses import dataclass, fields, replace
from typing import Optional

import numpy as np

from . import backgrounds, mixing, noisegen, perturb, vowels
from .rooms import Room, RoomBank, convolve


@dataclass(frozen=True)
class Recipe:
    name: str = "1"
    rooms: str = "decay"              # "decay" or a room bank directory
    measured_rooms: float = 0.0       # share of rooms that are measured ones (when the bank has them)
    noise_in_room: float = 0.0        # share of mixtures whose noise is placed in the talker's room
    scenes: float = 0.0               # share of corpus backgrounds layered as scenes
    crowd: float = 0.0                # share of mixtures with speech whose background is a crowd
    speed_perturb: float = 0.0        # share of voices played 0.9-1.1 times as fast
    pitch_perturb: float = 0.0        # share of voices shifted 0.9-1.1 times in pitch
    held_vowels: float = 0.0          # share of mixtures that are a held vowel or sung phrase alone
    tonal_noise_only: float = 0.0     # share of noise-only mixtures that are a hum, engine or fan
    narrowband_full_band: float = round(1.0 - mixing.CAPTURED_AT_SPEECH_BANDWIDTH, 9)
    silence: float = 0.0              # share of mixtures that begin with, or pause in, digital silence

    @property
    def is_control(self) -> bool:
        return self == RECIPES["1"]


RECIPES = {
    "1": Recipe(),
    "2": Recipe(name="2", rooms="", measured_rooms=0.15, noise_in_room=0.6, scenes=1.0, crowd=0.15,
                speed_perturb=0.3, pitch_perturb=0.3, held_vowels=0.04, tonal_noise_only=0.5,
                narrowband_full_band=0.5, silence=0.1),
}
SHARES = [f.name for f in fields(Recipe) if f.type is float]
PERTURBATION = (0.9, 1.1)
TONAL = ("hum", "engine", "fan")
# Silent spans: what a desktop stream holds before the microphone opens or
# while it is muted. Without them every mixture starts from the network's
# zero state on sound, and after real silence the recurrent state sits where
# training never left it, letting noise through for seconds.
SILENCE_SECONDS = (0.1, 2.0)
SILENCE_AT_START = 0.5              # share of spans that open the mixture; the rest pause it
SILENCE_LOW_LEVEL = 0.3             # share of spans holding white noise at SILENCE_LOW_DBFS, not zeros
SILENCE_LOW_DBFS = (-80.0, -60.0)
SILENCE_SOUND_AFTER_S = 0.5         # sound after the span, at least: recovering is what is learnt


def add_options(parser):
    parser.add_argument("--recipe", choices=sorted(RECIPES), default="1",
                        help="mixing recipe: 1 the mixer as it was (control), 2 rooms, scenes, crowds, "
                             "perturbed speech and held vowels (see corvane_train/mixing_recipes.py)")
    parser.add_argument("--rooms", default=None, metavar="decay|BANK",
                        help="room responses: 'decay' (exponential decay, recipe 1) or a bank directory made "
                             "by the rooms command (recipe 2 needs one)")
    helps = {
        "measured_rooms": "share of rooms drawn from the bank's measured responses",
        "noise_in_room": "share of mixtures whose noise is heard from places in the talker's room",
        "scenes": "share of corpus backgrounds built of 1-3 recordings of different classes",
        "crowd": "share of mixtures with speech over a crowd of 4-30 training talkers at -5..5 dB",
        "speed_perturb": "share of voices played 0.9-1.1 times as fast",
        "pitch_perturb": "share of voices shifted 0.9-1.1 times in pitch at the same tempo",
        "held_vowels": "share of mixtures that are a held vowel or a sung phrase, without noise",
        "tonal_noise_only": "share of noise-only mixtures that are a hum, an engine or a fan",
        "narrowband_full_band": "share of narrowband voices whose noise keeps its full band",
        "silence": "share of mixtures that begin with, or pause in, 0.1-2 s of digital silence (a third of "
                   "the spans white noise at -80..-60 dBFS), the target silent there too",
    }
    resumed = {"silence"}  # options a run gained after runs of the recipe began
    for name in SHARES:
        parser.add_argument("--" + name.replace("_", "-"), type=float, default=None,
                            help=helps[name] + (" (default: the recipe's, and on --resume the run's own)"
                                                if name in resumed else " (default: the recipe's)"))


_built = {}


def from_args(args) -> "Mixer":
    """The mixer of the options (cached: a run asks for it every step)."""
    name = getattr(args, "recipe", "1")
    recipe = RECIPES[name]
    given = {k: getattr(args, k, None) for k in SHARES}
    recipe = replace(recipe, **{k: v for k, v in given.items() if v is not None})
    rooms = getattr(args, "rooms", None)
    if rooms is not None:
        recipe = replace(recipe, rooms=rooms)
    for k in SHARES:
        if not 0.0 <= getattr(recipe, k) <= 1.0:
            raise SystemExit(f"--{k.replace('_', '-')} {getattr(recipe, k):g}: must be a share from 0 to 1")
    if not recipe.rooms:
        raise SystemExit(f"recipe {name} places the mixtures in rooms of a bank: give --rooms BANK (made by "
                         "`corvane_train rooms`, which needs pyroomacoustics) or --rooms decay for the "
                         "exponential-decay responses of recipe 1")
    key = (recipe, getattr(args, "exclude_licence", None))
    if key not in _built:
        _built[key] = Mixer(*key)
    return _built[key]


def recorded(args) -> dict:
    """What a run records beyond its options: the room bank's identity (a
    bank rebuilt under the same path would mix other rooms)."""
    mixer = from_args(args)
    return {} if mixer.is_control or mixer.bank_info is None else {"room_bank": mixer.bank_info["digest"]}


class Mixer:
    """A recipe with its room bank loaded; make_example asks it for a Plan
    per mixture. None of its methods run for recipe 1's control."""

    def __init__(self, recipe: Recipe, exclude_licence: Optional[str]):
        self.recipe, self.exclude_licence = recipe, exclude_licence
        self.bank_info = None if recipe.rooms == "decay" else RoomBank.read_info(recipe.rooms)
        self.banks = {}  # by rate, mapped when first mixed at it

    def bank(self, rate: int):
        if self.bank_info is None:
            return None
        if rate not in self.banks:
            self.banks[rate] = RoomBank(self.recipe.rooms, rate, self.exclude_licence)
        return self.banks[rate]

    @property
    def is_control(self) -> bool:
        return self.recipe.is_control

    def plan(self, sampler, rng, n: int, noise_alone: bool) -> "Plan":
        return Plan(self, sampler, rng, n, noise_alone)


class Plan:
    """One mixture's draws of the newer behaviours, in a fixed order."""

    def __init__(self, mixer: Mixer, sampler, rng, n: int, noise_alone: bool):
        r = mixer.recipe
        self.mixer, self.sampler, self.n = mixer, sampler, n
        self.held = not noise_alone and rng.random() < r.held_vowels
        self.crowd = not noise_alone and not self.held and rng.random() < r.crowd
        self.tonal = noise_alone and rng.random() < r.tonal_noise_only
        self.noise_in_room = rng.random() < r.noise_in_room
        self.room = self.draw_room(rng, crowd=self.crowd)
        # Drawn only when the recipe has silent spans: at share 0 a mixture
        # takes the draws it took before the option existed.
        self.silence = r.silence > 0.0 and rng.random() < r.silence

    def draw_room(self, rng, crowd: bool):
        rate = self.sampler.corpus.rate
        bank = self.mixer.bank(rate)
        if bank is None:  # exponential-decay responses; a crowd's places are their own rooms' tails
            rir, early = mixing.synthetic_rir(rng, rate)
            far = [mixing.synthetic_rir(rng, rate)[0] for _ in range(2)]
            return Room("decay", rir, early, [h / np.float32(np.sqrt(np.sum(h * h))) for h in far])
        # Crowds stand 2-8 m away at places of their own: not in a car, nor in
        # a measured room (which has one place).
        if crowd:
            return bank.draw(rng, 0.0, exclude_kind="car")
        return bank.draw(rng, self.mixer.recipe.measured_rooms)

    def speech(self, rng):
        """(speech, bandwidth, group) as Sampler.speech gives them, perhaps
        faster or slower, higher or lower, or a held vowel."""
        r, n, rate = self.mixer.recipe, self.n, self.sampler.corpus.rate
        speed = float(rng.uniform(*PERTURBATION)) if rng.random() < r.speed_perturb else 1.0
        shift = float(rng.uniform(*PERTURBATION)) if rng.random() < r.pitch_perturb else 1.0
        x, bw, group = self.sampler.speech(rng, int(round(n * speed)))
        if speed != 1.0:
            x = perturb.resample(x, n)
        if shift != 1.0:
            x = perturb.pitch(x, shift, rate)
        bw = min(bw * speed * shift, rate / 2.0)
        if self.held:
            held = vowels.held_vowel(rng, x, rate, n)
            if held is not None:
                x = held
            else:
                self.held = False
        return x, bw, group

    @property
    def speech_only(self) -> bool:
        return self.held

    def place(self, rng, x: np.ndarray, room) -> np.ndarray:
        """x heard from one of the room's far places (as it is without a room)."""
        if room is None:
            return x
        return convolve(x, [room.far[int(rng.integers(len(room.far)))]])

    def background(self, rng, target_group: int, broadband_only: bool, noise_alone: bool, synthetic: float):
        """(noise, lowest SNR, SNR drawn here or None for the mixer's draw).
        synthetic: share of generated noises among the other backgrounds."""
        r, n, rate = self.mixer.recipe, self.n, self.sampler.corpus.rate
        room = self.room if self.noise_in_room else None
        if self.tonal:
            kind = TONAL[int(rng.integers(len(TONAL)))]
            return self.place(rng, noisegen.GENERATORS[kind](rng, rate, n), room), mixing.SNR_LOW, None
        if self.crowd and not broadband_only and len(self.sampler.groups) > 1:
            noise, floor = backgrounds.crowd(self.sampler, rng, n, target_group, self.room)
            lo = min(max(floor, backgrounds.CROWD_SNR[0]), backgrounds.CROWD_SNR[1])
            return noise, lo, float(rng.uniform(lo, backgrounds.CROWD_SNR[1]))
        kinds = mixing.BROADBAND if broadband_only else None
        keep_out = None if noise_alone or broadband_only else target_group
        if rng.random() < synthetic:
            noise, kind = mixing.background(self.sampler, rng, n, 1.0, kinds, keep_out)
            floor = mixing.CROWD_MIN_SNR if kind == "babble" else mixing.SNR_LOW
            return self.place(rng, noise, room), floor, None
        if rng.random() < r.scenes:
            return backgrounds.scene(self.sampler, rng, n, room), mixing.SNR_LOW, None
        return self.place(rng, self.sampler.noise_segment(rng, n), room), mixing.SNR_LOW, None

    def silent_span(self, rng, mix: np.ndarray, target: np.ndarray):
        """(mix, target) with a span of SILENCE_SECONDS at the start or inside
        (SILENCE_SOUND_AFTER_S of sound left after it) where the target is
        exactly zero and the input too, or faint white noise. Applied to the
        mixture as it reaches the network, after its level is set, so the
        zeros are exact and the faint noise is at its level in dBFS."""
        rate, n = self.sampler.corpus.rate, len(mix)
        after = int(SILENCE_SOUND_AFTER_S * rate)
        longest = min(int(SILENCE_SECONDS[1] * rate), n - after)
        if longest < 1:  # too short a mixture to hold a span and sound after it
            return mix, target
        length = int(rng.uniform(min(int(SILENCE_SECONDS[0] * rate), longest), longest))
        start = 0 if rng.random() < SILENCE_AT_START else int(rng.integers(0, n - after - length + 1))
        faint = rng.random() < SILENCE_LOW_LEVEL
        level = 10.0 ** (rng.uniform(*SILENCE_LOW_DBFS) / 20.0)
        mix, target = mix.copy(), target.copy()
        mix[start:start + length] = rng.standard_normal(length) * level if faint else 0.0
        target[start:start + length] = 0.0
        return mix, target

    def reverberate(self, rng, speech: np.ndarray, reverb_p: float):
        """(speech as the microphone hears it, target): in the room with
        probability reverb_p (target: the direct path and first 50 ms)."""
        if rng.random() < reverb_p:
            return convolve(speech, [self.room.talker]), convolve(speech, [self.room.early])
        return speech, speech


def sources(args) -> list:
    """The measured rooms a run mixes with, as an export lists its sources."""
    mixer = from_args(args)
    if mixer.bank_info is None or mixer.recipe.measured_rooms <= 0.0:
        return []
    pattern = re.compile(mixer.exclude_licence, re.I) if mixer.exclude_licence else None
    return [{"source": f"room response {m['name']}", "licence": m["licence"]} for m in mixer.bank_info["measured"]
            if not (pattern and pattern.search(m["licence"]))]


def describe(args) -> str:
    """One log line: the recipe and every share as it is mixed."""
    mixer = from_args(args)
    r = mixer.recipe
    shares = " ".join(f"{k.replace('_', '-')} {getattr(r, k):g}" for k in SHARES)
    rooms = "decay" if mixer.bank_info is None else (
        f"bank {r.rooms} ({len(mixer.bank_info['rooms'])} rooms, {len(mixer.bank_info['measured'])} measured, "
        f"seed {mixer.bank_info['seed']}, digest {mixer.bank_info['digest']})")
    return f"mixing recipe {r.name}: rooms {rooms}; {shares}"


def bench_command(args):
    """Mixing cost per second of audio of the given options against recipe
    1's defaults, alternating batch by batch so both see the same machine."""
    from .__main__ import add_mixing_options
    corpus = mixing.Corpus(args.corpus, args.rate, args.exclude_licence)
    sampler = mixing.Sampler(corpus, "train")
    n = int(args.seconds * args.rate)
    defaults = argparse_defaults(add_mixing_options)
    runs = {"recipe 1 (defaults)": (defaults, mixing.mixing_options(defaults)),
            "given": (args, mixing.mixing_options(args))}
    rngs = {k: np.random.default_rng(args.seed) for k in runs}
    cpu = {k: 0.0 for k in runs}
    for k, (a, options) in runs.items():  # warm up: caches, the bank's pages
        mixing.make_batch(sampler, rngs[k], 2, n, a.reverb, a.babble, a.babble_min_snr, **options)
    for _ in range(args.batches):
        for k, (a, options) in runs.items():
            t0 = time.process_time()
            mixing.make_batch(sampler, rngs[k], args.batch, n, a.reverb, a.babble, a.babble_min_snr, **options)
            cpu[k] += time.process_time() - t0
    audio = args.batches * args.batch * args.seconds
    base = cpu["recipe 1 (defaults)"] / audio
    print(describe(args))
    for k in runs:
        print(f"{k}: {1000 * cpu[k] / audio:.1f} ms of CPU per second of audio at {args.rate} Hz "
              f"({cpu[k] / audio / base:.2f} x recipe 1)")


def argparse_defaults(add):
    p = argparse.ArgumentParser()
    add(p)
    return p.parse_args([])
