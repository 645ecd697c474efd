"""Rooms that exist: a bank of impulse responses of simulated shoebox rooms
(image-source method, pyroomacoustics) and of measured rooms, built once and
read by the mixer.

Each simulated room is a car cabin, an office, a living room or a meeting
room of random size, with its own absorption on each of the six surfaces
and an RT60 drawn from its kind's range (0.1-1.2 s in all). In every room a
talker stands near the microphone and FAR_POSITIONS other sources stand
further off (2-8 m where the room is that large), so that the speech and
its background, or a crowd's talkers, are in the same room at different
places. Simulation costs seconds a room, so the bank is made once (`rooms`
command, needs pyroomacoustics) from a seed and mapped by every worker:
drawing a room during mixing costs nothing.

Layout of a bank directory: bank.json (the rooms, where each response lies
in the sample files, the seed and the library version that built it) and
responses_<rate>.f32 per rate. Every response starts 40 samples before its
direct path (the support of the simulator's fractional-delay filter), so
early parts and whole responses line up in time.
"""
import hashlib
import json
import os
import re
import sys
from dataclasses import dataclass
from typing import List, Optional

import numpy as np

BANK_VERSION = 1
FAR_POSITIONS = 7
EARLY_S = 0.05           # the target keeps the direct path and the first 50 ms of reflections
MAX_RESPONSE_S = 1.6     # responses end here at the latest (RT60 of at most 1.2 s: 60 dB down by then)
LEAD_SAMPLES = 40        # kept before the direct path: half the fractional-delay filter
SIMULATION_RATE = 48000  # simulated once; lower rates are resampled from it
RT60_TOLERANCE = 0.08    # a room is simulated again with corrected absorption until this close
SOUND_SPEED = 343.0

# kind: weight, size ranges (m), RT60 range (s), talker's distance (m), far
# sources' distance (m). Cars are too small for anything at 2 m: their far
# sources are whatever fits.
ROOM_KINDS = {
    "car": dict(weight=0.15, size=((1.6, 2.2), (1.3, 1.6), (1.0, 1.3)), rt60=(0.1, 0.2),
                talker=(0.3, 0.8), far=(0.5, 2.0)),
    "office": dict(weight=0.3, size=((3.0, 7.0), (2.5, 5.0), (2.5, 3.2)), rt60=(0.25, 0.8),
                   talker=(0.3, 2.0), far=(2.0, 8.0)),
    "living room": dict(weight=0.25, size=((3.5, 7.0), (3.0, 5.5), (2.4, 3.0)), rt60=(0.3, 0.8),
                        talker=(0.3, 2.5), far=(2.0, 8.0)),
    "meeting room": dict(weight=0.3, size=((4.0, 12.0), (3.5, 9.0), (2.6, 4.0)), rt60=(0.4, 1.2),
                         talker=(0.5, 2.5), far=(2.0, 8.0)),
}
WALL_CLEARANCE = {"car": 0.15}  # metres kept from every surface (0.3 elsewhere)


def need_pyroomacoustics():
    try:
        import pyroomacoustics
    except ImportError:
        raise SystemExit(
            f"simulating rooms needs pyroomacoustics (PyPI), which {sys.executable} cannot import: make the "
            "project's environment with scripts/venv.sh train and run this command with the interpreter it "
            "prints. Training itself only reads the bank and runs on either interpreter.")
    return pyroomacoustics


def rt60_of(h: np.ndarray, rate: int) -> float:
    """Reverberation time of an impulse response: the slope of its Schroeder
    decay curve between -5 and -25 dB, extrapolated to 60 dB (T20)."""
    energy = np.cumsum(np.square(h[::-1], dtype=np.float64))[::-1]
    curve = 10.0 * np.log10(energy / energy[0] + 1e-300)
    i5, i25 = int(np.argmax(curve <= -5.0)), int(np.argmax(curve <= -25.0))
    if i25 <= i5 + 1:
        raise ValueError("the response does not decay by 25 dB")
    t = np.arange(i5, i25) / rate
    slope = np.polyfit(t, curve[i5:i25], 1)[0]
    return float(-60.0 / slope)


@dataclass
class Design:
    kind: str
    size: List[float]
    rt60: float
    mic: List[float]
    talker: List[float]
    far: List[List[float]]
    wall_weights: List[float]   # relative absorption of each surface (x0, x1, y0, y1, floor, ceiling)


