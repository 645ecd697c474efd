import argparse
import json
import os
import sys
import tempfile
import unittest
from unittest import mock

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import configs, dsp, mixing, train  # noqa: E402


def write_corpus(directory, rate, items):
    """A prepared corpus at one rate: items are (kind, group, bandwidth_hz,
    int16 samples[, split]), in the train split unless given."""
    audio, rows = [], []
    for kind, group, bandwidth, samples, *split in items:
        rows.append({"kind": kind, "source": kind, "group": group, "split": (split or ["train"])[0],
                     "licence": "x",
                     "bandwidth_hz": bandwidth, "audio": {str(rate): [len(audio), len(samples)]}})
        audio.extend(int(v) for v in samples)
    np.array(audio, dtype="<i2").tofile(os.path.join(directory, f"audio_{rate}.i16"))
    with open(os.path.join(directory, "manifest.jsonl"), "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in rows)


class LossTest(unittest.TestCase):
    def setUp(self):
        torch.manual_seed(0)
        self.cfg = configs.WREN_S
        self.stft = dsp.Stft(self.cfg.hop_size)
        self.loss = train.Loss(self.cfg, self.stft)
        self.x = torch.randn(2, 480 * 40) * 0.1
        self.spec = self.stft.analyse(self.x)

    def delayed(self, spec, hops):
        return torch.nn.functional.pad(spec, (hops, 0))[..., :spec.shape[-1]]

    def test_output_of_the_clean_frame_lookahead_hops_earlier_scores_zero(self):
        full = torch.tensor([24000.0, 24000.0])
        loss, _ = self.loss(self.delayed(self.spec, 2), self.spec, self.x, self.x, full)
        self.assertLess(float(loss), 1e-6)
        loss, _ = self.loss(self.delayed(self.spec, 1), self.spec, self.x, self.x, full)
        self.assertGreater(float(loss), 0.5)

    def test_content_above_the_bandwidth_is_not_scored(self):
        out = self.delayed(self.spec, 2).clone()
        out[:, :, 200:] *= 3.0  # bins above 10 kHz differ from the target
        narrow, _ = self.loss(out, self.spec, self.x, self.x, torch.tensor([8000.0, 8000.0]))
        wide, _ = self.loss(out, self.spec, self.x, self.x, torch.tensor([24000.0, 24000.0]))
        self.assertGreater(float(wide), 0.1)
        self.assertLess(float(narrow), 0.02 * float(wide))  # window leakage only

    def test_speech_taken_away_costs_more_than_the_same_excess(self):
        full = torch.tensor([24000.0, 24000.0])
        aligned = self.delayed(self.spec, 2)
        # Compressed magnitudes 10 % under and 10 % over the target's: the
        # symmetric spectral terms score both alike.
        under = aligned * 0.9 ** (1 / train.COMPRESS)
        over = aligned * 1.1 ** (1 / train.COMPRESS)

        def gap(loss):
            _, pu = loss(under, self.spec, self.x, self.x, full)
            _, po = loss(over, self.spec, self.x, self.x, full)
            return pu["spec"] - po["spec"]
        symmetric = gap(self.loss)  # the default prices both alike
        weighted = gap(train.Loss(self.cfg, self.stft, shortfall_weight=1.0))
        self.assertGreater(weighted, 0.02)
        self.assertLess(abs(symmetric), 0.01 * weighted)

    def test_output_as_played_mixes_in_the_dry_input_that_lines_up(self):
        hop, la, rate = self.cfg.hop_size, self.cfg.lookahead_hops, self.cfg.native_sample_rate
        t = torch.arange(hop * 40) / rate
        # tones well inside the band, where analysis and synthesis give the input back
        clean = 0.3 * torch.sin(2 * torch.pi * 440.0 * t).repeat(2, 1)
        noisy = clean + 0.2 * torch.sin(2 * torch.pi * 3130.0 * t + 1.0)
        out = self.delayed(self.stft.analyse(clean), la)  # a network returning the clean input
        played = self.stft.synthesise(train.as_played(out, self.stft.analyse(noisy), 0.6, la))
        delay = (la + 1) * hop  # lookahead plus the synthesis hop
        want = 0.6 * clean[:, :-delay] + 0.4 * noisy[:, :-delay]
        # past the first frames, where the analysis window is still filling
        torch.testing.assert_close(played[:, delay + 2 * hop:], want[:, 2 * hop:], atol=1e-4, rtol=0)
        self.assertIs(train.as_played(out, self.spec, 1.0, la), out)

    def test_a_run_refuses_a_negative_or_nan_shortfall_weight_before_writing(self):
        with tempfile.TemporaryDirectory() as d:
            for bad in (-0.5, float("nan")):
                out = os.path.join(d, "run")
                from corvane_train.__main__ import parser
                args = parser().parse_args(["train", "--model", "wren-s", "--corpus", d, "--out", out,
                                            "--shortfall-weight", str(bad)])
                with self.assertRaises(SystemExit):
                    train.train(args, "test")
                self.assertFalse(os.path.exists(out))


class ScheduleTest(unittest.TestCase):
    def test_one_warm_up_then_a_decay_over_the_planned_steps(self):
        base, planned, warm = 1e-3, 1000, 50
        lr = lambda step, constant=0.0: train.learning_rate(base, step, planned, warm, constant)  # noqa: E731
        self.assertAlmostEqual(lr(0), base / warm * (0.1 + 0.9 * 0.5 * (1 + np.cos(0))))
        self.assertLess(lr(10), lr(40))
        rates = [lr(s) for s in range(warm, planned + 1, 50)]
        self.assertTrue(all(a > b for a, b in zip(rates, rates[1:])))
        self.assertAlmostEqual(rates[-1], base / 10)
        self.assertAlmostEqual(lr(2 * planned), base / 10)  # past the plan: the floor, never a new cycle
        # constant, then the cosine over what is left
        self.assertEqual([lr(s, 0.5) for s in (100, 300, 500)], [base] * 3)
        self.assertAlmostEqual(lr(750, 0.5), base * (0.1 + 0.9 * 0.5))
        self.assertTrue(train.in_last_share(900, planned, 0.1))
        self.assertFalse(train.in_last_share(899, planned, 0.1))
        self.assertFalse(train.in_last_share(planned, planned, 0.0))


class ShippedWeightsTest(unittest.TestCase):
    def test_inside_the_weights_are_the_exported_values_and_the_gradient_lands_on_the_f32_ones(self):
        from corvane_train import modelfile
        from corvane_train.network import DfNet
        torch.manual_seed(1)
        net = DfNet(configs.WREN_S)
        with torch.no_grad():
            for p in net.parameters():
                p.add_(0.01 * torch.randn_like(p))
        before = {n: p.detach().clone() for n, p in net.named_parameters()}
        exported = modelfile.bfloat16_values(net.export_tensors())
        with train.ShippedWeights(net):
            for name, arr in net.export_tensors().items():
                if not name.endswith((".norm.mean", ".norm.var")):  # batch-norm statistics: as trained
                    np.testing.assert_array_equal(arr, exported[name], err_msg=name)
            loss = sum((p ** 2).sum() for p in net.parameters())
            loss.backward()
        changed = 0
        for n, p in net.named_parameters():
            self.assertTrue(torch.equal(p, before[n]), n)  # the f32 values are back
            # d/dp of p^2 at the rounded point: 2 * round(p)
            want = 2 * before[n].to(torch.bfloat16).to(torch.float32)
            self.assertTrue(torch.equal(p.grad, want), n)
            changed += int(not torch.equal(want, 2 * before[n]))
        self.assertGreater(changed, 0)  # the rounding moved something


class BatchNormCalibrationTest(unittest.TestCase):
    def test_statistics_become_those_of_the_calibration_audio_and_training_settings_come_back(self):
        from corvane_train.network import DfNet
        torch.manual_seed(5)
        cfg = configs.WREN_S
        net = DfNet(cfg)
        stft = dsp.Stft(cfg.hop_size)
        norms = [m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
        self.assertGreater(len(norms), 0)
        for m in norms:  # stale statistics far from anything the audio gives
            m.running_mean.fill_(5.0)
            m.running_var.fill_(100.0)
        noisy = (torch.randn(2, cfg.hop_size * 30) * 0.1).numpy()
        spec = stft.analyse(torch.from_numpy(noisy))
        with torch.no_grad():
            batch_stats = net(spec)  # training mode: normalised by the batch's own statistics
        # Two halves of the same audio: their plain average is the whole's.
        train.recalibrate_batch_norm(net, [spec[:1], spec[1:]])
        self.assertTrue(net.training)
        self.assertTrue(all(m.momentum == 0.1 for m in norms))
        net.eval()
        with torch.no_grad():
            running_stats = net(spec)
        # Per-item means averaged over two items of equal length are the batch mean;
        # the variances differ only by the spread between the two items' means.
        self.assertLess(float((running_stats - batch_stats).abs().max()), 0.05 * float(batch_stats.abs().max()))
        self.assertTrue(all(float(m.running_mean.abs().max()) < 5.0 for m in norms))


class FrozenBatchNormTest(unittest.TestCase):
    """A fine-tune with --frozen-batch-norm trains every weight but ships the
    statistics of the file it started from; without it, the export re-estimates
    them."""

    def run_fine_tune(self, d, init, out, *extra):
        from corvane_train.__main__ import parser
        args = parser().parse_args(["train", "--model", "wren-s", "--corpus", d, "--out", out, "--init", init,
                                    "--stop-after-steps", "2", "--batch", "2", "--seconds", "0.3", "--dev-items", "2",
                                    "--lr", "1e-3", "--planned-steps", "1000", "--minutes", "600", *extra])
        with mock.patch.object(train.signal, "signal"):  # the test runner keeps its own handlers
            train.train(args, "test")
        from corvane_train import modelfile
        return modelfile.read_model_file(train.model_path(out, configs.WREN_S), configs.WREN_S)[1]

    def test_the_export_carries_the_initial_statistics_and_the_weights_move(self):
        from corvane_train import modelfile
        from corvane_train.network import DfNet
        rate, rng = 48000, np.random.default_rng(8)
        voice = [np.sin(2 * np.pi * 220 * np.arange(rate) / rate) * 8000 * (1 + rng.random()) for _ in range(2)]
        noise = [rng.standard_normal(rate) * 3000 for _ in range(2)]
        items = [("speech", f"v{i}", 24000, v, split) for i, (v, split) in enumerate(zip(voice, ("train", "dev")))]
        items += [("noise", f"n{i}", 24000, n, split) for i, (n, split) in enumerate(zip(noise, ("train", "dev")))]
        torch.manual_seed(9)
        net = DfNet(configs.WREN_S)
        with torch.no_grad():
            for m in train.batch_norms(net):  # bfloat16 values far from what the audio gives
                m.running_mean.fill_(0.75)
                m.running_var.fill_(3.0)
        initial = modelfile.bfloat16_values(net.export_tensors())
        statistics = [n for n in initial if n.endswith((".norm.mean", ".norm.var"))]
        self.assertGreater(len(statistics), 0)
        with tempfile.TemporaryDirectory() as d:
            write_corpus(d, rate, items)
            init = os.path.join(d, "init.model")
            modelfile.write_model_file(init, configs.WREN_S, initial)
            frozen = self.run_fine_tune(d, init, os.path.join(d, "frozen"), "--frozen-batch-norm")
            free = self.run_fine_tune(d, init, os.path.join(d, "free"))
            with self.assertRaises(SystemExit):  # nothing to keep the statistics of
                self.run_fine_tune(d, init, os.path.join(d, "none"), "--frozen-batch-norm", "--init", "")
            self.assertFalse(os.path.exists(os.path.join(d, "none")))  # refused before writing
        for name in statistics:
            np.testing.assert_array_equal(frozen[name], initial[name], err_msg=name)
        self.assertTrue(any(not np.array_equal(free[n], initial[n]) for n in statistics))
        moved = [n for n in initial if n not in statistics and not np.array_equal(frozen[n], initial[n])]
        self.assertGreater(len(moved), 10)


class WarmStartTest(unittest.TestCase):
    def test_a_48_khz_network_takes_every_layer_of_a_16_khz_file_but_its_filterbanks(self):
        from corvane_train import modelfile
        from corvane_train.network import DfNet
        torch.manual_seed(3)
        source = DfNet(configs.PLOVER_L).export_tensors()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "plover.model")
            modelfile.write_model_file(path, configs.PLOVER_L, source)
            self.assertEqual(modelfile.model_id_of(path), configs.PLOVER_L.model_id)
            _, tensors = modelfile.read_model_file(path, configs.PLOVER_L)
        torch.manual_seed(4)
        net = DfNet(configs.WREN_L)
        before = net.export_tensors()
        taken, total = train.warm_start(net, tensors)
        self.assertEqual((taken, total), (199, 201))
        after = net.export_tensors()
        for name in ("erb_filterbank", "erb_inverse"):
            np.testing.assert_array_equal(after[name], before[name])
        changed = [n for n in after if n not in ("erb_filterbank", "erb_inverse")
                   and not np.array_equal(after[n], source[n])]
        self.assertEqual(changed, [])


class RateStageTest(unittest.TestCase):
    def test_a_stage_keeps_every_layer_and_names_itself_by_its_rate(self):
        stage = configs.at_rate(configs.WREN_S, 16000)
        self.assertEqual(stage.model_id, "wren-s-16khz-kg8kp9qm-v52")
        self.assertEqual((stage.native_sample_rate, stage.num_bins, stage.fft_size, stage.hop_size),
                         (16000, 161, 320, 160))
        self.assertGreaterEqual(stage.stack_arena_bytes, configs.PLOVER_L.stack_arena_bytes)
        self.assertEqual(configs.by_name(stage.model_id), stage)
        self.assertIs(configs.at_rate(configs.WREN_S, 48000), configs.WREN_S)
        self.assertEqual(configs.by_name("wren-s"), configs.WREN_S)
        self.assertEqual(configs.at_rate(configs.PLOVER_L, 48000).model_id, "plover-l-48khz-dtv5nvgu-v20")
        with self.assertRaises(ValueError):
            configs.at_rate(configs.WREN_S, 44100)
        with self.assertRaises(KeyError):
            configs.by_name("wren-s-32khz-kg8kp9qm-v52")

    def test_a_16_khz_stage_file_warm_starts_the_48_khz_model_and_back(self):
        from corvane_train import modelfile
        from corvane_train.network import DfNet
        stage = configs.at_rate(configs.WREN_S, 16000)
        torch.manual_seed(5)
        source = DfNet(stage).export_tensors()
        self.assertEqual(source["erb_filterbank"].shape[0], 161)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "stage.model")
            modelfile.write_model_file(path, stage, source)
            read_as = configs.by_name(modelfile.model_id_of(path))
            _, tensors = modelfile.read_model_file(path, read_as)
        self.assertEqual(read_as, stage)
        for target, seed in ((configs.WREN_S, 6), (stage, 7)):
            torch.manual_seed(seed)
            taken, total = train.warm_start(DfNet(target), tensors)
            self.assertEqual((taken, total), (199 if target is configs.WREN_S else 201, 201))


