"""The generated noises and the mixer's defaults: what each generator
promises, the SNR over active speech, the shares of each kind of mixture,
and reproducibility from the Generator's state."""
import json
import os
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import mixing, noisegen  # noqa: E402


def power_spectrum(x, rate, window=False):
    """Frequencies and power per bin; a Hann window keeps a tone's energy
    within a few bins of it wherever it falls between them."""
    if window:
        x = x * np.hanning(len(x))
    return np.fft.rfftfreq(len(x), 1.0 / rate), np.abs(np.fft.rfft(x)) ** 2


def band_power(freqs, power, lo, hi):
    return float(np.sum(power[(freqs >= lo) & (freqs < hi)]))


def write_corpus(directory, rate, items):
    """A prepared corpus at one rate, all in the train split: items are
    (kind, group, bandwidth_hz, float samples)."""
    audio, rows = [], []
    for kind, group, bandwidth, samples in items:
        rows.append({"kind": kind, "source": kind, "group": group, "split": "train", "licence": "x",
                     "bandwidth_hz": bandwidth, "audio": {str(rate): [len(audio), len(samples)]}})
        audio.extend(np.round(np.asarray(samples) * 32767).astype(int))
    np.array(audio, dtype="<i2").tofile(os.path.join(directory, f"audio_{rate}.i16"))
    with open(os.path.join(directory, "manifest.jsonl"), "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in rows)


def talk_with_pauses(rng, rate, seconds):
    """Speech-like bursts (0.2-0.6 s of a few partials under a syllable-rate
    wobble) separated by 0.4-1.0 s pauses holding a noise floor 60 dB down:
    about two thirds of it pauses. Returns the signal and where it talks."""
    n = int(seconds * rate)
    x = rng.standard_normal(n) * 1e-3 * 0.3
    talking = np.zeros(n, dtype=bool)
    pos = int(0.3 * rate)
    while pos < n:
        length = min(int(rng.uniform(0.2, 0.6) * rate), n - pos)
        t = np.arange(length) / rate
        f0 = rng.uniform(100.0, 220.0)
        burst = sum(np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 6.3)) / k for k in (1, 2, 3, 5))
        x[pos:pos + length] += 0.3 * burst * (1.0 + 0.5 * np.sin(2 * np.pi * 4.0 * t))
        talking[pos:pos + length] = True
        pos += length + int(rng.uniform(0.4, 1.0) * rate)
    return x.astype(np.float32), talking


def flat_eq(rng, freqs, rate):
    return np.ones(len(freqs), dtype=np.float32), None


