"""Audio from Debian packages: download, extract what a recipe needs, cache it.

A package is fetched with `apt-get download` and only the folders its
recipes read are unpacked (`dpkg-deb --fsys-tarfile | tar`), into
CACHE/<package>/root; the .deb is then deleted, since some weigh more than a
gigabyte for minutes of audio. A stamp file records what was unpacked, so a
second prepare reads the cache and downloads nothing. Archives inside a
package (0 A.D.'s zip, OpenTTD's sound container) are opened here and their
members cached as files under CACHE/<package>/members.
"""
import glob
import json
import os
import re
import shutil
import struct
import subprocess
import zipfile
from typing import Callable, Iterable, List

STAMP = ".corvane-extracted.json"


def glob_regex(pattern: str) -> "re.Pattern":
    """A path glob as a regular expression: ** spans folders, * and ? do not."""
    out, i = [], 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
        elif pattern.startswith("**", i):
            out.append(".*")
            i += 2
        elif pattern[i] == "*":
            out.append("[^/]*")
            i += 1
        elif pattern[i] == "?":
            out.append("[^/]")
            i += 1
        else:
            out.append(re.escape(pattern[i]))
            i += 1
    return re.compile("".join(out) + r"\Z")


def fixed_prefix(pattern: str) -> str:
    """What tar must unpack for a glob: the glob itself when it names one
    file, else its folders before the first wildcard."""
    if not re.search(r"[*?\[]", pattern):
        return pattern
    head = re.split(r"[*?\[]", pattern, maxsplit=1)[0]
    return head.rsplit("/", 1)[0] if "/" in head else ""


def _read_stamp(root: str):
    try:
        with open(os.path.join(root, STAMP)) as f:
            return set(json.load(f))
    except (OSError, ValueError):
        return None


def package_size(package: str) -> str:
    """The download size apt knows for the package, for the progress message."""
    try:
        out = subprocess.run(["apt-cache", "show", "--no-all-versions", package], capture_output=True,
                             text=True, check=True).stdout
        size = int(re.search(r"^Size: (\d+)", out, re.M).group(1))
        return f"{size / 1e6:,.0f} MB"
    except (OSError, subprocess.CalledProcessError, AttributeError):
        return "size unknown"


def fetch(package: str, prefixes: Iterable[str], cache: str, log: Callable[[str], None] = print,
          again: bool = False) -> str:
    """CACHE/<package>/root holding at least `prefixes` (paths inside the
    package) of the package, downloading and unpacking it when the cache
    lacks any of them (or, with `again`, in any case)."""
    base = os.path.join(cache, package)
    root = os.path.join(base, "root")
    wanted = {p.strip("/") for p in prefixes}
    have = _read_stamp(root)
    if not again and have is None and os.path.isdir(root) and os.listdir(root):
        return root  # unpacked whole by an earlier version of this tool
    if not again and have is not None and (wanted <= have or "" in have):
        return root
    os.makedirs(base, exist_ok=True)
    debs = glob.glob(os.path.join(base, f"{glob.escape(package)}_*.deb"))
    if not debs:
        log(f"{package}: downloading ({package_size(package)}); what it holds for the corpus is kept in {root}, "
            f"so this happens once")
        subprocess.run(["apt-get", "download", package], cwd=base, check=True)
        debs = glob.glob(os.path.join(base, f"{glob.escape(package)}_*.deb"))
    if not debs:
        raise RuntimeError(f"apt-get download {package} left no .deb in {base}")
    todo = sorted(wanted | (have or set()))
    log(f"{package}: unpacking {', '.join(todo) or 'everything'}")
    # Unpacked beside the cache and moved in whole, so that an interrupted
    # run leaves the cache as it was and the next one starts again.
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
    members = [f"./{p}" for p in todo if p] or ["."]
    result = subprocess.run(["tar", "-x", "-C", partial, *members], stdin=tar.stdout)
    tar.stdout.close()
    if tar.wait() != 0 or result.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        for deb in debs:  # a broken download is fetched again next time
            os.remove(deb)
        raise RuntimeError(f"unpacking {debs[0]} failed (tar exit {result.returncode}); run prepare again "
                           f"to download {package} anew")
    with open(os.path.join(partial, STAMP), "w") as f:
        json.dump(todo, f)
    shutil.rmtree(root, ignore_errors=True)
    os.rename(partial, root)
    for deb in debs:
        os.remove(deb)
    return root


def is_cached(out_dir: str) -> bool:
    """Whether an archive's members were extracted into out_dir in full."""
    return os.path.exists(os.path.join(out_dir, STAMP))


def zip_members(archive: str, patterns: Iterable[str], out_dir: str) -> List[str]:
    """Members of the zip archive matching the globs, extracted once into
    out_dir (their paths kept); returns the extracted files, sorted."""
    stamp = os.path.join(out_dir, STAMP)
    if os.path.exists(stamp):
        with open(stamp) as f:
            return [os.path.join(out_dir, p) for p in json.load(f)]
    regexes = [glob_regex(p) for p in patterns]
    names = []
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            name = info.filename
            if info.is_dir() or ".." in name.split("/") or not any(r.match(name) for r in regexes):
                continue
            target = os.path.join(out_dir, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with z.open(info) as src, open(target + ".part", "wb") as dst:
                shutil.copyfileobj(src, dst)
            os.replace(target + ".part", target)
            names.append(name)
    names.sort()
    with open(stamp, "w") as f:
        json.dump(names, f)
    return [os.path.join(out_dir, n) for n in names]


def riff_chunks(data: bytes):
    """(offset, bytes) of every RIFF/WAVE file laid end to end (with
    anything between them) in a container; a chunk whose declared length
    runs past the end is left out."""
    pos = 0
    while True:
        pos = data.find(b"RIFF", pos)
        if pos < 0 or pos + 12 > len(data):
            return
        size = struct.unpack_from("<I", data, pos + 4)[0]
        end = pos + 8 + size
        if data[pos + 8:pos + 12] == b"WAVE" and end <= len(data):
            yield pos, data[pos:end]
            pos = end
        else:
            pos += 4


def split_riff(container: str, out_dir: str) -> List[str]:
    """The container's RIFF/WAVE files written once as out_dir/NNN.wav."""
    stamp = os.path.join(out_dir, STAMP)
    if os.path.exists(stamp):
        with open(stamp) as f:
            return [os.path.join(out_dir, p) for p in json.load(f)]
    os.makedirs(out_dir, exist_ok=True)
    with open(container, "rb") as f:
        data = f.read()
    names = []
    for i, (_, chunk) in enumerate(riff_chunks(data)):
        name = f"{i:03d}.wav"
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(chunk)
        names.append(name)
    with open(stamp, "w") as f:
        json.dump(names, f)
    return [os.path.join(out_dir, n) for n in names]
