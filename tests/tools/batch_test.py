"""corvane-batch on generated files: outputs equal to what the library gives
for each file alone, failed rows for unreadable, truncated and empty files and
for outputs outside the output folder, outputs that would replace an input,
reruns that skip what is done, a worker killed mid-file, Ctrl-C, kill and a
closed terminal (and one ignored under nohup), and a cluster
started by hand.

Environment: CORVANE_LIBRARY (libcorvane.so with the models the build
embeds) and CORVANE_PASSTHROUGH_LIBRARY (the test build whose models return
the input delayed, which pins the alignment down exactly). Every cluster
listens on 127.0.0.1 only.
"""
import csv
import functools
import glob
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import tomllib

import numpy as np
import pytest
import soundfile as sf

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
import corvane  # noqa: E402
from corvane.batch import audio, inputs, jobs, results  # noqa: E402

LIBRARY = os.environ["CORVANE_LIBRARY"]
PASSTHROUGH_LIBRARY = os.environ["CORVANE_PASSTHROUGH_LIBRARY"]
TIMEOUT = 180

# (name, rate, channels, seconds, subtype): a dozen files at mixed rates,
# channel counts and sample formats.
CORPUS = [
    ("a/plain8k.wav", 8000, 1, 0.62, "FLOAT"),
    ("a/stereo11k.wav", 11025, 2, 0.71, "FLOAT"),
    ("a/pcm16k.wav", 16000, 1, 0.93, "PCM_16"),
    ("a/b/flac16k.flac", 16000, 2, 0.55, "PCM_24"),
    ("a/b/odd22k.wav", 22050, 1, 0.87, "FLOAT"),
    ("three24k.wav", 24000, 3, 0.66, "FLOAT"),
    ("wide32k.wav", 32000, 1, 0.78, "FLOAT"),
    ("cd44k.wav", 44100, 2, 0.59, "PCM_16"),
    ("full48k.wav", 48000, 1, 1.0, "FLOAT"),
    ("c/flac48k.flac", 48000, 2, 0.73, "PCM_24"),
    ("c/twelve.wav", 12000, 1, 0.81, "FLOAT"),
    ("c/six48k.wav", 48000, 6, 0.52, "FLOAT"),
]
BROKEN = ["broken/corrupt.wav", "broken/empty.flac"]


def speechlike(rate, channels, seconds, seed, noise=0.03):
    """Voiced bursts over white noise, different in every channel. The bursts
    lie well inside every model's band, whose top edge the library weights
    down even without a network; the noise does not."""
    rng = np.random.default_rng(seed)
    n = int(round(rate * seconds))
    t = np.arange(n) / rate
    envelope = np.clip(np.sin(2 * np.pi * 2.3 * t + seed), 0, None) ** 2
    columns = []
    for c in range(channels):
        f0 = 110 + 40 * c + 10 * seed % 50
        voiced = sum(np.sin(2 * np.pi * f0 * k * t + c) / k for k in range(1, 8) if f0 * k < 0.3 * rate)
        columns.append(0.25 * envelope * voiced + noise * rng.standard_normal(n))
    return np.stack(columns, axis=1).astype(np.float32)


def write_corpus(root, corpus=CORPUS):
    for seed, (name, rate, channels, seconds, subtype) in enumerate(corpus):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        sf.write(path, speechlike(rate, channels, seconds, seed), rate, subtype=subtype)


def write_broken(root):
    os.makedirs(os.path.join(root, "broken"), exist_ok=True)
    with open(os.path.join(root, BROKEN[0]), "wb") as f:
        f.write(b"RIFF\x24\x00\x00\x00WAVEfmt " + bytes(range(40)))
    open(os.path.join(root, BROKEN[1]), "wb").close()
    with open(os.path.join(root, "broken", "notes.txt"), "w") as f:
        f.write("not audio, not listed\n")


def library_hop(rate):
    # 10 ms at `rate` as the library rounds it (in single precision, halves away from zero).
    return int(np.float32(np.float32(np.float32(rate) * np.float32(0.01)) + np.float32(0.49999997)))


