"""The twin and the C++ engine must compute the same network: for seeded random
weights and each shipped layout, a model file written by the tool runs through
the library's runner (tools/runner_probe) and must give the twin's per-hop
output to 1e-4 relative RMS. Skipped unless CORVANE_RUNNER_PROBE names the
built probe (CTest sets it)."""
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from corvane_train import configs, dsp, modelfile  # noqa: E402
from corvane_train.network import DfNet  # noqa: E402

PROBE = os.environ.get("CORVANE_RUNNER_PROBE")
HOPS = 200


def random_twin(cfg, seed):
    """Every parameter moved away from the identity-like start, batch-norm
    statistics included, so that every path of the network matters."""
    torch.manual_seed(seed)
    net = DfNet(cfg)
    with torch.no_grad():
        for p in net.parameters():
            p.add_(0.05 * torch.randn_like(p))
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.uniform_(-0.3, 0.3)
                m.running_var.uniform_(0.5, 2.0)
    return net.eval()


def speech_like(cfg, seed):
    """Harmonics with a syllable-rate envelope plus noise, at the native rate."""
    g = torch.Generator().manual_seed(seed)
    n = HOPS * cfg.hop_size
    t = torch.arange(n) / cfg.native_sample_rate
    f0 = 140.0 + 40.0 * torch.sin(2 * math.pi * 0.7 * t)
    phase = 2 * math.pi * torch.cumsum(f0, 0) / cfg.native_sample_rate
    voiced = sum(torch.sin(k * phase) / k for k in range(1, 12))
    envelope = (0.5 + 0.5 * torch.sin(2 * math.pi * 4.0 * t)).clamp(min=0) ** 2
    return (0.3 * voiced * envelope + 0.03 * torch.randn(n, generator=g)).unsqueeze(0)


def relative_rms(got, want):
    return float(np.sqrt(np.mean((got - want) ** 2)) / np.sqrt(np.mean(want ** 2)))


@unittest.skipUnless(PROBE, "CORVANE_RUNNER_PROBE is not set")
class EngineParityTest(unittest.TestCase):
    def check(self, name, seed, bfloat16=False):
        cfg = configs.by_name(name)
        net = random_twin(cfg, seed)
        if bfloat16:  # the file the training tool ships: the engine streams it as bfloat16
            net.load_tensors(modelfile.bfloat16_values(net.export_tensors()))
        stft = dsp.Stft(cfg.hop_size)
        audio = speech_like(cfg, seed)
        signal = audio[0].numpy()
        with torch.no_grad():
            spec = stft.analyse(audio)
            want = net(spec)[0].permute(2, 1, 0).contiguous().numpy()  # [hops, bins, 2]
        with tempfile.TemporaryDirectory() as tmp:
            model = os.path.join(tmp, "model")
            modelfile.write_model_file(model, cfg, net.export_tensors())
            spec[0].permute(2, 1, 0).contiguous().numpy().astype("<f4").tofile(os.path.join(tmp, "in.f32"))
            subprocess.run([PROBE, model, os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")], check=True)
            got = np.fromfile(os.path.join(tmp, "out.f32"), "<f4").reshape(want.shape)
            self.assertLess(relative_rms(got, want), 1e-4, f"{name}: runner differs from the twin")
            # The comparison means something only if the network changed the input.
            self.assertGreater(np.sqrt(np.mean((want - spec[0].permute(2, 1, 0).numpy()) ** 2)), 1e-3)

            # The whole processor (STFT in, network, STFT out) against the twin's
            # enhancement of the same signal: both trail the input by the network's
            # look-ahead plus the synthesis hop.
            with torch.no_grad():
                enhanced = stft.synthesise(net(spec))[0].numpy()
            signal.astype("<f4").tofile(os.path.join(tmp, "audio.f32"))
            subprocess.run([PROBE, "--audio", model, os.path.join(tmp, "audio.f32"),
                            os.path.join(tmp, "enhanced.f32")], check=True)
            processed = np.fromfile(os.path.join(tmp, "enhanced.f32"), "<f4")
            self.assertLess(relative_rms(processed, enhanced), 1e-4, f"{name}: processor differs from the twin")

    def test_wren_s(self):
        self.check("wren-s", 1)

    def test_wren_l(self):
        self.check("wren-l", 2)

    def test_plover_l(self):
        self.check("plover-l", 3)

    def test_wren_s_bfloat16_weights(self):
        self.check("wren-s", 4, bfloat16=True)

    def test_wren_s_layers_at_16_khz(self):
        # A training stage's file: the library runs it like any other model.
        self.check(configs.at_rate(configs.WREN_S, 16000).model_id, 5)


if __name__ == "__main__":
    unittest.main()
