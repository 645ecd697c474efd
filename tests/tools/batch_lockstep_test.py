"""corvane-batch's lockstep: files enhanced together on one worker, in
threads, come out sample for sample as each file run alone, while files of other
lengths leave the group and later ones join it; a member that leaves without
a hop does not hold the others up.

Environment: CORVANE_LIBRARY (libcorvane.so with the models the build
embeds; libcorvane_lockstep.so lies beside it).
"""
import os
import sys
import threading

import numpy as np
import pytest
import soundfile as sf

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
import corvane  # noqa: E402
from corvane.batch import audio, jobs, lockstep  # noqa: E402

TIMEOUT = 120


def write_files(folder, lengths, rate=48000, channels=1):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(5)
    for i, seconds in enumerate(lengths):
        n = int(rate * seconds)
        t = np.arange(n) / rate
        voice = 0.2 * np.sin(2 * np.pi * (180 + 40 * i) * t) * (np.sin(2 * np.pi * 2.5 * t) > 0)
        x = voice[:, None] + 0.03 * rng.standard_normal((n, channels))
        sf.write(os.path.join(folder, f"f{i}.wav"), x.astype(np.float32), rate, subtype="FLOAT")


def run_threads(planned, settings, task):
    rows = [None] * len(planned)
    threads = [threading.Thread(target=lambda i=i: rows.__setitem__(i, task(planned[i], settings)))
               for i in range(len(planned))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
        assert not t.is_alive(), "a lockstep member waits for ever"
    return rows


@pytest.fixture(scope="module", autouse=True)
def library_present():
    if not lockstep.available():
        pytest.fail(f"libcorvane_lockstep.so not found at {lockstep._library_path()}")


# More files than a worker steps together, so some wait for a slot and join
# when earlier (shorter) ones leave; mono and stereo.
@pytest.mark.parametrize("channels", [1, 2])
def test_files_in_lockstep_equal_each_file_alone(tmp_path, channels):
    lengths = [0.3, 1.7, 0.9, 2.2, 0.5, 1.1, 0.35, 1.4, 0.8, 2.0, 0.6]
    assert len(lengths) > lockstep.STREAMS_PER_WORKER
    write_files(str(tmp_path / "in"), lengths, channels=channels)
    settings = audio.Settings(model="wren-s", vad_labels=True)
    together = run_threads(jobs.plan(str(tmp_path / "in"), str(tmp_path / "together"), settings), settings,
                           lockstep.enhance_file)
    alone = [audio.enhance_file(job, settings)
             for job in jobs.plan(str(tmp_path / "in"), str(tmp_path / "alone"), settings)]
    assert [r["status"] for r in together] == ["done"] * len(lengths), together
    for a, b in zip(sorted(together, key=lambda r: r["input"]), sorted(alone, key=lambda r: r["input"])):
        assert a["speech_fraction"] == b["speech_fraction"]
        # Samples, not bytes: a float WAV's PEAK chunk carries the time it was written.
        together_samples, _ = sf.read(str(tmp_path / "together" / a["output"]), dtype="float32")
        alone_samples, _ = sf.read(str(tmp_path / "alone" / b["output"]), dtype="float32")
        assert np.array_equal(together_samples, alone_samples), a["output"]
        with open(tmp_path / "together" / a["vad_labels"]) as x, open(tmp_path / "alone" / b["vad_labels"]) as y:
            assert x.read() == y.read()


def test_a_member_that_leaves_before_its_first_hop_holds_nobody_up(tmp_path):
    write_files(str(tmp_path / "in"), [0.4])
    settings = audio.Settings(model="wren-s")
    hop = audio.hop_length(48000)
    # Made and dropped without a hop, as by a task failing between the two.
    lockstep.make_enhancer(48000, 1, hop, corvane.EnhancerModel.WrenS)
    rows = run_threads(jobs.plan(str(tmp_path / "in"), str(tmp_path / "out"), settings), settings,
                       lockstep.enhance_file)
    assert rows[0]["status"] == "done", rows