@functools.lru_cache(maxsize=None)
def library_output(path, model):
    """The file alone through a fresh corvane.Enhancer in 10 ms frames, zeros
    fed after its end, then the three hops of output delay removed."""
    x, rate = sf.read(path, dtype="float32", always_2d=True)
    hop = library_hop(rate)
    delay = 3 * hop
    n, channels = x.shape
    hops = -(-(n + delay) // hop)
    stream = np.zeros((hops * hop, channels), np.float32)
    stream[:n] = x
    with corvane.Enhancer(rate, channels, hop, audio.MODELS[model]) as enhancer:
        for k in range(hops):
            enhancer.process(stream[k * hop:(k + 1) * hop].reshape(-1))
    return stream[delay:delay + n]


def default_model(rate):
    return "plover-l" if rate < 32000 else "wren-l"


def assert_output_is_the_library_output(in_path, out_path, model, written_as=None):
    """The output holds the library's output for the input alone, in the
    input's format or in `written_as` (container, sample format)."""
    expected = library_output(in_path, model)
    info = sf.info(in_path)
    got_info = sf.info(out_path)
    assert (got_info.format, got_info.subtype) == (written_as or (info.format, info.subtype)), out_path
    assert (got_info.samplerate, got_info.channels) == (info.samplerate, info.channels)
    got = sf.read(out_path, dtype="float32", always_2d=True)[0]
    assert got.shape == expected.shape
    if got_info.subtype == "FLOAT":
        np.testing.assert_array_equal(got, expected, err_msg=out_path)
    else:
        # Written as integers, clipped; libsndfile scales by 2^(bits-1) - 1 going out.
        bits = {"PCM_16": 16, "PCM_24": 24}[got_info.subtype]
        np.testing.assert_allclose(got, np.clip(expected, -1, 1), rtol=0, atol=2.0 ** (2 - bits), err_msg=out_path)


def env(library=LIBRARY):
    return dict(os.environ, CORVANE_LIBRARY=library, PYTHONPATH=os.path.join(ROOT, "python"),
                PYTHONDONTWRITEBYTECODE="1")


def batch_command(*args):
    return [sys.executable, "-m", "corvane.batch", *args]


def run_batch(*args, library=LIBRARY):
    return subprocess.run(batch_command(*args), capture_output=True, text=True, env=env(library), timeout=TIMEOUT)


def rows_of(out_dir):
    with open(os.path.join(out_dir, "results.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    assert len({r["input"] for r in rows}) == len(rows), "one row per input"
    return {r["input"]: r for r in rows}


def partials(out_dir):
    return glob.glob(os.path.join(out_dir, "**", ".*" + audio.PARTIAL_MARK + "*"), recursive=True)


def dbfs(x):
    return 10 * np.log10(np.mean(np.square(x, dtype=np.float64)))


# ---- A local cluster of two workers over the dozen files -------------------

@pytest.fixture(scope="module")
def first_run(tmp_path_factory):
    base = tmp_path_factory.mktemp("tree")
    in_dir, out_dir = str(base / "in"), str(base / "out")
    write_corpus(in_dir)
    write_broken(in_dir)
    result = run_batch(in_dir, out_dir, "--workers", "2", "--vad-labels")
    return in_dir, out_dir, result


class TestLocalCluster:
    def test_outputs_equal_the_library_output_of_each_file_alone(self, first_run):
        in_dir, out_dir, result = first_run
        rows = rows_of(out_dir)
        for name, rate, channels, seconds, subtype in CORPUS:
            row = rows[name]
            assert row["status"] == "done", row
            assert (row["output"], row["model"]) == (name, default_model(rate))
            assert (int(row["sample_rate"]), int(row["channels"])) == (rate, channels)
            assert float(row["duration_s"]) == pytest.approx(round(rate * seconds) / rate, rel=1e-5)
            assert_output_is_the_library_output(os.path.join(in_dir, name), os.path.join(out_dir, name),
                                                row["model"])

    def test_rows_report_levels_speech_and_timing_and_the_labels_agree(self, first_run):
        in_dir, out_dir, _ = first_run
        rows = rows_of(out_dir)
        for name, *_ in CORPUS:
            row = rows[name]
            x = sf.read(os.path.join(in_dir, name), dtype="float32")[0]
            y = sf.read(os.path.join(out_dir, name), dtype="float32")[0]
            assert float(row["level_in_dbfs"]) == pytest.approx(dbfs(x), abs=2e-3)
            assert float(row["level_out_dbfs"]) == pytest.approx(dbfs(y), abs=2e-3)
            duration, seconds = float(row["duration_s"]), float(row["processing_s"])
            assert seconds > 0 and float(row["real_time_factor"]) == pytest.approx(seconds / duration, rel=1e-4)
            labels = os.path.join(out_dir, os.path.splitext(name)[0] + ".vad.txt")
            assert row["vad_labels"] == os.path.basename(labels)
            with open(labels) as f:
                segments = [line.split("\t") for line in f.read().splitlines()]
            assert all(kind == "speech" and 0 <= float(a) < float(b) <= duration + 1e-6 for a, b, kind in segments)
            speech = sum(float(b) - float(a) for a, b, _ in segments)
            assert 0 <= float(row["speech_fraction"]) <= 1
            assert float(row["speech_fraction"]) == pytest.approx(speech / duration, abs=1e-4)
        fractions = [float(rows[name]["speech_fraction"]) for name, *_ in CORPUS]
        assert max(fractions) > 0, "the detector finds speech in voiced bursts"

    def test_unreadable_files_become_failed_rows_and_the_rest_go_on(self, first_run):
        in_dir, out_dir, result = first_run
        assert result.returncode == 1, result.stderr
        rows = rows_of(out_dir)
        assert set(rows) == {name for name, *_ in CORPUS} | set(BROKEN), "notes.txt is not audio"
        for name in BROKEN:
            assert rows[name]["status"] == "failed"
            assert rows[name]["error"].strip(), rows[name]
            assert name in result.stderr
            assert not os.path.exists(os.path.join(out_dir, name))
        assert "12 done, 2 failed, 0 skipped" in result.stdout
        assert partials(out_dir) == []

    def test_a_rerun_skips_every_finished_file(self, first_run):
        in_dir, out_dir, _ = first_run
        before = rows_of(out_dir)
        stamps = {name: os.stat(os.path.join(out_dir, name)).st_mtime_ns for name, *_ in CORPUS}
        # The same files through a manifest beside them: the same names in the
        # table. The failed ones are left out, since a rerun tries them again.
        manifest = os.path.join(in_dir, "good.csv")
        with open(manifest, "w") as f:
            f.write("input\n" + "".join(name + "\n" for name, *_ in CORPUS))
        result = run_batch(manifest, out_dir, "--vad-labels", "--scheduler", "tcp://127.0.0.1:9")
        assert result.returncode == 0, result.stderr
        assert "0 done, 0 failed, 12 skipped" in result.stdout, "and no cluster was needed for nothing to do"
        after = rows_of(out_dir)
        for name, *_ in CORPUS:
            assert after[name] == before[name]
            assert os.stat(os.path.join(out_dir, name)).st_mtime_ns == stamps[name]


# ---- Finished or not: what a rerun redoes -----------------------------------

def test_a_file_counts_as_finished_only_while_input_output_settings_and_labels_match(tmp_path):
    source, out_dir = tmp_path / "in", tmp_path / "out"
    write_corpus(str(source), CORPUS[:1])
    settings = audio.Settings(vad_labels=True)
    [job] = jobs.plan(str(source), str(out_dir), settings)
    row = audio.enhance_file(job, settings)
    assert row["status"] == "done", row
    row = {column: results._cell(row.get(column)) for column in results.COLUMNS}

    def rewrite(path):
        data, rate = sf.read(path)
        sf.write(path, data[:-1], rate, subtype="FLOAT")

    cases = [
        ("unchanged", lambda: None, settings, True),
        ("input rewritten", lambda: rewrite(job.input), settings, False),
        ("output rewritten", lambda: rewrite(job.output), settings, False),
        ("output removed", lambda: os.remove(job.output), settings, False),
        ("labels removed", lambda: os.remove(job.labels), settings, False),
        ("another model", lambda: None, audio.Settings(model="wren-s", vad_labels=True), False),
        ("another detector setting", lambda: None, audio.Settings(vad_labels=True, vad_sensitivity=4.0), False),
    ]
    for what, change, asked, finished in cases:
        saved = {p: open(p, "rb").read() for p in (job.input, job.output, job.labels)}
        stamps = {p: os.stat(p) for p in saved}
        change()
        assert results.is_finished(job, row, asked) is finished, what
        for path, data in saved.items():
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, ns=(stamps[path].st_atime_ns, stamps[path].st_mtime_ns))
    assert results.is_finished(job, dict(row, status="failed"), settings) is False


# ---- Alignment, pinned down by the pass-through models -----------------------

ALIGNMENT_CASES = [
    # rate, channels, model, how each output channel mixes the input:
    # the 48 kHz models at level 1.0 give every channel the mono mix,
    # plover-l at its level 0.6 gives 0.6 x mix + 0.4 x the channel.
    (8000, 2, "plover-l", 0.6),
    (11025, 1, "plover-l", 0.6),
    (22050, 2, "plover-l", 0.6),
    (44100, 1, "wren-l", 1.0),
    (48000, 2, "wren-s", 1.0),
    (16000, 1, "wren-s", 1.0),
]


def test_a_file_at_a_rate_the_library_cannot_run_fails_naming_the_rate_and_the_range(tmp_path):
    (tmp_path / "in").mkdir()
    sf.write(str(tmp_path / "in" / "low.wav"), speechlike(4000, 1, 0.3, 0), 4000)
    settings = audio.Settings()
    [job] = jobs.plan(str(tmp_path / "in"), str(tmp_path / "out"), settings)
    row = audio.enhance_file(job, settings)
    assert (row["status"], row["error"]) == ("failed", "sample rate 4000 Hz is not supported (8000 to 192000 Hz)")
    assert not os.path.exists(job.output)


def test_outputs_line_up_with_their_input_and_keep_its_length(tmp_path):
    # Without a network the enhanced signal is the input delayed: any error in
    # the frame length or the delay removal shows as a shift.
    manifest = []
    for i, (rate, channels, model, level) in enumerate(ALIGNMENT_CASES):
        name = f"{model}-{rate}-{channels}.wav"
        x = speechlike(rate, channels, 0.37 + 0.05 * i, i, noise=0)
        fade = np.minimum(1.0, np.minimum(np.arange(len(x)), np.arange(len(x))[::-1]) / (0.02 * rate))
        sf.write(str(tmp_path / name), x * fade[:, None].astype(np.float32), rate, subtype="FLOAT")
        manifest.append((name, model))
    # In a process of its own: this one has loaded the library with the trained models.
    script = ("import json, os, sys\n"
              "from corvane.batch import audio\n"
              "for name, model in json.loads(sys.argv[2]):\n"
              "    job = audio.Job(input=os.path.join(sys.argv[1], name), output=os.path.join(sys.argv[1], 'out', name),\n"
              "                    labels=None, name=name, output_name=name)\n"
              "    row = audio.enhance_file(job, audio.Settings(model=model))\n"
              "    assert row['status'] == 'done', row\n")
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path), json.dumps(manifest)],
                            capture_output=True, text=True,
                            env=env(PASSTHROUGH_LIBRARY), timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    for (rate, channels, model, level), (name, _) in zip(ALIGNMENT_CASES, manifest):
        x = sf.read(str(tmp_path / name), dtype="float32", always_2d=True)[0]
        y = sf.read(str(tmp_path / "out" / name), dtype="float32", always_2d=True)[0]
        expected = level * x.mean(axis=1, keepdims=True) + (1 - level) * x
        assert y.shape == x.shape, name
        np.testing.assert_allclose(y, expected, rtol=0, atol=2e-4, err_msg=name)


