#!/usr/bin/env bash
# The Python package as a user installs it (docs/python.md): a virtual environment that sees
# Debian's NumPy and pybind11, pip offline from the checkout, then the package's tests run
# against the installed copy, the worked example included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$1
python=${QUARVEL_CI_PYTHON:-/usr/bin/python3}
rm -rf "$work" && mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
cd "$root"
PIP_NO_INDEX=1 "$work/venv/bin/pip" install --no-build-isolation .
cd "$work"
installed=$("$work/venv/bin/python" -c "import quarvel; print(quarvel.__file__)")
case $installed in
  "$work/venv/"*) echo "imports $installed" ;;
  *) echo "imported $installed, not the installed package"; exit 1 ;;
esac
# The replay comparison needs quarvel-replay: the tests stage's build, when there is one.
if [ -x "$root/build/tools/quarvel-replay" ]; then
  export QUARVEL_REPLAY=$root/build/tools/quarvel-replay
fi
MPLBACKEND=Agg PYTHONDONTWRITEBYTECODE=1 QUARVEL_SOURCE_DIR=$root \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider -rs "$root/python/tests"