class GeneratorTest(unittest.TestCase):
    RATE, SECONDS = 48000, 3.0

    def generate(self, name, seed=0, rate=None, window=False, **params):
        rate = rate or self.RATE
        x = noisegen.GENERATORS[name](np.random.default_rng(seed), rate, int(self.SECONDS * rate), **params)
        self.assertEqual(x.dtype, np.float32)
        self.assertEqual(len(x), int(self.SECONDS * rate))
        self.assertAlmostEqual(float(np.sqrt(np.mean(x.astype(np.float64) ** 2))), 1.0, places=3)
        return power_spectrum(x, rate, window)

    def octave_slope(self, freqs, power):
        """dB per octave of the mean power density over the octaves from 125 Hz to 16 kHz."""
        edges = 125.0 * 2.0 ** np.arange(8)
        density = [np.mean(power[(freqs >= lo) & (freqs < hi)]) for lo, hi in zip(edges[:-1], edges[1:])]
        return np.polyfit(np.arange(len(density)), 10 * np.log10(density), 1)[0]

    def test_coloured_noise_changes_by_its_slope_per_octave(self):
        for slope in (-6.0, -3.0, 0.0, 3.0):  # brown, pink, white, blue
            with self.subTest(slope=slope):
                self.assertAlmostEqual(self.octave_slope(*self.generate("coloured", slope_db_per_octave=slope)),
                                       slope, delta=0.3)
        drawn = [self.octave_slope(*self.generate("coloured", seed=s)) for s in range(12)]
        self.assertGreaterEqual(min(drawn), -6.3)
        self.assertLessEqual(max(drawn), 3.3)
        self.assertGreater(max(drawn) - min(drawn), 4.0)  # a spread of colours, not one

    def test_rumble_keeps_its_energy_below_its_cutoff(self):
        for rate, cutoff in ((48000, 40.0), (48000, 200.0), (16000, 120.0)):
            with self.subTest(rate=rate, cutoff=cutoff):
                freqs, power = self.generate("rumble", rate=rate, cutoff_hz=cutoff)
                total = np.sum(power)
                # flat below the cutoff, 24 dB per octave down above it
                self.assertGreater(band_power(freqs, power, 0, cutoff) / total, 0.75)
                self.assertGreater(band_power(freqs, power, 0, 1.5 * cutoff) / total, 0.97)
                self.assertLess(band_power(freqs, power, 4 * cutoff, rate) / total, 1e-3)
                self.assertLess(band_power(freqs, power, 0, 10.0) / total, 0.02)  # nothing subsonic
        for seed in range(5):  # cutoffs drawn up to 200 Hz
            freqs, power = self.generate("rumble", seed=seed)
            self.assertGreater(band_power(freqs, power, 0, 300.0) / np.sum(power), 0.97)

    def test_engine_fundamental_is_the_firing_frequency_of_its_rpm(self):
        cases = [(600.0, 3, 16000), (900.0, 4, 48000), (1800.0, 4, 48000), (3000.0, 6, 48000),
                 (4500.0, 8, 16000)]
        for rpm, cylinders, rate in cases:
            f0 = rpm / 60.0 * cylinders / 2.0
            self.assertEqual(noisegen.firing_hz(rpm, cylinders), f0)
            with self.subTest(rpm=rpm, cylinders=cylinders, wander="none"):
                freqs, power = self.generate("engine", rate=rate, rpm=rpm, cylinders=cylinders, wander=0.0)
                above = freqs > 5.0
                self.assertAlmostEqual(freqs[above][np.argmax(power[above])], f0, delta=0.5)
                for k in (2, 3):  # the series goes on, each line far over what lies between
                    line = band_power(freqs, power, (k - 0.05) * f0, (k + 0.05) * f0)
                    gap = band_power(freqs, power, (k - 0.6) * f0, (k - 0.4) * f0)
                    self.assertGreater(line, 10 * gap)
            with self.subTest(rpm=rpm, cylinders=cylinders, wander="drawn"):
                # the speed wanders by at most 6 % around the set rpm
                freqs, power = self.generate("engine", seed=3, rate=rate, rpm=rpm, cylinders=cylinders)
                above = freqs > 5.0
                self.assertAlmostEqual(freqs[above][np.argmax(power[above])], f0, delta=0.065 * f0)
        # the wandering spreads the line, as a changing engine speed does
        freqs, steady = self.generate("engine", rpm=1800.0, cylinders=4, wander=0.0)
        freqs, moving = self.generate("engine", rpm=1800.0, cylinders=4, wander=0.05)
        near = (freqs > 55.0) & (freqs < 65.0)
        self.assertGreater(np.sum(moving[near] > 0.05 * moving[near].max()),
                           3 * np.sum(steady[near] > 0.05 * steady[near].max()))

    def test_fan_has_blade_pass_lines_over_broadband_noise(self):
        for rpm, blades in ((900.0, 5), (1500.0, 3), (2400.0, 7)):
            bpf = noisegen.blade_pass_hz(rpm, blades)
            self.assertEqual(bpf, rpm / 60.0 * blades)
            with self.subTest(rpm=rpm, blades=blades):
                freqs, power = self.generate("fan", seed=int(rpm), rpm=rpm, blades=blades)
                line = power[np.abs(freqs - bpf) < 0.02 * bpf].max()
                around = (np.abs(freqs - bpf) > 0.05 * bpf) & (np.abs(freqs - bpf) < 0.3 * bpf)
                self.assertGreater(line, 10 * np.median(power[around]))  # 10 dB over its surroundings
                tonal = sum(band_power(freqs, power, (m - 0.03) * bpf, (m + 0.03) * bpf) for m in range(1, 5))
                self.assertGreater(1 - tonal / np.sum(power), 0.2)  # mostly broadband
                self.assertGreater(band_power(freqs, power, 2000, self.RATE) / np.sum(power), 1e-3)

    def test_hum_is_the_mains_frequency_and_its_harmonics(self):
        for mains, rate in ((50.0, 48000), (60.0, 48000), (50.0, 16000)):
            with self.subTest(mains=mains, rate=rate):
                freqs, power = self.generate("hum", seed=int(mains), rate=rate, window=True, mains_hz=mains)
                k = np.round(freqs / mains)
                # drifting by at most 0.1 Hz, harmonic k by at most 0.1 k
                near = (k >= 1) & (np.abs(freqs - k * mains) <= 1.0 + 0.1 * k)
                self.assertGreater(np.sum(power[near]) / np.sum(power), 0.99)
                for h in range(1, 6):
                    line = band_power(freqs, power, h * mains - 1, h * mains + 1)
                    between = band_power(freqs, power, (h + 0.4) * mains, (h + 0.6) * mains)
                    self.assertGreater(line, 1000 * between, h)
        drawn = set()
        for seed in range(8):  # left unset, the mains is 50 or 60 Hz
            freqs, power = self.generate("hum", seed=seed, window=True)
            low = (freqs > 40) & (freqs < 70)
            drawn.add(int(round(freqs[low][np.argmax(power[low])] / 10.0)) * 10)
        self.assertEqual(drawn, {50, 60})

    def test_babble_sums_three_to_eight_voices(self):
        rng = np.random.default_rng(0)
        counts = []

        def voice(r, n):
            self.assertIs(r, rng)  # drawn from the mixer's Generator, nothing else
            counts[-1] += 1
            return r.standard_normal(n).astype(np.float32)

        for _ in range(200):
            counts.append(0)
            x = noisegen.babble(rng, 16000, 800, voice)
            self.assertEqual(len(x), 800)
        self.assertEqual(set(counts), set(range(3, 9)))
        counts.append(0)
        noisegen.babble(rng, 16000, 800, voice, voices=5)
        self.assertEqual(counts[-1], 5)

    def test_same_generator_state_same_noise(self):
        for name in noisegen.GENERATORS:
            with self.subTest(name):
                a = noisegen.GENERATORS[name](np.random.default_rng(7), 16000, 4000)
                b = noisegen.GENERATORS[name](np.random.default_rng(7), 16000, 4000)
                c = noisegen.GENERATORS[name](np.random.default_rng(8), 16000, 4000)
                np.testing.assert_array_equal(a, b)
                self.assertFalse(np.array_equal(a, c))


