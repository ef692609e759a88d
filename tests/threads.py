"""Threads for the tests: producers run side by side, and a ticker that shows whether
other threads get to run while the test's own thread waits."""
import threading
import time


def join_all(threads, timeout):
    """Joins every thread within one shared timeout; fails if any is still running."""
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "threads did not finish"


def run_threads(target, count, timeout=60):
    """Runs target(0), ..., target(count - 1), each on a thread of its own, and joins
    them all (an assert failing inside one fails the test: see pyproject.toml)."""
    threads = [threading.Thread(target=target, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    join_all(threads, timeout)


class Ticker:
    """While its block runs, a thread of its own appends to `ticks` every `interval`
    seconds: as many ticks as that thread got to run."""

    def __init__(self, interval):
        self.interval = interval
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(1)
            time.sleep(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        join_all([self._thread], 5)
