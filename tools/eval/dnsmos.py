"""DNSMOS P.835 (SIG, BAK, OVRL) of many signals in one run of dnsmos.mjs,
which runs the data folder's sig_bak_ovr.onnx with onnxruntime-node."""
import hashlib
import os
import shutil
import subprocess
import tempfile

import numpy as np

import metrics

HERE = os.path.dirname(os.path.abspath(__file__))
DNSMOS_RATE = 16000


def model_path(data_dir):
    return os.path.join(data_dir, "dnsmos", "sig_bak_ovr.onnx")


def ensure_node_modules():
    if os.path.exists(os.path.join(HERE, "node_modules", "onnxruntime-node")):
        return None
    if not shutil.which("npm"):
        return "npm not found"
    # onnxruntime-node's install script would fetch GPU libraries; the CPU
    # runtime ships inside the package itself.
    p = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=HERE,
                       capture_output=True, text=True)
    return None if p.returncode == 0 else "npm ci failed: " + (p.stderr.strip().splitlines() or [""])[-1]


def _cache_path(model, work):
    h = hashlib.sha1()
    with open(model, "rb") as f:
        h.update(f.read())
    return os.path.join(work, "cache", f"dnsmos-{h.hexdigest()[:12]}.tsv")


def _read_cache(path):
    known = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 4:
                    known[parts[0]] = tuple(float(v) for v in parts[1:])
    return known


def scores(signals, model, work, jobs=1):
    """signals: {key: (samples, rate)} -> {key: (SIG, BAK, OVRL)}.

    The scores of a signal are cached under WORK/cache by the hash of its
    16 kHz samples: deterministic systems give the same outputs run after
    run, so a new report scores only what changed. Works in a directory of
    its own under `work`, so runs at the same time do not mix. `jobs` splits
    the signals over that many node processes (each scores on one thread)."""
    os.makedirs(os.path.join(work, "cache"), exist_ok=True)
    cache = _cache_path(model, work)
    known = _read_cache(cache)
    out, todo = {}, {}
    for key, (x, rate) in signals.items():
        samples = np.asarray(metrics.resample(x, rate, DNSMOS_RATE), np.float32)
        digest = hashlib.sha1(samples.tobytes()).hexdigest()
        if digest in known:
            out[key] = known[digest]
        else:
            todo[key] = (samples, digest)
    if not todo:
        return out
    err = ensure_node_modules()
    if err:
        raise SystemExit(f"DNSMOS cannot run: {err}")
    base = tempfile.mkdtemp(prefix="dnsmos-", dir=work)
    try:
        paths = {}
        for i, (key, (samples, digest)) in enumerate(todo.items()):
            path = os.path.join(base, f"{i:06d}.f32")
            samples.tofile(path)
            paths[path] = (key, digest)
        ordered = list(paths)
        shares = [ordered[i::max(1, jobs)] for i in range(max(1, jobs))]
        procs = []
        for i, share in enumerate(s for s in shares if s):
            lst = os.path.join(base, f"list{i}.txt")
            with open(lst, "w") as f:
                f.write("\n".join(share) + "\n")
            procs.append(subprocess.Popen(["node", os.path.join(HERE, "dnsmos.mjs"), model, lst],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        results = [p.communicate() for p in procs]
        for p, (_, stderr) in zip(procs, results):
            if p.returncode != 0:
                raise SystemExit("DNSMOS failed: " + stderr.strip()[-2000:])
        new = []
        for stdout, _ in results:
            for line in stdout.splitlines():
                parts = line.split("\t")
                if len(parts) == 4 and parts[1] != "error":
                    key, digest = paths[parts[0]]
                    out[key] = tuple(float(v) for v in parts[1:])
                    new.append(digest + "\t" + "\t".join(parts[1:]) + "\n")
        # One append of whole lines: runs at the same time may add the same
        # signal twice, which reads back the same.
        with open(cache, "a") as f:
            f.write("".join(new))
        return out
    finally:
        shutil.rmtree(base, ignore_errors=True)
