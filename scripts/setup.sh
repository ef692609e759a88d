#!/usr/bin/env bash
# Sets everything up on a fresh machine: Debian packages the build needs, a virtual
# environment on CPython 3.12 and the extension built into it.
#   VENV               where the environment lives (default: .venv)
#   TARNWICK_SANITIZE  sanitizers to build with (address,undefined or thread)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv=${VENV:-.venv}
sanitize=${TARNWICK_SANITIZE:-}

need=()
for pkg in g++ robin-map-dev libreaderwriterqueue-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing Debian packages: ${need[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

py=""
for cand in "${PYTHON312:-}" "$HOME/.pyenv/versions/3.12.1/bin/python3.12" "$(command -v python3.12 || true)"; do
  if [ -n "$cand" ] && [ -x "$cand" ]; then py=$cand; break; fi
done
if [ -z "$py" ]; then
  echo "setup: CPython 3.12 not found (set PYTHON312 to its path)" >&2
  exit 1
fi
"$py" -c 'import sys; assert sys.version_info[:2] == (3, 12), sys.version' || {
  echo "setup: $py is not CPython 3.12" >&2; exit 1; }

if [ ! -x "$venv/bin/python" ]; then
  "$py" -m venv "$venv"
fi
stamp="$venv/.deps-installed"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi

build_name=release
[ -n "$sanitize" ] && build_name="san-${sanitize//,/-}"
build_type=$([ -n "$sanitize" ] && echo RelWithDebInfo || echo Release)
TARNWICK_SANITIZE="$sanitize" "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
  -Cbuild-dir="build/$build_name" -Ccmake.build-type="$build_type" .

# The test-only probe module: a CMake build of its own, into a directory inside the
# environment that is not on its import path (tests/conftest.py adds it). It is never
# installed, so `import _tarnwick_queue_probe` fails for users of the package.
venv_abs=$(cd "$venv" && pwd)
"$venv_abs/bin/cmake" -S . -B "build/probe-$build_name" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$venv_abs/bin/ninja" -DPython_EXECUTABLE="$venv_abs/bin/python" \
  -DCMAKE_BUILD_TYPE="$build_type" -DTARNWICK_SANITIZE="$sanitize" -DTARNWICK_TEST_PROBES=ON \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$venv_abs/test-probe" >/dev/null
"$venv_abs/bin/cmake" --build "build/probe-$build_name" --target _tarnwick_queue_probe >/dev/null
