"""Mixing recipes: scenes of different classes, crowds that leave the
target the loudest voice, held vowels alone and tonal noise alone, the
narrowband share, perturbed speech whose bandwidth is reported honestly,
and the options as a run records and checks them."""
import argparse
import json
import os
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import backgrounds, mixing, mixing_recipes, rooms  # noqa: E402
from corvane_train.__main__ import add_mixing_options  # noqa: E402

RATE = 16000
T = np.arange(2 * RATE) / RATE


def tone(f, level=0.3):
    return level * np.sin(2 * np.pi * f * T)


def write_corpus(directory, items):
    """items: (kind, group, bandwidth, samples, class or None), train split."""
    audio, rows = [], []
    for kind, group, bandwidth, samples, cls in items:
        row = {"kind": kind, "source": group, "group": group, "split": "train", "licence": "x",
               "bandwidth_hz": bandwidth, "audio": {str(RATE): [len(audio), len(samples)]}}
        if cls:
            row["scene"] = cls
        rows.append(row)
        audio.extend(np.round(np.asarray(samples) * 32767).astype(int))
    np.array(audio, dtype="<i2").tofile(os.path.join(directory, f"audio_{RATE}.i16"))
    with open(os.path.join(directory, "manifest.jsonl"), "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in rows)


def write_bank(directory, rng, rate=RATE, digest="d1"):
    """A hand-made bank: two rooms whose responses are a direct path and a
    faint tail (so a tone keeps its level within a dB or so)."""
    samples, offset, entries = [], 0, []
    for kind in ("car", "office"):
        placed = []
        for i in range(1 + rooms.FAR_POSITIONS):
            h = rng.standard_normal(int(0.1 * rate)) * np.exp(-np.arange(int(0.1 * rate)) / (0.02 * rate)) * 0.01
            h[0] = 1.0
            h = h if i == 0 else h / np.sqrt(np.sum(h * h))
            samples.append(h.astype("<f4"))
            placed.append({str(rate): [offset, len(h)]})
            offset += len(h)
        entries.append({"kind": kind, "rt60": 0.1, "responses": placed})
    np.concatenate(samples).tofile(os.path.join(directory, f"responses_{rate}.f32"))
    with open(os.path.join(directory, "bank.json"), "w") as f:
        json.dump({"version": 1, "seed": 0, "count": 2, "rates": [rate], "digest": digest, "rooms": entries,
                   "measured": []}, f)


def parse(*argv):
    p = argparse.ArgumentParser()
    add_mixing_options(p)
    return p.parse_args(list(argv))


def flat_eq(rng, freqs, rate):
    return np.ones(len(freqs), dtype=np.float32), None


def tone_power(x, f, width=15.0):
    freqs = np.fft.rfftfreq(len(x), 1.0 / RATE)
    power = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    return float(np.sum(power[np.abs(freqs - f) < width]))


class RecipeTest(unittest.TestCase):
    # noise classes, each a steady tone of its own (which layers a scene holds shows in its spectrum)
    NOISE = {"street": 500.0, "hvac": 1100.0, "crowd": 1700.0, "nature": 2300.0}
    VOICES = {"a": 200.0, "b": 260.0, "c": 330.0, "d": 390.0, "e": 450.0}

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.bank = os.path.join(self.dir.name, "bank")
        os.makedirs(self.bank)
        write_bank(self.bank, np.random.default_rng(0))
        mixing_recipes._built.clear()

    def sampler(self, classes=True, speech_bandwidth=8000.0):
        items = [("speech", g, speech_bandwidth, tone(f), None) for g, f in self.VOICES.items()]
        items += [("noise", f"n{c}", 8000.0, tone(f), c if classes else None) for c, f in self.NOISE.items()]
        write_corpus(self.dir.name, items)
        sampler = mixing.Sampler(mixing.Corpus(self.dir.name, RATE), "train")
        if classes and not hasattr(sampler, "classes"):  # a corpus reader without scene classes
            for item in sampler.noise:
                item.scene = item.group[1:]
        return sampler

    def classes_heard(self, x):
        total = tone_power(x, RATE / 4, RATE / 4)
        return {c for c, f in self.NOISE.items() if tone_power(x, f) > 1e-3 * total}

    def test_scenes_layer_one_to_three_recordings_of_different_classes(self):
        sampler = self.sampler()
        rng = np.random.default_rng(1)
        counts = {1: 0, 2: 0, 3: 0}
        seen = set()
        with mock.patch.object(mixing, "random_eq", flat_eq), mock.patch.object(backgrounds, "MACHINE_SPEED_SHARE", 0.0):
            for _ in range(300):
                heard = self.classes_heard(backgrounds.scene(sampler, rng, 2 * RATE))
                counts[len(heard)] += 1  # a class twice would show as fewer tones than layers
                seen |= heard
        for layers, p in zip(backgrounds.LAYERS, backgrounds.LAYER_P):
            self.assertAlmostEqual(counts[layers] / 300, p, delta=0.07)
        self.assertEqual(seen, set(self.NOISE))

    def test_machines_run_at_other_speeds_and_nothing_else_does(self):
        sampler = self.sampler()
        rng = np.random.default_rng(2)
        freqs = np.fft.rfftfreq(2 * RATE, 1.0 / RATE)
        shifted = {c: [] for c in self.NOISE}
        with mock.patch.object(mixing, "random_eq", flat_eq):
            for item in sampler.noise:
                for _ in range(40):
                    x = backgrounds.layer(sampler, rng, item, 2 * RATE)
                    peak = freqs[np.argmax(np.abs(np.fft.rfft(x * np.hanning(len(x)))))]
                    shifted[item.scene].append(peak / self.NOISE[item.scene])
        for cls, ratios in shifted.items():
            with self.subTest(cls):
                if backgrounds.is_machine(cls):
                    self.assertGreaterEqual(min(ratios), 0.79)
                    self.assertLessEqual(max(ratios), 1.26)
                    self.assertGreater(max(ratios) - min(ratios), 0.25)
                else:
                    np.testing.assert_allclose(ratios, 1.0, atol=0.002)
        self.assertEqual({c for c in self.NOISE if backgrounds.is_machine(c)}, {"hvac"})

    def test_scenes_without_classes_still_layer_different_files(self):
        sampler = self.sampler(classes=False)
        rng = np.random.default_rng(3)
        with mock.patch.object(mixing, "random_eq", flat_eq):
            layers = [len(self.classes_heard(backgrounds.scene(sampler, rng, 2 * RATE))) for _ in range(200)]
        self.assertEqual(set(layers), {1, 2, 3})

    def test_crowds_are_other_talkers_under_the_target(self):
        """Each of 32 voices a tone of its own: in the noise the target's tone
        is absent, 4-30 others are there, and the loudest of them stays under
        the target; the SNR lies in -5..5 dB. Also with four talkers of whom
        one is much louder than the rest, where the floor matters most."""
        self.VOICES = {f"v{i}": 200.0 + 110.0 * i for i in range(32)}
        sampler = self.sampler()
        mixer = mixing_recipes.from_args(parse("--recipe", "2", "--rooms", self.bank, "--crowd", "1", "--held-vowels", "0",
                                        "--speed-perturb", "0", "--pitch-perturb", "0", "--silence", "0"))
        rng = np.random.default_rng(4)
        draw = sampler.speech

        def speech(r, n, exclude_group=None):
            drawn = draw(r, n, exclude_group)
            if exclude_group is not None:
                talkers[-1].add(drawn[2])
            return drawn

        cases = [(backgrounds.CROWD_TALKERS, backgrounds.TALKER_DB, 12), ((4, 4), (-15.0, 0.0), 0)]
        for crowd_talkers, talker_db, spread in cases:
            talkers = []
            with self.subTest(talkers=crowd_talkers, levels=talker_db), \
                    mock.patch.object(mixing, "random_eq", flat_eq), mock.patch.object(sampler, "speech", speech), \
                    mock.patch.object(backgrounds, "CROWD_TALKERS", crowd_talkers), \
                    mock.patch.object(backgrounds, "TALKER_DB", talker_db):
                for _ in range(40):
                    talkers.append(set())
                    noisy, clean, _ = mixing.make_example(sampler, rng, 2 * RATE, 0.0, speech_only=0.0,
                                                          noise_only=0.0, mixer=mixer)
                    noise = noisy - clean
                    powers = {g: tone_power(noise, f) for g, f in self.VOICES.items()}
                    target = max(self.VOICES, key=lambda g: tone_power(clean, self.VOICES[g]))
                    others = [p for g, p in powers.items() if g != target]
                    self.assertLess(powers[target], 1e-3 * max(others))
                    heard = sum(p > 1e-3 * max(others) for p in others)
                    self.assertEqual(heard, len(talkers[-1]))  # every talker another person
                    # the loudest talker the margin (less a dB for the room's colouring) under the target
                    self.assertGreater(10 * np.log10(tone_power(clean, self.VOICES[target]) / max(others)),
                                       backgrounds.LOUDEST_MARGIN_DB - 1.0)
                    snr = 10 * np.log10(mixing.active_power(clean, RATE) / np.mean(noise.astype(np.float64) ** 2))
                    self.assertGreaterEqual(snr, backgrounds.CROWD_SNR[0] - 0.1)
                    self.assertLessEqual(snr, backgrounds.CROWD_SNR[1] + 0.1)
                counts = [len(t) for t in talkers]
                self.assertGreaterEqual(min(counts), crowd_talkers[0])
                self.assertLessEqual(max(counts), crowd_talkers[1])
                self.assertGreaterEqual(max(counts) - min(counts), spread)

    def test_held_vowels_come_alone_and_tonal_noise_without_speech(self):
        sampler = self.sampler()
        mixer = mixing_recipes.from_args(parse("--recipe", "2", "--rooms", self.bank, "--held-vowels", "0.5",
                                        "--tonal-noise-only", "1", "--crowd", "0"))
        rng = np.random.default_rng(5)
        kinds = {"held": 0, "tonal": 0, "mixed": 0}
        marker = {k: (lambda r, rate, n: tone(3100.0)[:n].astype(np.float32)) for k in mixing_recipes.TONAL}
        with mock.patch.dict(mixing_recipes.noisegen.GENERATORS, marker):
            examples = [mixing.make_example(sampler, rng, 2 * RATE, 0.0, speech_only=0.0, noise_only=0.25,
                                            mixer=mixer)[:2] for _ in range(120)]
        for noisy, clean in examples:
            if not clean.any():
                kinds["tonal"] += 1  # a generated hum, engine or fan, and no corpus noise
                self.assertEqual(self.classes_heard(noisy + 1e-3 * tone(3100.0)), set())
            elif np.array_equal(noisy, clean):
                kinds["held"] += 1  # no noise at all under a held vowel
            else:
                kinds["mixed"] += 1
        self.assertAlmostEqual(kinds["tonal"] / 120, 0.25, delta=0.08)
        self.assertAlmostEqual(kinds["held"] / 120, 0.75 * 0.5, delta=0.1)
        self.assertGreater(kinds["mixed"], 0)

    def test_share_of_narrowband_voices_over_full_band_noise(self):
        """Measured as the share of narrowband voices whose noise reaches past
        their band (random EQ flat and noise above the band off, so that only
        this split decides)."""
        rng = np.random.default_rng(6)
        items = [("speech", g, 4000.0, tone(f), None) for g, f in self.VOICES.items()]
        items += [("noise", "white", 8000.0, 0.1 * rng.standard_normal(2 * RATE), None)]
        write_corpus(self.dir.name, items)
        sampler = mixing.Sampler(mixing.Corpus(self.dir.name, RATE), "train")
        for argv, share in (([], 0.1), (["--recipe", "2", "--rooms", self.bank], 0.5),
                            (["--recipe", "2", "--rooms", "decay", "--narrowband-full-band", "0.8"], 0.8)):
            with self.subTest(argv=argv):
                options = mixing.mixing_options(parse(*argv, "--speed-perturb", "0", "--pitch-perturb", "0",
                                                      "--held-vowels", "0", "--crowd", "0"))
                full = []
                with mock.patch.object(mixing, "random_eq", flat_eq), \
                        mock.patch.object(mixing, "NOISE_ABOVE_SPEECH", 0.0), \
                        mock.patch.object(mixing, "SYNTHETIC_WEIGHTS", {"coloured": 1.0}):
                    for _ in range(300):
                        noisy, clean, bw = mixing.make_example(sampler, rng, RATE, 0.0, speech_only=0.0,
                                                               noise_only=0.0, mixer=options.get("mixer"))
                        noise = noisy - clean
                        freqs = np.fft.rfftfreq(len(noise), 1.0 / RATE)
                        power = np.abs(np.fft.rfft(noise)) ** 2
                        full.append(np.sum(power[freqs > 5000.0]) > 1e-3 * np.sum(power))
                self.assertAlmostEqual(np.mean(full), share, delta=0.06)

    def test_perturbed_speech_reports_the_band_it_holds(self):
        """A voice recorded at 4 kHz bandwidth, sped up or pitched up, holds
        content above 4 kHz: the bandwidth given with the example must cover
        it (the loss ignores what lies above)."""
        rng = np.random.default_rng(7)
        band = 0.2 * np.fft.irfft(np.fft.rfft(rng.standard_normal(2 * RATE)) * (np.fft.rfftfreq(2 * RATE, 1 / RATE)
                                                                               < 4000), 2 * RATE)
        write_corpus(self.dir.name, [("speech", "a", 4000.0, band, None), ("speech", "b", 4000.0, band, None),
                                     ("noise", "n", 8000.0, np.zeros(RATE), None)])
        sampler = mixing.Sampler(mixing.Corpus(self.dir.name, RATE), "train")
        for option, other in (("--speed-perturb", "--pitch-perturb"), ("--pitch-perturb", "--speed-perturb")):
            # the band left as it is (not cut at the voice's band, whose edge lets some through);
            # one perturbation at a time, and no silent span's edge
            mixer = mixing_recipes.from_args(parse("--recipe", "2", "--rooms", "decay", option, "1", other, "0",
                                            "--held-vowels", "0", "--narrowband-full-band", "1", "--silence", "0"))
            bandwidths = []
            for _ in range(30):
                with mock.patch.object(mixing, "random_eq", flat_eq), \
                        mock.patch.object(mixing, "SPEECH_UPSAMPLED", 0.0):
                    _, clean, bw = mixing.make_example(sampler, rng, 2 * RATE, 0.0, speech_only=1.0, mixer=mixer)
                freqs = np.fft.rfftfreq(len(clean), 1.0 / RATE)
                power = np.abs(np.fft.rfft(clean)) ** 2
                # (the utterances' abrupt ends leave a trace everywhere)
                self.assertLess(np.sum(power[freqs > bw + 100.0]), 1e-3 * np.sum(power), option)
                bandwidths.append(bw)
            self.assertLess(min(bandwidths), 3900.0, option)
            self.assertGreater(max(bandwidths), 4200.0, option)
            self.assertLessEqual(max(bandwidths), 4400.0 + 1e-3, option)

    def test_an_upsampler_image_sounds_with_what_it_mirrors(self):
        """A burst at 0.5-0.75 s, band-limited at 3 kHz: its image above 3 kHz
        lies at the same time (recipe 2), or reversed in time at 3.25-3.5 s
        as recipe 1 keeps it."""
        rng = np.random.default_rng(8)
        n = 4 * RATE
        x = np.zeros(n)
        x[RATE // 2:3 * RATE // 4] = rng.standard_normal(RATE // 4)
        freqs = np.fft.rfftfreq(n, 1.0 / RATE)
        band = np.fft.rfft(x) * (freqs < 3000.0)
        passband, image = mixing.upsampler_edge(rng, freqs, 3000.0)
        for aligned, quarter in ((True, 2), (False, 13)):
            with self.subTest(aligned=aligned):
                out = mixing.add_image(band, freqs, 3000.0, passband, image, aligned=aligned)
                above = np.fft.irfft(np.where(freqs > 3000.0, out, 0.0), n)
                energy = np.sum(above.reshape(16, -1) ** 2, axis=1)
                self.assertEqual(int(np.argmax(energy)), quarter)
                self.assertGreater(energy[quarter], 0.9 * np.sum(energy))

    def test_silent_spans_in_their_share_exactly_silent_in_the_target(self):
        """Over many mixtures: the share holds; each span is the run of exact
        zeros in the target, 0.1-2 s long, at the start or inside with sound
        after it; the input there is exact zeros too, or white noise at
        -80..-60 dBFS."""
        sampler = self.sampler()
        n, count, share = 3 * RATE, 300, 0.4
        options = mixing.mixing_options(parse("--recipe", "2", "--rooms", self.bank, "--silence", str(share),
                                              "--held-vowels", "0"))
        rng = np.random.default_rng(12)
        spans = []
        for _ in range(count):
            noisy, clean, _ = mixing.make_example(sampler, rng, n, 0.3, speech_only=0.0, noise_only=0.0, **{
                k: v for k, v in options.items() if k == "mixer"})
            zero = np.concatenate([[False], clean == 0.0, [False]])
            edges = np.flatnonzero(np.diff(zero.astype(int)))
            runs = list(zip(edges[::2], edges[1::2]))
            start, end = max(runs, key=lambda r: r[1] - r[0]) if runs else (0, 0)
            if end - start < 0.05 * RATE:  # a stretch of speech and noise has no such run
                continue
            spans.append((start, end))
            self.assertGreaterEqual(end - start, int(mixing_recipes.SILENCE_SECONDS[0] * RATE) - 1)
            self.assertLessEqual(end - start, mixing_recipes.SILENCE_SECONDS[1] * RATE)
            self.assertGreaterEqual(n - end, mixing_recipes.SILENCE_SOUND_AFTER_S * RATE)
            self.assertTrue(np.any(clean[end:]))
            span = noisy[start:end].astype(np.float64)
            if span.any():
                level = 10 * np.log10(np.mean(span ** 2))
                self.assertTrue(-81.0 < level < -59.0, level)
                self.assertFalse(np.any(span == 0.0))
        self.assertAlmostEqual(len(spans) / count, share, delta=0.08)
        at_start = np.mean([s == 0 for s, _ in spans])
        self.assertAlmostEqual(at_start, mixing_recipes.SILENCE_AT_START, delta=0.15)
        lengths = [e - s for s, e in spans]
        self.assertGreater(max(lengths) - min(lengths), 1.0 * RATE)  # drawn, not one length

    def test_batches_are_reproducible_from_the_generator(self):
        sampler = self.sampler()
        options = mixing.mixing_options(parse("--recipe", "2", "--rooms", self.bank, "--crowd", "0.3"))
        batches = []
        for seed in (9, 9, 10):
            rng = np.random.default_rng(seed)
            batches.append((mixing.make_batch(sampler, rng, 6, RATE, 0.5, **options), rng.bit_generator.state))
        (a, state_a), (b, state_b), (c, _) = batches
        np.testing.assert_array_equal(a.noisy, b.noisy)
        np.testing.assert_array_equal(a.clean, b.clean)
        self.assertEqual(state_a, state_b)
        self.assertFalse(np.array_equal(a.noisy, c.noisy))

    def test_options_choose_the_recipe_and_refuse_what_cannot_mix(self):
        self.assertNotIn("mixer", mixing.mixing_options(parse()))
        self.assertNotIn("mixer", mixing.mixing_options(parse("--recipe", "1", "--narrowband-full-band", "0.1")))
        self.assertIn("mixer", mixing.mixing_options(parse("--crowd", "0.2")))  # one newer behaviour on recipe 1
        mixer = mixing_recipes.from_args(parse("--recipe", "2", "--rooms", self.bank, "--crowd", "0.5"))
        self.assertEqual((mixer.recipe.crowd, mixer.recipe.scenes), (0.5, mixing_recipes.RECIPES["2"].scenes))
        self.assertEqual(mixing_recipes.recorded(parse("--recipe", "2", "--rooms", self.bank)), {"room_bank": "d1"})
        self.assertEqual(mixing_recipes.recorded(parse()), {})
        with open(os.path.join(self.bank, "bank.json")) as f:
            info = json.load(f)
        info["measured"] = [{"name": "hall.flac", "licence": "CC-BY-NC-SA-3.0", "responses": []},
                            {"name": "club.flac", "licence": "CC0", "responses": []}]
        with open(os.path.join(self.bank, "bank.json"), "w") as f:
            json.dump(info, f)
        mixing_recipes._built.clear()
        # an export names the measured rooms it was trained with, under the licence filter
        self.assertEqual([s["source"] for s in mixing_recipes.sources(parse("--recipe", "2", "--rooms", self.bank,
                                                                     "--exclude-licence", "NC"))],
                         ["room response club.flac"])
        self.assertEqual(mixing_recipes.sources(parse("--recipe", "2", "--rooms", self.bank, "--measured-rooms", "0")), [])
        self.assertIn("rooms bank", mixing_recipes.describe(parse("--recipe", "2", "--rooms", self.bank)))
        refusals = [(["--recipe", "2"], "--rooms"), (["--crowd", "1.5"], "--crowd"),
                    (["--rooms", os.path.join(self.dir.name, "nothing")], "corvane_train rooms")]
        for argv, said in refusals:
            with self.subTest(argv=argv), self.assertRaises(SystemExit) as e:
                mixing_recipes.from_args(parse(*argv))
            self.assertIn(said, str(e.exception))


if __name__ == "__main__":
    unittest.main()
