"""Mixtures presented as the library presents a stream at a host's lower rate:
the network gets the spectrum the library's pipeline would give it (checked
against the pipeline itself through tools/runner_probe when
CORVANE_RUNNER_PROBE names it), and the loss scores only the band the stream
holds."""
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import configs, dsp, host_rates, mixing, modelfile, train  # noqa: E402
from corvane_train.network import DfNet  # noqa: E402
from tests.test_resume import make_corpus  # noqa: E402

PROBE = os.environ.get("CORVANE_RUNNER_PROBE")


def mixture(cfg, seconds=0.6, seed=0):
    """Native-rate (noisy, clean) [1, L]: harmonics up to past 20 kHz, so
    every host rate cuts into them, in broadband noise."""
    rate = cfg.native_sample_rate
    n = int(seconds * rate) // cfg.hop_size * cfg.hop_size
    t = np.arange(n) / rate
    clean = sum(np.sin(2 * np.pi * 180.0 * k * t) / k for k in range(1, int(0.45 * rate / 180.0)))
    clean = (0.2 * clean * (0.6 + 0.4 * np.sin(2 * np.pi * 3.0 * t))).astype(np.float32)
    noise = 0.05 * np.random.default_rng(seed).standard_normal(n).astype(np.float32)
    return (clean + noise)[None], clean[None]


def present(cfg, noisy, clean, rate):
    return host_rates.present(noisy, clean, np.array([cfg.native_sample_rate / 2.0], np.float32),
                              np.array([rate]), dsp.Stft(cfg.hop_size), cfg.native_sample_rate, cfg.num_bins)


@unittest.skipUnless(PROBE, "CORVANE_RUNNER_PROBE is not set")
class LibraryInputTest(unittest.TestCase):
    """The twin's input for a mixture at rate r is the spectrum the library's
    pipeline hands the network for the same stream at r: the same bins kept
    (the hop the library picks, 22.05 kHz's rounding included), the same
    values below, exact zeros above."""

    def test_the_twin_gets_the_pipelines_network_input_at_each_host_rate(self):
        cases = [("wren-s", 8000), ("wren-s", 16000), ("wren-s", 22050), ("wren-s", 44100), ("plover-l", 8000)]
        with tempfile.TemporaryDirectory() as tmp:
            for name, rate in cases:
                with self.subTest(model=name, rate=rate):
                    cfg = configs.by_name(name)
                    model = os.path.join(tmp, f"{name}.model")
                    if not os.path.exists(model):
                        modelfile.write_model_file(model, cfg, DfNet(cfg).export_tensors())
                    noisy, clean = mixture(cfg)
                    frames = noisy.shape[1] // cfg.hop_size
                    want = present(cfg, noisy, clean, rate).noisy_spec[0].permute(2, 1, 0).numpy()
                    stream = host_rates.stream_at(noisy, rate, cfg.native_sample_rate, cfg.num_bins, frames)[0]
                    stream.astype("<f4").tofile(os.path.join(tmp, "stream.f32"))
                    run = subprocess.run([PROBE, "--network-input", model, str(rate), os.path.join(tmp, "stream.f32"),
                                          os.path.join(tmp, "spectra.f32")], check=True, capture_output=True, text=True)
                    hop = int(run.stdout.split()[-1])
                    self.assertEqual(hop, host_rates.library_hop(rate, cfg.native_sample_rate, cfg.num_bins))
                    got = np.fromfile(os.path.join(tmp, "spectra.f32"), "<f4").reshape(want.shape)
                    kept = hop + 1
                    self.assertEqual(np.count_nonzero(got[:, kept:]), 0)
                    self.assertEqual(np.count_nonzero(want[:, kept:]), 0)
                    # The fade of the top bins is the library's: its last
                    # nonzero bin is the twin's.
                    last = lambda s: int(np.max(np.nonzero(np.abs(s).sum(axis=(0, 2)))))  # noqa: E731
                    self.assertEqual(last(want), last(got))
                    self.assertGreater(last(got), hop - 4)
                    err = np.sqrt(np.mean((got - want) ** 2)) / np.sqrt(np.mean(want ** 2))
                    self.assertLess(err, 1e-5)