class AverageTest(unittest.TestCase):
    def test_weighted_mean_of_files_rounded_like_an_export_and_other_models_refused(self):
        from corvane_train import modelfile
        cfg = configs.WREN_S
        rng = np.random.default_rng(6)
        with tempfile.TemporaryDirectory() as d:
            files = []
            for i in range(2):
                t = {name: rng.standard_normal(shape).astype(np.float32)
                     for name, shape in modelfile.tensor_layout(cfg)}
                files.append((os.path.join(d, f"{i}.model"), t))
                modelfile.write_model_file(files[-1][0], cfg, t)
            (a, ta), (b, tb) = files
            out = os.path.join(d, "avg.model")
            train.average_command(argparse.Namespace(model=cfg.model_id, out=out, float32=False,
                                                     sources=[a, f"3:{b}"]))
            _, got = modelfile.read_model_file(out, cfg)
            for name in ta:
                mean = ((ta[name].astype(np.float64) + 3 * tb[name].astype(np.float64)) / 4).astype(np.float32)
                want = modelfile.bfloat16_values({name: mean})[name]
                np.testing.assert_array_equal(got[name], want, err_msg=name)
            exact = train.average_tensors(cfg, train.weighted_sources([f"0.5:{a}", f"0.5:{b}"]))
            for name in ta:
                np.testing.assert_array_equal(exact[name], ((ta[name].astype(np.float64) + tb[name]) / 2)
                                              .astype(np.float32), err_msg=name)
            for bad in ("0:" + a, "-1:" + a, "nan:" + a):
                with self.assertRaises(SystemExit):
                    train.weighted_sources([bad])
            modelfile.write_model_file(os.path.join(d, "large.model"), configs.WREN_L,
                                       {name: np.zeros(shape, np.float32)
                                        for name, shape in modelfile.tensor_layout(configs.WREN_L)})
            with self.assertRaises(modelfile.ModelFileError):
                train.average_tensors(cfg, [(1.0, a), (1.0, os.path.join(d, "large.model"))])


