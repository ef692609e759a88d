"""Child processes for the tests: a script run in a fresh interpreter (so that a hang is
caught by a timeout and a crash or a process-wide patch cannot reach the test run), and
a forked copy of this process."""
import os
import signal
import subprocess
import sys
import textwrap
import time

TESTS = os.path.dirname(os.path.abspath(__file__))


def child_env(**extra):
    """This process's environment with the test helpers on the import path (the probe
    module's directory is on it already, see conftest.py), plus `extra`."""
    env = {**os.environ, **extra}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS, env.get("PYTHONPATH")]))
    return env


def run_python(code, *args, timeout=120, check=True, text=True, env=None, **kw):
    """Runs `code` (dedented) with `args` in a fresh interpreter and returns the
    CompletedProcess; with `check`, asserts that it exited with status 0."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=text, timeout=timeout,
                          env=child_env() if env is None else env, **kw)
    if check:
        assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc


# A child started with SIGINT ignored would keep ignoring it: give it Python's handler.
INTERRUPTIBLE = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
"""


def start_python(code, *args, **kw):
    """Starts `code` (dedented) with `args` in a fresh interpreter that Ctrl-C
    interrupts; returns the Popen (kw are Popen's)."""
    return subprocess.Popen([sys.executable, "-c", INTERRUPTIBLE + textwrap.dedent(code),
                             *map(str, args)], env=child_env(), **kw)


def interrupted_output(code, first_line, settle, timeout=20):
    """Starts `code`, which prints `first_line` and then blocks; once it has printed
    that line and had `settle` seconds to block, interrupts it with SIGINT. Returns
    what it printed after that first line."""
    child = start_python(code, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == first_line
        time.sleep(settle)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return out


def fork_child(body):
    """Forks; the child runs body() and exits with 0 when it returns true, 2 when it
    returns false and 1 when it raises. Returns the child's pid."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if body() else 2
        finally:
            os._exit(code)
    return pid


def wait_child(pid, timeout=30):
    """The exit code of child `pid`; kills it and fails if it runs past `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError("child did not finish")


def python_output(code, *args, **kw):
    """What a run_python script printed."""
    return run_python(code, *args, **kw).stdout