def _place(rng, size, clearance, centre, distance, height):
    """A point inside the room (clearance from every surface) at a distance
    from `centre` drawn from `distance`, as near to it as the room allows;
    height drawn from `height`."""
    lo, hi = np.full(3, clearance), np.asarray(size) - clearance
    best = None
    for _ in range(50):
        d = rng.uniform(*distance)
        angle = rng.uniform(0.0, 2.0 * np.pi)
        z = rng.uniform(max(lo[2], height[0]), min(hi[2], height[1]))
        dz = z - centre[2]
        horizontal = np.sqrt(max(d * d - dz * dz, 0.0))
        p = np.array([centre[0] + horizontal * np.cos(angle), centre[1] + horizontal * np.sin(angle), z])
        inside = np.all(p >= lo) and np.all(p <= hi)
        if inside:
            return p.tolist()
        clipped = np.clip(p, lo, hi)
        if best is None or np.linalg.norm(clipped - centre) > np.linalg.norm(best - centre):
            best = clipped  # the room is smaller than the distance: the farthest point found
    return best.tolist()


def design_room(rng) -> Design:
    kinds = list(ROOM_KINDS)
    w = np.array([ROOM_KINDS[k]["weight"] for k in kinds])
    kind = kinds[int(rng.choice(len(kinds), p=w / w.sum()))]
    ranges = ROOM_KINDS[kind]
    size = [float(rng.uniform(*r)) for r in ranges["size"]]
    clearance = WALL_CLEARANCE.get(kind, 0.3)
    seated = (0.6, 0.9) if kind == "car" else (0.7, 1.6)
    mic = ([float(rng.uniform(clearance, s - clearance)) for s in size[:2]]
           + [float(rng.uniform(seated[0], min(seated[1], size[2] - clearance)))])
    talker = _place(rng, size, clearance, np.array(mic), ranges["talker"], (0.6, 1.8))
    far = [_place(rng, size, clearance, np.array(mic), ranges["far"], (0.1, size[2])) for _ in range(FAR_POSITIONS)]
    return Design(kind, size, float(rng.uniform(*ranges["rt60"])), mic, talker, far,
                  [float(v) for v in rng.uniform(0.4, 1.6, 6)])


def wall_absorption(design: Design, mean: float) -> List[float]:
    """Energy absorption per surface: the design's relative weights scaled so
    the area-weighted mean is `mean` (what Sabine's formula asks for), each
    kept within 0.01-0.99."""
    x, y, z = design.size
    areas = np.array([y * z, y * z, x * z, x * z, x * y, x * y])
    a = np.asarray(design.wall_weights) * mean * areas.sum() / np.dot(areas, design.wall_weights)
    return np.clip(a, 0.01, 0.99).tolist()


def simulate(design: Design, rate: int = SIMULATION_RATE):
    """(responses [talker, far...] cut to LEAD_SAMPLES before each direct
    path, RT60 measured on the talker's, absorption per surface). The
    absorption is corrected until the measured RT60 is within RT60_TOLERANCE
    of the design's: Sabine's formula misjudges a shoebox's image-source
    decay by up to 30 %. Raises ValueError when the room cannot reach it."""
    pra = need_pyroomacoustics()
    asked = design.rt60
    for _ in range(4):
        mean, order = pra.inverse_sabine(asked, design.size)
        absorption = wall_absorption(design, mean)
        walls = ("west", "east", "south", "north", "floor", "ceiling")
        materials = {w: pra.Material(a) for w, a in zip(walls, absorption)}
        room = pra.ShoeBox(design.size, fs=rate, materials=materials, max_order=int(order),
                           air_absorption=False)
        for p in [design.talker] + design.far:
            room.add_source(p)
        room.add_microphone(design.mic)
        room.compute_rir()
        raw = [np.asarray(room.rir[0][i], dtype=np.float64) for i in range(1 + len(design.far))]
        responses = [_trim(h, rate, np.linalg.norm(np.subtract(p, design.mic)))
                     for h, p in zip(raw, [design.talker] + design.far)]
        measured = rt60_of(responses[0], rate)
        if abs(measured / design.rt60 - 1.0) <= RT60_TOLERANCE:
            return responses, measured, absorption
        asked = asked * design.rt60 / measured
    raise ValueError(f"{design.kind} of {design.size}: RT60 {design.rt60:.2f} s not reached")


def _trim(h: np.ndarray, rate: int, distance: float) -> np.ndarray:
    """h from LEAD_SAMPLES before its direct path until it has decayed."""
    direct = int(round(distance / SOUND_SPEED * rate)) + LEAD_SAMPLES
    window = h[max(0, direct - LEAD_SAMPLES): direct + 2 * LEAD_SAMPLES]
    peak = max(0, direct - LEAD_SAMPLES) + int(np.argmax(np.abs(window)))
    h = h[max(0, peak - LEAD_SAMPLES):]
    return h[:decayed_length(h, rate)]