class ExportTest(unittest.TestCase):
    def test_batch_norm_statistics_from_another_file_and_the_rest_from_the_source(self):
        from corvane_train import modelfile
        cfg = configs.WREN_S
        rng = np.random.default_rng(7)
        with tempfile.TemporaryDirectory() as d:
            files = {}
            for tag in ("weights", "statistics"):
                files[tag] = ({name: rng.standard_normal(shape).astype(np.float32)
                               for name, shape in modelfile.tensor_layout(cfg)}, os.path.join(d, tag))
                modelfile.write_model_file(files[tag][1], cfg, files[tag][0])
            (tw, weights), (ts, statistics) = files["weights"], files["statistics"]
            out = os.path.join(d, "out")

            def export(**extra):
                train.export_command(argparse.Namespace(**{
                    "model": cfg.model_id, "source": weights, "out": out, "seed": 0, "float32": True,
                    "batch_norm_from": statistics, "corpus": None, **extra}))
            export()
            _, got = modelfile.read_model_file(out, cfg)
            taken = [n for n in got if n.endswith(".mean") or n.endswith(".var")]
            self.assertGreater(len(taken), 0)
            for name in got:
                want = ts[name] if name in taken else tw[name]
                np.testing.assert_array_equal(got[name], want, err_msg=name)
            large = os.path.join(d, "large")
            modelfile.write_model_file(large, configs.WREN_L,
                                       {name: np.zeros(shape, np.float32)
                                        for name, shape in modelfile.tensor_layout(configs.WREN_L)})
            for bad in ({"corpus": d}, {"batch_norm_from": large}):
                with self.assertRaises(SystemExit):
                    export(**bad)


