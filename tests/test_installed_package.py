"""The package as installed (pip install .): what the environment holds, its metadata,
its version, and its type stubs as mypy and stubtest see them. Checks that run a tool
run it in a fresh interpreter from an empty directory, so that only the installed copy
is found, never the source tree."""
import importlib.metadata
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _tarnwick_stream_debug as ts

DIST = "tarnwick-stream-debug"

# The type checks look at stubs and signatures, which a sanitizer build does not change,
# and mypy crawls under the sanitizer runtime the suite is preloaded with there.
type_tools = pytest.mark.skipif(bool(os.environ.get("TARNWICK_SANITIZER_RUN")),
                                reason="type checks run in the plain build")


def installed_files():
    return {str(f) for f in importlib.metadata.distribution(DIST).files}


def run_clean(args, cwd, timeout=300):
    """Runs the environment's interpreter with args from cwd, without the test-only
    import path the suite sets up."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_the_installed_files_are_the_module_the_package_and_the_stubs():
    files = installed_files()
    tops = {f.split("/")[0] for f in files}
    assert any(f.startswith("_tarnwick_stream_debug.") and f.endswith(".so") for f in files)
    assert "_tarnwick_stream_debug-stubs/__init__.pyi" in files
    assert {"tarnwick_stream/__init__.py", "tarnwick_stream/py.typed"} <= files
    assert not any("probe" in f for f in files), sorted(f for f in files if "probe" in f)
    # Nothing else lands at the top of site-packages.
    assert {t for t in tops if not t.endswith(".dist-info") and t != ".."} == {
        next(t for t in tops if t.startswith("_tarnwick_stream_debug.")),
        "_tarnwick_stream_debug-stubs", "tarnwick_stream"}


def test_the_probe_module_is_not_importable_from_the_installed_environment(tmp_path):
    proc = run_clean(["-c", "import _tarnwick_queue_probe"], cwd=tmp_path)
    assert proc.returncode != 0
    assert "ModuleNotFoundError: No module named '_tarnwick_queue_probe'" in proc.stderr
    proc = run_clean(["-c", "import _tarnwick_stream_debug, tarnwick_stream"], cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr


def test_metadata_carries_readme_licence_and_classifiers():
    meta = importlib.metadata.metadata(DIST)
    readme = (pathlib.Path(__file__).parent.parent / "README.md").read_text()
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().strip() == readme.strip()
    assert meta["License-Expression"] == "MIT"
    assert any(f.endswith("LICENSE") for f in installed_files())
    classifiers = meta.get_all("Classifier")
    assert "Programming Language :: Python :: 3.12" in classifiers
    assert "Typing :: Typed" in classifiers


def test_both_modules_carry_the_package_version():
    import tarnwick_stream

    assert ts.__version__ == importlib.metadata.version(DIST)
    assert tarnwick_stream.__version__ == ts.__version__


GOOD_PROGRAM = textwrap.dedent("""
    import pathlib
    import pickle

    import _tarnwick_stream_debug as ts
    import tarnwick_stream


    def record(path: pathlib.Path) -> int:
        with ts.FramedWriter(path, raw=True) as writer:
            with ts.Queue(ts.Persister(writer, pickle.dumps), inflight_limit=1 << 20) as q:
                write = ts.ObjectWriter(q)
                write({"step": 1}, [1, 2], None)
            return writer.bytes_written


    def read(path: str) -> list[object]:
        with ts.TapeReader(path, pickle.loads, 10, False) as reader:
            first: object = reader.next()
            offset: int = reader.file_offset()
        return [first, offset]


    binder = ts.Binder(on_delete=lambda handle: print(handle + 1))
    handle: ts.Binding = binder.bind(object())
    found: ts.Binding | None = binder.lookup(handle)
    version: str = ts.__version__ + tarnwick_stream.__version__
    reader_type: type[tarnwick_stream.TapeReader] = ts.TapeReader
""")

BAD_CALLS = [
    "ts.FramedWriter(3)",
    "ts.Queue(queue_capacity='big')",
    "ts.Binder(on_delete=5)",
    "ts.TapeReader('t', pickle.loads, '10', False)",
    "tarnwick_stream.Persister(ts.FramedWriter('t'), pickle.dumps).start_list('3')",
]


def run_mypy(tmp_path, source):
    (tmp_path / "prog.py").write_text(source)
    return run_clean(["-m", "mypy", "--strict", "--no-incremental", "prog.py"], cwd=tmp_path)


@type_tools
def test_mypy_strict_accepts_a_program_using_both_modules(tmp_path):
    proc = run_mypy(tmp_path, GOOD_PROGRAM)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found" in proc.stdout


@type_tools
def test_mypy_strict_flags_wrong_argument_types(tmp_path):
    source = GOOD_PROGRAM + "".join(f"\n{call}" for call in BAD_CALLS) + "\n"
    proc = run_mypy(tmp_path, source)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    first_bad = GOOD_PROGRAM.count("\n") + 2
    flagged = {int(line.split(":")[1]) for line in proc.stdout.splitlines()
               if line.startswith("prog.py:") and ": error:" in line}
    assert flagged == set(range(first_bad, first_bad + len(BAD_CALLS))), proc.stdout


@type_tools
def test_stubtest_finds_stubs_and_runtime_in_agreement(tmp_path):
    proc = run_clean(["-m", "mypy.stubtest", "_tarnwick_stream_debug", "tarnwick_stream"],
                     cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in" in proc.stdout