# ---- Workers that die, and Ctrl-C --------------------------------------------

LONG = [(f"long{i}.wav", 48000, 1, 2.5, "FLOAT") for i in range(4)] + CORPUS[:4]


@pytest.fixture(scope="module")
def long_corpus(tmp_path_factory):
    in_dir = str(tmp_path_factory.mktemp("long") / "in")
    write_corpus(in_dir, LONG)
    return in_dir


def pid_of_partial(path):
    return int(os.path.basename(path).rsplit(audio.PARTIAL_MARK, 1)[1].split("-")[0])


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def start_and_wait_for_a_long_file(in_dir, out_dir, **popen):
    """Starts a two-worker run in its own process group and returns it with
    the first temporary output of a long file that shows up."""
    popen = popen or dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    process = subprocess.Popen(batch_command(in_dir, out_dir, "--workers", "2"), env=env(), start_new_session=True,
                               **popen)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        found = glob.glob(os.path.join(out_dir, ".long*" + audio.PARTIAL_MARK + "*"))
        if found:
            return process, found[0]
        assert process.poll() is None, process.communicate()
        time.sleep(0.005)
    process.kill()
    pytest.fail("no long file was started within a minute")


def assert_every_output_is_complete(in_dir, out_dir, corpus):
    rows = rows_of(out_dir)
    for name, rate, *_ in corpus:
        if os.path.exists(os.path.join(out_dir, name)):
            assert rows[name]["status"] == "done", name
            assert_output_is_the_library_output(os.path.join(in_dir, name), os.path.join(out_dir, name),
                                                default_model(rate))
    assert partials(out_dir) == []


