"""What a run works on: the audio files of a directory tree or of a manifest,
and where each one's output and labels go in the output tree."""
import csv
import json
import os

from .audio import EXTENSION_FORMATS, OUTPUT_FORMATS, Job, extension
from .results import FAILED

# Extensions of the containers libsndfile reads. Other files in a tree (label
# files, notes, results tables) are left alone; a file with one of these
# extensions that libsndfile cannot read becomes a failed row.
AUDIO_EXTENSIONS = {
    ".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc", ".au", ".snd",
    ".caf", ".w64", ".rf64", ".sph", ".nist", ".voc", ".htk", ".avr", ".paf", ".pvf", ".sds", ".xi", ".wve",
}

LABELS_SUFFIX = ".vad.txt"


class PlanError(Exception):
    """The input cannot be turned into a list of files (the command line's fault)."""


def _output_relative(relative, settings):
    if settings.format is None:
        return relative
    return os.path.splitext(relative)[0] + OUTPUT_FORMATS[settings.format][2]


def _job(input_path, name, output_path, out_dir, settings):
    output_path = os.path.abspath(output_path)
    if extension(output_path) != extension(input_path) and extension(output_path) not in EXTENSION_FORMATS:
        raise PlanError(f"{name}: cannot tell the output format from {output_path} (use .wav, .flac or .ogg)")
    labels = os.path.splitext(output_path)[0] + LABELS_SUFFIX if settings.vad_labels else None
    relative = os.path.relpath(output_path, out_dir)
    output_name = output_path if relative.startswith(os.pardir) else relative.replace(os.sep, "/")
    return Job(input=os.path.abspath(input_path), output=output_path, labels=labels, name=name,
               output_name=output_name)


def jobs_from_tree(in_dir, out_dir, settings):
    """Every audio file under `in_dir` (hidden files and folders, and the
    output tree if it lies inside, excepted); outputs mirror the tree."""
    in_dir, out_dir = os.path.abspath(in_dir), os.path.abspath(out_dir)
    out_key = file_key(out_dir)
    jobs = []
    for directory, subdirs, files in os.walk(in_dir):
        subdirs[:] = sorted(d for d in subdirs
                            if not d.startswith(".") and file_key(os.path.join(directory, d)) != out_key)
        for name in sorted(files):
            if name.startswith(".") or os.path.splitext(name)[1].lower() not in AUDIO_EXTENSIONS:
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, in_dir)
            output = os.path.join(out_dir, _output_relative(relative, settings))
            jobs.append(_job(path, relative.replace(os.sep, "/"), output, out_dir, settings))
    return jobs


def _manifest_entries(path):
    """(input, output or None) pairs of a CSV manifest (a header with an
    `input` column, optionally `output`) or a JSON lines one (objects with
    "input", optionally "output")."""
    extension = os.path.splitext(path)[1].lower()
    entries = []
    with open(path, newline="") as f:
        if extension == ".csv":
            reader = csv.DictReader(f)
            if not reader.fieldnames or "input" not in reader.fieldnames:
                raise PlanError(f"{path}: a CSV manifest needs a header row with an 'input' column")
            for line, row in enumerate(reader, start=2):
                if not (row.get("input") or "").strip():
                    raise PlanError(f"{path}:{line}: no input")
                entries.append((row["input"].strip(), (row.get("output") or "").strip() or None))
        elif extension in (".jsonl", ".ndjson", ".json"):
            for line, text in enumerate(f, start=1):
                if not text.strip():
                    continue
                try:
                    item = json.loads(text)
                except json.JSONDecodeError as e:
                    raise PlanError(f"{path}:{line}: not JSON: {e.msg}") from None
                if not isinstance(item, dict) or not isinstance(item.get("input"), str) or not item["input"]:
                    raise PlanError(f"{path}:{line}: expected an object with an \"input\" path")
                output = item.get("output")
                if output is not None and not isinstance(output, str):
                    raise PlanError(f"{path}:{line}: \"output\" must be a path")
                entries.append((item["input"], output or None))
        else:
            raise PlanError(f"{path}: a manifest is a .csv file or a JSON lines file (.jsonl, .ndjson)")
    return entries