class DrawTest(unittest.TestCase):
    def test_rates_below_the_models_own_in_the_share_and_nothing_drawn_at_share_0(self):
        for native, share, allowed in ((48000, 0.35, {8000, 16000, 22050, 24000, 32000, 44100}),
                                       (16000, 0.2, {8000}), (48000, 1.0, None)):
            with self.subTest(native=native, share=share):
                rates = host_rates.draw(np.random.default_rng(1), 20000, share, native)
                hosts = rates[rates != host_rates.NATIVE]
                self.assertAlmostEqual(len(hosts) / len(rates), share, delta=0.015)
                counts = {r: int(np.sum(hosts == r)) for r in set(hosts.tolist())}
                self.assertTrue(set(counts) <= (allowed or set(host_rates.HOST_RATE_WEIGHTS)))
                if native == 48000:  # telephony and wideband voice most often
                    self.assertEqual(set(sorted(counts, key=counts.get)[-2:]), {8000, 16000})
        # A run without host rates draws exactly the mixtures it always did.
        rng = np.random.default_rng(5)
        before = rng.bit_generator.state
        self.assertFalse(np.any(host_rates.draw(rng, 16, 0.0, 48000)))
        self.assertEqual(rng.bit_generator.state, before)

    def test_the_default_share_depends_on_the_models_rate(self):
        self.assertEqual(host_rates.default_share(configs.WREN_S.native_sample_rate), 0.35)
        self.assertEqual(host_rates.default_share(configs.WREN_L.native_sample_rate), 0.35)
        self.assertEqual(host_rates.default_share(configs.PLOVER_L.native_sample_rate), 0.2)

    def test_a_run_refuses_a_share_outside_0_to_1_before_writing(self):
        from corvane_train.__main__ import parser
        with tempfile.TemporaryDirectory() as d:
            for bad in ("-0.1", "1.5", "nan"):
                out = os.path.join(d, "run")
                args = parser().parse_args(["train", "--model", "wren-s", "--corpus", d, "--out", out,
                                            "--planned-steps", "2", "--host-rate-share", bad])
                with self.subTest(share=bad), self.assertRaisesRegex(SystemExit, "--host-rate-share"):
                    train.train(args, "test")
                self.assertFalse(os.path.exists(out))


class PresentedLossTest(unittest.TestCase):
    """The loss of an example at a host rate: zero for the library's perfect
    output, blind to what the library would never play (the bins above the
    stream's Nyquist), and on the native scale, so an example weighs the
    same whatever rate it is presented at."""

    def setUp(self):
        self.cfg = configs.WREN_S
        self.loss = train.Loss(self.cfg, dsp.Stft(self.cfg.hop_size), sisdr_weight=0.05)
        self.noisy, self.clean = mixture(self.cfg)
        self.la = self.cfg.lookahead_hops

    def loss_of(self, p, output):
        delayed = torch.nn.functional.pad(output, (self.la, 0))[..., :output.shape[-1]]
        loss, parts = train.presented_loss(self.loss, delayed, p)
        return float(loss), parts

    def test_perfect_output_scores_zero_and_nothing_above_the_streams_band_counts(self):
        for rate in (8000, 22050, 44100):
            with self.subTest(rate=rate):
                p = present(self.cfg, self.noisy, self.clean, rate)
                kept = host_rates.library_hop(rate, self.cfg.native_sample_rate, self.cfg.num_bins) + 1
                perfect, parts = self.loss_of(p, p.clean_spec)
                self.assertLess(perfect - 0.05 * -parts["sisdr"], 1e-5)
                self.assertGreater(parts["sisdr"], 60.0)
                above = p.clean_spec.clone()
                above[:, :, kept:] = torch.randn_like(above[:, :, kept:])
                self.assertLess(abs(self.loss_of(p, above)[0] - perfect), 1e-4)
                below = p.clean_spec.clone()
                below[:, :, kept // 4:kept // 2] *= 2.0
                self.assertGreater(self.loss_of(p, below)[0] - perfect, 0.05)

    def test_an_example_weighs_alike_at_every_rate(self):
        native = host_rates.present(self.noisy, self.clean, np.array([3000.0], np.float32),
                                    np.array([host_rates.NATIVE]), dsp.Stft(self.cfg.hop_size),
                                    self.cfg.native_sample_rate, self.cfg.num_bins)
        native.bandwidth[:] = 3500.0  # the band all the rates below hold
        want = self.loss_of(native, native.clean_spec * 0.5)[1]
        for rate in (8000, 16000, 44100):
            p = present(self.cfg, self.noisy, self.clean, rate)
            p.bandwidth[:] = 3500.0
            got = self.loss_of(p, p.clean_spec * 0.5)[1]
            for term in ("spec", "mr"):
                with self.subTest(rate=rate, term=term):
                    self.assertAlmostEqual(got[term] / want[term], 1.0, delta=0.05)


class DevAtHostRateTest(unittest.TestCase):
    def test_an_output_that_is_its_input_gains_nothing_at_any_rate(self):
        """The dev gain at a host rate compares output, speech and input as the
        library would play them there, lined up: passing the input through
        scores 0 dB. (The native figure stays as it always was, against the
        raw speech.)"""
        cfg = configs.WREN_S
        with tempfile.TemporaryDirectory() as d:
            make_corpus(d)
            dev = train.DevSet(mixing.Corpus(d, cfg.native_sample_rate), 8, 40 * cfg.hop_size)

        class PassThrough(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.cfg = cfg

            def forward(self, spec):  # the input, as late as the network's output
                return torch.nn.functional.pad(spec, (cfg.lookahead_hops, 0))[..., :spec.shape[-1]]

        loss = train.Loss(cfg, dsp.Stft(cfg.hop_size))
        for rate in (8000, 22050, 44100):
            with self.subTest(rate=rate):
                _, gain = dev.evaluate(PassThrough(), dsp.Stft(cfg.hop_size), loss, host_rate=rate)
                self.assertAlmostEqual(gain, 0.0, delta=0.01)


if __name__ == "__main__":
    unittest.main()