def test_a_worker_killed_mid_file_has_its_task_retried_and_the_run_completes(long_corpus, tmp_path):
    out_dir = str(tmp_path / "out")
    process, partial = start_and_wait_for_a_long_file(long_corpus, out_dir)
    pid = pid_of_partial(partial)
    assert parent_of(pid) == process.pid, "the writer is a worker process of the run's local cluster"
    os.kill(pid, signal.SIGKILL)
    assert os.path.exists(partial), "killed while writing, before its output was renamed"
    stdout, stderr = process.communicate(timeout=TIMEOUT)
    assert process.returncode == 0, stderr
    assert f"{len(LONG)} done, 0 failed" in stdout
    assert_every_output_is_complete(long_corpus, out_dir, LONG)
    assert sorted(rows_of(out_dir)) == sorted(name for name, *_ in LONG)


# Ctrl-C reaches the terminal's foreground group, the workers included; kill
# only the process it names, whose workers are then stopped by the cluster's close.
@pytest.mark.parametrize("number, send", [(signal.SIGINT, os.killpg), (signal.SIGTERM, os.kill)],
                         ids=["ctrl-c", "kill"])
def test_ctrl_c_leaves_no_partial_output_and_a_rerun_finishes_the_rest(long_corpus, tmp_path, number, send):
    out_dir = str(tmp_path / "out")
    process, partial = start_and_wait_for_a_long_file(long_corpus, out_dir)
    send(process.pid, number)
    stdout, stderr = process.communicate(timeout=TIMEOUT)
    assert process.returncode == 128 + number, stderr
    assert f"interrupted ({signal.strsignal(number)})" in stderr
    assert "Traceback" not in stderr
    assert not os.path.exists(partial)
    assert_every_output_is_complete(long_corpus, out_dir, LONG)
    finished_before = set(rows_of(out_dir))
    assert len(finished_before) < len(LONG)

    result = run_batch(long_corpus, out_dir, "--workers", "1")
    assert result.returncode == 0, result.stderr
    assert f"{len(LONG) - len(finished_before)} done, 0 failed, {len(finished_before)} skipped" in result.stdout
    assert_every_output_is_complete(long_corpus, out_dir, LONG)
    assert sorted(rows_of(out_dir)) == sorted(name for name, *_ in LONG)


def _mark_finished(job, settings):
    # A file's task in miniature: stopped before it starts it leaves nothing,
    # else it "commits its output" (its marker) at once.
    if audio.STOP.is_set():
        return dict(input=job, status=audio.INTERRUPTED)
    open(job, "w").close()
    return dict(input=job, status=results.DONE)


