"""A child forked while the writer thread flushes owns its writer; interned objects and
strings are never taken for other ones: not after the queue is re-initialised, not when
a new object appears at the address of one that died."""
import gc
import os
import sys
import textwrap

import pytest

import _tarnwick_stream_debug as ts
from children import run_python
from frames import split_frames
from readers import read_all
from tapes import chain
from test_object_writer import CallLog

FORK_WHILE_FLUSHING = textwrap.dedent("""
    import os, pickle, sys, time
    import _tarnwick_stream_debug as ts
    path = sys.argv[1]
    os.mkfifo(path)
    rfd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    fw = ts.FramedWriter(path)
    q = ts.Queue(ts.Persister(fw, pickle.dumps), worker_wait_timeout_ms=1)
    w = ts.ObjectWriter(q)
    # More than the pipe holds: the writer thread blocks in a flush, holding its claims
    # on the Persister and the FramedWriter, and every child forks in the middle of it.
    for i in range(100):
        w(bytes([i]) * 4000)
    time.sleep(0.3)
    children = []
    for k in range(6):
        pid = os.fork()
        if pid == 0:
            q.resume()
            w(*[("child", k, i) for i in range(200)])
            q.drain()
            os._exit(0 if q.last_target_error is None and q.dropped_values == 0 else 3)
        children.append(pid)
    data = bytearray()
    statuses = {}
    deadline = time.monotonic() + 90
    while len(statuses) < len(children) and time.monotonic() < deadline:
        try:
            data += os.read(rfd, 1 << 16)
        except BlockingIOError:
            time.sleep(0.001)
        for pid in children:
            if pid not in statuses:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    statuses[pid] = status
    import threading
    closer = threading.Thread(target=q.close)
    closer.start()
    while closer.is_alive():
        try:
            data += os.read(rfd, 1 << 16)
        except BlockingIOError:
            time.sleep(0.001)
    try:
        data += os.read(rfd, 1 << 16)
    except BlockingIOError:
        pass
    with open(sys.argv[2], "wb") as f:
        f.write(data)
    print(" ".join(f"{pid}:{statuses.get(pid, -1)}" for pid in children))
""")


# ThreadSanitizer keeps the parent's threads registered in a child, so a child forked
# while the writer thread is inside a write stops with "dup thread with used id" as soon
# as it starts threads of its own, before the queue does anything.
@pytest.mark.skipif("TSAN_OPTIONS" in os.environ,
                    reason="ThreadSanitizer cannot follow a child forked mid-write that starts threads")
def test_children_forked_during_a_flush_record_on_their_own(tmp_path):
    out_path = tmp_path / "out.bin"
    proc = run_python(FORK_WHILE_FLUSHING, tmp_path / "fifo", out_path, timeout=150)
    children = [tuple(map(int, item.split(":"))) for item in proc.stdout.split()]
    assert [status for _, status in children] == [0] * len(children), proc.stderr
    streams, _ = split_frames(out_path.read_bytes())
    for k, (pid, _) in enumerate(children):
        path = tmp_path / f"child{k}"
        path.write_bytes(streams[pid])
        got = read_all(path)
        # Its own values, and none of the parent's bytes it inherited mid-flush.
        assert got == [("child", k, i) for i in range(200)]
    assert "already in use" not in proc.stderr


def test_reinitialised_queue_gets_interned_strings_defined_again(tmp_path):
    path = tmp_path / "reinit.tape"
    fw, p, q, w = chain(path)
    key = sys.intern("reinit_heartbeat_key")
    w.heartbeat({key: 1})
    q.close()
    q.__init__(p)
    w.heartbeat({key: 2})
    q.close()
    fw.close()
    got = read_all(path, None, lambda payload: payload)
    assert got == [{key: 1}, {key: 2}]


class Thing:
    pass


class ForgetfulLog(CallLog):
    """Keeps only the handle of an intern definition, not the object."""

    def intern(self, obj, handle):
        self.calls.append(("intern", type(obj).__name__, handle))


def test_an_object_interned_by_address_is_not_confused_with_a_later_one():
    target = ForgetfulLog()
    q = ts.Queue(target)
    w = ts.ObjectWriter(q)
    first = Thing()
    w._intern(first)
    address = id(first)
    del first
    q.drain()
    gc.collect()
    q.resume()
    later = [Thing() for _ in range(2000)]
    for obj in later:
        w(obj)
    q.drain()
    refs = [c for c in target.data_calls() if c[0] == "ref"]
    # Every later object is written as itself, never as a reference to the first one's
    # definition (which the writer keeps alive while its address is remembered).
    assert refs == []
    assert [c[1] for c in target.data_calls() if c[0] == "obj"] == later
    assert all(id(obj) != address for obj in later)
    q.close()
