"""Rooms: the reverberation time measure, simulated rooms that reach the
RT60 asked for, and the bank the mixer reads (reproducible from its seed,
filtered by licence, responses aligned on their direct path).

The simulation needs pyroomacoustics, which Debian's interpreter lacks:
those tests are skipped there and run in the project's environment
(scripts/venv.sh train), where CORVANE_REQUIRE_ROOMS=1 makes a missing
library a failure instead of a skip."""
import csv
import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import rooms  # noqa: E402

try:
    import pyroomacoustics  # noqa: F401
    SIMULATES = True
except ImportError:
    SIMULATES = False
    if os.environ.get("CORVANE_REQUIRE_ROOMS") == "1":
        raise


def decaying_noise(rng, rt60, rate, seconds=None):
    """Gaussian noise whose energy falls 60 dB in rt60 seconds."""
    n = int((seconds or 1.5 * rt60) * rate)
    t = np.arange(n) / rate
    return rng.standard_normal(n) * 10.0 ** (-3.0 * t / rt60)


class Rt60Test(unittest.TestCase):
    def test_measures_the_decay_of_known_responses(self):
        rng = np.random.default_rng(0)
        for rt60, rate in ((0.1, 16000), (0.4, 48000), (1.2, 16000), (2.4, 48000)):
            with self.subTest(rt60=rt60, rate=rate):
                self.assertAlmostEqual(rooms.rt60_of(decaying_noise(rng, rt60, rate), rate), rt60, delta=0.05 * rt60)