def test_every_file_finished_when_the_interruption_lands_gets_its_row(tmp_path):
    """Tasks finish on the workers while the interruption is handled: each
    whose output was committed must still be reported, whether the client
    had heard of its result or not."""
    from distributed import Client, LocalCluster

    from corvane.batch import engine
    jobs_ = [str(tmp_path / f"{i}.done") for i in range(400)]
    rows = []

    def on_row(job, row):
        if not rows:
            rows.append(None)
            raise KeyboardInterrupt  # the signal, as it lands in the main thread
        if row["status"] == results.DONE:
            rows.append(row["input"])

    with LocalCluster(n_workers=2, threads_per_worker=4, processes=False, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        try:
            with pytest.raises(KeyboardInterrupt):
                engine.run(client, jobs_, audio.Settings(), on_row, task=_mark_finished, local=True)
        finally:
            audio.STOP.clear()  # the workers shared this process
    committed = {job for job in jobs_ if os.path.exists(job)}
    assert committed, "no task ran before the interruption"
    assert set(rows[1:]) == committed
    assert len(rows[1:]) == len(committed), "a row reported twice"


class Terminal:
    """A pseudo-terminal as the run's stdin, stdout and stderr, read as it
    writes; closing it is what closing a terminal window does to the tty."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.screen = []
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._drain)
        self._reader.start()

    def _drain(self, wait=0.05):
        while not self._stop.is_set() or wait == 0:
            if not select.select([self.master], [], [], wait)[0]:
                if wait == 0:
                    return  # nothing more to read
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # every writer has closed its side
                return
            if not chunk:
                return
            self.screen.append(chunk)

    def close(self):
        if not self._stop.is_set():
            self._stop.set()
            self._reader.join()
            self._drain(wait=0)  # what was written before the reader stopped
            os.close(self.master)

    def text(self):
        return b"".join(self.screen).decode(errors="replace")


@pytest.mark.parametrize("ignored", [False, True], ids=["terminal closed", "under nohup"])
def test_a_hang_up_leaves_no_partial_output_and_exits_129_unless_ignored(long_corpus, tmp_path, ignored):
    out_dir = str(tmp_path / "out")
    terminal = Terminal()
    # nohup sets the hang-up to be ignored and the run inherits that.
    preexec = (lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)) if ignored else None
    try:
        process, partial = start_and_wait_for_a_long_file(long_corpus, out_dir, stdin=terminal.slave,
                                                          stdout=terminal.slave, stderr=terminal.slave,
                                                          preexec_fn=preexec)
        if not ignored:
            # The window goes first (the tty is hung up: writing to it fails), then the shell
            # passes the hang-up to its job's process group, and the kernel again as the shell exits.
            terminal.close()
        os.killpg(process.pid, signal.SIGHUP)
        os.killpg(process.pid, signal.SIGHUP)
        process.wait(timeout=TIMEOUT)
    finally:
        os.close(terminal.slave)
        terminal.close()
    if ignored:
        assert process.returncode == 0, terminal.text()
        assert f"{len(LONG)} done, 0 failed" in terminal.text()
        assert_every_output_is_complete(long_corpus, out_dir, LONG)
        assert sorted(rows_of(out_dir)) == sorted(name for name, *_ in LONG)
        return
    assert process.returncode == 128 + signal.SIGHUP
    assert not os.path.exists(partial)
    assert_every_output_is_complete(long_corpus, out_dir, LONG)
    rows = rows_of(out_dir)
    assert len(rows) < len(LONG)
    # A row for every output there is, and an output for every row.
    assert sorted(rows) == sorted(name for name, *_ in LONG if os.path.exists(os.path.join(out_dir, name)))
    result = run_batch(long_corpus, out_dir, "--workers", "1")
    assert result.returncode == 0, result.stderr
    assert f"{len(LONG) - len(rows)} done, 0 failed, {len(rows)} skipped" in result.stdout
    assert_every_output_is_complete(long_corpus, out_dir, LONG)


# ---- A scheduler and two workers started by hand ------------------------------

def dask_command(role):
    dask = shutil.which("dask")
    if dask:
        return [dask, role]
    return [sys.executable, "-m", f"distributed.cli.dask_{role}"]


def test_a_cluster_started_by_hand_runs_a_manifest(tmp_path):
    in_dir, out_dir = tmp_path / "in", tmp_path / "out"
    subset = CORPUS[2:6]
    write_corpus(str(in_dir), subset)
    with open(in_dir / "list.jsonl", "w") as f:
        for name, *_ in subset[:-1]:
            f.write(json.dumps({"input": name}) + "\n")
        f.write(json.dumps({"input": subset[-1][0], "output": "renamed/last.flac"}) + "\n")
    scheduler_file = str(tmp_path / "scheduler.json")
    processes = [subprocess.Popen(dask_command("scheduler") + ["--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                                               "--scheduler-file", scheduler_file],
                                  env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(scheduler_file) as f:
            address = json.load(f)["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for i in range(2):
            processes.append(subprocess.Popen(
                dask_command("worker") + [address, "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                                          "--no-dashboard", "--local-directory", str(tmp_path / f"worker{i}")],
                env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        from distributed import Client
        with Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            result = run_batch(str(in_dir / "list.jsonl"), str(out_dir), "--scheduler", address)
            assert result.returncode == 0, result.stderr
            # How many tasks of the run's key prefix reached a result on that scheduler.
            finished = client.run_on_scheduler(
                lambda dask_scheduler: dask_scheduler.task_prefixes["corvane-batch"].state_counts["memory"])
        assert finished == len(subset), "the files ran as tasks of that scheduler"
        assert "4 done, 0 failed, 0 skipped" in result.stdout
        rows = rows_of(str(out_dir))
        for name, rate, *_ in subset[:-1]:
            assert rows[name]["output"] == name
            assert_output_is_the_library_output(str(in_dir / name), str(out_dir / name), default_model(rate))
        # A named output's extension gives its container.
        name, rate, *_ = subset[-1]
        assert rows[name]["output"] == "renamed/last.flac"
        assert_output_is_the_library_output(str(in_dir / name), str(out_dir / "renamed" / "last.flac"),
                                            default_model(rate), written_as=("FLAC", "PCM_24"))
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()


# ---- Rows that fail before or while reading, and outputs that may not be written --

def cut_in_half(path, drop=None):
    """Truncates a file as `head -c` does (to half, or by its last `drop`
    bytes), and returns what it held."""
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:len(data) - drop] if drop else data[:len(data) // 2])
    return data


# (name in the manifest, output column, what the failed row's error says)
REFUSED_ROWS = [
    ("x.wav", "../x.wav", "the output ../x.wav lies outside OUT_DIR"),
    ("y.wav", "sub/../../../y.wav", "the output sub/../../../y.wav lies outside OUT_DIR"),
    ("z.wav", "{absolute}", "the output {absolute} is an absolute path"),
    ("w.wav", "sub/..", "the output sub/.. names OUT_DIR itself"),
    ("cut.wav", "", "truncated: its header declares"),
    ("cut_flac.flac", "", "truncated or damaged: the 8000 frames its header declares cannot all be read"),
    ("cut_mp3.mp3", "", "truncated: only"),
    ("cut64.w64", "", "truncated: its header declares"),
    ("cutcaf.caf", "", "truncated: its header declares 32000 bytes of audio, the file holds 31000"),
    ("silent.wav", "", "holds no audio"),
]


@pytest.fixture(scope="module")
def failing_rows(tmp_path_factory):
    base = tmp_path_factory.mktemp("failing")
    manifest_dir, out_dir = base / "m", base / "m" / "out"
    write_corpus(str(manifest_dir), [("good.wav", 16000, 1, 0.4, "FLOAT"), ("x.wav", 16000, 1, 0.3, "PCM_16"),
                                     ("y.wav", 16000, 1, 0.3, "FLOAT"), ("z.wav", 16000, 1, 0.3, "FLOAT"),
                                     ("w.wav", 16000, 1, 0.3, "FLOAT"), ("cut.wav", 16000, 2, 0.5, "PCM_16"),
                                     ("cut_flac.flac", 16000, 2, 0.5, "PCM_16"),
                                     ("cut_mp3.mp3", 16000, 1, 1.0, "MPEG_LAYER_III"),
                                     ("cut64.w64", 16000, 2, 0.5, "PCM_16"), ("cutcaf.caf", 16000, 2, 0.5, "PCM_16")])
    for name in ("cut.wav", "cut_flac.flac", "cut_mp3.mp3", "cut64.w64"):
        cut_in_half(str(manifest_dir / name))
    # libsndfile opens a CAF cut by less than its header's length (it refuses a deeper cut as malformed).
    cut_in_half(str(manifest_dir / "cutcaf.caf"), drop=1000)
    sf.write(str(manifest_dir / "silent.wav"), np.zeros((0, 1), np.float32), 16000)
    # What the refused outputs would have replaced: files of the user's beside the manifest and above it.
    absolute = str(base / "elsewhere.wav")
    for path in (absolute, base / "y.wav"):
        with open(path, "wb") as f:
            f.write(b"the user's own file")
    before = {str(p): p.read_bytes() for p in base.rglob("*") if p.is_file()}
    rows = [("good.wav", "")] + [(name, output.format(absolute=absolute)) for name, output, _ in REFUSED_ROWS]
    (manifest_dir / "list.csv").write_text("input,output\n" + "".join(f"{i},{o}\n" for i, o in rows))
    result = run_batch(str(manifest_dir / "list.csv"), str(out_dir), "--workers", "1", "--vad-labels")
    return base, out_dir, absolute, before, result


def test_outputs_outside_the_output_folder_and_bad_inputs_become_failed_rows(failing_rows):
    base, out_dir, absolute, before, result = failing_rows
    assert result.returncode == 1, result.stderr
    assert f"1 done, {len(REFUSED_ROWS)} failed" in result.stdout
    rows = rows_of(str(out_dir))
    assert rows["good.wav"]["status"] == "done"
    for name, output, error in REFUSED_ROWS:
        row = rows[name]
        assert row["status"] == "failed", row
        assert error.format(absolute=absolute) in row["error"], row
        assert f"{name}: {row['error']}" in result.stderr
    # Every file that was there is as it was, and nothing was written outside OUT_DIR.
    for path, data in before.items():
        with open(path, "rb") as f:
            assert f.read() == data, path
    outside = {str(p) for p in base.rglob("*") if p.is_file() and out_dir not in p.parents}
    assert outside == set(before) | {str(base / "m" / "list.csv")}
    assert sorted(p.name for p in out_dir.iterdir()) == ["good.vad.txt", "good.wav", "results.csv"]


def test_a_wav_written_as_a_stream_without_its_length_is_not_taken_as_truncated(tmp_path):
    # A WAV written to a pipe cannot go back to fill in its lengths, and says so.
    x = speechlike(16000, 1, 0.5, 3)
    path = str(tmp_path / "stream.wav")
    sf.write(path, x, 16000, subtype="FLOAT")
    data = bytearray(open(path, "rb").read())
    at = data.index(b"data") + 4
    data[4:8] = data[at:at + 4] = b"\xff\xff\xff\xff"
    open(path, "wb").write(data)
    job = audio.Job(input=path, output=str(tmp_path / "out" / "stream.wav"), labels=None, name="stream.wav",
                    output_name="stream.wav")
    row = audio.enhance_file(job, audio.Settings())
    assert row["status"] == "done", row
    assert sf.info(job.output).frames == len(x)


def caf_with_open_length(path, cut=0):
    """A CAF whose data chunk says "to the end of the file" (-1), without its last `cut` bytes."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.index(b"data") + 4
    data[at:at + 8] = (-1).to_bytes(8, "big", signed=True)
    with open(path, "wb") as f:
        f.write(data[:len(data) - cut])


@pytest.mark.parametrize("name, subtype, fmt, change, extent", [
    ("whole.w64", "PCM_16", "W64", None, (16000, 16000)),
    ("cut.w64", "FLOAT", "W64", lambda p: cut_in_half(p, drop=333), (32000, 31667)),
    ("whole.caf", "PCM_24", "CAF", None, (24000, 24000)),
    ("cut.caf", "PCM_16", "CAF", lambda p: cut_in_half(p, drop=7), (16000, 15993)),
    ("alac.caf", "ALAC_16", "CAF", lambda p: cut_in_half(p, drop=1), "cut by one byte"),
    # "To the end of the file" leaves nothing to compare, cut or not: not truncation.
    ("open.caf", "PCM_16", "CAF", caf_with_open_length, None),
    ("open_cut.caf", "PCM_16", "CAF", functools.partial(caf_with_open_length, cut=100), None),
])
def test_the_audio_length_wave64_and_caf_headers_declare(tmp_path, name, subtype, fmt, change, extent):
    path = str(tmp_path / name)
    sf.write(path, speechlike(16000, 1, 0.5, 4), 16000, subtype=subtype, format=fmt)
    if change:
        change(path)
    found = inputs.data_extent(path)
    if extent == "cut by one byte":  # compressed: the declared length is whatever the packets took
        assert found[1] == found[0] - 1, found
    else:
        assert found == extent


@pytest.mark.parametrize("setup", ["symlinked folder", "hard link", "output folder is a symlink to the input"])
def test_an_output_that_is_an_input_is_refused_before_anything_runs(tmp_path, setup):
    real, out_dir = tmp_path / "real", tmp_path / "out"
    write_corpus(str(real), [("x.wav", 16000, 1, 0.3, "PCM_16")])
    original = (real / "x.wav").read_bytes()
    if setup == "symlinked folder":
        # The input through a symlink to its folder, the output in the real folder.
        os.symlink("real", tmp_path / "link")
        (tmp_path / "list.csv").write_text("input,output\nlink/x.wav,x.wav\n")
        source, out_dir, message = tmp_path / "list.csv", real, "link/x.wav would be overwritten by its own output"
    elif setup == "hard link":
        out_dir.mkdir()
        os.link(real / "x.wav", out_dir / "x.wav")
        (tmp_path / "list.csv").write_text(f"input,output\n{real / 'x.wav'},x.wav\n")
        source, message = tmp_path / "list.csv", f"would be overwritten by its own output {out_dir / 'x.wav'}"
    else:
        os.symlink("real", out_dir)
        source, message = real, f"the output folder {out_dir} must differ from the input folder {real}"
    result = run_batch(str(source), str(out_dir), "--vad-labels")
    assert result.returncode == 2, result.stderr
    assert message in result.stderr
    assert (real / "x.wav").read_bytes() == original
    assert sorted(os.listdir(real)) == ["x.wav"], "no results table, no output, no labels"


# ---- Planning and the command line ---------------------------------------------

def test_a_tree_is_mirrored_without_hidden_files_other_files_or_the_output_tree(tmp_path):
    for name in ["x/a.wav", "x/b.FLAC", "x/.hidden.wav", ".h/c.wav", "x/notes.txt", "out/old.wav", "d.ogg"]:
        os.makedirs(os.path.dirname(tmp_path / name), exist_ok=True)
        open(tmp_path / name, "wb").close()
    for fmt, expected in [(None, {"x/a.wav": "x/a.wav", "x/b.FLAC": "x/b.FLAC", "d.ogg": "d.ogg"}),
                          ("flac", {"x/a.wav": "x/a.flac", "x/b.FLAC": "x/b.flac", "d.ogg": "d.flac"})]:
        planned = jobs.plan(str(tmp_path), str(tmp_path / "out"), audio.Settings(format=fmt, vad_labels=True))
        assert {job.name: job.output_name for job in planned} == expected
        for job in planned:
            assert job.output == str(tmp_path / "out" / job.output_name)
            assert job.labels == os.path.splitext(job.output)[0] + ".vad.txt"


def test_manifests_in_csv_and_json_lines(tmp_path):
    out = str(tmp_path / "out")
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "list.csv").write_text("input,output\nsub/a.wav,\n/data/x/b.wav,\n/data/y/c.wav,named.flac\n")
    (tmp_path / "m" / "list.jsonl").write_text('{"input": "sub/a.wav"}\n\n{"input": "/data/x/b.wav"}\n'
                                               '{"input": "/data/y/c.wav", "output": "named.flac"}\n')
    for manifest in ["list.csv", "list.jsonl"]:
        planned = jobs.plan(str(tmp_path / "m" / manifest), out, audio.Settings())
        assert [(job.input, job.name, job.output_name) for job in planned] == [
            (str(tmp_path / "m" / "sub" / "a.wav"), "sub/a.wav", "sub/a.wav"),
            ("/data/x/b.wav", "/data/x/b.wav", "b.wav"),  # below the one folder all unnamed absolute inputs share
            ("/data/y/c.wav", "/data/y/c.wav", "named.flac"),
        ]


