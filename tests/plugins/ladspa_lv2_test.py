"""The LADSPA plugin in Debian's applyplugin and the LV2 plugin in lilv's
lv2apply, on a noisy speech file, against corvane-enhance on the same file:
equal within the engine's parity tolerance once the latency the plugin
reports is taken off, at 16 and 48 kHz, mono and stereo. applyplugin runs
the plugin in its own fixed blocks with a shorter last one, lv2apply one
frame per call; PipeWire and the in-process tests drive other block sizes.

applyplugin reads and writes 16-bit files, so its comparison is between two
16-bit outputs of the same values.
"""
import os
import subprocess
import tempfile
import unittest

import numpy as np

import host_audio as h

# (rate, channels, CLI options, plugin controls)
CASES = [
    (16000, 1, [], {}),
    (48000, 1, [], {}),
    (48000, 2, [], {}),
    (16000, 2, ["--model", "wren-s", "--level", "0.8", "--voice-gain", "1.5"],
     {"model": 2, "level": 0.8, "voice_gain": 1.5}),
]


def control_values(controls):
    values = {**h.DEFAULTS, **controls}
    return [str(values[name]) for name in h.CONTROLS]


class LadspaLv2Test(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.env = {**os.environ, "LADSPA_PATH": h.LADSPA_DIR, "LV2_PATH": h.LV2_DIR}

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_host(self, *command):
        result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_applyplugin_matches_the_cli_after_the_reported_latency(self):
        for rate, channels, options, controls in CASES:
            with self.subTest(rate=rate, channels=channels, controls=controls):
                # An odd length, so the last block is a short one.
                x = h.noisy_speech(rate, channels, seconds=1.5)[:-7]
                source = h.write(self.path("in.wav"), x, rate, subtype="PCM_16")
                expected = h.cli_enhance(source, self.path("cli.wav"), *options)
                label = "corvane_mono" if channels == 1 else "corvane_stereo"
                self.run_host("applyplugin", source, self.path("out.wav"), "corvane.so", label,
                              *control_values(controls))
                got, _ = h.read(self.path("out.wav"))
                latency = h.ladspa_latency(rate, channels, **controls)
                self.assertGreater(latency, 0)
                h.assert_matches_after_latency(self, got, expected, latency, h.read(source)[0])

    def test_lv2apply_matches_the_cli_after_the_reported_latency(self):
        for rate, channels, options, controls in CASES:
            with self.subTest(rate=rate, channels=channels, controls=controls):
                x = h.noisy_speech(rate, channels, seconds=1.0)
                source = h.write(self.path("in.wav"), x, rate)
                expected = h.cli_enhance(source, self.path("cli.wav"), *options)
                uri = "urn:corvane:mono" if channels == 1 else "urn:corvane:stereo"
                arguments = [a for name, value in controls.items() for a in ("-c", name, str(value))]
                self.run_host("lv2apply", "-i", source, "-o", self.path("out.wav"), *arguments, uri)
                got, _ = h.read(self.path("out.wav"))
                latency = h.lv2_latency(rate, channels, **controls)
                self.assertEqual(latency, h.ladspa_latency(rate, channels, **controls))
                h.assert_matches_after_latency(self, got, expected, latency, x)

    def test_bypass_passes_the_input_through_after_the_latency(self):
        rate = 48000
        x = h.noisy_speech(rate, 1, seconds=0.5)
        source = h.write(self.path("in.wav"), x, rate)
        self.run_host("lv2apply", "-i", source, "-o", self.path("out.wav"), "-c", "bypass", "1", "urn:corvane:mono")
        got, _ = h.read(self.path("out.wav"))
        latency = h.lv2_latency(rate, 1, bypass=1)
        self.assertEqual(got[:latency].max(), 0.0)
        self.assertTrue((got[latency:] == x[: x.shape[0] - latency]).all())

    def test_speech_gate_mutes_the_pause_after_its_hold(self):
        # Speech, a second and a half of quiet room noise, speech again.
        rate = 16000
        speech = h.noisy_speech(rate, 1, seconds=1.2)
        rng = np.random.default_rng(3)
        pause = (1e-4 * rng.standard_normal((int(1.5 * rate), 1))).astype(np.float32)
        x = np.concatenate([speech, pause, speech])
        source = h.write(self.path("in.wav"), x, rate)
        latency = h.lv2_latency(rate)
        hold = 300
        outputs = {}
        for gate in (0, 1):
            self.run_host("lv2apply", "-i", source, "-o", self.path("out.wav"), "-c", "gate", str(gate),
                          "-c", "gate_hold", str(hold), "urn:corvane:mono")
            outputs[gate] = h.read(self.path("out.wav"))[0][:, 0]
        # Muted from the hold (and the detector's own hold, and a ramp) after
        # the speech until shortly before it starts again.
        pause_start, pause_end = speech.shape[0] + latency, speech.shape[0] + pause.shape[0] + latency
        muted = outputs[1][pause_start + int(0.5 * rate): pause_end - int(0.05 * rate)]
        self.assertTrue((muted == 0).all())
        self.assertTrue(outputs[0][pause_start + int(0.5 * rate): pause_end - int(0.05 * rate)].any())
        # The speech passes (the sample's own noise-only lead-in may be muted,
        # which costs next to nothing of the enhanced output's energy).
        energy = lambda v: float(np.sum(v.astype(np.float64) ** 2))
        for part in (slice(latency, speech.shape[0] - int(0.2 * rate)),
                     slice(pause_end + int(0.1 * rate), x.shape[0])):
            self.assertGreater(energy(outputs[1][part]), 0.9 * energy(outputs[0][part]))

    def test_plugins_export_only_their_entry_points(self):
        for path, entry_points in [
            (os.path.join(h.LADSPA_DIR, "corvane.so"), {"ladspa_descriptor"}),
            (os.path.join(h.LV2_DIR, "corvane.lv2", "corvane.so"), {"lv2_descriptor"}),
            (os.path.join(h.GST_DIR, "libgstcorvane.so"), {"gst_plugin_corvane_get_desc", "gst_plugin_corvane_register"}),
        ]:
            with self.subTest(plugin=os.path.basename(path)):
                result = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                                        check=True)
                self.assertEqual({line.split()[-1] for line in result.stdout.splitlines()}, entry_points)

    def test_the_bundle_describes_the_binary(self):
        # lv2info reads the generated Turtle through lilv: both variants, the
        # latency port a host compensates, and every control with its range.
        for channels, uri in [(1, "urn:corvane:mono"), (2, "urn:corvane:stereo")]:
            with self.subTest(uri=uri):
                result = subprocess.run(["lv2info", uri], capture_output=True, text=True, env=self.env, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"Has latency:       yes, reported by port {2 * channels + len(h.CONTROLS)}",
                              result.stdout)
                for name in h.CONTROLS:
                    self.assertIn(f"Symbol:      {name}", result.stdout)


if __name__ == "__main__":
    unittest.main()
