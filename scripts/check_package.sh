#!/usr/bin/env bash
# Builds the wheel, installs it into a fresh virtual environment and checks it there as a
# user would meet it: its stubs agree with the runtime (stubtest), mypy finds them, and
# the test-only probe module is not part of it. Run after scripts/setup.sh (CI does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv=${VENV:-.venv}
py=$(cd "$venv" && pwd)/bin/python
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$py" -m pip wheel -q --no-build-isolation --no-deps -w "$work/dist" .
"$py" -m venv "$work/fresh"
fresh="$work/fresh/bin/python"
"$fresh" -m pip install -q "$work"/dist/*.whl "mypy$(sed -n 's/^mypy//p' requirements-dev.txt)"

# From an empty directory, so that only the installed copy is found.
mkdir "$work/run"
cd "$work/run"
"$fresh" -m mypy.stubtest _tarnwick_stream_debug tarnwick_stream
if "$fresh" -c 'import _tarnwick_queue_probe' 2>/dev/null; then
  echo "check_package: the test-only probe module is importable from the wheel" >&2
  exit 1
fi
cat > good.py <<'PY'
import pickle
import _tarnwick_stream_debug as ts
import tarnwick_stream

def first_value(path: str) -> object:
    with ts.TapeReader(path, pickle.loads, 0, False) as reader:
        return reader.next()

version: str = ts.__version__ + tarnwick_stream.__version__
PY
"$fresh" -m mypy --strict --no-incremental good.py
printf 'import _tarnwick_stream_debug as ts\nts.FramedWriter(3)\n' > bad.py
if "$fresh" -m mypy --strict --no-incremental bad.py >/dev/null; then
  echo "check_package: mypy accepted a wrong argument type" >&2
  exit 1
fi
echo "check_package: wheel, stubs and stubtest OK"