@pytest.mark.parametrize("input_path, input_format, output_path, written_as", [
    ("a.wav", ("WAV", "PCM_16"), "a.wav", ("WAV", "PCM_16")),
    ("a.WAV", ("WAV", "PCM_16"), "a.wav", ("WAV", "PCM_16")),
    ("a.wav", ("WAV", "PCM_16"), "a.flac", ("FLAC", "PCM_24")),
    ("a.flac", ("FLAC", "PCM_16"), "a.wav", ("WAV", "FLOAT")),
    ("a.flac", ("FLAC", "PCM_16"), "a.flac", ("FLAC", "PCM_16")),
    ("a.aiff", ("AIFF", "PCM_24"), "a.aiff", ("AIFF", "PCM_24")),
    ("a.aiff", ("AIFF", "PCM_24"), "a.ogg", ("OGG", "VORBIS")),
    ("a.ogg", ("OGG", "VORBIS"), "a.oga", ("OGG", "VORBIS")),
])
def test_the_output_keeps_the_input_format_unless_its_extension_names_another(input_path, input_format,
                                                                             output_path, written_as):
    assert audio.output_format(input_path, output_path, *input_format) == written_as


@pytest.mark.parametrize("manifest, text, message", [
    ("a.csv", "path\nx.wav\n", "'input' column"),
    ("a.jsonl", '{"input": "x.wav"}\n{"input": \n', ":2: not JSON"),
    ("a.jsonl", '["x.wav"]\n', "an object"),
    ("a.txt", "x.wav\n", "a manifest is"),
    ("a.csv", "input,output\nx.wav,y.wav\nz.wav,y.wav\n", "would both write"),
    ("a.csv", "input,output\nx.wav,\nx.wav,\n", "listed twice"),
    ("a.csv", "input,output\nout/x.wav,x.wav\n", "own output"),
    ("a.csv", "input\n../x.wav\n", "outside the manifest's folder"),
    ("a.csv", "input,output\nx.wav,x.mp4\n", "cannot tell the output format"),
])
def test_manifests_that_cannot_be_planned_are_refused(tmp_path, manifest, text, message):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / manifest).write_text(text)
    with pytest.raises(jobs.PlanError, match=message.replace("(", r"\(")):
        jobs.plan(str(tmp_path / "m" / manifest), str(tmp_path / "m" / "out"), audio.Settings())


