"""Measures taken from PyPI packages rather than written here, so the figures
can be set beside published ones:

  * wideband PESQ (ITU-T P.862.2) from `pesq`, at 16 kHz;
  * the word error rate of a speech recogniser (Whisper, loaded by name from
    the Hugging Face hub through `transformers`) on each system's output,
    with `jiwer` counting the errors. The dev speech has no transcripts: the
    reference text is the recogniser's own transcript of the clean speech,
    so the noisy input's and each system's rates say how much of what the
    recogniser understood in clean speech survives.

The packages are in scripts/requirements.d/eval.txt; `scripts/venv.sh eval`
installs them and prints the interpreter to run the tool with.
"""
import hashlib
import os

import numpy as np

import metrics

RATE = 16000
DEFAULT_RECOGNISER = "openai/whisper-tiny"
MISSING = ("wideband PESQ and the word error rate need the PyPI packages of scripts/requirements.d/eval.txt "
           "(pesq, jiwer, transformers): run `scripts/venv.sh eval` and run the tool with the interpreter it "
           "prints (e.g. `$(scripts/venv.sh eval | tail -1) tools/eval/eval.py ...`), or pass --no-pesq-wer")


class MissingPackages(RuntimeError):
    pass


def check():
    """Raises MissingPackages, saying what to run, when a package is missing."""
    missing = []
    for name in ("pesq", "jiwer", "transformers", "torch"):
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise MissingPackages(f"{', '.join(missing)} not installed: " + MISSING)


def pesq_wb(clean, output, rate):
    """Wideband PESQ (MOS-LQO, about 1.0 to 4.64) of output against clean;
    NaN when PESQ finds no utterance in the reference."""
    from pesq import NoUtterancesError, pesq

    n = min(len(clean), len(output))
    ref = metrics.resample(np.asarray(clean[:n], np.float64), rate, RATE)
    deg = metrics.resample(np.asarray(output[:n], np.float64), rate, RATE)
    try:
        return float(pesq(RATE, ref, deg, "wb"))
    except NoUtterancesError:
        return float("nan")


def _normalise():
    import jiwer

    return jiwer.Compose([jiwer.ToLowerCase(), jiwer.RemovePunctuation(), jiwer.RemoveMultipleSpaces(),
                          jiwer.Strip(), jiwer.ReduceToListOfListOfWords()])


def word_errors(reference, hypothesis):
    """(errors, reference words) of one transcript against its reference:
    substitutions + deletions + insertions, after lower-casing and removing
    punctuation. (0, 0) when the reference has no words."""
    import jiwer

    t = _normalise()
    if not t(reference) or not t(reference)[0]:
        return 0, 0
    out = jiwer.process_words(reference, hypothesis if hypothesis.strip() else "", reference_transform=t,
                              hypothesis_transform=t)
    return out.substitutions + out.deletions + out.insertions, out.substitutions + out.deletions + out.hits


def word_error_rate(pairs):
    """Errors over reference words of [(errors, words)], in percent; NaN without words."""
    errors = sum(e for e, _ in pairs)
    words = sum(w for _, w in pairs)
    return 100.0 * errors / words if words else float("nan")


class Recogniser:
    """Whisper by name; transcripts cached under cache_dir by the model's name
    and the hash of the 16 kHz signal, so a repeated report recognises only
    what changed."""

    def __init__(self, cache_dir, model_name=DEFAULT_RECOGNISER, language="en", threads=1, batch=8):
        self.model_name = model_name
        self.language = language
        self.threads = max(1, threads)
        self.batch = batch
        self.cache_path = os.path.join(cache_dir, "asr-" + model_name.replace("/", "_") + f"-{language}.tsv")
        self._model = None
        self.cache = {}
        if os.path.exists(self.cache_path):
            with open(self.cache_path, encoding="utf-8") as f:
                for line in f:
                    key, _, text = line.rstrip("\n").partition("\t")
                    self.cache[key] = text

    def _load(self):
        if self._model is None:
            import torch
            from transformers import WhisperForConditionalGeneration, WhisperProcessor

            torch.set_num_threads(self.threads)
            self._processor = WhisperProcessor.from_pretrained(self.model_name)
            self._model = WhisperForConditionalGeneration.from_pretrained(self.model_name).eval()
            # The language and task are given to generate(); the checkpoint's
            # own forced ids would contradict them.
            self._model.generation_config.forced_decoder_ids = None
        return self._processor, self._model

    def transcribe(self, signals, progress=None):
        """{key: (signal, rate)} -> {key: text}."""
        import torch

        audio = {k: metrics.resample(np.asarray(x, np.float64), rate, RATE).astype(np.float32)
                 for k, (x, rate) in signals.items()}
        digests = {k: hashlib.sha1(x.tobytes()).hexdigest() for k, x in audio.items()}
        todo = sorted({d: k for k, d in digests.items() if d not in self.cache}.items())
        if todo:
            processor, model = self._load()
            os.makedirs(os.path.dirname(self.cache_path), exist_ok=True)
            with open(self.cache_path, "a", encoding="utf-8") as out:
                for start in range(0, len(todo), self.batch):
                    chunk = todo[start:start + self.batch]
                    features = processor([audio[k] for _, k in chunk], sampling_rate=RATE, return_tensors="pt")
                    # Speech runs at about three tokens a second; a bound keeps a
                    # recogniser that loops on a damaged signal from running on.
                    seconds = max(len(audio[k]) for _, k in chunk) / RATE
                    with torch.no_grad():
                        ids = model.generate(features.input_features, language=self.language, task="transcribe",
                                             max_new_tokens=min(440, int(5 * seconds) + 16))
                    for (digest, _), text in zip(chunk, processor.batch_decode(ids, skip_special_tokens=True)):
                        text = " ".join(text.split())
                        self.cache[digest] = text
                        out.write(f"{digest}\t{text}\n")
                    out.flush()
                    if progress:
                        progress(min(start + self.batch, len(todo)), len(todo))
        return {k: self.cache[d] for k, d in digests.items()}