def decayed_length(h: np.ndarray, rate: int, db: float = 60.0) -> int:
    """Samples until h's remaining energy is `db` below its whole energy (at
    most MAX_RESPONSE_S): the rest is inaudible under the rest of the mixture."""
    energy = np.cumsum(np.square(h[::-1], dtype=np.float64))[::-1]
    below = np.nonzero(energy <= energy[0] * 10.0 ** (-db / 10.0))[0]
    return int(min(below[0] if len(below) else len(h), MAX_RESPONSE_S * rate))


def resample(h: np.ndarray, rate_in: int, rate_out: int) -> np.ndarray:
    if rate_in == rate_out:
        return h
    from fractions import Fraction
    from scipy.signal import resample_poly
    f = Fraction(rate_out, rate_in)
    return resample_poly(h, f.numerator, f.denominator)


def read_measured(directory: str):
    """[(name, licence, samples, rate)] of the measured responses listed in
    directory/manifest.csv (path, licence)."""
    import csv
    import soundfile as sf
    out = []
    with open(os.path.join(directory, "manifest.csv"), newline="") as f:
        for row in csv.DictReader(f):
            x, rate = sf.read(os.path.join(directory, row["path"]), dtype="float64", always_2d=True)
            out.append((row["path"], row["licence"], x[:, 0], rate))
    return out


def build_bank(out: str, seed: int, count: int, rates, measured_dir: Optional[str] = None, log=print):
    """Writes a bank of `count` simulated rooms (reproducible from `seed`) and
    the measured responses of `measured_dir` into the directory `out`."""
    pra = need_pyroomacoustics()
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(seed)
    files = {r: open(os.path.join(out, f"responses_{r}.f32.tmp"), "wb") for r in rates}
    offsets = {r: 0 for r in rates}
    digest = hashlib.sha256()

    def store(h, rate_in, direct_at_one):
        """h at every rate: the talker's with its direct path at 1 (at that
        rate: a lower one spreads the pulse), a far place's at unit energy
        (the mixer sets the level of whatever stands there)."""
        placed = {}
        for r in rates:
            x = resample(h, rate_in, r)
            if direct_at_one:
                x = x / np.max(np.abs(x[:int(0.005 * r) + 1]))
            else:
                x = x / np.sqrt(np.sum(x * x))
            x = x.astype("<f4")
            files[r].write(x.tobytes())
            digest.update(x.tobytes())
            placed[str(r)] = [offsets[r], len(x)]
            offsets[r] += len(x)
        return placed

    rooms, measured = [], []
    found = read_measured(measured_dir) if measured_dir else []  # before the long part: a bad folder fails now
    while len(rooms) < count:
        design = design_room(rng)
        try:
            responses, rt60, absorption = simulate(design)
        except ValueError as e:
            log(f"  redrawn: {e}")
            continue
        rooms.append({"kind": design.kind, "size": design.size, "absorption": absorption,
                      "rt60_asked": design.rt60, "rt60": rt60, "mic": design.mic, "talker": design.talker,
                      "far": design.far,
                      "responses": [store(h, SIMULATION_RATE, i == 0) for i, h in enumerate(responses)]})
        log(f"room {len(rooms)}/{count}: {design.kind} {'x'.join(f'{s:.1f}' for s in design.size)} m, "
            f"RT60 {rt60:.2f} s (asked {design.rt60:.2f})")
    for name, licence, h, rate in found:
        h = h[:decayed_length(h, rate)]
        measured.append({"name": name, "licence": licence, "rt60": rt60_of(h, rate),
                         "responses": [store(h, rate, True)]})
        log(f"measured {name}: RT60 {measured[-1]['rt60']:.2f} s")
    for r, f in files.items():
        f.close()
        os.replace(f.name, os.path.join(out, f"responses_{r}.f32"))
    info = {"version": BANK_VERSION, "seed": seed, "count": count, "rates": list(rates),
            "pyroomacoustics": pra.__version__, "digest": digest.hexdigest()[:16], "rooms": rooms,
            "measured": measured}
    with open(os.path.join(out, "bank.json.tmp"), "w") as f:
        json.dump(info, f)
    os.replace(os.path.join(out, "bank.json.tmp"), os.path.join(out, "bank.json"))
    return info


def fft_size(n: int) -> int:
    """The smallest 2^a 3^b 5^c of at least n: as fast to transform as a
    power of two, and up to half as long."""
    best = 1 << int(np.ceil(np.log2(max(n, 1))))
    p5 = 1
    while p5 < best:
        p35 = p5
        while p35 < best:
            size = p35 << max(0, int(np.ceil(np.log2(n / p35))))
            best = min(best, size)
            p35 *= 3
        p5 *= 5
    return best