@pytest.mark.parametrize("arguments, message", [
    (["--level", "0.5"], "--level: the enhancement level is not part of the library's exported interface"),
    (["--voice-gain", "2"], "--voice-gain: the voice gain is not part of"),
    (["--bypass"], "--bypass: bypass is not part of"),
    (["--vad-sensitivity", "99"], "--vad-sensitivity must be between 1 and 15"),
    (["--vad-hold", "0.5"], "--vad-hold must be between 0 and 0.2 seconds"),
    (["--vad-min-speech", "nan"], "--vad-min-speech must be between 0 and 1 seconds"),
    (["--model", "wren-xl"], "invalid choice"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "--workers sizes the local cluster"),
])
def test_the_command_line_refuses_what_it_cannot_do(tmp_path, arguments, message):
    (tmp_path / "in").mkdir()
    result = run_batch(str(tmp_path / "in"), str(tmp_path / "out"), *arguments)
    assert result.returncode == 2
    assert message in result.stderr
    assert not os.path.exists(tmp_path / "out")


def test_the_installed_command_is_the_batch_entry_point():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    module, function = project["scripts"]["corvane-batch"].split(":")
    from corvane.batch import cli
    assert module == cli.__name__ and callable(getattr(cli, function))
    assert set(project["optional-dependencies"]["batch"]) == {"distributed", "tqdm", "soundfile"}