class MixtureTest(unittest.TestCase):
    RATE = 16000

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def sampler(self, items):
        write_corpus(self.dir.name, self.RATE, items)
        return mixing.Sampler(mixing.Corpus(self.dir.name, self.RATE), "train")

    def talkers_and_noise(self, noise_level=0.3):
        rng = np.random.default_rng(11)
        items = [("speech", f"s{i}", 8000, talk_with_pauses(rng, self.RATE, 2.0)[0]) for i in range(3)]
        return self.sampler(items + [("noise", "n", 8000, rng.standard_normal(self.RATE) * noise_level / 3)])

    def test_snr_is_measured_over_active_speech(self):
        rng = np.random.default_rng(1)
        speech, talking = talk_with_pauses(rng, self.RATE, 6.0)
        noise = rng.standard_normal(len(speech)).astype(np.float32)
        while_talking = np.mean(speech[talking].astype(np.float64) ** 2)
        for snr in (-5.0, 0.0, 10.0, 25.0):
            with self.subTest(snr=snr):
                scaled = noise * mixing.noise_gain(speech, noise, snr, self.RATE)
                measured = 10 * np.log10(while_talking / np.mean(scaled.astype(np.float64) ** 2))
                self.assertAlmostEqual(measured, snr, delta=0.5)
                # the fixture's pauses matter: over the whole segment it would be several dB off
                whole = 10 * np.log10(np.mean(speech.astype(np.float64) ** 2) / np.mean(scaled ** 2.0))
                self.assertGreater(abs(whole - snr), 3.0)

    def test_mixtures_are_at_the_snr_drawn_over_active_speech(self):
        """Through make_example: noisy - clean is the noise, and it sits at
        the drawn SNR under the target while someone talks."""
        sampler = self.talkers_and_noise()
        drawn, draw_snr = [], mixing.draw_snr

        def spy(*args):
            drawn.append(draw_snr(*args))
            return drawn[-1]

        rng = np.random.default_rng(2)
        measured = []
        with mock.patch.object(mixing, "random_eq", flat_eq), mock.patch.object(mixing, "draw_snr", spy):
            for _ in range(30):
                noisy, clean, _ = mixing.make_example(sampler, rng, 2 * self.RATE, 0.0, speech_only=0.0,
                                                      noise_only=0.0, synthetic_noise=0.3)
                clean, noise = clean.astype(np.float64), (noisy - clean).astype(np.float64)
                # where the target talks: 20 ms frames holding more than its pauses' floor
                frames = np.mean(clean.reshape(-1, 320) ** 2, axis=1)
                talking = np.repeat(frames > 1e-4 * frames.max(), 320)
                measured.append(10 * np.log10(np.mean(clean[talking] ** 2) / np.mean(noise ** 2)))
        self.assertEqual(len(drawn), 30)
        np.testing.assert_allclose(measured, drawn, atol=0.5)

    def test_snr_draws_are_mostly_low_and_respect_floors(self):
        rng = np.random.default_rng(3)
        cases = [  # floor, low share, expected range, expected share at or below 15 dB
            (-5.0, 0.7, (-5.0, 30.0), 0.7),
            (-20.0, 0.7, (-5.0, 30.0), 0.7),
            (0.0, 0.7, (0.0, 30.0), 0.7),
            (-5.0, 0.0, (15.0, 30.0), 0.0),
            (20.0, 0.7, (20.0, 30.0), 0.0),
        ]
        for floor, share, (lo, hi), low in cases:
            with self.subTest(floor=floor, share=share):
                snrs = np.array([mixing.draw_snr(rng, floor, share) for _ in range(3000)])
                self.assertGreaterEqual(snrs.min(), lo)
                self.assertLessEqual(snrs.max(), hi)
                self.assertAlmostEqual(np.mean(snrs <= 15.0), low, delta=0.03)
                self.assertLess(snrs.min(), lo + 0.5)  # the whole range is used
                self.assertGreater(snrs.max(), hi - 0.5)

    def test_shares_of_speech_only_and_noise_only(self):
        sampler = self.talkers_and_noise()
        for speech_only, noise_only, draws in ((mixing.SPEECH_ONLY, mixing.NOISE_ONLY, 800), (0.2, 0.3, 300)):
            with self.subTest(speech_only=speech_only, noise_only=noise_only):
                rng = np.random.default_rng(4)
                alone = {"speech": 0, "noise": 0}
                for _ in range(draws):
                    noisy, clean, _ = mixing.make_example(sampler, rng, 4000, 0.0, speech_only=speech_only,
                                                          noise_only=noise_only)
                    alone["speech"] += bool(np.array_equal(noisy, clean))
                    alone["noise"] += bool(not clean.any() and noisy.any())
                self.assertAlmostEqual(alone["speech"] / draws, speech_only, delta=0.025)
                self.assertAlmostEqual(alone["noise"] / draws, noise_only, delta=0.025)
        self.assertEqual((mixing.SPEECH_ONLY, mixing.NOISE_ONLY), (0.05, 0.05))

    def test_share_of_generated_noise(self):
        sampler = self.talkers_and_noise()
        for synthetic in (0.0, mixing.SYNTHETIC_NOISE, 1.0):
            with self.subTest(synthetic=synthetic):
                rng = np.random.default_rng(5)
                kinds = [mixing.background(sampler, rng, 1600, synthetic, target_group=0)[1] for _ in range(600)]
                self.assertAlmostEqual(np.mean([k != "corpus" for k in kinds]), synthetic, delta=0.04)
                if synthetic == 1.0:
                    self.assertEqual(set(kinds), set(mixing.SYNTHETIC_WEIGHTS))
        rng = np.random.default_rng(6)
        kinds = {mixing.background(sampler, rng, 1600, 1.0, mixing.BROADBAND)[1] for _ in range(100)}
        self.assertEqual(kinds, set(mixing.BROADBAND))  # and no babble without a target to keep out
        # make_batch passes the share on: with silent corpus noise only generated noise is heard
        silent = self.sampler([("speech", "a", 8000, talk_with_pauses(rng, self.RATE, 2.0)[0]),
                               ("noise", "n", 8000, np.zeros(self.RATE))])
        for synthetic, heard in ((0.0, 0.0), (1.0, 1.0)):
            batch = mixing.make_batch(silent, np.random.default_rng(7), 40, 4000, 0.0, synthetic_noise=synthetic,
                                      speech_only=0.0, noise_only=0.0)
            self.assertEqual(np.mean([not np.array_equal(x, y) for x, y in zip(batch.noisy, batch.clean)]),
                             heard, synthetic)

    def test_generated_babble_is_other_speakers_under_the_target(self):
        tones = {"a": 300.0, "b": 500.0, "c": 700.0, "d": 900.0}  # one steady tone per speaker
        t = np.arange(self.RATE) / self.RATE
        sampler = self.sampler([("speech", g, 8000, 0.5 * np.sin(2 * np.pi * f * t)) for g, f in tones.items()]
                               + [("noise", "n", 8000, np.zeros(self.RATE))])
        rng = np.random.default_rng(8)
        n = 2 * self.RATE
        with mock.patch.object(mixing, "random_eq", flat_eq), \
                mock.patch.object(mixing, "SYNTHETIC_WEIGHTS", {"babble": 1.0}):
            for _ in range(25):
                noisy, clean, _ = mixing.make_example(sampler, rng, n, 0.0, synthetic_noise=1.0,
                                                      speech_only=0.0, noise_only=0.0)
                noise = noisy - clean
                freqs, target_power = power_spectrum(clean, self.RATE)
                target = min(tones.values(), key=lambda f: abs(f - freqs[np.argmax(target_power)]))
                _, power = power_spectrum(noise, self.RATE)
                at = {f: band_power(freqs, power, f - 20, f + 20) for f in tones.values()}
                self.assertLess(at[target], 1e-3 * max(at.values()), target)
                self.assertGreaterEqual(10 * np.log10(mixing.active_power(clean, self.RATE) / np.mean(noise ** 2)),
                                        mixing.CROWD_MIN_SNR - 0.01)
            # never as the whole background of a mixture without speech
            for _ in range(10):
                noisy, clean, _ = mixing.make_example(sampler, rng, n, 0.0, synthetic_noise=1.0, noise_only=1.0)
                self.assertFalse(noisy.any() or clean.any())

    def test_same_generator_state_same_batch(self):
        sampler = self.talkers_and_noise()
        batches = []
        for seed, global_seed in ((9, 1), (9, 2), (10, 1)):
            np.random.seed(global_seed)  # the global generator must play no part
            rng = np.random.default_rng(seed)
            # train.py's positional call, every generator in play
            batches.append((mixing.make_batch(sampler, rng, 6, 4000, 0.2, 0.2, -5.0, None, synthetic_noise=0.7),
                            rng.bit_generator.state))
        (a, state_a), (b, state_b), (c, _) = batches
        for field in ("noisy", "clean", "bandwidth"):
            np.testing.assert_array_equal(getattr(a, field), getattr(b, field))
        self.assertEqual(state_a, state_b)
        self.assertFalse(np.array_equal(a.noisy, c.noisy))

    def test_options_reach_make_batch_from_the_command_line(self):
        from corvane_train.__main__ import add_mixing_options
        import argparse
        p = argparse.ArgumentParser()
        add_mixing_options(p)
        self.assertEqual(mixing.mixing_options(p.parse_args([])), {
            "synthetic_noise": 0.3, "speech_only": 0.05, "noise_only": 0.05, "low_snr_share": 0.7})
        args = p.parse_args(["--synthetic-noise", "0.5", "--speech-only", "0.1", "--noise-only", "0",
                             "--low-snr-share", "0.6"])
        self.assertEqual(mixing.mixing_options(args), {
            "synthetic_noise": 0.5, "speech_only": 0.1, "noise_only": 0.0, "low_snr_share": 0.6})


if __name__ == "__main__":
    unittest.main()