def write_measured(directory, rng):
    """Two measured responses (FLAC) and their manifest: one free, one non-commercial."""
    import soundfile as sf
    rows = []
    for name, rt60, licence in (("hall.flac", 0.9, "CC0-1.0"), ("club.flac", 0.5, "CC-BY-NC-SA-3.0")):
        h = decaying_noise(rng, rt60, 44100)
        h[0] = 4.0 * np.max(np.abs(h[1:]))  # a direct path over the tail
        sf.write(os.path.join(directory, name), h / np.max(np.abs(h)) * 0.9, 44100, subtype="PCM_24")
        rows.append({"path": name, "licence": licence})
    with open(os.path.join(directory, "manifest.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["path", "licence"])
        w.writeheader()
        w.writerows(rows)


class DesignTest(unittest.TestCase):
    def test_rooms_of_each_kind_hold_their_talker_and_far_places(self):
        rng = np.random.default_rng(5)
        designs = [rooms.design_room(rng) for _ in range(600)]
        weights = {k: v["weight"] for k, v in rooms.ROOM_KINDS.items()}
        for kind, weight in weights.items():
            of_kind = [d for d in designs if d.kind == kind]
            self.assertAlmostEqual(len(of_kind) / len(designs), weight / sum(weights.values()), delta=0.05)
            ranges = rooms.ROOM_KINDS[kind]
            clearance = rooms.WALL_CLEARANCE.get(kind, 0.3) - 1e-9
            far_enough = []
            for d in of_kind:
                with self.subTest(kind=kind):
                    self.assertTrue(ranges["rt60"][0] <= d.rt60 <= ranges["rt60"][1])
                    for point in [d.mic, d.talker] + d.far:
                        self.assertTrue(np.all(np.asarray(point) >= clearance))
                        self.assertTrue(np.all(np.asarray(point) <= np.asarray(d.size) - clearance))
                    talker = np.linalg.norm(np.subtract(d.talker, d.mic))
                    self.assertLessEqual(talker, ranges["talker"][1] + 1e-9)
                    far = [np.linalg.norm(np.subtract(p, d.mic)) for p in d.far]
                    self.assertLessEqual(max(far), ranges["far"][1] + 1e-9)
                    self.assertEqual(len(far), rooms.FAR_POSITIONS)
                    far_enough.append(np.mean(np.array(far) >= ranges["far"][0] - 1e-9))
            # where the room is large enough for it (nearly always), as far as asked
            self.assertGreater(np.mean(far_enough), 0.95, kind)


@unittest.skipUnless(SIMULATES, "pyroomacoustics not importable (scripts/venv.sh train has it)")
class SimulationTest(unittest.TestCase):
    def design(self, kind, size, rt60, mic, talker, far):
        return rooms.Design(kind, size, rt60, mic, talker, far, [0.5, 1.5, 1.0, 0.8, 0.4, 1.6])

    def test_rooms_reach_the_rt60_asked_for(self):
        """Uneven walls (one surface four times as absorbing as another):
        within 20 % at the talker and at every far place."""
        cases = [
            self.design("car", [1.9, 1.5, 1.2], 0.12, [0.9, 0.7, 0.7], [0.9, 1.3, 0.8], [[0.3, 0.3, 0.4]]),
            self.design("office", [5.0, 4.0, 3.0], 0.5, [2.0, 2.0, 1.2], [2.8, 2.4, 1.5], [[4.5, 3.5, 1.0]]),
            self.design("meeting room", [11.0, 8.0, 3.5], 1.1, [3.0, 3.0, 1.2], [4.5, 3.5, 1.6],
                        [[9.0, 6.0, 1.5], [8.5, 1.5, 0.5]]),
        ]
        for design in cases:
            with self.subTest(design.kind):
                responses, rt60, absorption = rooms.simulate(design, 16000)
                self.assertEqual(len(responses), 1 + len(design.far))
                self.assertGreater(max(absorption) / min(absorption), 2.0)  # the walls really differ
                for h in responses:
                    self.assertAlmostEqual(rooms.rt60_of(h, 16000), design.rt60, delta=0.2 * design.rt60)
                # cut 40 samples before the direct path, which is the loudest arrival
                self.assertEqual(int(np.argmax(np.abs(responses[0]))), rooms.LEAD_SAMPLES)

    def test_bank_is_the_same_for_the_same_seed_and_filters_by_licence(self):
        rng = np.random.default_rng(1)
        with tempfile.TemporaryDirectory() as d:
            write_measured(d, rng)
            built = {}
            for name, seed in (("a", 5), ("b", 5), ("c", 6)):
                built[name] = rooms.build_bank(os.path.join(d, name), seed, 2, [16000, 48000], d, log=lambda m: None)
            self.assertEqual(built["a"]["digest"], built["b"]["digest"])
            self.assertNotEqual(built["a"]["digest"], built["c"]["digest"])
            for rate in (16000, 48000):
                bank = rooms.RoomBank(os.path.join(d, "a"), rate)
                self.assertEqual(len(bank.measured), 2)
                for room in built["a"]["rooms"]:
                    self.assertLessEqual(abs(room["rt60"] / room["rt60_asked"] - 1.0), rooms.RT60_TOLERANCE)
                    talker = bank.response(room["responses"][0])
                    self.assertAlmostEqual(float(np.max(np.abs(talker))), 1.0, places=2)  # direct path at 1
                    for placed in room["responses"][1:]:
                        self.assertAlmostEqual(float(np.sum(bank.response(placed) ** 2)), 1.0, places=2)
                # the measured responses' RT60 as measured, at either rate
                self.assertEqual([round(m["rt60"], 1) for m in bank.measured], [0.9, 0.5])
                self.assertAlmostEqual(rooms.rt60_of(bank.response(bank.measured[0]["responses"][0]), rate), 0.9,
                                       delta=0.05)
            free = rooms.RoomBank(os.path.join(d, "a"), 16000, exclude_licence="-NC")
            self.assertEqual([m["name"] for m in free.measured], ["hall.flac"])


class BankTest(unittest.TestCase):
    """The mixer's side, on a bank written by hand (no simulation needed)."""
    RATE = 16000

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        rng = np.random.default_rng(2)
        samples, offset, entries = [], 0, []

        def store(h):
            nonlocal offset
            samples.append(h.astype("<f4"))
            offset += len(h)
            return {str(self.RATE): [offset - len(h), len(h)]}

        def response(rt60):
            h = decaying_noise(rng, rt60, self.RATE) * 0.1
            h[:rooms.LEAD_SAMPLES] = 0.0
            h[rooms.LEAD_SAMPLES] = 1.0
            return h

        kinds = ["car", "office", "car", "meeting room"]
        def far():
            h = response(0.3)
            return h / np.sqrt(np.sum(h * h))

        rooms_ = [{"kind": k, "rt60": 0.3, "responses": [store(response(0.3)), store(far()), store(far())]}
                  for k in kinds]
        measured = [{"name": "hall", "licence": "CC-BY-NC-SA", "rt60": 1.0, "responses": [store(response(1.0))]}]
        np.concatenate(samples).tofile(os.path.join(self.dir.name, f"responses_{self.RATE}.f32"))
        with open(os.path.join(self.dir.name, "bank.json"), "w") as f:
            json.dump({"version": 1, "seed": 0, "count": 4, "rates": [self.RATE], "digest": "x", "rooms": rooms_,
                       "measured": measured}, f)

    def test_draws_rooms_by_kind_and_measured_share(self):
        bank = rooms.RoomBank(self.dir.name, self.RATE)
        rng = np.random.default_rng(3)
        names = [bank.draw(rng, 0.25).name for _ in range(800)]
        self.assertAlmostEqual(names.count("hall") / 800, 0.25, delta=0.04)
        self.assertEqual({n.split(" ")[0] for n in names} - {"hall"}, {"car", "office", "meeting"})
        self.assertFalse(any(bank.draw(rng, 0.0, exclude_kind="car").name.startswith("car") for _ in range(200)))
        free = rooms.RoomBank(self.dir.name, self.RATE, exclude_licence="NC")
        self.assertFalse(any(free.draw(rng, 1.0).name == "hall" for _ in range(100)))

    def test_early_part_is_the_direct_path_and_first_50_ms(self):
        bank = rooms.RoomBank(self.dir.name, self.RATE)
        rng = np.random.default_rng(4)
        for measured in (0.0, 1.0):
            room = bank.draw(rng, measured)
            cut = rooms.LEAD_SAMPLES + int(rooms.EARLY_S * self.RATE)
            np.testing.assert_array_equal(room.early[:cut], room.talker[:cut])
            self.assertFalse(room.early[cut:].any())
            self.assertTrue(room.talker[cut:].any())
            for h in room.far:  # unit energy: a voice placed there keeps about its level
                self.assertAlmostEqual(float(np.sum(h.astype(np.float64) ** 2)), 1.0, places=4)

    def test_missing_bank_or_rate_says_what_to_do(self):
        with self.assertRaises(SystemExit) as e:
            rooms.RoomBank(os.path.join(self.dir.name, "none"), self.RATE)
        self.assertIn("corvane_train rooms", str(e.exception))
        with self.assertRaises(SystemExit) as e:
            rooms.RoomBank(self.dir.name, 48000)
        self.assertIn("--rates", str(e.exception))


if __name__ == "__main__":
    unittest.main()
