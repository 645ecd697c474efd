"""The results table (results.csv): one row per input file, appended as files
finish and rewritten in input order at the end of a run. A rerun reads it to
skip the files that are already done."""
import csv
import math
import os

from .audio import file_stamp

COLUMNS = [
    "input", "output", "duration_s", "sample_rate", "channels", "model", "status", "error",
    "processing_s", "real_time_factor", "speech_fraction", "level_in_dbfs", "level_out_dbfs",
    "vad_labels", "settings", "input_stamp", "output_stamp",
]

DONE, FAILED = "done", "failed"


def _cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        if math.isinf(value):
            return "-inf" if value < 0 else "inf"
        return f"{value:.6g}"
    return str(value)


def read_rows(path):
    """Rows by input, the last one winning. A row cut short (a run killed
    while appending) is ignored."""
    rows = {}
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f)
            if reader.fieldnames is None or "input" not in reader.fieldnames:
                return rows
            for row in reader:
                if None in row.values() or None in row:
                    continue
                rows[row["input"]] = row
    except FileNotFoundError:
        pass
    return rows


class ResultsTable:
    """The rows of earlier runs plus this run's, kept in the file as they come."""

    def __init__(self, path):
        self.path = path
        self.rows = read_rows(path)
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        self._rewrite()
        self._file = open(path, "a", newline="")
        self._writer = csv.DictWriter(self._file, COLUMNS, extrasaction="ignore")

    def add(self, row):
        text = {column: _cell(row.get(column)) for column in COLUMNS}
        self.rows[text["input"]] = text
        self._writer.writerow(text)
        self._file.flush()

    def close(self):
        """Rewrites the table with one row per input, in input order."""
        if self._file:
            self._file.close()
            self._file = None
            self._rewrite()

    def _rewrite(self):
        temporary = self.path + f".partial-{os.getpid()}"
        with open(temporary, "w", newline="") as f:
            writer = csv.DictWriter(f, COLUMNS, extrasaction="ignore")
            writer.writeheader()
            for name in sorted(self.rows):
                writer.writerow(self.rows[name])
        os.replace(temporary, self.path)


def is_finished(job, row, settings):
    """Whether an earlier run already produced this job's output with these
    settings from this very input, and the output is still the one it wrote."""
    if row is None or row.get("status") != DONE or row.get("output") != job.output_name:
        return False
    if row.get("settings") != settings.key():
        return False
    try:
        if row.get("input_stamp") != file_stamp(job.input) or row.get("output_stamp") != file_stamp(job.output):
            return False
    except OSError:
        return False
    return not job.labels or os.path.isfile(job.labels)
