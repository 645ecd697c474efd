import os
import sys
import unittest
from dataclasses import replace

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import configs, dsp, modelfile  # noqa: E402
from corvane_train.gru import gru_layer  # noqa: E402
from corvane_train.network import DfNet, grouped_conv  # noqa: E402
from tests.reference_engine import ReferenceRunner  # noqa: E402

# A small network of the same architecture: 50 Hz bins at 4.8 kHz.
TINY = replace(configs.WREN_S, model_id="tiny-test", native_sample_rate=4800, num_bins=49, fft_size=96,
               hop_size=48, channels=8, embedding_size=16, erb_bands=8, df_bins=16, linear_groups=4)


def randomised_twin(cfg, seed=0):
    torch.manual_seed(seed)
    net = DfNet(cfg)
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):  # make the running statistics matter
                m.running_mean.uniform_(-0.5, 0.5)
                m.running_var.uniform_(0.5, 2.0)
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.3, 0.3)
    return net.eval()


class TwinMatchesEngineTest(unittest.TestCase):
    def test_sequence_forward_equals_reference_engine_hop_by_hop(self):
        net = randomised_twin(TINY)
        blob = modelfile.build_model_file(TINY, net.export_tensors())
        _, tensors = modelfile.read_model_file(blob, TINY)
        torch.manual_seed(1)
        frames = 12
        spec = torch.randn(1, 2, TINY.num_bins, frames) * 30.0
        spec[..., 3] = 0.0  # a silent frame inside the sequence
        with torch.no_grad():
            seq = net(spec)[0].double().numpy()
        ref = ReferenceRunner(TINY, tensors)
        for n in range(frames):
            out = ref.process(spec[0, :, :, n].double().numpy())
            np.testing.assert_allclose(seq[..., n], out, rtol=2e-4, atol=2e-4 * np.abs(out).max(),
                                       err_msg=f"hop {n}")

    def test_streaming_step_equals_sequence_forward(self):
        net = randomised_twin(TINY, seed=3)
        spec = torch.randn(2, 2, TINY.num_bins, 9) * 10.0
        with torch.no_grad():
            seq = net(spec)
        for b in range(2):
            window = torch.zeros(1, 2, TINY.num_bins, TINY.df_order)
            states = None
            for n in range(9):
                window = torch.cat([window[..., 1:], spec[b:b + 1, :, :, n:n + 1]], dim=-1)
                out, states = net.step(window, states)
                torch.testing.assert_close(out[0], seq[b, :, :, n], rtol=1e-4, atol=1e-4)

    def test_all_zero_input_gives_zero_output(self):
        net = randomised_twin(TINY)
        with torch.no_grad():
            out = net(torch.zeros(1, 2, TINY.num_bins, 6))
        self.assertEqual(float(out.abs().max()), 0.0)

    def test_export_load_round_trip_keeps_the_function(self):
        net = randomised_twin(TINY, seed=5)
        other = randomised_twin(TINY, seed=6)
        other.load_tensors(net.export_tensors())
        spec = torch.randn(1, 2, TINY.num_bins, 7)
        with torch.no_grad():
            torch.testing.assert_close(other(spec), net(spec))

    def test_embedded_layouts_match_the_twin(self):
        for cfg in (configs.WREN_S, configs.PLOVER_L):
            with self.subTest(cfg.model_id):
                tensors = DfNet(cfg).export_tensors()  # raises on any name or shape mismatch
                self.assertEqual(len(tensors), 201)


class LayersTest(unittest.TestCase):
    def test_gru_gradients(self):
        torch.manual_seed(0)
        T, B, H, I = 5, 2, 3, 4
        args = [torch.randn(B, T, I), torch.randn(B, H), torch.randn(I, 3 * H), torch.randn(H, 3 * H),
                torch.randn(3 * H), torch.randn(3 * H)]
        args = [a.double().requires_grad_() for a in args]
        self.assertTrue(torch.autograd.gradcheck(lambda *a: gru_layer(*a)[0], args))

    def test_gru_matches_torch_gate_layout(self):
        torch.manual_seed(0)
        ref = torch.nn.GRU(4, 3, batch_first=True)
        x, h0 = torch.randn(2, 6, 4), torch.randn(2, 3)
        with torch.no_grad():
            out, _ = gru_layer(x, h0, ref.weight_ih_l0.t(), ref.weight_hh_l0.t(), ref.bias_ih_l0, ref.bias_hh_l0)
            expected, _ = ref(x, h0.unsqueeze(0))
        torch.testing.assert_close(out, expected)

    def test_grouped_conv_fast_path_equals_conv2d(self):
        torch.manual_seed(0)
        cases = [(8, 8, 8, (1, 3), 2, 1), (8, 8, 8, (1, 3), 1, 0), (8, 8, 8, (1, 1), 1, 0),
                 (4, 8, 4, (1, 3), 2, 1), (2, 8, 2, (3, 3), 1, 1)]
        for cin, cout, g, k, s, p in cases:
            with self.subTest(cin=cin, cout=cout, k=k, s=s):
                x = torch.randn(2, cin, 3, 16)
                w = torch.randn(cout, cin // g, *k)
                torch.testing.assert_close(grouped_conv(x, w, s, p, g),
                                           torch.nn.functional.conv2d(x, w, stride=(1, s), padding=(0, p), groups=g))


class StftTest(unittest.TestCase):
    def test_identity_spectrum_reconstructs_one_hop_late(self):
        stft = dsp.Stft(480)
        t = torch.arange(480 * 20) / 48000.0
        x = (torch.sin(2 * np.pi * 440 * t) + 0.3 * torch.sin(2 * np.pi * 3000 * t)).unsqueeze(0)
        y = stft.synthesise(stft.analyse(x))
        torch.testing.assert_close(y[0, 480 * 3:], x[0, 480 * 2:-480], rtol=0, atol=1e-4)

    def test_constant_input_gives_one_from_the_third_hop(self):
        stft = dsp.Stft(480)
        y = stft.synthesise(stft.analyse(torch.ones(1, 480 * 6)))
        torch.testing.assert_close(y[0, 960:], torch.ones(480 * 4), rtol=0, atol=1e-5)

    def test_bin_weights(self):
        w = dsp.bin_weights(481, 480)
        self.assertTrue(np.all(w[:457] == 1.0))
        self.assertTrue(np.all(np.diff(w[456:]) < 0))
        self.assertEqual(w[480], 0.0)
        w = dsp.bin_weights(481, 160)  # a 16 kHz model at 48 kHz: t = 8
        self.assertEqual(w[152], 1.0)
        self.assertLess(w[153], 1.0)
        self.assertEqual(w[168], 0.0)


class ErbTest(unittest.TestCase):
    def test_bands_cover_every_bin_and_average_power(self):
        for bins, rate, min_w in ((161, 16000, 2), (481, 48000, 3)):
            fb, inv, widths = dsp.erb_matrices(bins, rate, 32, min_w)
            self.assertEqual(sum(widths), bins)
            self.assertGreaterEqual(min(widths), min_w)
            self.assertTrue(all(a <= b for a, b in zip(widths, widths[1:])))
            np.testing.assert_allclose(fb.sum(axis=0), 1.0, rtol=1e-6)   # averages
            np.testing.assert_allclose(inv.sum(axis=0), 1.0, rtol=1e-6)  # gains interpolate
            self.assertTrue(np.all((fb > 0).sum(axis=1) == 1))           # each bin in one band
            # a flat band mask expands to the same gain on every bin
            np.testing.assert_allclose(np.full(32, 0.25) @ inv, 0.25, rtol=1e-6)


if __name__ == "__main__":
    unittest.main()