def convolve(x: np.ndarray, responses, signals=None) -> np.ndarray:
    """len(x) samples of x * responses[0], or of the sum of signals[i] *
    responses[i] when signals are given (one inverse transform for all)."""
    signals = [x] if signals is None else signals
    n = len(signals[0])
    m = fft_size(n + max(len(h) for h in responses) - 1)
    product = sum(np.fft.rfft(s, m) * np.fft.rfft(h, m) for s, h in zip(signals, responses))
    return np.fft.irfft(product, m)[:n].astype(np.float32)


@dataclass
class Room:
    """One room as the mixer uses it: the talker's whole response and its
    early part (the target), and the responses of places further off."""
    name: str
    talker: np.ndarray
    early: np.ndarray
    far: List[np.ndarray]


class RoomBank:
    def __init__(self, directory: str, rate: int, exclude_licence: Optional[str] = None):
        self.info = self.read_info(directory)
        if str(rate) not in {str(r) for r in self.info["rates"]}:
            raise SystemExit(f"the room bank {directory} holds no responses at {rate} Hz "
                             f"(it has {self.info['rates']}): build it with --rates including {rate}")
        self.rate = rate
        self.samples = np.memmap(os.path.join(directory, f"responses_{rate}.f32"), dtype="<f4", mode="r")
        self.rooms = self.info["rooms"]
        pattern = re.compile(exclude_licence, re.I) if exclude_licence else None
        self.measured = [m for m in self.info["measured"] if not (pattern and pattern.search(m["licence"]))]
        if not self.rooms:
            raise SystemExit(f"the room bank {directory} holds no simulated rooms")
        self.everything = np.arange(len(self.rooms))
        # rooms of every kind but one, by the kind left out
        kinds = {r["kind"] for r in self.rooms}
        self.by_kind = {k: np.array([i for i, r in enumerate(self.rooms) if r["kind"] != k]) for k in kinds}
        self.by_kind = {k: v for k, v in self.by_kind.items() if len(v)}

    @staticmethod
    def read_info(directory: str) -> dict:
        path = os.path.join(directory, "bank.json")
        if not os.path.exists(path):
            raise SystemExit(f"{path} missing: build the bank with `corvane_train rooms --out {directory}` "
                             "(needs pyroomacoustics)")
        with open(path) as f:
            return json.load(f)

    def response(self, placed) -> np.ndarray:
        off, n = placed[str(self.rate)]
        return np.asarray(self.samples[off:off + n], dtype=np.float32)

    def early(self, h: np.ndarray) -> np.ndarray:
        """h up to EARLY_S after its direct path (the loudest of its first 5 ms)."""
        e = h.copy()
        e[int(np.argmax(np.abs(h[:int(0.005 * self.rate) + 1]))) + int(EARLY_S * self.rate):] = 0.0
        return e

    def draw(self, rng, measured_share: float = 0.0, exclude_kind: Optional[str] = None) -> Room:
        """A room of the bank: with probability measured_share a measured one
        (its response stands for every place: one was measured), else a
        simulated one (not of exclude_kind, when the bank has others)."""
        if self.measured and measured_share > 0.0 and rng.random() < measured_share:
            m = self.measured[int(rng.integers(len(self.measured)))]
            h = self.response(m["responses"][0])
            # A source further off in the same hall: the same tail, its direct sound 6-16 dB weaker.
            far = h.copy()
            far[:int(0.003 * self.rate)] *= np.float32(10.0 ** (-rng.uniform(6.0, 16.0) / 20.0))
            return Room(m["name"], h, self.early(h), [far / np.float32(np.sqrt(np.sum(far * far)))])
        choices = self.by_kind.get(exclude_kind, self.everything)
        index = int(choices[int(rng.integers(len(choices)))])
        room = self.rooms[index]
        h = self.response(room["responses"][0])
        return Room(f"{room['kind']} {index}", h, self.early(h), [self.response(p) for p in room["responses"][1:]])


def add_arguments(p):
    p.add_argument("--out", required=True, help="bank directory (outside the repository)")
    p.add_argument("--seed", type=int, default=0, help="the bank is the same for the same seed and count")
    p.add_argument("--count", type=int, default=256, help="simulated rooms")
    p.add_argument("--rates", default="16000,48000")
    p.add_argument("--measured", metavar="DIR", help="measured responses to add (a folder with manifest.csv: "
                                                     "path, licence), e.g. the shared data's train/rir")


def bank_command(args):
    from .paths import inside_repo
    if inside_repo(args.out):
        raise SystemExit("--out must be outside the repository")
    if args.count < 1:
        raise SystemExit(f"--count {args.count}: must be at least 1")
    info = build_bank(args.out, args.seed, args.count, [int(r) for r in args.rates.split(",")], args.measured)
    print(f"wrote {args.out}: {len(info['rooms'])} rooms, {len(info['measured'])} measured, digest {info['digest']}")