def _outside_out_dir(output):
    """Why a manifest's `output` may not be written, or None: outputs stay
    inside OUT_DIR, whatever a manifest from elsewhere says."""
    if os.path.isabs(output):
        return f"the output {output} is an absolute path; a manifest's outputs are paths inside OUT_DIR"
    normal = os.path.normpath(output)
    if normal == os.curdir:
        return f"the output {output} names OUT_DIR itself, not a file inside it"
    if normal == os.pardir or normal.startswith(os.pardir + os.sep):
        return f"the output {output} lies outside OUT_DIR; a manifest's outputs are paths inside it"
    return None


def refused_row(job, settings):
    """The results row of a job that is not run."""
    return dict(input=job.name, output=job.output_name, model=settings.model or "", status=FAILED,
                error=job.refusal, settings=settings.key())


def jobs_from_manifest(manifest, out_dir, settings):
    """The files a manifest lists. Relative paths are taken from the manifest's
    folder. Without an output column, a relative input keeps its relative path
    under the output folder and an absolute one its path below the deepest
    folder all absolute inputs share."""
    out_dir = os.path.abspath(out_dir)
    base = os.path.dirname(os.path.abspath(manifest))
    entries = _manifest_entries(manifest)
    absolute = [os.path.dirname(i) for i, o in entries if os.path.isabs(i) and o is None]
    common = os.path.commonpath(absolute) if absolute else None
    jobs = []
    for given, output in entries:
        path = os.path.normpath(os.path.join(base, given))
        if output is not None:
            refusal = _outside_out_dir(output)
            if refusal:
                jobs.append(Job(input=os.path.abspath(path), output="", labels=None, name=given,
                                output_name=output, refusal=refusal))
                continue
            output = os.path.join(out_dir, output)
        else:
            relative = os.path.relpath(path, common) if os.path.isabs(given) else os.path.normpath(given)
            if relative.startswith(os.pardir):
                raise PlanError(f"{manifest}: {given} lies outside the manifest's folder; give its output")
            output = os.path.join(out_dir, _output_relative(relative, settings))
        jobs.append(_job(path, given, output, out_dir, settings))
    return jobs


def plan(source, out_dir, settings):
    """The jobs for a directory tree or a manifest file, checked for clashes."""
    if os.path.isdir(source):
        if file_key(source) == file_key(out_dir):
            raise PlanError(f"the output folder {out_dir} must differ from the input folder {source}")
        jobs = jobs_from_tree(source, out_dir, settings)
    elif os.path.isfile(source):
        jobs = jobs_from_manifest(source, out_dir, settings)
    else:
        raise PlanError(f"{source}: no such folder or manifest")
    seen_inputs, written = set(), {}
    for job in jobs:
        if job.name in seen_inputs:
            raise PlanError(f"{job.name} is listed twice")
        seen_inputs.add(job.name)
        for path in filter(None, (job.output, job.labels)):
            key = file_key(path)
            if key in written:
                raise PlanError(f"{job.name} and {written[key][0]} would both write {path}")
            written[key] = (job.name, path)
    # By identity, so that a symlink or a hard link to an input, or a path
    # that reaches it another way, counts as that input.
    inputs = {file_key(job.input): job for job in jobs}
    for key, (name, path) in written.items():
        if key in inputs:
            victim = inputs[key]
            if victim.name == name:
                raise PlanError(f"{name} would be overwritten by its own output {path}")
            raise PlanError(f"the output {path} of {name} would overwrite the input {victim.name}")
    return jobs


def file_key(path):
    """What identifies a file: device and inode when it exists, else its path
    with `.`, `..` and the symlinks of existing folders resolved."""
    try:
        st = os.stat(path)
    except OSError:
        return ("path", os.path.realpath(path))
    return ("inode", st.st_dev, st.st_ino)
