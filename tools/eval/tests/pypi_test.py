"""The measures taken from PyPI packages (wideband PESQ, a recogniser's word
error rate), wired into the report, on a couple of seconds of audio.

Needs the `eval` group: run with the interpreter `scripts/venv.sh eval`
prints (ctest does), and espeak-ng to say the sentence. The recogniser is
openai/whisper-tiny from the Hugging Face hub.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import eval as evaltool  # noqa: E402
import metrics  # noqa: E402
import pypimeasures  # noqa: E402

SENTENCE = "open the door and turn on the light"
RATE = 16000


class MissingPackages(unittest.TestCase):
    def test_the_message_says_what_to_run(self):
        saved = sys.modules.get("pesq")
        sys.modules["pesq"] = None  # as if it were not installed
        try:
            with self.assertRaises(pypimeasures.MissingPackages) as caught:
                pypimeasures.check()
        finally:
            if saved is None:
                del sys.modules["pesq"]
            else:
                sys.modules["pesq"] = saved
        self.assertIn("pesq not installed", str(caught.exception))
        self.assertIn("scripts/venv.sh eval", str(caught.exception))


try:
    pypimeasures.check()
    MISSING = None
except pypimeasures.MissingPackages as e:
    MISSING = str(e)


class WordErrors(unittest.TestCase):
    @unittest.skipIf(MISSING, MISSING)
    def test_errors_and_words(self):
        cases = [("the cat sat", "the cat sat", (0, 3)),
                 ("the cat sat", "the bat sat down", (2, 3)),     # one substitution, one insertion
                 ("Hello, World.", "hello world", (0, 2)),        # case and punctuation do not count
                 ("the cat sat", "", (3, 3)),                     # nothing recognised: every word deleted
                 ("", "anything at all", (0, 0))]                 # no reference words: not counted
        for reference, hypothesis, expected in cases:
            self.assertEqual(pypimeasures.word_errors(reference, hypothesis), expected, (reference, hypothesis))
        self.assertAlmostEqual(pypimeasures.word_error_rate([(2, 3), (0, 2), (0, 0)]), 40.0)


@unittest.skipIf(MISSING, MISSING)
@unittest.skipUnless(shutil.which("espeak-ng"), "needs espeak-ng (scripts/packages.d/eval.txt) to say the sentence")
class OnSpeech(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        wav = os.path.join(cls._tmp.name, "say.wav")
        subprocess.run(["espeak-ng", "-w", wav, SENTENCE], check=True)
        x, rate = sf.read(wav)
        cls.clean = (0.1 * metrics.resample(x, rate, RATE) / np.max(np.abs(x))).astype(np.float32)
        rng = np.random.default_rng(1)
        noise = rng.standard_normal(len(cls.clean))
        cls.noise = (noise * np.sqrt(np.mean(cls.clean ** 2) / np.mean(noise ** 2))).astype(np.float32)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_pesq_orders_clean_and_noisy(self):
        clean_score = pypimeasures.pesq_wb(self.clean, self.clean, RATE)
        at_40, at_20, at_0 = (pypimeasures.pesq_wb(self.clean, self.clean + g * self.noise, RATE)
                              for g in (0.01, 0.1, 1.0))
        # Wideband PESQ is harsh on white noise: about 3.1, 1.3 and 1.0.
        self.assertGreater(clean_score, 4.5)
        self.assertGreater(clean_score, at_40 + 1.0)
        self.assertGreater(at_40, at_20 + 1.0)
        self.assertGreater(at_20, at_0)
        self.assertLess(at_0, 1.5)
        # At another rate it is scored at 16 kHz alike.
        up = metrics.resample(self.clean, RATE, 48000)
        self.assertAlmostEqual(pypimeasures.pesq_wb(up, up, 48000), clean_score, delta=0.05)
        self.assertTrue(np.isnan(pypimeasures.pesq_wb(np.zeros(RATE), np.zeros(RATE), RATE)))

    def test_report_rows_get_pesq_and_the_recogniser_its_windows(self):
        work = os.path.join(self._tmp.name, "work")
        items = []
        for snr in (10,):
            it = evaltool.Item(f"noise/16k/noise_snr{snr:+03d}_000", None, None, float(snr), "noise")
            it.rate, it.clean = RATE, self.clean
            it.noisy = self.clean + self.noise * 10 ** (-snr / 20)
            it.snr = float(snr)
            items.append(it)
        systems = [types.SimpleNamespace(name="unprocessed", key="unprocessed"),
                   types.SimpleNamespace(name="mute", key="mute")]
        outputs = {"unprocessed": {it.id: (it.noisy, 0.0, 0) for it in items},
                   "mute": {it.id: (0.001 * self.noise, 0.0, 0) for it in items}}
        rows = [dict(system=s.name, file=it.id, pesq=np.nan) for s in systems for it in items]
        args = types.SimpleNamespace(wer_per_bucket=1, asr_model=pypimeasures.DEFAULT_RECOGNISER,
                                     asr_language="en", work=work, jobs=2)
        errors = evaltool.add_pesq_wer(args, items, systems, outputs, rows)
        self.assertTrue(all(np.isfinite(r["pesq"]) for r in rows))
        by = {(e["system"], e["bucket"]): e for e in errors}
        self.assertEqual(set(by), {("unprocessed", 10), ("mute", 10)})
        # What the recogniser heard in the clean sentence is the reference:
        # the noisy input keeps most of it, the muted output nearly none.
        self.assertGreaterEqual(by[("unprocessed", 10)]["words"], 6)
        self.assertLessEqual(by[("unprocessed", 10)]["errors"], 3)
        self.assertGreater(pypimeasures.word_error_rate([(by[("mute", 10)]["errors"], by[("mute", 10)]["words"])]),
                           80.0)
        # The recogniser heard the sentence itself in the clean window, and
        # a second run answers from the cache without loading the model.
        again = pypimeasures.Recogniser(os.path.join(work, "cache"))
        text = again.transcribe({"s": (evaltool._joined([self.clean], RATE), RATE)})["s"]
        self.assertIsNone(again._model)
        self.assertLessEqual(pypimeasures.word_errors(SENTENCE, text)[0], 2, text)


if __name__ == "__main__":
    unittest.main()
