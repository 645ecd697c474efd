#!/usr/bin/env bash
# Makes (or brings up to date) the project's Python environment for tooling that
# comes from PyPI, and prints its interpreter's path on the last line.
#
#   scripts/venv.sh GROUP...     install scripts/requirements.d/GROUP.txt for each GROUP
#
# The environment is $CORVANE_VENV (default: .venv in the project). It sees the
# system's site packages, so the Debian packages of scripts/packages.d (numpy,
# soundfile, ...) serve wherever a group does not ask for its own version.
# A group is installed again only when its requirements file changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${CORVANE_VENV:-$root/.venv}
requirements=$root/scripts/requirements.d
# Debian's interpreter, whose site packages those are (a python3 found first on
# PATH, e.g. pyenv's, would see none of them); $CORVANE_PYTHON overrides.
python=${CORVANE_PYTHON:-/usr/bin/python3}
[ -x "$python" ] || python=python3
for group in "$@"; do
  [ -f "$requirements/$group.txt" ] || {
    echo "venv.sh: no requirements group '$group' (have: $(cd "$requirements" && ls *.txt | sed 's/\.txt$//' | tr '\n' ' '))" >&2
    exit 2
  }
done
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv --system-site-packages "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >&2
fi
for group in "$@"; do
  stamp=$venv/.installed-$group
  digest=$(sha256sum "$requirements/$group.txt" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]; then
    echo "venv.sh: installing the '$group' group into $venv" >&2
    "$venv/bin/python" -m pip install -q -r "$requirements/$group.txt" >&2
    echo "$digest" > "$stamp"
  fi
done
echo "$venv/bin/python"
