"""Backgrounds built from the corpus's real recordings and its speech.

A scene is 1-3 noise recordings of different scene classes (when the corpus
names them) layered at random levels, e.g. a crowd over an air conditioner
over traffic. Each layer is a random segment (a short recording looped or
placed once at a random start), coloured by its own random EQ and band
limits, machines and vehicles run 0.8-1.25 times as fast, and most layers
are heard from a place in the talker's room. Little real material thus
makes many backgrounds.

A crowd is 4-30 other talkers of the training speech (never the target's
speaker) spread over the far places of the talker's room: diffuse and
reverberant babble, at levels that leave the target the loudest voice.
"""
from typing import List, Optional

import numpy as np

from . import mixing, perturb
from .rooms import convolve

LAYERS = (1, 2, 3)
LAYER_P = (0.4, 0.35, 0.25)
SECOND_LAYER_DB = (0.0, 12.0)   # each further layer this far under the first
MACHINE_WORDS = ("vehicle", "engine", "car", "hvac", "fan", "appliance", "machine")
MACHINE_SPEED = (0.8, 1.25)
MACHINE_SPEED_SHARE = 0.7
LOOPED = 0.5                    # short recordings looped rather than heard once
IN_ROOM = 0.7                   # layers heard from a place in the room
HIGH_PASS = 0.2                 # layers with their lows cut (40-300 Hz)
CROWD_TALKERS = (4, 30)
CROWD_SNR = (-5.0, 5.0)
LOUDEST_MARGIN_DB = 1.0         # the target at least this much above the loudest other talker
TALKER_DB = (-6.0, 0.0)         # each talker's level relative to the others


def scene_class(item) -> Optional[str]:
    """The item's scene class, where the corpus gives noise one."""
    return getattr(item, "scene", None)


def is_machine(scene: Optional[str]) -> bool:
    return bool(scene) and any(w in scene.lower() for w in MACHINE_WORDS)


def draw_noise(sampler, rng, avoid_classes=(), avoid_items=()):
    """A noise item as the sampler draws them, of a class not in
    avoid_classes while the corpus has others, and not one of avoid_items
    (a few tries). A sampler that draws by scene class gets the class from
    its shares among those left."""
    if hasattr(sampler, "classes"):
        classes = [c for c in sampler.classes if c not in avoid_classes] or list(sampler.classes)
        p = np.array([sampler.class_shares[c] for c in classes], dtype=np.float64)

        def draw():
            return sampler.noise_file(rng, classes[int(rng.choice(len(classes), p=p / p.sum()))])
    else:
        def draw():
            return sampler.noise[int(rng.choice(len(sampler.noise), p=sampler.noise_p))]
    item = draw()
    for _ in range(7):
        if id(item) not in avoid_items and scene_class(item) not in avoid_classes:
            break
        item = draw()
    return item


def segment(sampler, rng, item, n: int) -> np.ndarray:
    """n samples of the item from a random start; a shorter item is looped
    from a random phase, or (half of the time) heard once at a random start."""
    if item.length >= n:
        start = int(rng.integers(0, item.length - n + 1))
        return sampler.corpus.samples(item, start, n)
    x = sampler.corpus.samples(item, 0, item.length)
    if rng.random() < LOOPED:
        phase = int(rng.integers(0, item.length))
        return np.tile(np.roll(x, -phase), -(-n // item.length))[:n]
    out = np.zeros(n, dtype=np.float32)
    at = int(rng.integers(0, n - item.length + 1))
    out[at:at + item.length] = x
    return out


def coloured(rng, x: np.ndarray, rate: int) -> np.ndarray:
    """x through a random EQ (the mixer's tilt, peaks and low-pass) and,
    sometimes, a high-pass."""
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    gain, _ = mixing.random_eq(rng, freqs, rate)
    if rng.random() < HIGH_PASS:
        gain = gain / np.sqrt(1.0 + (rng.uniform(40.0, 300.0) / np.maximum(freqs, 1.0)) ** 8)
    return np.fft.irfft(np.fft.rfft(x) * gain, len(x)).astype(np.float32)


def layer(sampler, rng, item, n: int) -> np.ndarray:
    rate = sampler.corpus.rate
    factor = 1.0
    if is_machine(scene_class(item)) and rng.random() < MACHINE_SPEED_SHARE:
        factor = float(np.exp(rng.uniform(*np.log(MACHINE_SPEED))))
    x = segment(sampler, rng, item, int(round(n * factor)))
    if factor != 1.0:
        x = perturb.resample(x, n)
    return coloured(rng, x, rate)


def scene(sampler, rng, n: int, room=None) -> np.ndarray:
    """A background of 1-3 recordings of different classes (see above)."""
    count = int(rng.choice(LAYERS, p=LAYER_P))
    out, classes, items = None, set(), set()
    places = list(range(len(room.far))) if room is not None else []
    for _ in range(count):
        item = draw_noise(sampler, rng, classes, items)
        items.add(id(item))
        if scene_class(item):
            classes.add(scene_class(item))
        x = layer(sampler, rng, item, n)
        if places and rng.random() < IN_ROOM:
            x = convolve(x, [room.far[places.pop(int(rng.integers(len(places))))]])
        if out is None:
            out = x
        else:
            level = 10.0 ** (-rng.uniform(*SECOND_LAYER_DB) / 20.0)
            out = out + x * np.float32(level * mixing.rms(out) / (mixing.rms(x) + 1e-12))
    return out


def crowd(sampler, rng, n: int, target_group: int, room):
    """(babble of other talkers in the room's far places, the lowest SNR that
    keeps the target LOUDEST_MARGIN_DB over the loudest of them)."""
    rate = sampler.corpus.rate
    count = int(rng.integers(CROWD_TALKERS[0], CROWD_TALKERS[1] + 1))
    places: List[Optional[np.ndarray]] = [None] * len(room.far)
    loudest = 0.0
    speakers = set()
    for _ in range(count):
        # each talker another person while the corpus has enough of them
        for _ in range(4):
            voice, _, group = sampler.speech(rng, n, exclude_group=target_group)
            if group not in speakers:
                break
        speakers.add(group)
        power = mixing.active_power(voice, rate)
        if power <= 1e-12:
            continue
        gain = 10.0 ** (rng.uniform(*TALKER_DB) / 20.0) / np.sqrt(power)
        loudest = max(loudest, gain * gain * power)
        p = int(rng.integers(len(places)))
        places[p] = voice * np.float32(gain) if places[p] is None else places[p] + voice * np.float32(gain)
    used = [p for p, voices in enumerate(places) if voices is not None]
    if not used:
        return np.zeros(n, dtype=np.float32), CROWD_SNR[0]
    # far responses have unit energy: each voice keeps about its power
    out = convolve(None, [room.far[p] for p in used], [places[p] for p in used])
    total = float(np.mean(np.square(out, dtype=np.float64)))
    if total <= 0.0:
        return out, CROWD_SNR[0]
    return out, LOUDEST_MARGIN_DB + 10.0 * np.log10(loudest / total)