class MixingTest(unittest.TestCase):
    def test_eq_is_positive_and_band_limit_cuts(self):
        rng = np.random.default_rng(0)
        freqs = np.fft.rfftfreq(4800, 1 / 48000)
        for _ in range(20):
            g, cutoff = mixing.random_eq(rng, freqs, 48000)
            self.assertTrue(np.all(g >= 0))
            self.assertTrue(np.all(g[freqs < 0.9 * (cutoff or 24000)] > 0))
            if cutoff is not None and cutoff < 12000:
                self.assertLess(g[freqs > 1.5 * cutoff].max(), 0.01)

    def test_band_edge_keeps_the_band_and_cuts_or_rolls_off_above(self):
        rng = np.random.default_rng(1)
        freqs = np.fft.rfftfreq(4800, 1 / 48000)
        flat = np.ones_like(freqs)
        walls = rolloffs = 0
        for _ in range(40):
            g = mixing.band_edge(rng, freqs, 8000.0, flat)
            np.testing.assert_allclose(g[freqs < 4000], 1.0, rtol=1e-3)
            above = g[freqs > 1.05 * 8000]
            self.assertLess(above.max(), 0.5)
            if np.all(g[freqs <= 0.97 * 8000] == 1.0):
                walls += 1
                self.assertLessEqual(above.max(), 10 ** (-30 / 20) + 1e-9)
                self.assertTrue(np.all(above == above[0]))  # a flat leak, or nothing
            else:
                rolloffs += 1
        self.assertGreater(walls, 5)
        self.assertGreater(rolloffs, 5)

    def test_upsampler_edge_droops_the_band_and_mirrors_its_top(self):
        rng = np.random.default_rng(2)
        rate, n, cutoff = 48000, 4800, 8000.0
        freqs = np.fft.rfftfreq(n, 1 / rate)
        for _ in range(20):
            passband, image = mixing.upsampler_edge(rng, freqs, cutoff)
            np.testing.assert_array_equal(passband[freqs > cutoff], 1.0)
            # the droop reaches at most 9 / 11 of the widest edge (20 % of the cutoff) below it
            np.testing.assert_array_equal(passband[freqs < 0.83 * cutoff], 1.0)
            at_cutoff = 20 * np.log10(passband[freqs == cutoff][0])
            self.assertTrue(-9.0 <= at_cutoff <= -3.0)
            self.assertTrue(np.all(np.diff(passband[freqs <= cutoff]) <= 0))
            inside = image > 0
            self.assertTrue(np.all(freqs[inside] > cutoff))
            self.assertTrue(np.all(freqs[inside] <= 1.2 * cutoff))
            self.assertTrue(np.all(image[inside] <= 10 ** (-3 / 20)))
            self.assertTrue(np.all(image[inside] >= 10 ** (-45 / 20)))
            self.assertTrue(np.all(np.diff(image[inside]) < 0))
            # a tone 100 Hz under the cutoff comes back 100 Hz over it at the image's gain
            spec = np.zeros(len(freqs), complex)
            below, above = int((cutoff - 100) / 10), int((cutoff + 100) / 10)
            spec[below] = 1.0 + 2.0j
            spec[100] = 3.0
            out = mixing.add_image(spec, freqs, cutoff, passband, image)
            self.assertAlmostEqual(abs(out[above] - spec[below] * image[above]), 0.0)
            self.assertAlmostEqual(abs(out[below] - spec[below] * passband[below]), 0.0)
            self.assertEqual(out[100], 3.0)
            np.testing.assert_array_equal(np.nonzero(out)[0], [100, below, above])

    def test_upsampled_speech_reaches_past_its_bandwidth_only_at_the_edge(self):
        rng = np.random.default_rng(3)
        rate, n, cutoff = 48000, 48000, 8000.0
        freqs = np.fft.rfftfreq(n, 1 / rate)
        spec = np.where(freqs < cutoff, 1.0, 0.0) * np.exp(1j * rng.uniform(0, 6.28, len(freqs)))
        x = np.fft.irfft(spec, n).astype(np.float32)
        y = np.abs(np.fft.rfft(mixing.through_upsampler(rng, x, rate, cutoff)))
        self.assertTrue(np.all(y[(freqs > 1000) & (freqs < 0.9 * cutoff)] > 0.99))
        edge = y[(freqs > cutoff) & (freqs < 1.03 * cutoff)]
        self.assertTrue(np.all((edge > 10 ** (-45 / 20)) & (edge < 10 ** (-3 / 20))))
        self.assertLess(y[freqs > 1.21 * cutoff].max(), 1e-3)

    def test_noise_above_a_band_leaves_nothing_under_it(self):
        rng = np.random.default_rng(4)
        rate, n, cutoff = 48000, 48000, 8000.0
        freqs = np.fft.rfftfreq(n, 1 / rate)
        for _ in range(20):  # both of band_edge's edges
            noise = rng.standard_normal(n).astype(np.float32)
            y = np.abs(np.fft.rfft(mixing.above_band(rng, noise, rate, cutoff)))
            x = np.abs(np.fft.rfft(noise))
            below, above = freqs < 0.7 * cutoff, freqs > 1.3 * cutoff  # past the gentle edge's slope
            self.assertLess(np.sum(y[below] ** 2), 1e-4 * np.sum(x[below] ** 2))
            np.testing.assert_allclose(y[above], x[above], rtol=0.02, atol=1e-3)

    def test_babble_never_holds_the_target_speaker(self):
        levels = {"a": 1000, "b": 4000, "c": 16000}  # one constant level per speaker
        with tempfile.TemporaryDirectory() as d:
            items = [("speech", group, 8000, np.full(800, level)) for group, level in levels.items()]
            write_corpus(d, 16000, items + [("noise", "n", 8000, np.zeros(800))])
            sampler = mixing.Sampler(mixing.Corpus(d, 16000), "train")
            target = next(i for i, g in enumerate(sampler.groups) if g[0].group == "a")
            rng = np.random.default_rng(2)
            seen = set()
            for _ in range(60):
                voice = sampler.babble(rng, 400, 1, target)
                level = np.abs(voice).max() * 32768
                self.assertGreater(level, 0)
                # gains of 0.5-1 keep each speaker's level inside its own octave
                seen.add(next(g for g, v in levels.items() if 0.5 * v - 1 <= level <= v + 1))
            self.assertEqual(seen, {"b", "c"})

    def test_noise_put_above_a_voice_band_survives_the_capture_at_that_band(self):
        rate, n = 48000, 4800
        t = np.arange(4 * n) / rate
        voice = sum(np.sin(2 * np.pi * f * t) for f in (300.0, 1200.0, 3100.0, 6500.0)) * 4000
        noise = np.random.default_rng(1).standard_normal(4 * n) * 4000
        with tempfile.TemporaryDirectory() as d:
            write_corpus(d, rate, [("speech", "v", 8000, voice), ("noise", "n", 24000, noise)])
            sampler = mixing.Sampler(mixing.Corpus(d, rate), "train")
            rng = np.random.default_rng(3)
            with mock.patch.object(mixing, "NOISE_ABOVE_SPEECH", 1.0), \
                    mock.patch.object(mixing, "CAPTURED_AT_SPEECH_BANDWIDTH", 1.0), \
                    mock.patch.object(mixing, "SPEECH_UPSAMPLED", 0.0):
                mixes = [mixing.make_example(sampler, rng, n, 0.0)[0] for _ in range(60)]
        freqs = np.fft.rfftfreq(n, 1.0 / rate)
        above = [np.sum(np.abs(np.fft.rfft(x)[freqs > 10000]) ** 2) / np.sum(np.abs(np.fft.rfft(x)) ** 2)
                 for x in mixes]
        # All but speech-alone mixtures and low-passes below 10 kHz keep the noise up there.
        self.assertGreater(np.mean(np.array(above) > 1e-4), 0.6)

    def test_residual_noise_stays_within_its_attenuation_range(self):
        rng = np.random.default_rng(5)
        noise = rng.standard_normal(4800).astype(np.float32)
        target = np.zeros(4800, np.float32)
        cuts = []
        for _ in range(200):
            kept = mixing.with_residual(target, noise, rng, 20.0)
            cuts.append(10 * np.log10(np.sum(noise ** 2) / np.sum(kept ** 2)))
        self.assertGreaterEqual(min(cuts), 20.0 - 1e-3)
        self.assertLessEqual(max(cuts), 35.0 + 1e-3)
        self.assertGreater(max(cuts) - min(cuts), 10.0)  # spread over the range, not one value

    def test_resampler_keeps_a_tone(self):
        from corvane_train.prepare import resample
        t = np.arange(44100) / 44100
        y = resample(np.sin(2 * np.pi * 1000 * t).astype(np.float32), 44100, 48000)
        self.assertEqual(len(y), 48000)
        t2 = np.arange(48000) / 48000
        np.testing.assert_allclose(y[1000:-1000], np.sin(2 * np.pi * 1000 * t2[1000:-1000]), atol=1e-4)


class PrepareTest(unittest.TestCase):
    def test_voice_acting_lines_are_grouped_by_character(self):
        import soundfile as sf
        from corvane_train import prepare, recipes
        from corvane_train.__main__ import parser
        pkg = "dialogue-pkg"
        lines = {  # file: (rate, channels)
            "city/cs/vit-m-hlava.ogg": (22050, 1),
            "city/cs/vit-v-proc.ogg": (44100, 2),
            "bar/cs/bar-m-pozor.ogg": (22050, 2),
            "bar/cs/intro.ogg": (22050, 1),
            "bar/nl/bar-m-kijk.ogg": (22050, 1),  # another language: not matched
        }
        with tempfile.TemporaryDirectory() as out:
            sound = os.path.join(out, "debs", pkg, "root", "sound")
            for name, (rate, channels) in lines.items():
                os.makedirs(os.path.dirname(os.path.join(sound, name)), exist_ok=True)
                t = np.arange(rate) / rate
                tone = (0.3 * np.sin(2 * np.pi * 300 * t)).astype(np.float32)
                sf.write(os.path.join(sound, name), np.stack([tone] * channels, axis=1), rate)
            recipe = recipes.Recipe(name="fillets_cs", kind="speech", package=pkg, files=("sound/*/cs/*.ogg",),
                                    licence="GPL-2", group="character", orig_sr=22050, option="voice_acting")
            for voice_acting in (False, True):
                args = parser().parse_args(["prepare", "--out", out, "--no-music"]
                                           + (["--voice-acting"] if voice_acting else []))
                with mock.patch.object(recipes, "CATALOGUE", (recipe,)), mock.patch.object(prepare, "log"):
                    if not voice_acting:  # only when asked for: nothing to decode, said, and no corpus
                        with self.assertRaises(SystemExit):
                            prepare.prepare(args)
                        self.assertFalse(os.path.exists(os.path.join(out, "manifest.jsonl")))
                        continue
                    prepare.prepare(args)
                with open(os.path.join(out, "manifest.jsonl")) as f:
                    rows = {os.path.relpath(r["path"], sound): r for r in map(json.loads, f)}
        self.assertEqual(sorted(rows), sorted(n for n in lines if "/cs/" in n))
        self.assertEqual({n: r["group"] for n, r in rows.items()}, {
            "city/cs/vit-m-hlava.ogg": "fillets_cs:m",
            "bar/cs/bar-m-pozor.ogg": "fillets_cs:m",
            "city/cs/vit-v-proc.ogg": "fillets_cs:v",
            "bar/cs/intro.ogg": "fillets_cs:unnamed",
        })
        for name, row in rows.items():
            self.assertEqual(row["kind"], "speech")
            # the table's original rate bounds the band, the 44.1 kHz file's too
            self.assertEqual(row["bandwidth_hz"], 11025.0, name)
            self.assertEqual(row["audio"]["48000"][1], 48000, name)  # one second, stereo folded to mono


if __name__ == "__main__":
    unittest.main()
